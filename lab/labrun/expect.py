"""The expectations of a scenario, one record type per kind of `expect`
line, and the parser of those lines."""

from dataclasses import dataclass
from typing import Optional

from .syntax import ScenarioError, parse_number

STAND_INS = ("nandwrite", "loadtools", "flash_tool")
STREAMS = ("stdout", "stderr")


@dataclass(frozen=True)
class Status:
    """expect status N"""
    code: int


@dataclass(frozen=True)
class RebootGaps:
    """expect reboot_gaps S1 S2 ...: seconds before each reboot request"""
    seconds: tuple


@dataclass(frozen=True)
class Rates:
    """expect rates <<EOF: the values written to the progress file"""
    text: str


@dataclass(frozen=True)
class Reboots:
    """expect reboots N"""
    count: int


@dataclass(frozen=True)
class Rmc:
    """expect rmc TEXT: what was written to the reset-request entry"""
    text: str


@dataclass(frozen=True)
class Stream:
    """expect stdout|stderr <<EOF, expect stdout|stderr has|lacks TEXT"""
    stream: str  # one of STREAMS
    how: str  # "is", "has" or "lacks"
    want: str


@dataclass(frozen=True)
class Dmesg:
    """expect dmesg has|lacks TEXT"""
    how: str
    want: str


@dataclass(frozen=True)
class File:
    """expect file PATH <<EOF, expect file PATH has|lacks TEXT"""
    path: str
    how: str
    want: str


@dataclass(frozen=True)
class NoFile:
    """expect nofile PATH"""
    path: str


@dataclass(frozen=True)
class Flash:
    """expect flash DEV OFFSET LENGTH file PATH [FILEOFFSET] | byte 0xNN | pattern"""
    dev: str
    offset: int
    length: int
    kind: str  # "file", "byte" or "pattern"
    path: Optional[str] = None  # kind "file": the device file compared with
    file_offset: int = 0  # kind "file": where in that file
    byte: Optional[int] = None  # kind "byte"


@dataclass(frozen=True)
class Calls:
    """expect calls TOOL <<EOF: the stand-in's recorded command lines"""
    tool: str
    text: str


@dataclass(frozen=True)
class Exits:
    """expect exits TOOL <<EOF: the stand-in's exit statuses"""
    tool: str
    text: str


@dataclass(frozen=True)
class Call:
    """expect call TOOL ARGUMENTS...: one recorded command line"""
    tool: str
    args: str


def parse_expect(words, block):
    """The record of one `expect` line: its words after `expect` and its block."""
    if not words:
        raise ScenarioError("expect: what?")
    what = words[0]
    if what == "status":
        if len(words) != 2:
            raise ScenarioError("usage: expect status N")
        return Status(parse_number(words[1], "status"))
    if what == "reboot_gaps":
        if len(words) < 2:
            raise ScenarioError("usage: expect reboot_gaps SECONDS...")
        try:
            return RebootGaps(tuple(float(w) for w in words[1:]))
        except ValueError:
            raise ScenarioError(f"reboot_gaps: not a number of seconds: {words[1:]}") from None
    if what == "rates":
        if len(words) != 1 or block is None:
            raise ScenarioError("usage: expect rates <<EOF")
        return Rates(block)
    if what == "reboots":
        if len(words) != 2:
            raise ScenarioError("usage: expect reboots N")
        return Reboots(parse_number(words[1], "reboots"))
    if what == "rmc":
        if len(words) != 2:
            raise ScenarioError("usage: expect rmc TEXT (\"\" for nothing)")
        return Rmc(words[1])
    if what in STREAMS:
        if len(words) == 1 and block is not None:
            return Stream(what, "is", block)
        if len(words) == 3 and words[1] in ("has", "lacks"):
            return Stream(what, words[1], words[2])
        raise ScenarioError(f"usage: expect {what} <<EOF | expect {what} has|lacks TEXT")
    if what == "dmesg":
        if len(words) == 3 and words[1] in ("has", "lacks"):
            return Dmesg(words[1], words[2])
        raise ScenarioError("usage: expect dmesg has|lacks TEXT")
    if what == "file":
        if len(words) == 2 and block is not None:
            return File(words[1], "is", block)
        if len(words) == 4 and words[2] in ("has", "lacks"):
            return File(words[1], words[2], words[3])
        raise ScenarioError("usage: expect file PATH <<EOF | expect file PATH has|lacks TEXT")
    if what == "nofile":
        if len(words) != 2:
            raise ScenarioError("usage: expect nofile PATH")
        return NoFile(words[1])
    if what == "flash":
        if len(words) < 5:
            raise ScenarioError("usage: expect flash DEV OFFSET LENGTH file PATH [FILEOFFSET] | byte 0xNN | pattern")
        dev, off, length, kind = words[1], parse_number(words[2], "offset"), parse_number(words[3], "length"), words[4]
        if kind == "file" and len(words) in (6, 7):
            foff = parse_number(words[6], "file offset") if len(words) == 7 else 0
            return Flash(dev, off, length, "file", path=words[5], file_offset=foff)
        if kind == "byte" and len(words) == 6:
            return Flash(dev, off, length, "byte", byte=parse_number(words[5], "byte"))
        if kind == "pattern" and len(words) == 5:
            return Flash(dev, off, length, "pattern")
        raise ScenarioError("usage: expect flash DEV OFFSET LENGTH file PATH [FILEOFFSET] | byte 0xNN | pattern")
    if what == "calls":
        if len(words) != 2 or words[1] not in STAND_INS or block is None:
            raise ScenarioError("usage: expect calls TOOL <<EOF")
        return Calls(words[1], block)
    if what == "exits":
        if len(words) != 2 or words[1] not in STAND_INS or block is None:
            raise ScenarioError("usage: expect exits TOOL <<EOF")
        return Exits(words[1], block)
    if what == "call":
        if len(words) < 3 or words[1] not in STAND_INS:
            raise ScenarioError("usage: expect call TOOL ARGUMENTS...")
        return Call(words[1], " ".join(words[2:]))
    raise ScenarioError(f"expect: unknown check {what}")
