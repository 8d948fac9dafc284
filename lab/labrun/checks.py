"""The expectations of a scenario against the results that the guest's
driver brought back into the scenario's out/ folder."""

import difflib
import os

from .expect import (STAND_INS, Call, Calls, Dmesg, Exits, File, Flash, NoFile, Rates, RebootGaps, Reboots, Rmc,
                     Status, Stream)

# A recorded gap between reboot requests may fall this much short of the
# expected delay (clock reading) or exceed it (sync and a loaded guest).
GAP_EARLY, GAP_LATE = 0.2, 1.5

# Low 16 bits of an offset -> pattern byte for offsets below 64 KiB; the bits
# above only xor a constant into a 64 KiB run.
_PATTERN_LOW = bytes(((lo ^ (lo >> 8) ^ 0xA5) & 0xFF) for lo in range(0x10000))
_XOR = [bytes(i ^ c for i in range(256)) for c in range(256)]


def pattern_bytes(offset, length):
    """The fill pattern of `labtool fill DEV pattern`, by offset in the device:
    the low 8 bits of o ^ o >> 8 ^ o >> 16 ^ 0xa5."""
    out = bytearray()
    pos, end = offset, offset + length
    while pos < end:
        base = pos & ~0xFFFF
        stop = min(end, base + 0x10000)
        out += _PATTERN_LOW.translate(_XOR[(pos >> 16) & 0xFF])[pos - base:stop - base]
        pos = stop
    return bytes(out)


def first_difference(data, want):
    """Offset of the first differing byte and the number of differing bytes."""
    first, bad, step = None, 0, 0x10000
    for start in range(0, len(want), step):
        a, b = data[start:start + step], want[start:start + step]
        if a != b:
            diffs = [i for i in range(len(b)) if a[i] != b[i]]
            first = start + diffs[0] if first is None else first
            bad += len(diffs)
    return first, bad


def check(s, out):
    """Returns the list of failed expectations of scenario s, each a list of text lines."""
    def read(name, binary=False):
        path = os.path.join(out, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb" if binary else "r", encoding=None if binary else "utf-8",
                  errors=None if binary else "replace") as f:
            return f.read()

    if read("done") is None:
        return [["the guest did not finish this scenario"]]
    if read("error") is not None:
        return [["device set-up failed (see the console and dmesg)"]]
    failures = []
    reboots = [line for line in (read("reboots") or "").split("\n") if line]
    calls, exits = {}, {}
    for tool in STAND_INS:
        calls[tool] = read(os.path.join("calls", tool)) or ""
        exits[tool] = read(os.path.join("calls", tool + ".exit")) or ""
    for n, e in enumerate(s.expects):
        if isinstance(e, Status):
            got = int((read("status") or "-1").strip())
            if got != e.code:
                hint = f" (killed; the time limit is {s.timeout} s)" if got == 137 else ""
                failures.append([f"expect status {e.code}: got {got}{hint}"])
        elif isinstance(e, RebootGaps):
            failures += gap_check(e.seconds, reboots, read("start"))
        elif isinstance(e, Rates):
            got = read("rates")
            if got is None:
                failures.append(["expect rates: the progress file was not watched"])
            else:
                failures += text_check("expect rates", got, "is", e.text)
        elif isinstance(e, Reboots):
            if len(reboots) != e.count:
                failures.append([f"expect reboots {e.count}: got {len(reboots)}"] + reboots)
        elif isinstance(e, Rmc):
            got = read("rmc") or ""
            if got != e.text:
                failures.append([f"expect rmc {e.text!r}: got {got!r}"])
        elif isinstance(e, Stream):
            got = read(e.stream) or ""
            if s.tty:
                got = got.replace("\r\n", "\n")
            failures += text_check(f"expect {e.stream}", got, e.how, e.want)
        elif isinstance(e, Dmesg):
            failures += text_check("expect dmesg", read("dmesg") or "", e.how, e.want)
        elif isinstance(e, File):
            got = read(os.path.join("files", f"f{n}"))
            if got is None:
                failures.append([f"expect file {e.path}: no such file"])
            else:
                failures += text_check(f"expect file {e.path}", got, e.how, e.want)
        elif isinstance(e, NoFile):
            if read(os.path.join("files", f"f{n}")) is not None:
                failures.append([f"expect nofile {e.path}: it exists"])
        elif isinstance(e, Flash):
            failures += flash_check(e, read(f"flash{n}.bin", True), read(f"ref{n}.bin", True),
                                    read("collect.err") or "")
        elif isinstance(e, Calls):
            failures += text_check(f"expect calls {e.tool}", calls[e.tool], "is", e.text)
        elif isinstance(e, Exits):
            failures += text_check(f"expect exits {e.tool}", exits[e.tool], "is", e.text)
        elif isinstance(e, Call):
            if e.args not in calls[e.tool].split("\n"):
                failures.append([f"expect call {e.tool} {e.args}: not among the calls"]
                                + ["  " + c for c in calls[e.tool].split("\n") if c])
    for line in (read("typed") or "").splitlines():
        if line.startswith("missed "):
            n = int(line.split()[1])
            text, _, sec = s.answers[n]
            failures.append([f"answer {n + 1}: {text.decode('utf-8', 'replace')!r} "
                             f"did not appear within {sec} s; the terminal was hung up"])
    return failures


def gap_check(want, reboots, start):
    """The first reboot request at least want[0] s after the script started,
    each later one want[i] s after the one before it."""
    label = "expect reboot_gaps " + " ".join(f"{w:g}" for w in want)
    times = [float(line.split()[1]) for line in reboots]
    if len(times) != len(want):
        return [[f"{label}: {len(times)} reboot requests, expected {len(want)}"] + reboots]
    begin = float((start or "0").strip() or 0)
    failures = []
    for i, w in enumerate(want):
        gap = times[i] - (times[i - 1] if i else begin)
        early = gap < w - GAP_EARLY
        late = i > 0 and gap > w + GAP_LATE
        if early or late:
            since = "the previous request" if i else "the script's start"
            failures.append([f"{label}: request {i + 1} came {gap:.3f} s after {since}"])
    return failures


def text_check(label, got, how, want):
    if how == "is" and got != want:
        diff = difflib.unified_diff(want.splitlines(True), got.splitlines(True), "expected", "got")
        return [[f"{label}: differs"] + [d.rstrip("\n") for d in diff]]
    if how == "has" and want not in got:
        return [[f"{label} has {want!r}: not found"] + got.splitlines()[-10:]]
    if how == "lacks" and want in got:
        return [[f"{label} lacks {want!r}: found"]]
    return []


def flash_check(e, data, ref, err):
    """One Flash expectation against the region read (data) and, for kind
    "file", the slice of the device file (ref); err is collect.err."""
    off, length, kind = e.offset, e.length, e.kind
    label = f"expect flash {e.dev} {off:#x} {length:#x} {kind}"
    if kind == "byte":
        label += f" {e.byte:#04x}"
    if data is None or len(data) != length:
        return [[f"{label}: could not read the flash"] + err.splitlines()]
    if kind == "file":
        if ref is None or len(ref) != length:
            return [[f"{label} {e.path}: could not read {length} bytes at {e.file_offset} of the file"]
                    + err.splitlines()]
        want = ref
    elif kind == "byte":
        want = bytes([e.byte]) * length
    else:
        want = pattern_bytes(off, length)
    if data == want:
        return []
    first, bad = first_difference(data, want)
    return [[f"{label}: {bad} bytes differ, the first at {off + first:#x}: "
             f"got {data[first:first + 16].hex()} expected {want[first:first + 16].hex()}"]]
