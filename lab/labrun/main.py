"""The command lab/run: picks the scenarios of the board key, runs each group
in one boot of the guest (or, with --one-boot, all of them in one) and
reports PASS, FAIL or SKIP per scenario."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from .buildkey import key_mismatch
from .checks import check
from .expect import Stream
from .guest import prepare_group, scenario_dir
from .qemu import boot_group, console_part, load_config
from .scenario import Scenario, arm_skip_reason, find_scenarios, x86_skip_reason
from .syntax import ScenarioError

SKIP_CODE = 77


def run_group(conf, group, scenarios, args, keep_root):
    rundir = os.path.join(keep_root, group)
    prepare_group(conf, rundir, scenarios, args.update, args.shell)
    started = time.monotonic()
    console = boot_group(conf, rundir, scenarios, args.kvm, args.shell)
    elapsed = time.monotonic() - started
    passed = failed = 0
    for i, s in enumerate(scenarios):
        out = os.path.join(scenario_dir(rundir, i), "out")
        failures = check(s, out)
        if not failures:
            passed += 1
            print(f"PASS {s.full_name}")
            continue
        failed += 1
        print(f"FAIL {s.full_name}")
        for f in failures:
            for line in f:
                print("    " + line)
        stderr = os.path.join(out, "stderr")
        if not any(isinstance(e, Stream) and e.stream == "stderr" for e in s.expects) and os.path.exists(stderr):
            with open(stderr, encoding="utf-8", errors="replace") as f:
                tail = f.read().splitlines()[-10:]
            if tail:
                print("    stderr (end):")
                for line in tail:
                    print("      " + line)
        print("    console:")
        for line in console_part(console, i):
            print("      " + line)
        print(f"    artefacts: {out} (console: {os.path.join(rundir, 'console.log')})")
    print(f"group {group}: {len(scenarios)} scenarios in one boot, {elapsed:.1f} s")
    return passed, failed


def main():
    # Termination (a test runner's time limit) stops the guest too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ap = argparse.ArgumentParser(description="Run device-lab scenarios in a QEMU guest.")
    ap.add_argument("--update", required=True, help="the updater binary to place at /lab/update")
    ap.add_argument("--key", type=int, required=True, help="board key of the build; runs that key's scenarios")
    ap.add_argument("--keep", help="keep every group's artefacts under this folder")
    ap.add_argument("--kvm", action="store_true", default=os.environ.get("LAB_KVM") == "1",
                    help="use KVM instead of TCG (also LAB_KVM=1)")
    ap.add_argument("--shell", action="store_true",
                    help="after each scenario's script, a shell on its device on this terminal")
    ap.add_argument("--arm", action="store_true",
                    help="boot the ARM lab (32-bit ARM kernel on QEMU's virt machine) for an ARM --update")
    ap.add_argument("--one-boot", action="store_true",
                    help="run every chosen group in one boot of the guest (its artefacts under 'all')")
    ap.add_argument("select", nargs="*", help="groups, scenario names or scenario files")
    args = ap.parse_args()
    args.update = os.path.abspath(args.update)
    if not os.access(args.update, os.X_OK):
        print(f"lab/run: {args.update} is not an executable", file=sys.stderr)
        return 2
    mismatch = key_mismatch(args.update, args.key)
    if mismatch:
        print(f"lab/run: {mismatch}", file=sys.stderr)
        return 2
    try:
        conf = load_config(args.arm)
        groups = {}
        for group, path in find_scenarios(args.select):
            s = Scenario(path, group)
            if args.key in s.keys:
                s.key = args.key
                s.arm = args.arm
                reason = arm_skip_reason(s) if args.arm else x86_skip_reason(s)
                if reason:
                    print(f"SKIP {s.full_name}: {reason}")
                    continue
                groups.setdefault(group, []).append(s)
    except (ScenarioError, OSError, subprocess.CalledProcessError) as e:
        print(f"lab/run: {e}", file=sys.stderr)
        return 2
    if not groups:
        print(f"lab/run: no scenario for board key {args.key}; skipped")
        return SKIP_CODE
    if args.one_boot:
        groups = {"all": [s for scenarios in groups.values() for s in scenarios]}
    keep_root = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="update-lab-")
    passed = failed = 0
    for group, scenarios in groups.items():
        try:
            p, f = run_group(conf, group, scenarios, args, keep_root)
        except ScenarioError as e:
            print(f"FAIL {group}: {e}")
            p, f = 0, len(scenarios)
        passed += p
        failed += f
    if not args.keep and failed == 0:
        shutil.rmtree(keep_root, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1
