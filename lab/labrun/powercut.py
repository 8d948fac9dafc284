"""The command lab/powercut-map: a whole update ("update -local /mnt/usb
all uboot config" with the full package of lab/servers/powercut.sh: the
passes "All.bin", "Uboot.bin" and "Config.bin") with the power cut at the
start, the middle and the end of each partition's erase and write requests,
and what each cut leaves: every partition's state, whether a boot loader
finds a kernel (on the main chip and, where the board has one, on the slave
chip), the version file that the new start finds, the version record, and
whether a second run of the same update after the new start restores every
partition byte for byte; where that run failed and left the flash not
whole (or the cut was in the configuration pass), whether a run with
-force does.

A first run without a cut (armed at a count that is never reached) records
the update's requests (/proc/lab/powercut_trace) and the flash that a whole
update leaves; the cut points come from its counts, and all of them run in
one boot. The map is printed as a table, and as JSON with --json."""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from . import LAB_DIR
from .boards import BOARDS
from .guest import scenario_dir

RUN = os.path.join(LAB_DIR, "run")
# The partitions that the update writes, by their names, and their labels.
WRITTEN = (("uboot", "uboot"), ("kernel", "kernel"), ("program", "program"), ("ActiveX", "web"),
           ("uboot_slave", "suboot"), ("kernel_slave", "skernel"), ("program_slave", "sprogram"))
LABELS = [label for _, label in WRITTEN]
NEVER = 4000000000  # a request count that no update reaches
TYPES = "all uboot config"

SCENARIO = """\
# Power-cut map point {name}, made by lab/powercut-map.
key {key}
timeout 600
medium 32
fill /dev/mtd1 pattern
fill /dev/mtd4 file {old}
fill /dev/mtd5 pattern
fill /dev/mtd6 pattern
{slave_fill}bring {old} /lab/old-kernel
file /.version <<VER
PUB:B3101
INN:B3101.07
BUILD:2026-06-01 08:00:00
VER
powercut {cut}

run <<EOF
. "$LAB_BUILD/lab-servers/powercut.sh"
export CUT_TYPES="{types}" CUT_FORCE="{force}"
cut_package || exit 9
cut_update
echo "first status $?"
EOF

restart <<EOF
. "$LAB_BUILD/lab-servers/powercut.sh"
export OLD_KERNEL=/lab/old-kernel CUT_TYPES="{types}" CUT_FORCE="{force}" CUT_PARTLY_VERSION={partly}
{trace}cut_state before >/tmp/before
cut_version /tmp/before
cat /tmp/before
find /var/runtime -type f | sed 's/^/LEFT /'
cut_update >/tmp/second.out 2>&1
s=$?
echo "SECOND status $s"
grep -i 'fail\\|refus\\|error\\|success\\|running\\|newer' /tmp/second.out | sed 's/^/SECOND /'
cut_state after >/tmp/after
cat /tmp/after
if [ "$s" -ne 0 ] && [ -z "$CUT_FORCE" ] && {{ [ {retry} = always ] || grep -q '"whole": false' /tmp/after; }}; then
    CUT_FORCE=-force cut_update >/tmp/forced.out 2>&1
    echo "FORCED status $?"
    grep -i 'fail\\|refus\\|error\\|success\\|running\\|newer' /tmp/forced.out | sed 's/^/FORCED /'
    cut_state forcedstate
fi
EOF

expect status 0
"""

SLAVE_FILL = """\
fill /dev/mtd9 pattern
fill /dev/mtd10 file {old}
fill /dev/mtd11 pattern
"""


def parts_of(key):
    """{label: (mtd name, offset, size)} of the partitions that the update
    writes, and of the configuration partition ("config")."""
    out = {}
    for i, p in enumerate(BOARDS[key].parts):
        if p.name == "config":
            out["config"] = (f"mtd{i + 1}", p.offset, p.size)
        for name, label in WRITTEN:
            if p.name == name:
                out[label] = (f"mtd{i + 1}", p.offset, p.size)
    return out


