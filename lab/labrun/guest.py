"""A group of scenarios as the files that the guest's driver
(lab/guest/driver.sh) reads: the run folder's lab.conf and driver, and for
each scenario its device settings, files, script and what to collect."""

import os
import re
import shlex
import shutil

from . import LAB_DIR
from .boards import BOARDS
from .expect import File, Flash, NoFile
from .syntax import ScenarioError, parse_number


def scenario_number(index):
    """The index-th scenario's number, its folder's name and its console
    marks: of one width, so that the guest, which takes the folders in the
    order of their names, runs them in the order of the run (with two digits
    "100" would come before "11" and the host would time the wrong one)."""
    if not 0 <= index < 1000:
        raise ScenarioError(f"scenario {index}: a boot runs at most 1000 scenarios")
    return f"{index:03d}"


def scenario_dir(rundir, index):
    """The folder of the index-th scenario of a run folder (its results in out/)."""
    return os.path.join(rundir, "s", scenario_number(index))


SERVE_CALL = re.compile(r"\bserve_(https|http|tftp|ftp)\b")


def servers_of(scenarios):
    """The test servers (lab/servers) that the scenarios' scripts call for
    with serve_*, which the driver starts once for the boot."""
    return sorted({m.group(1) for s in scenarios for m in SERVE_CALL.finditer(s.script)})


def prepare_group(conf, rundir, scenarios, update, shell):
    """Lays out a new run folder for one boot of the guest: the driver, its
    lab.conf (what the lab/setup build made, the updater, the test servers,
    --shell) and one folder per scenario, in the order that they run."""
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(os.path.join(rundir, "s"))
    # The servers are Python programs of the build machine's architecture:
    # the ARM guest starts none (lib.sh has busybox serve the scenario).
    servers = "" if conf.get("arch") == "arm" else " ".join(servers_of(scenarios))
    with open(os.path.join(rundir, "lab.conf"), "w", encoding="utf-8") as f:
        # The x86 kernel brings mtdram; the ARM lab builds it (lab/arm/setup).
        mtdram = conf.get("mtdram", os.path.join(conf["modules"], "drivers/mtd/devices/mtdram.ko"))
        f.write(f"modules={shlex.quote(conf['modules'])}\nlabplat={shlex.quote(conf['labplat'])}\n"
                f"mtdram={shlex.quote(mtdram)}\n"
                f"labtool={shlex.quote(conf['labtool'])}\nupdate={shlex.quote(update)}\n"
                f"build={shlex.quote(os.path.dirname(update))}\n"
                f"servers_dir={shlex.quote(os.path.join(LAB_DIR, 'servers'))}\n"
                f"servers={shlex.quote(servers)}\n"
                f"shell={'1' if shell else '0'}\n")
    shutil.copy(os.path.join(LAB_DIR, "guest", "driver.sh"), os.path.join(rundir, "driver.sh"))
    for i, s in enumerate(scenarios):
        prepare(s, scenario_dir(rundir, i))


def block_of(s, where, unit):
    """'mtdN:X[:C]' (X counted inside partition N) or 'X[:C]' (inside the chip)."""
    board = BOARDS[s.key]
    fields = where.split(":")
    base = 0
    if fields[0].startswith("mtd"):
        index = parse_number(fields[0][3:], "partition")
        if index == 0:
            base = 0
        elif 1 <= index <= len(board.parts):
            base = board.parts[index - 1].offset // unit
        else:
            raise ScenarioError(f"no partition {fields[0]}")
        fields = fields[1:]
    if not 1 <= len(fields) <= 2:
        raise ScenarioError(f"bad block or page {where!r}")
    out = str(base + parse_number(fields[0], "block or page"))
    if len(fields) == 2:
        out += ":" + str(parse_number(fields[1], "count"))
    return out


def fault_args(s):
    """Fault options: nandsim's own on NAND, the platform module's on NOR."""
    board = BOARDS[s.key]
    nand = board.flash == "nand"
    args = []
    for kind, places in s.fault.items():
        if not places:
            continue
        if kind == "badblocks" and not nand:
            raise ScenarioError("badblocks: the NOR chip has no bad blocks")
        # NOR has no pages: there its faults count per erase block.
        unit = board.erasesize if kind in ("badblocks", "weakblocks") or not nand else board.writesize
        args.append(("" if nand else "nor_") + kind + "=" + ",".join(block_of(s, p, unit) for p in places))
    return " ".join(args)


