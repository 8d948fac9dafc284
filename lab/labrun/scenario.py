"""A scenario file as a record: device set-up, script and expectations;
finding the scenarios that a command line names; what the ARM lab cannot run."""

import os
import shlex

from . import LAB_DIR
from .boards import BOARDS
from .expect import STAND_INS, Status, parse_expect
from .syntax import ScenarioError, parse_number, unescape

SCENARIO_DIR = os.path.join(LAB_DIR, "scenarios")

# What a fresh device holds unless the scenario says otherwise; its board
# type is its key's (boards.py), laid when the key is known (guest.prepare).
DEFAULT_PROC = {
    "uboot_rev": "U-Boot 2010.06-lab\n",
    "nvram": "DEVICE_SERIAL_NUMBER:LAB0000000001\nMAC_ADDRESS:00:11:22:33:44:55\n"
    "BOARD_SERIAL_NUMBER:LABBOARD0001\n",
}
DEFAULT_FILES = {
    "/.version": "PUB:V1.0.0\nINN:B1000\nBUILD:2026-01-01 12:00:00\n",
    "/var/devcap/devcap.xml": '<?xml version="1.0"?>\n<DevCap>\n'
    '<ACustomCfg SupportLanguage="3"/>\n<CurLanguage>1</CurLanguage>\n</DevCap>\n',
}
ANSWER_SECONDS = 30  # default time limit of an answer's text
BBQUERY_MODES = ("unsupported", "error")
# The power cut's modes: the COUNT-th erase or write request of a partition,
# or the write that reaches byte OFFSET of it.
POWERCUT_MODES = ("erase", "write", "at")

# The ARM lab (--arm) boots Debian's armmp kernel on QEMU's virt machine with
# the platform module built for it. Everything there is emulated, so it runs
# the flash tools' groups and a chosen set of whole updates with the device's
# own build, no more: the groups below run whole, of the other groups only
# the scenarios named here, and "arm-update" runs there only. That kernel
# has no mtdram of its own (lab/arm/setup builds it for the NOR keys), and
# the x86 Python of the fault servers cannot run in it (lab/servers/lib.sh serves plain HTTP and TFTP with
# busybox's servers there).
ARM_GROUPS = ("flashtools", "bench-arm", "arm-update")
ARM_ONLY_GROUPS = ("arm-update",)
ARM_SCENARIOS = (
    "update/full-local",
    "update/check-damaged",
    "update-net/full-http",
    "update-net/full-tftp",
    "update-gate/other-board",
    "update-handover/handover",
    "update-fault/nand-write-fails",
    "install/nand7-slave",
    "integrity/nor-kernel-at-zero",
    "bench-update/whole-update",
)