def write_scenario(folder, index, name, key, old, cut, opts, trace=False, retry="never"):
    path = os.path.join(folder, f"{index:02d}-{name}.scn")
    slave = "skernel" in parts_of(key)
    with open(path, "w", encoding="utf-8") as f:
        f.write(SCENARIO.format(name=name, key=key, old=old, cut=cut, types=opts.types,
                                force="-force" if opts.force else "", retry=retry, partly=opts.partly_version,
                                slave_fill=SLAVE_FILL.format(old=old) if slave else "",
                                trace="sed 's/^/TRACE /' /proc/lab/powercut_trace\n" if trace else ""))
    return path


def run_lab(update, key, keep, paths):
    r = subprocess.run([RUN, "--update", update, "--key", str(key), "--keep", keep] + paths,
                       capture_output=True, text=True)
    if r.returncode not in (0, 1):
        sys.stderr.write(r.stdout + r.stderr)
        raise SystemExit(f"lab/powercut-map: lab/run failed ({r.returncode})")
    return r.stdout


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def results(rundir, index):
    """What one cut point left: the cut's report, the first start's end,
    the version file of the new start, the states before and after the
    second run (and after the forced run), and those runs' lines."""
    out = os.path.join(scenario_dir(rundir, index), "out")
    stdout = read(os.path.join(out, "stdout"))
    r = {"first_status": read(os.path.join(out, "first", "status")).strip(),
         "first_stdout": read(os.path.join(out, "first", "stdout")).splitlines()[-3:],
         "cut": read(os.path.join(out, "first", "powercut")).splitlines(),
         "version": None, "second": [], "forced": [], "left": [], "trace": []}
    for line in stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word == "STATE":
            label, _, text = rest.partition(" ")
            r[label] = json.loads(text)
        elif word == "SECOND":
            r["second"].append(rest)
        elif word == "FORCED":
            r["forced"].append(rest)
        elif word == "VERSION":
            r["version"] = rest
        elif word == "LEFT":
            r["left"].append(rest)
        elif word == "TRACE":
            r["trace"].append(rest.split())
    return r


def steps_of(trace, parts):
    """The steps of the update in the order of the trace, each with the
    ordinals of its requests among all the requests of its partition and
    kind (what /proc/lab/powercut counts): {(label, "E"|"W"): [n, ...]}.
    On the configuration partition the erases are the configuration pass
    and the writes after the first pass began are the version record's
    JFFS2; its writes before that (the device's own) are no step."""
    seen = {}
    steps = {}
    started = False
    for op, ofs, length, *_ in trace:
        ofs, length = int(ofs), int(length)
        for label, (dev, start, size) in parts.items():
            if not (start <= ofs < start + size or ofs < start < ofs + length):
                continue
            n = seen[(label, op)] = seen.get((label, op), 0) + 1
            if label != "config":
                started = True
                steps.setdefault((label, op), []).append(n)
            elif op == "E" or started:
                steps.setdefault(("config" if op == "E" else "record", op), []).append(n)
    return steps