def prepare(s, sdir):
    """Writes what the guest driver needs for this scenario into sdir."""
    board = BOARDS[s.key]
    files = os.path.join(sdir, "files")
    os.makedirs(os.path.join(sdir, "out"))
    os.makedirs(os.path.join(sdir, "proc"))
    lay = dict(s.files)
    lay["/lab/scenario.sh"] = (s.script, 0o755)
    if s.restart is not None:
        lay["/lab/restart.sh"] = (s.restart, 0o755)
        with open(os.path.join(sdir, "restart"), "w", encoding="utf-8") as f:
            f.write("1\n")
    lay["/var/lab/flash_tool.conf"] = ("".join(f"{p} {d}\n" for p, d in board.flash_tool), 0o644)
    for tool, (times, status) in s.fails.items():
        lay[f"/var/lab/fail/{tool}"] = (f"{times} {status}\n", 0o644)
    for path, (content, mode) in lay.items():
        if not path.startswith("/"):
            raise ScenarioError(f"file {path}: not an absolute path")
        host = os.path.join(files, path.lstrip("/"))
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(host, mode)
    # Host files reach the device only through the run folder: the device's
    # root shows the host's tree, but with its own empty /tmp and /var.
    for path, (source, mode) in s.brings.items():
        if not path.startswith("/"):
            raise ScenarioError(f"bring {path}: not an absolute path")
        host = os.path.join(files, path.lstrip("/"))
        os.makedirs(os.path.dirname(host), exist_ok=True)
        try:
            shutil.copyfile(source, host)
        except OSError as e:
            raise ScenarioError(f"bring {source}: {e.strerror}") from None
        os.chmod(host, mode)
    for entry, content in {"board_type": board.board_type + "\n", **s.proc}.items():
        with open(os.path.join(sdir, "proc", entry), "w", encoding="utf-8") as f:
            f.write(content)
    with open(os.path.join(sdir, "stdin"), "w", encoding="utf-8") as f:
        f.write(s.stdin)
    if s.answers:
        with open(os.path.join(sdir, "answers"), "w", encoding="utf-8") as f:
            f.write("".join(f"{sec} {text.hex()} {data.hex()}\n" for text, data, sec in s.answers))
    if s.remove:
        with open(os.path.join(sdir, "remove"), "w", encoding="utf-8") as f:
            f.write("".join(p + "\n" for p in s.remove))
    parts = "\n".join(f"{n} {o} {z}" for n, o, z in board.parts)
    chip_args = [board.chip_args]
    fill_lines = []
    for n, (dev, what) in enumerate(s.fills):
        if isinstance(what, tuple):
            os.makedirs(os.path.join(sdir, "fill"), exist_ok=True)
            try:
                shutil.copyfile(what[1], os.path.join(sdir, "fill", str(n)))
            except OSError as e:
                raise ScenarioError(f"fill {what[1]}: {e.strerror}") from None
            what = f"fill/{n}"
        fill_lines.append(f"{dev} {what}")
    fills = "\n".join(fill_lines)
    conf = {
        "LAB_NAME": s.full_name,
        "LAB_KEY": str(s.key),
        "LAB_BOARD_TYPE": board.board_type,
        "LAB_FLASH": board.flash,
        "LAB_NOR": "1" if board.flash == "nor" else "0",
        "LAB_CHIP_ARGS": " ".join(chip_args + ([fault_args(s)] if board.flash == "nand" else [])),
        "LAB_PLAT_ARGS": "" if board.flash == "nand" else fault_args(s),
        "LAB_PARTS": parts,
        "LAB_ABSENT": ",".join(s.absent),
        "LAB_FILLS": fills,
        "LAB_JFFS2": "1" if s.jffs2 else "0",
        "LAB_DAEMONS": "1" if s.daemons else "0",
        "LAB_TTY": "1" if s.tty else "0",
        "LAB_TIMEOUT": str(s.timeout),
        "LAB_TMP_SIZE": s.tmp_size,
        "LAB_MEDIUM_SIZE": str(s.medium[0]) if s.medium else "",
        "LAB_MEDIUM_AT": s.medium[1] if s.medium else "",
        "LAB_BBQUERY": s.bbquery,
        "LAB_PROTECT": s.protect,
        "LAB_POWERCUT": "mtd%d %s %d" % s.powercut if s.powercut else "",
    }
    with open(os.path.join(sdir, "conf.sh"), "w", encoding="utf-8") as f:
        for k, v in conf.items():
            f.write(f"{k}={shlex.quote(v)}\n")
    with open(os.path.join(sdir, "collect.sh"), "w", encoding="utf-8") as f:
        f.write(":\n")
        for n, path in enumerate(s.collects):
            f.write(f"collect_any {shlex.quote(path)} c{n}-{os.path.basename(path)}\n")
        for n, e in enumerate(s.expects):
            if isinstance(e, (File, NoFile)):
                f.write(f"collect_file {shlex.quote(e.path)} f{n}\n")
            elif isinstance(e, Flash):
                f.write(f"collect_flash {shlex.quote(e.dev)} {e.offset} {e.length} flash{n}.bin\n")
                if e.kind == "file":
                    f.write(f"collect_slice {shlex.quote(e.path)} {e.file_offset} {e.length} ref{n}.bin\n")
