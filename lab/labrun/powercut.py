"""The command lab/powercut-map: a whole update ("update -local /mnt/usb
all" with the full package of lab/servers/powercut.sh) with the power cut
at the start, the middle and the end of each partition's erase and write
requests, and what each cut leaves: every partition's state, whether a boot
loader finds a kernel, the version record, and whether a second run of the
same update after the new start restores every partition byte for byte.

A first run without a cut (armed at a count that is never reached) records
the update's requests (/proc/lab/powercut_trace) and the flash that a whole
update leaves; the cut points come from its counts, and all of them run in
one boot. The map is printed as a table, and as JSON with --json."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from . import LAB_DIR
from .boards import BOARDS
from .guest import scenario_dir

RUN = os.path.join(LAB_DIR, "run")
# The partitions that "all" writes with the full package, by their names.
WRITTEN = (("kernel", "kernel"), ("program", "program"), ("ActiveX", "web"))
NEVER = 4000000000  # a request count that no update reaches

SCENARIO = """\
# Power-cut map point {name}, made by lab/powercut-map.
key {key}
timeout 400
medium 16
fill /dev/mtd4 file {old}
fill /dev/mtd5 pattern
fill /dev/mtd6 pattern
bring {old} /lab/old-kernel
file /.version <<VER
PUB:B3101
INN:B3101.07
BUILD:2026-06-01 08:00:00
VER
powercut {cut}

run <<EOF
. "$LAB_BUILD/lab-servers/powercut.sh"
cut_package || exit 9
cut_update
echo "first status $?"
EOF

restart <<EOF
. "$LAB_BUILD/lab-servers/powercut.sh"
export OLD_KERNEL=/lab/old-kernel
{trace}cut_state before
find /var/runtime -type f | sed 's/^/LEFT /'
cut_update >/tmp/second.out 2>&1
echo "SECOND status $?"
grep -i 'fail\\|refus\\|error\\|success\\|running\\|newer' /tmp/second.out | sed 's/^/SECOND /'
cut_state after
EOF

expect status 0
"""


def parts_of(key):
    """{label: (mtd name, offset, size)} of the partitions that the update writes."""
    out = {}
    for i, p in enumerate(BOARDS[key].parts):
        if p.name == "config":
            out["config"] = (f"mtd{i + 1}", p.offset, p.size)
        for name, label in WRITTEN:
            if p.name == name:
                out[label] = (f"mtd{i + 1}", p.offset, p.size)
    return out


def write_scenario(folder, index, name, key, old, cut, trace=False):
    path = os.path.join(folder, f"{index:02d}-{name}.scn")
    with open(path, "w", encoding="utf-8") as f:
        f.write(SCENARIO.format(name=name, key=key, old=old, cut=cut,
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
    the states before and after the second run, and that run's lines."""
    out = os.path.join(scenario_dir(rundir, index), "out")
    stdout = read(os.path.join(out, "stdout"))
    r = {"first_status": read(os.path.join(out, "first", "status")).strip(),
         "first_stdout": read(os.path.join(out, "first", "stdout")).splitlines()[-3:],
         "cut": read(os.path.join(out, "first", "powercut")).splitlines(),
         "second": [], "left": [], "trace": []}
    for line in stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word == "STATE":
            label, _, text = rest.partition(" ")
            r[label] = json.loads(text)
        elif word == "SECOND":
            r["second"].append(rest)
        elif word == "LEFT":
            r["left"].append(rest)
        elif word == "TRACE":
            r["trace"].append(rest.split())
    return r