def points_of(trace, parts):
    """Cut points (name, powercut argument, retry) at the first, middle and
    last request of each step, in the order of the update. The first erase
    of a partition is also the cut between two passes."""
    points = []
    for (label, op), ordinals in steps_of(trace, parts).items():
        dev = parts["config" if label == "record" else label][0]
        word = "erase" if op == "E" else "write"
        retry = "always" if label in ("config", "record") else "never"
        for where, k in (("start", ordinals[0]), ("middle", ordinals[(len(ordinals) - 1) // 2]),
                         ("end", ordinals[-1])):
            cut = f"{dev} {word} {k}"
            if cut not in [q[1] for q in points]:
                points.append((f"{label}-{word}-{where}", cut, retry))
    return points


def window(trace, parts, label):
    """The requests from the partition's first to the end of its last write:
    while they run a cut leaves no kernel (or no boot loader) that starts.
    Seconds from the first request's start to the last write's end (the
    next request's start, or the median time of one write of it)."""
    if label not in parts:
        return None
    dev, start, size = parts[label]
    rows = [(op, int(o), int(n), int(t)) for op, o, n, t, *_ in trace]
    idx = [i for i, (op, o, n, t) in enumerate(rows) if start <= o < start + size]
    writes = [i for i in idx if rows[i][0] == "W"]
    if not idx or not writes:
        return None
    first, last = idx[0], writes[-1]
    # The last write ends when the next request starts, unless a pause of
    # the updater follows it: then it takes as long as the writes before it.
    gaps = sorted(rows[b][3] - rows[a][3] for a, b in zip(writes, writes[1:]))
    end = rows[last][3] + (gaps[len(gaps) // 2] if gaps else 0)
    if last + 1 < len(rows):
        end = min(end, rows[last + 1][3]) if gaps else rows[last + 1][3]
    inside = rows[first:last + 1]
    return {"partition": dev, "requests": len(inside),
            "erased_bytes": sum(n for op, o, n, t in inside if op == "E"),
            "written_bytes": sum(n for op, o, n, t in inside if op == "W"),
            "partition_written_bytes": sum(n for op, o, n, t in inside
                                           if op == "W" and start <= o < start + size),
            "seconds": round((end - rows[first][3]) / 1e9, 3)}


def restored(state, ref):
    """The partitions that differ from the whole update's, or None without a
    state. The configuration partition is not among them: its JFFS2 is
    the device's own once the update has erased it."""
    if not state:
        return None
    return sorted(dev for dev, s in state.get("parts", {}).items()
                  if dev != "mtd3" and s["sha256"] != ref["parts"][dev]["sha256"])


def status_of(lines):
    for ln in lines:
        if ln.startswith("status "):
            return int(ln.split()[1])
    return None


def reason_of(lines):
    text = "\n".join(lines)
    if "not need update" in text:
        return "not newer"
    if "open version file error" in text or "get Currentversion failed" in text:
        return "no version file"
    return lines[1] if len(lines) > 1 else ""


def row_of(name, cut, r, ref, nocut=False):
    before = r.get("before", {})
    states = {}
    for dev, s in before.get("parts", {}).items():
        text = s.get("state", "")
        if text == "partly" and not s["new_bytes"] and set(s["blocks"]) <= set("EO 0123456789"):
            text = f"partly erased ({s['blocks']})"
        elif text == "partly":
            text = f"partly ({s['new_bytes']} new; {s['blocks']})"
        states[dev] = text or "-"
    second, differ = status_of(r["second"]), restored(r.get("after"), ref)
    forced, fdiffer = status_of(r["forced"]), restored(r.get("forcedstate"), ref)
    if nocut:
        recovered = "-"
    elif second == 0 and differ == []:
        recovered = "yes"
    elif forced == 0 and fdiffer == []:
        recovered = "with -force"
    else:
        recovered = "no"
    return {"point": name, "cut": cut, "first_status": r["first_status"],
            "cut_report": r["cut"], "states": states, "boot": before.get("boot"),
            "slave_boot": before.get("slave_boot"), "version": r["version"],
            "record": before.get("record"), "left_on_flash": r["left"],
            "second_run": r["second"], "second_status": second,
            "second_reason": reason_of(r["second"]) if second else "",
            "second_boot": r.get("after", {}).get("boot"), "restored": differ == [],
            "not_restored": differ or [], "forced_run": r["forced"],
            "forced_status": forced, "forced_not_restored": fdiffer, "recovered": recovered}


def short_record(record):
    if record is None:
        return "none"
    lines = [ln for ln in record.splitlines() if "Upgraded" in ln]
    return lines[-1].split(":", 1)[-1].strip() if lines else "other"


def table(rows, parts):
    labels = [label for label in LABELS if label in parts]
    devs = [parts[label][0] for label in labels]
    slave = "skernel" in parts
    head = ["point", "cut"] + [f"{parts[label][0]} {label}" for label in labels] + \
        ["boot"] + (["slave boot"] if slave else []) + \
        ["version file", "record", "2nd run", "restored", "-force run", "recovered"]
    lines = [" | ".join(head), " | ".join("---" for _ in head)]
    for row in rows:
        second = "-" if row["second_status"] is None else str(row["second_status"])
        if row["second_reason"]:
            second += f" ({row['second_reason']})"
        forced = "-" if row["forced_status"] is None else str(row["forced_status"])
        if row["forced_not_restored"]:
            forced += " differ: " + ",".join(row["forced_not_restored"])
        cells = [row["point"], row["cut"]] + [row["states"].get(d, "-") for d in devs] + \
            [row["boot"] or "-"] + ([row["slave_boot"] or "-"] if slave else []) + \
            [(row["version"] or "-").replace("PUB:", ""), short_record(row["record"]), second,
             "yes" if row["restored"] else "no: " + ",".join(row["not_restored"]), forced, row["recovered"]]
        lines.append(" | ".join(cells))
    return "\n".join("| " + ln + " |" for ln in lines)


def main():
    ap = argparse.ArgumentParser(description="Map what a power cut leaves during a whole update.")
    ap.add_argument("--update", required=True, help="the updater of the board key (its build has pkgtool)")
    ap.add_argument("--key", type=int, default=0, help="board key (default 0)")
    ap.add_argument("--keep", help="keep the scenarios and artefacts in this folder")
    ap.add_argument("--json", help="write the map as JSON to this file")
    ap.add_argument("--only", type=int, help="run only the first N cut points")
    ap.add_argument("--pick", help="run only the cut points whose name matches this regular expression")
    ap.add_argument("--types", default=TYPES, help=f'the update\'s type words (default "{TYPES}")')
    ap.add_argument("--force", action="store_true", help="run both updates with -force")
    ap.add_argument("--report", metavar="DIR",
                    help="run nothing: print the map of the artefacts that an earlier run kept in DIR")
    ap.add_argument("--partly-version", choices=("none", "old", "new"), default="none",
                    help="the version file of a new start whose program partition is erased or partly"
                         " written (default none)")
    args = ap.parse_args()
    began = time.monotonic()
    update = os.path.abspath(args.update)
    if args.report:
        args.keep = args.report
    keep = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="powercut-map-")
    parts = parts_of(args.key)
    folder = os.path.join(keep, "scenarios", "powercut-map")
    os.makedirs(folder, exist_ok=True)
    for f in [] if args.report else os.listdir(folder):
        os.unlink(os.path.join(folder, f))
    old = os.path.join(keep, "old-kernel")
    subprocess.run([sys.executable, os.path.join(LAB_DIR, "servers", "mkuimage.py"), old, "300000", "old",
                    "old lab kernel"], check=True)
    # The run without a cut: the requests and the flash of a whole update.
    if not args.report:
        ref_path = write_scenario(folder, 0, "whole", args.key, old, f"mtd1 write {NEVER}", args, trace=True)
        print(run_lab(update, args.key, os.path.join(keep, "ref"), [ref_path]), end="", file=sys.stderr)
        os.unlink(ref_path)
    ref = results(os.path.join(keep, "ref", "powercut-map"), 0)
    if "before" not in ref:
        raise SystemExit("lab/powercut-map: the run without a cut gave no state")
    points = points_of(ref["trace"], parts)
    if args.pick:
        points = [p for p in points if re.search(args.pick, p[0])]
    if args.only is not None:
        points = points[:args.only]
    paths = [] if args.report else [write_scenario(folder, i + 1, name, args.key, old, cut, args, retry=retry)
                                    for i, (name, cut, retry) in enumerate(points)]
    if paths:
        print(run_lab(update, args.key, os.path.join(keep, "cuts"), paths), end="", file=sys.stderr)
    rows = [row_of("no cut", "-", ref, ref["before"], nocut=True)]
    for i, (name, cut, _) in enumerate(points):
        rows.append(row_of(name, cut, results(os.path.join(keep, "cuts", "powercut-map"), i), ref["before"]))
    steps = steps_of(ref["trace"], parts)
    counts = {f"{label} {op}": len(n) for (label, op), n in steps.items()}
    windows = {label: window(ref["trace"], parts, label) for label in ("kernel", "uboot", "skernel", "suboot")
               if label in parts}
    rows_ = [(op, int(t)) for op, o, n, t, *_ in ref["trace"]]
    report = {"key": args.key, "types": args.types, "force": args.force,
              "partly_version": args.partly_version, "partitions": parts,
              "requests": counts, "windows": windows,
              "update_seconds": round((rows_[-1][1] - rows_[0][1]) / 1e9, 3) if rows_ else None,
              "rows": rows, "map_seconds": None if args.report else round(time.monotonic() - began)}
    print(table(rows, parts))
    print(f"\nrequests per step: {json.dumps(counts)}")
    for label, win in windows.items():
        print(f"no start while {label} is written: {json.dumps(win)}")
    print(f"update {report['update_seconds']} s of lab time; map {report['map_seconds']} s")
    print(f"artefacts: {keep}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1)
    return 0
