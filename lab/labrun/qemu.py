"""The guest: what lab/setup built to boot, one QEMU boot of a prepared run
folder, the watch that stops a guest whose scenarios stop finishing, and the
part of the console that belongs to one scenario."""

import os
import subprocess
import time

from . import LAB_DIR
from .guest import scenario_dir, scenario_number

BOOT_ALLOWANCE = 120  # seconds for boot and power-off on top of the scenarios' own limits
CONSOLE_TAIL = 30


def load_config(arm=False):
    """Sets the lab up for this tree's sources and reads what to boot."""
    path = subprocess.run([os.path.join(LAB_DIR, "setup"), *(["--arm"] if arm else []), "--print"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()
    conf = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            conf[k] = v
    return conf


def boot_group(conf, rundir, scenarios, kvm, shell=False):
    """Boots the guest once for the prepared scenarios; returns the console text.

    With shell, the console is this terminal and each scenario ends in a shell
    on its device; there is no time limit then."""
    console = os.path.join(rundir, "console.log")
    accel = ["-accel", "kvm", "-cpu", "host"] if kvm else ["-accel", "tcg"]
    machine = ["qemu-system-x86_64", "-m", "2048", *accel]
    console_dev = "ttyS0"
    if conf.get("arch") == "arm":
        machine = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "1024",
                   "-accel", "tcg",
                   "-virtfs", f"local,path={conf['armroot']},mount_tag=labarch,security_model=none,"
                   "readonly=on,multidevs=remap"]
        console_dev = "ttyAMA0"
    cmd = [machine[0], "-nodefaults", "-no-reboot", "-display", "none",
           *machine[1:], "-smp", "1", "-nic", "none",
           *(["-chardev", f"stdio,id=con,logfile={console},signal=off", "-serial", "chardev:con"]
             if shell else ["-serial", f"file:{console}"]),
           "-monitor", "none",
           "-kernel", conf["kernel"], "-initrd", conf["initramfs"],
           "-append", f"console={console_dev} panic=-1 loglevel=4 rdinit=/init",
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
           "-virtfs", f"local,path={rundir},mount_tag=labio,security_model=none,multidevs=remap"]
    # A scenario that overruns its limit is killed inside the guest; the guest
    # itself is stopped when no scenario has finished for longer than the
    # current one's limit plus an allowance.
    with open(os.path.join(rundir, "qemu.log"), "w") as qlog:
        if shell:
            proc = subprocess.Popen(cmd, stderr=qlog)
        else:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog, stderr=qlog)
        try:
            if shell:
                proc.wait()
            else:
                watch(proc, rundir, scenarios, console)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    with open(console, encoding="utf-8", errors="replace") as f:
        return f.read()


def watch(proc, rundir, scenarios, console):
    """Waits for the guest; stops it when no scenario finishes in time."""
    finished, since = 0, time.monotonic()
    allowance = BOOT_ALLOWANCE
    while proc.poll() is None:
        time.sleep(0.5)
        while finished < len(scenarios) and os.path.exists(
                os.path.join(scenario_dir(rundir, finished), "out", "done")):
            finished, since, allowance = finished + 1, time.monotonic(), 60
        current = scenarios[min(finished, len(scenarios) - 1)].timeout
        if time.monotonic() - since > current + allowance:
            proc.kill()
            proc.wait()
            with open(console, "a") as c:
                c.write(f"\nlab/run: no scenario finished for {current + allowance} s; the guest was stopped\n")


def console_part(console, index):
    """The console lines of one scenario, or the end of the console if it never ended."""
    number = scenario_number(index)
    begin, end = f"lab: === begin {number} ", f"lab: === end {number}"
    lines = console.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith(begin)), None)
    if start is None:
        return lines[-CONSOLE_TAIL:]
    stop = next((i for i in range(start, len(lines)) if lines[i].startswith(end)), len(lines) - 1)
    return lines[start:stop + 1][-CONSOLE_TAIL:]