def points_of(trace, parts):
    """Cut points (name, powercut argument) at the first, middle and last
    erase and write request of each written partition, in the order of the
    update, and the requests' counts per partition."""
    counts = {}
    order = []
    for op, ofs, length, *_ in trace:
        ofs = int(ofs)
        for label, (dev, start, size) in parts.items():
            if start <= ofs < start + size or (ofs < start < ofs + int(length)):
                c = counts.setdefault(label, {"E": 0, "W": 0})
                c[op] += 1
                if (label, op) not in order:
                    order.append((label, op))
    # The configuration partition holds the JFFS2 of the version record:
    # what it writes before the first pass is the script's own sync.
    before = {}
    if "config" in parts:
        order = [o for o in order if o != ("config", "E")]
        order = order[1:] + order[:1] if order and order[0][0] == "config" else order
        dev, start, size = parts["config"]
        for op, ofs, *_ in trace:
            if not start <= int(ofs) < start + size:
                break
            before[("config", op)] = before.get(("config", op), 0) + 1
    points = []
    for label, op in order:
        pre = before.get((label, op), 0)
        n = counts[label][op] - pre
        if n <= 0:
            continue
        word = "erase" if op == "E" else "write"
        for where, k in (("start", pre + 1), ("middle", pre + (n + 1) // 2), ("end", pre + n)):
            p = (f"{label}-{word}-{where}", f"{parts[label][0]} {word} {k}")
            if p[1] not in [q[1] for q in points]:
                points.append(p)
    return points, counts


def window(trace, parts):
    """The requests from the kernel partition's first to the end of its last
    write: while they run a cut leaves no kernel that a boot loader takes.
    Seconds up to the start of the next request (or the last one's)."""
    dev, start, size = parts["kernel"]
    rows = [(op, int(o), int(n), int(t)) for op, o, n, t, *_ in trace]
    idx = [i for i, (op, o, n, t) in enumerate(rows) if start <= o < start + size]
    if not idx:
        return None
    first, last = idx[0], max(i for i in idx if rows[i][0] == "W")
    end = rows[last + 1][3] if last + 1 < len(rows) else rows[last][3]
    inside = rows[first:last + 1]
    return {"requests": len(inside),
            "erased_bytes": sum(n for op, o, n, t in inside if op == "E"),
            "written_bytes": sum(n for op, o, n, t in inside if op == "W"),
            "kernel_written_bytes": sum(n for op, o, n, t in inside if op == "W" and start <= o < start + size),
            "seconds": round((end - rows[first][3]) / 1e9, 3),
            "update_seconds": round((rows[-1][3] - rows[0][3]) / 1e9, 3)}


def row_of(name, cut, r, ref):
    before, after = r.get("before", {}), r.get("after", {})
    states = {}
    for dev, s in before.get("parts", {}).items():
        text = s.get("state", "")
        if text == "partly":
            text = f"partly ({s['new_bytes']} new; {s['blocks']})"
        states[dev] = text or "-"
    restored = [dev for dev, s in after.get("parts", {}).items()
                if s["sha256"] == ref["parts"][dev]["sha256"]]
    differ = sorted(set(after.get("parts", {})) - set(restored))
    record = before.get("record")
    return {"point": name, "cut": cut, "first_status": r["first_status"],
            "cut_report": r["cut"], "states": states, "boot": before.get("boot"),
            "record": record, "left_on_flash": r["left"],
            "second_run": r["second"], "second_boot": after.get("boot"),
            "restored": not differ and bool(after), "not_restored": differ}


def short_record(record):
    if record is None:
        return "none"
    lines = [ln for ln in record.splitlines() if "Upgraded" in ln]
    return lines[-1].split(":", 1)[-1].strip() if lines else "other"


def table(rows, parts):
    labels = [label for label in ("kernel", "program", "web") if label in parts]
    devs = [parts[label][0] for label in labels]
    head = ["point", "cut"] + [f"{parts[label][0]}({label})" for label in labels] + \
        ["boot", "record", "2nd run", "restored"]
    lines = [" | ".join(head), " | ".join("---" for _ in head)]
    for row in rows:
        second = [ln for ln in row["second_run"] if ln.startswith("status")]
        cells = [row["point"], row["cut"]] + [row["states"].get(d, "-") for d in devs] + \
            [row["boot"] or "-", short_record(row["record"]), second[0] if second else "-",
             "yes" if row["restored"] else "no: " + ",".join(row["not_restored"])]
        lines.append(" | ".join(cells))
    return "\n".join("| " + ln + " |" for ln in lines)


def main():
    ap = argparse.ArgumentParser(description="Map what a power cut leaves during a whole update.")
    ap.add_argument("--update", required=True, help="the updater of the board key (its build has pkgtool)")
    ap.add_argument("--key", type=int, default=0, help="board key (default 0)")
    ap.add_argument("--keep", help="keep the scenarios and artefacts in this folder")
    ap.add_argument("--json", help="write the map as JSON to this file")
    ap.add_argument("--only", type=int, help="run only the first N cut points")
    args = ap.parse_args()
    update = os.path.abspath(args.update)
    keep = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="powercut-map-")
    parts = parts_of(args.key)
    folder = os.path.join(keep, "scenarios", "powercut-map")
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.unlink(os.path.join(folder, f))
    old = os.path.join(keep, "old-kernel")
    subprocess.run([sys.executable, os.path.join(LAB_DIR, "servers", "mkuimage.py"), old, "300000", "old",
                    "old lab kernel"], check=True)
    # The run without a cut: the requests and the flash of a whole update.
    ref_path = write_scenario(folder, 0, "whole", args.key, old, f"mtd1 write {NEVER}", trace=True)
    print(run_lab(update, args.key, os.path.join(keep, "ref"), [ref_path]), end="", file=sys.stderr)
    ref = results(os.path.join(keep, "ref", "powercut-map"), 0)
    if "before" not in ref:
        raise SystemExit("lab/powercut-map: the run without a cut gave no state")
    points, counts = points_of(ref["trace"], parts)
    if args.only:
        points = points[:args.only]
    os.unlink(ref_path)
    paths = [write_scenario(folder, i + 1, name, args.key, old, cut) for i, (name, cut) in enumerate(points)]
    print(run_lab(update, args.key, os.path.join(keep, "cuts"), paths), end="", file=sys.stderr)
    rows = [row_of("no cut", "-", ref, ref["before"])]
    for i, (name, cut) in enumerate(points):
        rows.append(row_of(name, cut, results(os.path.join(keep, "cuts", "powercut-map"), i), ref["before"]))
    win = window(ref["trace"], parts)
    report = {"key": args.key, "partitions": parts, "requests": counts, "no_kernel_window": win,
              "rows": rows}
    print(table(rows, parts))
    print(f"\nrequests per partition: {json.dumps(counts)}")
    print(f"no bootable kernel: {json.dumps(win)}")
    print(f"artefacts: {keep}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1)
    return 0
