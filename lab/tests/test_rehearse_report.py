#!/usr/bin/python3
"""scripts/rehearse's reading of what a device brought back, on the host: the
partitions' states and when the verdict says that the recorder boots the new
firmware (only when every sub-image landed and the device asked to reboot)."""

import os
import sys
import tempfile
import types
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
# The script has no .py name: run its source as the module "rehearse".
REHEARSE = os.path.join(TOP, "scripts", "rehearse")
rehearse = types.ModuleType("rehearse")
rehearse.__file__ = REHEARSE
with open(REHEARSE, encoding="utf-8") as f:
    exec(compile(f.read(), REHEARSE, "exec"), rehearse.__dict__)  # noqa: S102 (our own script)

from labrun.boards import BOARDS  # noqa: E402 (the script set the path)
from labrun.checks import pattern_bytes  # noqa: E402

KERNEL = bytes((i * 7 + 3) & 0xFF for i in range(5000))


def lay_out(d, key, status, reboots, kernel_dump):
    """A scenario's out folder: every partition as the pattern left it, the
    kernel partition as given."""
    os.makedirs(os.path.join(d, "collect"))
    with open(os.path.join(d, "stdout"), "w") as f:
        f.write(f"Update success. System reboot now...\nrehearse: status {status} seconds 10.5 12.0\n")
    with open(os.path.join(d, "reboots"), "w") as f:
        f.write("".join(f"{n} 1.0 9\n" for n in range(1, reboots + 1)))
    for n in range(1, len(BOARDS[key].parts) + 1):
        data = kernel_dump if n == 4 else pattern_bytes(0, 4096)
        with open(os.path.join(d, "collect", f"c{n - 1}-rehearse.mtd{n}"), "wb") as f:
            f.write(data)


class ReportTest(unittest.TestCase):
    def test_verdicts(self):
        landed = KERNEL + pattern_bytes(len(KERNEL), 3000)
        half = KERNEL[:2000] + b"\xff" * 3000
        rows = [
            # name, key, status, reboots, kernel dump, flash offset, ok, kernel state
            ("landed", 0, 0, 3, landed, 0, True, "holds its sub-image"),
            ("no reboot", 0, 0, 0, landed, 0, False, "holds its sub-image"),
            ("half a kernel", 0, 0, 3, half, 0, False, "damaged"),
            ("refused", 0, 252, 3, pattern_bytes(0, 8000), 0, False, "untouched"),
            ("NOR at its partition", 3, 0, 3, landed, 0x270000, True, "holds its sub-image"),
            ("NOR elsewhere", 3, 0, 3, pattern_bytes(0, 8000), 0, False, "untouched"),
        ]
        for name, key, status, reboots, dump, flash_offset, ok, state in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                lay_out(d, key, status, reboots, dump)
                package = b"\0" * 64 + KERNEL
                images = rehearse.expected_images(key, [(3, 64, len(KERNEL), flash_offset)], package)
                r = rehearse.report_one(key, "p", ("B3102", []), images, d, [])
                self.assertEqual(r["ok"], ok, r["verdict"])
                parts = {p["device"]: p for p in r["partitions"]}
                self.assertEqual(parts["/dev/mtd4"]["state"], state)
                self.assertEqual(parts["/dev/mtd1"]["state"], "untouched")
                self.assertEqual(r["seconds"], 1.5)
                self.assertEqual(r["written"] == [], state == "untouched")

    def test_a_file_that_is_no_package_is_never_good(self):
        with tempfile.TemporaryDirectory() as d:
            lay_out(d, 0, 0, 3, pattern_bytes(0, 4096))
            r = rehearse.report_one(0, "p", None, {}, d, [])
        self.assertFalse(r["ok"])

    def test_device_version_one_release_before_the_package(self):
        for pub, want in (("B3102", "B3101"), ("B3100", "B3099"), ("B0", "B0")):
            self.assertEqual(rehearse.older_version(pub), want, pub)


if __name__ == "__main__":
    sys.exit(unittest.main())
