#!/usr/bin/python3
"""The lab's board table (labrun.boards) against the updater's board tables,
as tests/board's update_board_facts prints them: the partitions, the chip's
size and erase size, the flash type and flash_tool's devices. The program's
path comes in LAB_BOARD_FACTS (ctest's lab.board_facts sets it)."""

import json
import os
import subprocess
import sys
import unittest

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, LAB_DIR)

from labrun.boards import BOARDS, Part  # noqa: E402 (after the path is set)

DEV = "/dev/mtd"
LOGOS = ("stLogoZh", "stLogoEn", "stLogoNon")


def lab_board(facts):
    """What the lab's board of one key follows from that key's tables.

    /dev/mtdN holds the layout records whose map entries name /dev/mtdN,
    widened to whole erase blocks of the chip (one partition for the three
    boot logos, named bootlogo). A number below the highest that the map
    skips holds the backup environment, which no entry names, so that the
    later partitions keep the numbers that the map gives them. The numbers
    end at the first one that holds no record."""
    layout, device_of = facts["layout"], facts["map"]
    chip = layout["stChip"]
    erase = chip["erasesize"]
    held = {}
    for pos, dev in device_of.items():
        if pos in layout and pos != "stChip" and dev.startswith(DEV):
            held.setdefault(int(dev[len(DEV):]), []).append(pos)
    parts, number, placed = [], 1, set()
    while True:
        positions = held.get(number)
        if not positions and held and number < max(held) and "stBackEnv" in layout and "stBackEnv" not in placed:
            positions = ["stBackEnv"]
        if not positions:
            break
        placed.update(positions)
        records = [layout[p] for p in positions]
        start = min(r["offset"] for r in records) // erase * erase
        end = -(-max(r["offset"] + r["size"] for r in records) // erase) * erase
        if all(p in LOGOS for p in positions):
            name = "bootlogo"
        elif len(positions) == 1:
            name = records[0]["name"]
        else:
            raise AssertionError(f"key {facts['key']}: {DEV}{number} holds {positions}")
        parts.append(Part(name, start, end - start))
        number += 1
    # flash_tool writes boot logos where the logo goes, resources into the
    # customization partition, when the board has one.
    flash_tool = [("bootlogo", device_of["stLogoZh"])]
    if "stCustom" in layout:
        flash_tool.append(("res_compress", device_of["stCustom"]))
    return facts_lines(facts["flash"], chip["size"], erase, parts, flash_tool)


def facts_lines(flash, chip_size, erasesize, parts, flash_tool):
    """A board's facts as lines, so that a difference reads as a diff."""
    return ([f"flash {flash}", f"chip_size {chip_size:#x}", f"erasesize {erasesize:#x}"]
            + [f"{DEV}{n} {p.name} {p.offset:#x} {p.size:#x}" for n, p in enumerate(parts, 1)]
            + [f"flash_tool {prefix} {dev}" for prefix, dev in flash_tool])

class BoardFactsTest(unittest.TestCase):
    maxDiff = None

    def test_lab_boards_follow_the_board_tables(self):
        program = os.environ.get("LAB_BOARD_FACTS")
        if not program:
            self.skipTest("LAB_BOARD_FACTS names no board-facts program")
        run = subprocess.run([program], stdout=subprocess.PIPE, check=True, text=True)
        facts = {b["key"]: b for b in json.loads(run.stdout)["boards"]}
        for key, board in sorted(BOARDS.items()):
            with self.subTest(key=key):
                self.assertIn(key, facts, "the updater has no tables for this board key")
                have = facts_lines(board.flash, board.chip_size, board.erasesize, board.parts,
                                   board.flash_tool)
                self.assertEqual(have, lab_board(facts[key]))


if __name__ == "__main__":
    unittest.main()
