"""The lab's boards, by board key: the flash chip, how the kernel simulates
it, and the partitions that the platform module cuts out of /dev/mtd0 as
/dev/mtd1, /dev/mtd2, ...

The partitions, the chip's size and erase size, the flash type and the
flash tool's devices follow the updater's board tables (src/board): the
runner test lab.board_facts checks them against those tables. The chip
simulator's arguments, the page size and the board type are the lab's own:
key 0 is "NVR-LAB", every other key "NVR-LAB-K<key>", so that a package
made for one lab board is refused on another. A scenario's script reads its
board's type in $LAB_BOARD_TYPE."""

from dataclasses import dataclass
from typing import NamedTuple

KIB = 1024
MIB = 1024 * KIB


class Part(NamedTuple):
    """One partition: its name in /proc/mtd, its offset in the chip, its size."""
    name: str
    offset: int
    size: int


@dataclass(frozen=True)
class Board:
    flash: str  # "nand" (nandsim) or "nor" (mtdram)
    chip_args: str  # the chip simulator's module arguments
    chip_size: int
    erasesize: int
    writesize: int
    parts: tuple  # Part of /dev/mtd1, /dev/mtd2, ...
    flash_tool: tuple  # (resource file name prefix, device) that flash_tool writes to
    board_type: str  # the device's /proc/board_type: each key a board of its own


BOARDS = {
    0: Board(
        flash="nand",
        chip_args="id_bytes=0x20,0xf1,0x00,0x1d",
        chip_size=128 * MIB,
        erasesize=128 * KIB,
        writesize=2 * KIB,
        parts=(
            Part("uboot", 0x0, 0xC0000),
            Part("bootlogo", 0x1C0000, 0x40000),
            Part("config", 0x200000, 0x800000),
            Part("kernel", 0xA00000, 0x800000),
            Part("program", 0x1200000, 0x68A0000),
            Part("ActiveX", 0x7B00000, 0x500000),
            Part("custom", 0x7AC0000, 0x40000),
        ),
        flash_tool=(("bootlogo", "/dev/mtd2"), ("res_compress", "/dev/mtd7")),
        board_type="NVR-LAB",
    ),
    3: Board(
        flash="nor",
        chip_args="total_size=32768 erase_size=64",
        chip_size=32 * MIB,
        erasesize=64 * KIB,
        writesize=1,
        parts=(
            Part("uboot", 0x0, 0x60000),
            Part("bootlogo", 0x70000, 0x30000),
            Part("config", 0xA0000, 0x1D0000),
            Part("kernel", 0x270000, 0x300000),
            Part("program", 0x570000, 0xF50000),
            Part("ActiveX", 0x14E0000, 0x200000),
            Part("backenv", 0x14C0000, 0x10000),
            Part("custom", 0x14D0000, 0x10000),
            Part("uboot_slave", 0x16E0000, 0x20000),
            Part("kernel_slave", 0x1700000, 0x300000),
            Part("program_slave", 0x1A00000, 0x600000),
        ),
        flash_tool=(("bootlogo", "/dev/mtd2"), ("res_compress", "/dev/mtd8")),
        board_type="NVR-LAB-K3",
    ),
    4: Board(
        flash="nor",
        chip_args="total_size=8192 erase_size=64",
        chip_size=8 * MIB,
        erasesize=64 * KIB,
        writesize=1,
        parts=(
            Part("uboot", 0x0, 0x40000),
            Part("bootlogo", 0x40000, 0x10000),
            Part("config", 0x50000, 0x60000),
            Part("kernel", 0xB0000, 0x150000),
            Part("program", 0x200000, 0x600000),
        ),
        flash_tool=(("bootlogo", "/dev/mtd2"),),
        board_type="NVR-LAB-K4",
    ),
    7: Board(
        flash="nand",
        chip_args="id_bytes=0x20,0xf1,0x00,0x1d",
        chip_size=128 * MIB,
        erasesize=128 * KIB,
        writesize=2 * KIB,
        parts=(
            Part("uboot", 0x0, 0xC0000),
            Part("bootlogo", 0x140000, 0x180000),
            Part("config", 0x2C0000, 0xA00000),
            Part("kernel", 0xCC0000, 0x800000),
            Part("program", 0x14C0000, 0x5600000),
            Part("ActiveX", 0x6AC0000, 0x800000),
            Part("backenv", 0x72C0000, 0x80000),
            Part("custom", 0x7340000, 0x100000),
            Part("uboot_slave", 0x7440000, 0x80000),
            Part("kernel_slave", 0x74C0000, 0x300000),
            Part("program_slave", 0x77C0000, 0x840000),
        ),
        flash_tool=(("bootlogo", "/dev/mtd2"), ("res_compress", "/dev/mtd8")),
        board_type="NVR-LAB-K7",
    ),
}
