#!/usr/bin/python3
"""The power-cut map's host side: the cut points and the no-kernel window
from a request trace (labrun.powercut), and the device side's reading of
the flash (lab/servers/flashstate.py, mkuimage.py)."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
sys.path.insert(0, os.path.join(LAB_DIR, "servers"))

import flashstate  # noqa: E402
import mkuimage  # noqa: E402
from labrun import powercut  # noqa: E402

PARTS = {"config": ("mtd3", 0, 100), "kernel": ("mtd4", 100, 100), "program": ("mtd5", 200, 100)}


def trace(*rows):
    """Rows (op, offset, length, microseconds) as the module prints them."""
    return [[op, str(o), str(n), str(us * 1000), "x"] for op, o, n, us in rows]


class FlashStateTest(unittest.TestCase):
    def test_kernel_header_as_a_boot_loader_reads_it(self):
        good = mkuimage.image(1000, "seed")
        flip = bytearray(good)
        flip[500] ^= 1
        name = bytearray(good)
        name[40] ^= 1
        rows = [
            ("whole, erased flash after it", good + b"\xff" * 300, "ok"),
            ("data cut short", good[:700], "bad data crc"),
            ("a data bit changed", bytes(flip), "bad data crc"),
            ("a header bit changed", bytes(name), "bad header crc"),
            ("the lab pattern", flashstate.pattern(2048), "no magic"),
            ("erased", b"\xff" * 2048, "no magic"),
            ("less than a header", good[:63], "short"),
        ]
        for what, data, want in rows:
            with self.subTest(what):
                self.assertEqual(flashstate.kernel_state(data), want)

    def test_pattern_is_the_lab_fill_across_its_chunks(self):
        p = flashstate.pattern(300000, b"head")
        self.assertEqual(p[:4], b"head")
        for o in (4, 255, 256, 65535, 65536, 65537, 131072 + 77, 299999):
            self.assertEqual(p[o], (o ^ o >> 8 ^ o >> 16 ^ 0xa5) & 0xff, o)

    def test_blocks_in_runs(self):
        new, old = bytes(range(1, 21)), bytes(range(101, 121))
        ff = b"\xff" * 4
        rows = [
            ("new, partly, erased, old", new[:4] + new[4:6] + ff[:2] + ff + old[12:16] + old[16:], 12,
             "N P E O2"),
            ("all new", new, 20, "N5"),
            ("another byte", new[:4] + b"\0" * 4 + old[8:], 20, "N X O3"),
            ("erased after the image", new[:8] + ff * 3, 8, "N2 E3"),
        ]
        for what, data, size, want in rows:
            with self.subTest(what):
                after = new[:size] + b"\xff" * (20 - size)
                self.assertEqual(flashstate.blocks(data, after, old, 4, size), want)


class PointsTest(unittest.TestCase):
    def test_first_middle_and_last_request_of_each_partition(self):
        t = trace(("W", 10, 2, 0),  # the script's sync, before the update
                  ("E", 100, 50, 1), ("E", 150, 50, 2), ("E", 100, 50, 3), ("E", 150, 50, 4),
                  ("W", 100, 10, 5), ("W", 110, 10, 6), ("W", 120, 10, 7), ("W", 130, 10, 8),
                  ("W", 140, 10, 9),
                  ("E", 200, 100, 10), ("E", 200, 100, 11),
                  ("W", 200, 10, 12),
                  ("W", 12, 2, 13))  # the version record
        points, counts = powercut.points_of(t, PARTS)
        self.assertEqual(counts["kernel"], {"E": 4, "W": 5})
        self.assertEqual([c for _, c in points], [
            "mtd4 erase 1", "mtd4 erase 2", "mtd4 erase 4",
            "mtd4 write 1", "mtd4 write 3", "mtd4 write 5",
            "mtd5 erase 1", "mtd5 erase 2",
            "mtd5 write 1",
            "mtd3 write 2"])
        self.assertEqual(points[0][0], "kernel-erase-start")
        self.assertEqual(points[-1][0], "config-write-start")

    def test_no_kernel_from_its_first_request_to_the_end_of_its_last_write(self):
        t = trace(("W", 10, 2, 0), ("E", 100, 100, 1000), ("W", 100, 30, 1500), ("W", 130, 5, 3000),
                  ("E", 200, 100, 4250), ("W", 200, 10, 9000))
        self.assertEqual(powercut.window(t, PARTS), {
            "requests": 3, "erased_bytes": 100, "written_bytes": 35, "kernel_written_bytes": 35,
            "seconds": 0.003, "update_seconds": 0.009})


if __name__ == "__main__":
    unittest.main()
