#!/usr/bin/env python3
"""Writes a legacy boot-loader kernel image ("uImage"): a 64-byte header
(magic 0x27051956, header CRC, time, data size, load and entry address,
data CRC, OS Linux, architecture ARM, type kernel, no compression, name)
before SIZE bytes of data, made from SEED, so that the same arguments give
the same bytes on the build machine and in the device:

    mkuimage.py OUT SIZE SEED [NAME]

The power-cut map checks with it whether a boot loader would find a kernel
(kernel_state in flashstate.py reads such a header back)."""

import random
import struct
import sys
import zlib

MAGIC = 0x27051956
HEADER = struct.Struct(">IIIIIIIBBBB32s")


def image(size, seed, name="lab kernel"):
    data = random.Random(seed).randbytes(size)
    fields = [MAGIC, 0, 1767225600, size, 0x80008000, 0x80008000, zlib.crc32(data),
              5, 2, 2, 0, name.encode()[:31]]
    head = HEADER.pack(*fields)
    fields[1] = zlib.crc32(head)
    return HEADER.pack(*fields) + data


def main(argv):
    if len(argv) not in (4, 5):
        print("usage: mkuimage.py OUT SIZE SEED [NAME]", file=sys.stderr)
        return 2
    with open(argv[1], "wb") as f:
        f.write(image(int(argv[2], 0), argv[3], *argv[4:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
