#!/usr/bin/env python3
"""What the flash of the device holds after a power cut, for the power-cut
map and its scenarios, as one line "STATE LABEL {json}":

    flashstate.py LABEL [--brief] [--boot [mtdL:]mtdK] [--slave-boot mtdL:mtdK] [--record FILE]
                  mtdN[=IMAGE[,OLD]] ...

For each partition: its SHA-256 and, with the sub-image IMAGE that the
update writes there (and OLD, the image it held before the update, under the
lab pattern), its state: "old" (as before the update), "new" (IMAGE from the
start), "erased" (only 0xff) or "partly", with "new_bytes" (how much of IMAGE
is there from the start) and "blocks", the erase blocks in runs ("N" holding
its part of the image, "E" erased, "O" as before, "P" new pages then erased, "X"
anything else; "N3 P E60" is three new blocks, one partly written, sixty
erased). A partition without IMAGE gets "content": "erased" (only 0xff)
or "data". "whole" is true when every partition with an IMAGE holds it from
the start. --boot checks the kernel partition K's legacy kernel header as a
boot loader would (kernel_state), after the boot loader's partition L, when
named: a boot loader that is neither the old nor the new one whole starts
nothing ("no boot loader (partly)"); --slave-boot does the same for the
slave chip. --record adds the content of a file (the version record) or
null when it is missing. --brief prints the report as lines "LABEL KEY
VALUE" instead (a partition's KEY is its name, its VALUE its state or
content), for a scenario's expectations."""

import hashlib
import json
import struct
import sys
import zlib

MAGIC = 0x27051956
CHUNK = 65536


def pattern(size, head=b""):
    """The lab's fill: o ^ o>>8 ^ o>>16 ^ 0xa5 at offset o, HEAD over its start."""
    low = bytes(((o & 0xff) ^ (o >> 8) ^ 0xa5) & 0xff for o in range(CHUNK))
    out = bytearray()
    for start in range(0, size, CHUNK):
        h = (start >> 16) & 0xff
        out += low.translate(bytes(b ^ h for b in range(256)))
    out[:len(head)] = head
    return bytes(out[:size])


def kernel_state(data):
    """Whether a boot loader finds a kernel: "ok", or what is wrong."""
    if len(data) < 64:
        return "short"
    magic, hcrc, _, size, _, _, dcrc = struct.unpack(">IIIIIII", data[:28])
    if magic != MAGIC:
        return "no magic"
    if zlib.crc32(data[:4] + b"\0\0\0\0" + data[8:64]) != hcrc:
        return "bad header crc"
    if 64 + size > len(data) or zlib.crc32(data[64:64 + size]) != dcrc:
        return "bad data crc"
    return "ok"


def prefix(data, image):
    """Bytes of IMAGE that DATA holds from its start."""
    n, lo, hi = len(image), 0, len(image)
    if data[:n] == image:
        return n
    while lo < hi:  # the longest equal prefix, by halves
        mid = (lo + hi + 1) // 2
        if data[:mid] == image[:mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


def blocks(data, new, old, erasesize, size):
    runs = []
    for start in range(0, len(data), erasesize):
        d = data[start:start + erasesize]
        n, o = new[start:start + erasesize], old[start:start + erasesize]
        if d == n and start < size:
            c = "N"
        elif d.count(0xff) == len(d):
            c = "E"
        elif d == o:
            c = "O"
        else:
            k = prefix(d, n)
            c = "P" if k and d[k:].count(0xff) == len(d) - k else "X"
        if runs and runs[-1][0] == c:
            runs[-1][1] += 1
        else:
            runs.append([c, 1])
    return " ".join(c if k == 1 else f"{c}{k}" for c, k in runs)


def part_state(dev, image, old):
    with open(f"/sys/class/mtd/{dev}/erasesize") as f:
        erasesize = int(f.read())
    with open(f"/dev/{dev}", "rb") as f:
        data = f.read()
    out = {"sha256": hashlib.sha256(data).hexdigest()}
    if image is None:
        out["content"] = "erased" if data.count(0xff) == len(data) else "data"
        return data, out
    before = pattern(len(data), old)
    # As a whole update leaves it: the image, the rest erased.
    after = image + b"\xff" * (len(data) - len(image))
    if data == before:
        out["state"] = "old"
    elif data.count(0xff) == len(data):
        out["state"] = "erased"
    elif data[:len(image)] == image:
        out["state"] = "new"
    else:
        out["state"] = "partly"
    out["new_bytes"] = prefix(data, image)
    out["blocks"] = blocks(data, after, before, erasesize, len(image))
    return data, out


def boot_state(parts, report, datas):
    """The boot of the loader and kernel partitions of PARTS ("mtdL:mtdK" or "mtdK")."""
    loader, _, kernel = parts.rpartition(":")
    if loader:
        state = report["parts"].get(loader, {}).get("state", "old")
        if state not in ("old", "new"):
            return f"no boot loader ({state})"
    return kernel_state(datas[kernel])


def main(argv):
    args = argv[2:]
    boot = slave = record = None
    brief = False
    parts = {}
    while args:
        a = args.pop(0)
        if a == "--boot":
            boot = args.pop(0)
        elif a == "--brief":
            brief = True
        elif a == "--slave-boot":
            slave = args.pop(0)
        elif a == "--record":
            record = args.pop(0)
        else:
            dev, _, files = a.partition("=")
            names = files.split(",") if files else []
            loaded = []
            for name in names:
                with open(name, "rb") as f:
                    loaded.append(f.read())
            parts[dev] = (loaded[0] if loaded else None, loaded[1] if len(loaded) > 1 else b"")
    report = {"parts": {}}
    datas = {}
    for dev, (image, old) in parts.items():
        datas[dev], report["parts"][dev] = part_state(dev, image, old)
    if boot:
        report["boot"] = boot_state(boot, report, datas)
    if slave:
        report["slave_boot"] = boot_state(slave, report, datas)
    report["whole"] = all(s.get("state", "new") == "new" for s in report["parts"].values())
    if record is not None:
        try:
            with open(record, encoding="utf-8", errors="replace") as f:
                report["record"] = f.read()
        except OSError:
            report["record"] = None
    if brief:
        for dev, part in report["parts"].items():
            print(argv[1], dev, part.get("state") or part["content"])
        for key in ("boot", "slave_boot", "whole"):
            if key in report:
                print(argv[1], key, str(report[key]).lower() if key == "whole" else report[key])
        return 0
    print("STATE", argv[1], json.dumps(report, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