class Scenario:
    """One scenario file: device set-up, script and expectations."""

    def __init__(self, path, group):
        self.path = path
        self.group = group
        self.name = os.path.splitext(os.path.basename(path))[0]
        self.keys = []
        self.key = None  # the key it runs with: the first of keys, or the one chosen
        self.arm = False  # runs in the ARM lab
        self.timeout = 120
        self.proc = dict(DEFAULT_PROC)
        self.absent = []
        self.files = {k: (v, 0o644) for k, v in DEFAULT_FILES.items()}
        self.remove = []
        self.brings = {}  # device path: (host path, mode), copied into the run folder
        self.fault = {"badblocks": [], "weakblocks": [], "weakpages": [], "gravepages": []}
        self.fills = []
        self.jffs2 = True
        self.daemons = True
        self.tty = False
        self.answers = []  # (text bytes, bytes to type, seconds)
        self.tmp_size = ""
        self.medium = None  # (size in MiB, mount point)
        self.bbquery = ""
        self.protect = ""  # fs.protected_* for the script: "" the boot's, "0" or "1"
        self.fails = {}
        self.stdin = ""
        self.script = None
        self.powercut = None  # (partition number, "erase"|"write"|"at", count or offset)
        self.restart = None  # the script of the second start after the power cut
        self.expects = []  # records of labrun.expect, in the file's order
        self.collects = []
        self.parse()

    @property
    def full_name(self):
        return f"{self.group}/{self.name}"

    def parse(self):
        with open(self.path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        i = 0
        while i < len(lines):
            line = lines[i].strip()
            lineno = i + 1
            i += 1
            if not line or line.startswith("#"):
                continue
            try:
                words = shlex.split(line, comments=True)
            except ValueError as e:
                raise ScenarioError(f"{self.path}:{lineno}: {e}") from None
            block = None
            if words and words[-1].startswith("<<") and len(words[-1]) > 2:
                tag = words.pop()[2:]
                body = []
                while i < len(lines) and lines[i] != tag:
                    body.append(lines[i])
                    i += 1
                if i == len(lines):
                    raise ScenarioError(f"{self.path}:{lineno}: no closing {tag}")
                i += 1
                block = "".join(b + "\n" for b in body)
            try:
                self.directive(words, block)
            except ScenarioError as e:
                raise ScenarioError(f"{self.path}:{lineno}: {e}") from None
        if not self.keys:
            raise ScenarioError(f"{self.path}: no key")
        for key in self.keys:
            if key not in BOARDS:
                raise ScenarioError(f"{self.path}: the lab has no board key {key}")
        self.key = self.keys[0]
        if self.script is None:
            raise ScenarioError(f"{self.path}: no run block")
        if not self.expects:
            raise ScenarioError(f"{self.path}: no expectation")
        if self.restart is not None and self.powercut is None:
            raise ScenarioError(f"{self.path}: restart needs powercut")
        for key in self.keys if self.powercut else ():
            if self.powercut[0] > len(BOARDS[key].parts):
                raise ScenarioError(f"{self.path}: powercut: board key {key} has no mtd{self.powercut[0]}")
        if self.answers and not self.tty:
            raise ScenarioError(f"{self.path}: answer needs tty on")
        # A scenario that names no exit status expects success.
        if not any(isinstance(e, Status) for e in self.expects):
            self.expects.append(Status(0))

    def directive(self, words, block):
        def need(n, usage):
            if len(words) != n:
                raise ScenarioError(f"usage: {usage}")

        def text():
            if block is not None:
                return block
            if len(words) < 2:
                raise ScenarioError(f"{words[0]}: needs a value or <<EOF block")
            return " ".join(words[1:]) + "\n"

        cmd = words[0]
        if cmd == "name":
            need(2, "name NAME")
            self.name = words[1]
        elif cmd == "key":
            if len(words) < 2:
                raise ScenarioError("usage: key N...")
            self.keys = [parse_number(w, "key") for w in words[1:]]
        elif cmd == "timeout":
            need(2, "timeout SECONDS")
            self.timeout = parse_number(words[1], "timeout")
        elif cmd in ("board_type", "uboot_rev", "nvram"):
            self.proc[cmd] = text()
        elif cmd == "absent":
            for w in words[1:]:
                if w not in ("board_type", "uboot_rev", "nvram", "rmc"):
                    raise ScenarioError(f"absent: unknown entry {w}")
                self.absent.append(w)
        elif cmd in self.fault:
            self.fault[cmd].extend(words[1:])
        elif cmd == "fill":
            if len(words) == 4 and words[2] == "file":
                # An image's bytes from the start, the pattern after them.
                host = os.path.join(os.path.dirname(os.path.abspath(self.path)), words[3])
                self.fills.append((words[1], ("file", host)))
                return
            need(3, "fill /dev/mtdN pattern|0xNN|file HOSTPATH")
            self.fills.append((words[1], words[2]))
        elif cmd in ("jffs2", "daemons", "tty"):
            need(2, f"{cmd} on|off")
            setattr(self, cmd, words[1] == "on")
        elif cmd == "answer":
            if len(words) not in (3, 4) or not words[1]:
                raise ScenarioError("usage: answer TEXT BYTES [SECONDS]")
            seconds = parse_number(words[3], "seconds") if len(words) == 4 else ANSWER_SECONDS
            self.answers.append((unescape(words[1], "answer"), unescape(words[2], "answer"), seconds))
        elif cmd == "tmp_size":
            need(2, "tmp_size SIZE (such as 8m or 512k)")
            if not words[1][:-1].isdigit() or words[1][-1] not in "kmg":
                raise ScenarioError(f"tmp_size: not a size: {words[1]!r}")
            self.tmp_size = words[1]
        elif cmd == "medium":
            if len(words) not in (2, 3):
                raise ScenarioError("usage: medium MIB [MOUNTPOINT]")
            at = words[2] if len(words) == 3 else "/mnt/usb"
            if not at.startswith("/") or at == "/":
                raise ScenarioError(f"medium: not a mount point: {at!r}")
            self.medium = (parse_number(words[1], "medium size"), at)
        elif cmd == "protected_links":
            if len(words) != 2 or words[1] not in ("on", "off"):
                raise ScenarioError("usage: protected_links on|off")
            self.protect = "1" if words[1] == "on" else "0"
        elif cmd == "badblock_query":
            if len(words) != 2 or words[1] not in BBQUERY_MODES:
                raise ScenarioError(f"usage: badblock_query {'|'.join(BBQUERY_MODES)}")
            self.bbquery = words[1]
        elif cmd == "fail":
            if len(words) not in (3, 4) or words[1] not in STAND_INS:
                raise ScenarioError(f"usage: fail {'|'.join(STAND_INS)} TIMES [STATUS]")
            status = parse_number(words[3], "status") if len(words) == 4 else 1
            self.fails[words[1]] = (parse_number(words[2], "times"), status)
        elif cmd == "file":
            if len(words) not in (2, 3) or block is None:
                raise ScenarioError("usage: file PATH [MODE] <<EOF")
            mode = int(words[2], 8) if len(words) == 3 else 0o644
            self.files[words[1]] = (block, mode)
            self.brings.pop(words[1], None)
        elif cmd == "bring":
            if len(words) not in (3, 4) or block is not None:
                raise ScenarioError("usage: bring HOSTPATH PATH [MODE]")
            host = os.path.join(os.path.dirname(os.path.abspath(self.path)), words[1])
            mode = int(words[3], 8) if len(words) == 4 else 0o644
            self.files.pop(words[2], None)
            self.brings[words[2]] = (host, mode)
        elif cmd == "remove":
            self.remove.extend(words[1:])
            for w in words[1:]:
                self.files.pop(w, None)
                self.brings.pop(w, None)
        elif cmd == "stdin":
            self.stdin = text()
        elif cmd == "run":
            if block is None:
                raise ScenarioError("usage: run <<EOF")
            self.script = block
        elif cmd == "powercut":
            if len(words) != 4 or not words[1].startswith("mtd") or words[2] not in POWERCUT_MODES:
                raise ScenarioError(f"usage: powercut mtdN {'|'.join(POWERCUT_MODES)} NUMBER")
            part = parse_number(words[1][3:], "partition")
            number = parse_number(words[3], "count or offset")
            if part == 0 or (words[2] != "at" and number == 0):
                raise ScenarioError("powercut: a partition from mtd1 and a count from 1")
            self.powercut = (part, words[2], number)
        elif cmd == "restart":
            if block is None:
                raise ScenarioError("usage: restart <<EOF")
            self.restart = block
        elif cmd == "collect":
            if len(words) < 2:
                raise ScenarioError("usage: collect PATH|/dev/mtdN ...")
            self.collects.extend(words[1:])
        elif cmd == "expect":
            self.expects.append(parse_expect(words[1:], block))
        else:
            raise ScenarioError(f"unknown directive {cmd}")


def find_scenarios(selectors):
    """All scenarios, or those that the selectors name (group, name, group/name or file)."""
    every = []
    for group in sorted(os.listdir(SCENARIO_DIR)):
        gdir = os.path.join(SCENARIO_DIR, group)
        if os.path.isdir(gdir):
            for f in sorted(os.listdir(gdir)):
                if f.endswith(".scn"):
                    every.append((group, os.path.join(gdir, f)))
    if not selectors:
        return every
    chosen = []
    for sel in selectors:
        if os.path.isfile(sel):
            path = os.path.abspath(sel)
            group = os.path.basename(os.path.dirname(path))
            hits = [(group, path)]
        else:
            hits = [(g, p) for g, p in every
                    if sel in (g, os.path.splitext(os.path.basename(p))[0],
                               g + "/" + os.path.splitext(os.path.basename(p))[0])]
        if not hits:
            raise ScenarioError(f"no scenario or group {sel!r}")
        chosen += [h for h in hits if h not in chosen]
    return chosen


def arm_skip_reason(s):
    """Why a scenario does not run in the ARM lab, or None."""
    if s.group not in ARM_GROUPS and s.full_name not in ARM_SCENARIOS:
        return "runs in the x86 lab only (the ARM lab runs what lab/labrun/scenario.py lists)"
    return None


def x86_skip_reason(s):
    """Why a scenario does not run in the x86 lab, or None."""
    if s.group in ARM_ONLY_GROUPS:
        return "runs in the ARM lab only"
    return None
