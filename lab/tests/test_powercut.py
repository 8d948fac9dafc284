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


class BootTest(unittest.TestCase):
    def test_a_boot_loader_neither_old_nor_new_starts_nothing(self):
        kernel = mkuimage.image(1000, "seed") + b"\xff" * 100
        rows = [("old", "ok"), ("new", "ok"), ("partly", "no boot loader (partly)"),
                ("erased", "no boot loader (erased)")]
        for loader, want in rows:
            with self.subTest(loader):
                report = {"parts": {"mtd1": {"state": loader}, "mtd4": {"state": "new"}}}
                self.assertEqual(flashstate.boot_state("mtd1:mtd4", report, {"mtd4": kernel}), want)
        report = {"parts": {"mtd4": {"state": "partly"}}}
        self.assertEqual(flashstate.boot_state("mtd4", report, {"mtd4": kernel[:600]}), "bad data crc")


class PointsTest(unittest.TestCase):
    def test_first_middle_and_last_request_of_each_step(self):
        t = trace(("W", 10, 2, 0),  # the script's sync, before the update
                  ("E", 100, 50, 1), ("E", 150, 50, 2), ("E", 100, 50, 3), ("E", 150, 50, 4),
                  ("W", 100, 10, 5), ("W", 110, 10, 6), ("W", 120, 10, 7), ("W", 130, 10, 8),
                  ("W", 140, 10, 9),
                  ("E", 200, 100, 10), ("E", 200, 100, 11),
                  ("W", 200, 10, 12),
                  ("W", 12, 2, 13),  # the version record
                  ("E", 0, 50, 14), ("E", 50, 50, 15), ("E", 0, 50, 16))  # the configuration pass
        points = powercut.points_of(t, PARTS)
        self.assertEqual([c for _, c, _ in points], [
            "mtd4 erase 1", "mtd4 erase 2", "mtd4 erase 4",
            "mtd4 write 1", "mtd4 write 3", "mtd4 write 5",
            "mtd5 erase 1", "mtd5 erase 2",
            "mtd5 write 1",
            "mtd3 write 2",
            "mtd3 erase 1", "mtd3 erase 2", "mtd3 erase 3"])
        self.assertEqual(points[0][0], "kernel-erase-start")
        self.assertEqual(points[9][0], "record-write-start")
        self.assertEqual(points[-1][0], "config-erase-end")
        # The configuration pass and the record leave the flash whole: their
        # second runs are tried with -force whenever the plain one fails.
        self.assertEqual({r for n, _, r in points if n.startswith(("record", "config"))}, {"always"})
        self.assertEqual({r for n, _, r in points if n.startswith("kernel")}, {"never"})

    def test_no_start_from_the_first_request_to_the_end_of_the_last_write(self):
        # The last write ends as long after its start as the writes before
        # it took, not at the next request after a pause of the updater.
        t = trace(("W", 10, 2, 0), ("E", 100, 100, 1000), ("W", 100, 30, 1500), ("W", 130, 5, 2000),
                  ("W", 135, 5, 3000), ("E", 200, 100, 9250), ("W", 200, 10, 9900))
        self.assertEqual(powercut.window(t, PARTS, "kernel"), {
            "partition": "mtd4", "requests": 4, "erased_bytes": 100, "written_bytes": 40,
            "partition_written_bytes": 40, "seconds": 0.003})
        self.assertIsNone(powercut.window(t, PARTS, "uboot"))


class RowTest(unittest.TestCase):
    REF = {"parts": {"mtd4": {"sha256": "k"}, "mtd5": {"sha256": "p"}, "mtd3": {"sha256": "c"}}}

    def result(self, second, after, forced=None, forced_state=None):
        r = {"first_status": "137", "cut": [], "version": "VERSION PUB:B3102", "left": [],
             "before": {"parts": {"mtd4": {"state": "partly", "new_bytes": 0, "blocks": "E3 O5",
                                           "sha256": "x"}}},
             "second": [f"status {second}", "Local version bigger than or equal as update version, "
                        "not need update!"] if second else ["status 0"],
             "after": {"parts": after}, "forced": [] if forced is None else [f"status {forced}"]}
        if forced_state is not None:
            r["forcedstate"] = {"parts": forced_state}
        return r

    def test_recovered_by_the_second_run_by_force_or_not(self):
        good = {"mtd4": {"sha256": "k"}, "mtd5": {"sha256": "p"}, "mtd3": {"sha256": "other jffs2"}}
        bad = {"mtd4": {"sha256": "k"}, "mtd5": {"sha256": "half"}, "mtd3": {"sha256": "c"}}
        rows = [
            ("the second run restores", self.result(0, good), "yes", []),
            ("refused as not newer, -force restores", self.result(254, bad, 0, good), "with -force", ["mtd5"]),
            ("refused, -force fails", self.result(254, bad, 1, bad), "no", ["mtd5"]),
            ("refused, -force ends 0 but leaves a partition", self.result(254, bad, 0, bad), "no", ["mtd5"]),
            ("refused with the flash whole, no forced run", self.result(254, good), "no", []),
            ("run ends 0 but leaves a partition", self.result(0, bad), "no", ["mtd5"]),
        ]
        for what, r, want, differ in rows:
            with self.subTest(what):
                row = powercut.row_of("p", "mtd5 write 3", r, self.REF)
                self.assertEqual(row["recovered"], want)
                self.assertEqual(row["not_restored"], differ)
        row = powercut.row_of("p", "c", self.result(254, bad, 0, good), self.REF)
        self.assertEqual(row["second_reason"], "not newer")
        self.assertEqual(row["states"]["mtd4"], "partly erased (E3 O5)")


if __name__ == "__main__":
    unittest.main()
