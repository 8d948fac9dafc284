#define UPDATE_LOG_SOURCE "update.cpp"
#include "board/update_mtd.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_defs.h"
#include "common/update_raii.h"
#include "common/update_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

/* The MTD maps, one per board key: ulReserved, ulFlashType, ulTypeMask,
 * then one row per entry of astEntry (package descriptor index, device
 * node; {0, nullptr} is an entry the board lacks), then pstLayout. */
// clang-format off
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey0 = {
    1, UPDATE_FLASH_NAND, 0xff,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {1,  "/dev/mtd2"},         /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {5,  "/dev/mtd6"},         /* stActiveX */
        {9,  "/dev/mtd7"},         /* stCustom */
        {0,  nullptr},             /* stLogoEn */
        {0,  nullptr},             /* stLogoNon */
        {0,  nullptr},             /* stUbootSlave */
        {0,  nullptr},             /* stKernelSlave */
        {0,  nullptr},             /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

// With no ActiveX entry, custom sits on /dev/mtd6 instead of the /dev/mtd7 used by key 0. The
// layout of this key still carries an ActiveX record, so a record alone does not mean that the
// board has a node for it.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey1 = {
    1, UPDATE_FLASH_NAND, 0x1f,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {1,  "/dev/mtd2"},         /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {0,  nullptr},             /* stActiveX */
        {9,  "/dev/mtd6"},         /* stCustom */
        {0,  nullptr},             /* stLogoEn */
        {0,  nullptr},             /* stLogoNon */
        {0,  nullptr},             /* stUbootSlave */
        {0,  nullptr},             /* stKernelSlave */
        {0,  nullptr},             /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

// The device rows equal those of key 0; only ulTypeMask differs.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey2 = {
    1, UPDATE_FLASH_NAND, 0x1f,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {1,  "/dev/mtd2"},         /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {5,  "/dev/mtd6"},         /* stActiveX */
        {9,  "/dev/mtd7"},         /* stCustom */
        {0,  nullptr},             /* stLogoEn */
        {0,  nullptr},             /* stLogoNon */
        {0,  nullptr},             /* stUbootSlave */
        {0,  nullptr},             /* stKernelSlave */
        {0,  nullptr},             /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

// All three logo entries share /dev/mtd2 and are told apart by their layout records, because the
// type is NOR: their windows are 0x70000 to 0x80000, 0x80000 to 0x90000 and 0x90000 to 0xa0000.
// The Chinese and English entries also share package index 1.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey3 = {
    0, UPDATE_FLASH_NOR, 0xff,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {1,  "/dev/mtd2"},         /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {5,  "/dev/mtd6"},         /* stActiveX */
        {9,  "/dev/mtd8"},         /* stCustom */
        {1,  "/dev/mtd2"},         /* stLogoEn */
        {7,  "/dev/mtd2"},         /* stLogoNon */
        {11, "/dev/mtd9"},         /* stUbootSlave */
        {12, "/dev/mtd10"},        /* stKernelSlave */
        {13, "/dev/mtd11"},        /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

// Node numbers do not follow entry positions: ActiveX is on /dev/mtd7 here and nothing uses
// /dev/mtd6. A node therefore has to be taken from its row and cannot be computed.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey4 = {
    1, UPDATE_FLASH_NOR, 0xff,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {1,  "/dev/mtd2"},         /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {5,  "/dev/mtd7"},         /* stActiveX */
        {9,  "/dev/mtd8"},         /* stCustom */
        {1,  "/dev/mtd2"},         /* stLogoEn */
        {7,  "/dev/mtd2"},         /* stLogoNon */
        {0,  nullptr},             /* stUbootSlave */
        {0,  nullptr},             /* stKernelSlave */
        {0,  nullptr},             /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

// The nodes are disk partitions and other device files rather than /dev/mtdN, yet the type is NOR,
// so write windows come from the layout records and not from a device size. The chip entry takes
// package index 0, which the other maps give to uboot; uboot has index 1 here.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey5 = {
    1, UPDATE_FLASH_NOR, 0x7f,
    {
        {0,  "/dev/parttable"},    /* stChip */
        {1,  "/dev/sda1"},         /* stUboot */
        {10, "/dev/bootlogo_zh"},  /* stLogoZh */
        {2,  "/dev/sda7"},         /* stConfig */
        {3,  "/dev/sda3"},         /* stKernel */
        {4,  "/dev/sda8"},         /* stProgram */
        {5,  "/dev/sda6"},         /* stActiveX */
        {0,  nullptr},             /* stCustom */
        {6,  "/dev/bootlogo_en"},  /* stLogoEn */
        {7,  "/dev/bootlogo_non"}, /* stLogoNon */
        {0,  nullptr},             /* stUbootSlave */
        {12, "/dev/sda5"},         /* stKernelSlave */
        {0,  nullptr},             /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

// The only map with an stExt node. That entry has no layout record, so its region gets an empty
// name and, the type being NAND, spans the whole device. The logo entries are absent although the
// layout of this key describes logos.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey6 = {
    1, UPDATE_FLASH_NAND, 0x8ff,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {0,  nullptr},             /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {5,  "/dev/mtd6"},         /* stActiveX */
        {9,  "/dev/mtd7"},         /* stCustom */
        {0,  nullptr},             /* stLogoEn */
        {0,  nullptr},             /* stLogoNon */
        {0,  nullptr},             /* stUbootSlave */
        {0,  nullptr},             /* stKernelSlave */
        {0,  nullptr},             /* stProgramSlave */
        {14, "/dev/mtd9"},         /* stExt */
    },
    nullptr,
};

// The rows match those of key 3, but the type is NAND. The three logo entries on /dev/mtd2
// therefore all get the same window, from 0 to the size of that device, whatever offsets their
// layout records hold.
constexpr UPDATE_MTD_MAP_S g_stMtdMapKey7 = {
    1, UPDATE_FLASH_NAND, 0xff,
    {
        {0,  nullptr},             /* stChip */
        {0,  "/dev/mtd1"},         /* stUboot */
        {1,  "/dev/mtd2"},         /* stLogoZh */
        {2,  "/dev/mtd3"},         /* stConfig */
        {3,  "/dev/mtd4"},         /* stKernel */
        {4,  "/dev/mtd5"},         /* stProgram */
        {5,  "/dev/mtd6"},         /* stActiveX */
        {9,  "/dev/mtd8"},         /* stCustom */
        {1,  "/dev/mtd2"},         /* stLogoEn */
        {7,  "/dev/mtd2"},         /* stLogoNon */
        {11, "/dev/mtd9"},         /* stUbootSlave */
        {12, "/dev/mtd10"},        /* stKernelSlave */
        {13, "/dev/mtd11"},        /* stProgramSlave */
        {0,  nullptr},             /* stExt */
    },
    nullptr,
};

/* The flash layouts, one per board key, one row per partition record:
 * szName, ulOffset, ulSize, ulEraseSize, ulFlag; {} is a partition the
 * board lacks. */
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey0 = {{
    {"chip",            0x0,        0x8000000,  0x20000, 1},     /* stChip */
    {"uboot",           0x0,        0xc0000,    0x20000, 1},     /* stUboot */
    {"env",             0xc0000,    0x80000,    0x20000, 1},     /* stEnv */
    {"config",          0x200000,   0x800000,   0x20000, 1},     /* stConfig */
    {"kernel",          0xa00000,   0x800000,   0x20000, 1},     /* stKernel */
    {"program",         0x1200000,  0x68a0000,  0x20000, 1},     /* stProgram */
    {"ActiveX",         0x7b00000,  0x500000,   0x20000, 1},     /* stActiveX */
    {"backenv",         0x7aa0000,  0x20000,    0x20000, 1},     /* stBackEnv */
    {"custom",          0x7ac0000,  0x40000,    0x20000, 1},     /* stCustom */
    {},                                                          /* stUbootSlave */
    {},                                                          /* stKernelSlave */
    {},                                                          /* stProgramSlave */
    {"bootlogo_zh.gz",  0x1c0000,   0x40000,    0x20000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x180000,   0x40000,    0x20000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x140000,   0x40000,    0x20000, 0},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

// Partitions follow each other without gaps, so changing one size moves all that come after it.
// Config at 0x200000 plus 0xa00000 gives the kernel at 0xc00000; further on, program ends at
// 0x73a0000, followed by backenv, custom at 0x73c0000 and ActiveX at 0x7400000, which ends at the
// chip size 0x8000000. Rows are in record order, not in address order.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey1 = {{
    {"chip",            0x0,        0x8000000,  0x20000, 1},     /* stChip */
    {"uboot",           0x0,        0xc0000,    0x20000, 1},     /* stUboot */
    {"env",             0xc0000,    0x80000,    0x20000, 1},     /* stEnv */
    {"config",          0x200000,   0xa00000,   0x20000, 1},     /* stConfig */
    {"kernel",          0xc00000,   0x800000,   0x20000, 1},     /* stKernel */
    {"program",         0x1400000,  0x5fa0000,  0x20000, 1},     /* stProgram */
    {"ActiveX",         0x7400000,  0xc00000,   0x20000, 1},     /* stActiveX */
    {"backenv",         0x73a0000,  0x20000,    0x20000, 1},     /* stBackEnv */
    {"custom",          0x73c0000,  0x40000,    0x20000, 1},     /* stCustom */
    {},                                                          /* stUbootSlave */
    {},                                                          /* stKernelSlave */
    {},                                                          /* stProgramSlave */
    {"bootlogo_zh.gz",  0x1c0000,   0x40000,    0x20000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x180000,   0x40000,    0x20000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x140000,   0x40000,    0x20000, 0},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

// The three logos lie inside the env partition: env covers 0x40000 to 0x50000 and the logos start
// at 0x41000, 0x46000 and 0x4b000, each 0x5000 long. All of this is one erase block of 0x10000, so
// erasing it for one logo also clears env and the other two unless their content is written back.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey2 = {{
    {"chip",            0x0,        0x1000000,  0x10000, 1},     /* stChip */
    {"uboot",           0x0,        0x40000,    0x10000, 1},     /* stUboot */
    {"env",             0x40000,    0x10000,    0x10000, 1},     /* stEnv */
    {"config",          0x50000,    0x60000,    0x10000, 1},     /* stConfig */
    {"kernel",          0xb0000,    0x1b0000,   0x10000, 1},     /* stKernel */
    {"program",         0x260000,   0xc80000,   0x10000, 1},     /* stProgram */
    {"ActiveX",         0xf00000,   0x100000,   0x10000, 1},     /* stActiveX */
    {"backenv",         0xee0000,   0x10000,    0x10000, 1},     /* stBackEnv */
    {"custom",          0xef0000,   0x10000,    0x10000, 1},     /* stCustom */
    {},                                                          /* stUbootSlave */
    {},                                                          /* stKernelSlave */
    {},                                                          /* stProgramSlave */
    {"bootlogo_zh.gz",  0x41000,    0x5000,     0x10000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x46000,    0x5000,     0x10000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x4b000,    0x5000,     0x10000, 0},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

// Each logo fills an erase block of its own and has ulFlag 1, while the other layouts give logos
// 0. The slave partitions take up the end of the chip, from 0x16e0000 to 0x2000000. The uboot and
// program slaves are smaller than their masters, 0x20000 against 0x60000 and 0x600000 against
// 0xf50000, so an image that fits the master may not fit the slave.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey3 = {{
    {"chip",            0x0,        0x2000000,  0x10000, 1},     /* stChip */
    {"uboot",           0x0,        0x60000,    0x10000, 1},     /* stUboot */
    {"env",             0x60000,    0x10000,    0x10000, 1},     /* stEnv */
    {"config",          0xa0000,    0x1d0000,   0x10000, 1},     /* stConfig */
    {"kernel",          0x270000,   0x300000,   0x10000, 1},     /* stKernel */
    {"program",         0x570000,   0xf50000,   0x10000, 1},     /* stProgram */
    {"ActiveX",         0x14e0000,  0x200000,   0x10000, 1},     /* stActiveX */
    {"backenv",         0x14c0000,  0x10000,    0x10000, 1},     /* stBackEnv */
    {"custom",          0x14d0000,  0x10000,    0x10000, 1},     /* stCustom */
    {"uboot_slave",     0x16e0000,  0x20000,    0x10000, 1},     /* stUbootSlave */
    {"kernel_slave",    0x1700000,  0x300000,   0x10000, 1},     /* stKernelSlave */
    {"program_slave",   0x1a00000,  0x600000,   0x10000, 1},     /* stProgramSlave */
    {"bootlogo_zh.gz",  0x70000,    0x10000,    0x10000, 1},     /* stLogoZh */
    {"bootlogo_en.gz",  0x80000,    0x10000,    0x10000, 1},     /* stLogoEn */
    {"bootlogo_non.gz", 0x90000,    0x10000,    0x10000, 1},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

// Program runs from 0x200000 to the end of the chip at 0x800000, which leaves the ActiveX, backenv
// and custom records empty. The map of this key is NOR, so UPDATE_GetWriteRegion answers -1 for an
// entry whose record is empty. The logos share the erase block of env, as in the layout of key 2.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey4 = {{
    {"chip",            0x0,        0x800000,   0x10000, 1},     /* stChip */
    {"uboot",           0x0,        0x40000,    0x10000, 1},     /* stUboot */
    {"env",             0x40000,    0x10000,    0x10000, 1},     /* stEnv */
    {"config",          0x50000,    0x60000,    0x10000, 1},     /* stConfig */
    {"kernel",          0xb0000,    0x150000,   0x10000, 1},     /* stKernel */
    {"program",         0x200000,   0x600000,   0x10000, 1},     /* stProgram */
    {},                                                          /* stActiveX */
    {},                                                          /* stBackEnv */
    {},                                                          /* stCustom */
    {},                                                          /* stUbootSlave */
    {},                                                          /* stKernelSlave */
    {},                                                          /* stProgramSlave */
    {"bootlogo_zh.gz",  0x41000,    0x5000,     0x10000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x46000,    0x5000,     0x10000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x4b000,    0x5000,     0x10000, 0},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

// The chip record has size 0, so no write window can be had for the whole device. Program starts
// at 0x80000000, a value that a signed 32-bit type cannot hold, and ends at 0xc0000000, so
// arithmetic on these offsets must stay unsigned or be widened. Some names differ from the other
// layouts, such as boot for uboot and cfg for config.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey5 = {{
    {"ssd_or_emmc",     0x0,        0x0,        0x20000, 1},     /* stChip */
    {"boot",            0x100000,   0x4000000,  0x20000, 1},     /* stUboot */
    {"env",             0x4100000,  0x100000,   0x20000, 1},     /* stEnv */
    {"cfg",             0x1c300000, 0x40000000, 0x20000, 1},     /* stConfig */
    {"kernel",          0x4200000,  0x8000000,  0x20000, 1},     /* stKernel */
    {"program",         0x80000000, 0x40000000, 0x20000, 1},     /* stProgram */
    {"ActiveX",         0x14300000, 0x8000000,  0x20000, 1},     /* stActiveX */
    {"backenv",         0xc200000,  0x100000,   0x20000, 1},     /* stBackEnv */
    {"custom",          0x5c600000, 0x100000,   0x20000, 0},     /* stCustom */
    {},                                                          /* stUbootSlave */
    {"kernel_slave",    0xc300000,  0x8000000,  0x20000, 1},     /* stKernelSlave */
    {},                                                          /* stProgramSlave */
    {"bootlogo_zh.gz",  0x5c400000, 0x100000,   0x20000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x5c300000, 0x100000,   0x20000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x5c500000, 0x100000,   0x20000, 0},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

// The chip record starts at 0x1c0000 instead of 0, and its size of 0x7e40000 brings the end to
// 0x8000000. The stEnv position holds the partition named fenv, while the one named env is in
// stEnv2, so a search by name and an access by position find different partitions here.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey6 = {{
    {"chip",            0x1c0000,   0x7e40000,  0x20000, 1},     /* stChip */
    {"uboot",           0x1c0000,   0x480000,   0x20000, 1},     /* stUboot */
    {"fenv",            0x840000,   0x80000,    0x20000, 1},     /* stEnv */
    {"config",          0xa40000,   0x800000,   0x20000, 1},     /* stConfig */
    {"kernel",          0x1240000,  0x1200000,  0x20000, 1},     /* stKernel */
    {"program",         0x2440000,  0x4520000,  0x20000, 1},     /* stProgram */
    {"ActiveX",         0x7400000,  0xc00000,   0x20000, 1},     /* stActiveX */
    {"backenv",         0x6960000,  0x20000,    0x20000, 1},     /* stBackEnv */
    {"custom",          0x7380000,  0x80000,    0x20000, 1},     /* stCustom */
    {},                                                          /* stUbootSlave */
    {},                                                          /* stKernelSlave */
    {},                                                          /* stProgramSlave */
    {"bootlogo_zh.gz",  0x9c0000,   0x80000,    0x20000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x940000,   0x80000,    0x20000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x8c0000,   0x80000,    0x20000, 0},     /* stLogoNon */
    {"env",             0x640000,   0x200000,   0x20000, 1},     /* stEnv2 */
    {"tvconfig",        0x6980000,  0xa00000,   0x20000, 1},     /* stTvConfig */
}};

// The logos lie in the order zh, en, non from 0x140000 upwards, the reverse of key 0, so their
// addresses cannot be carried over between boards. The slaves follow custom from 0x7440000, and
// program_slave ends at the chip size, 0x77c0000 plus 0x840000 being 0x8000000.
constexpr UPDATE_FLASH_LAYOUT_S g_stFlashLayoutKey7 = {{
    {"chip",            0x0,        0x8000000,  0x20000, 1},     /* stChip */
    {"uboot",           0x0,        0xc0000,    0x20000, 1},     /* stUboot */
    {"env",             0xc0000,    0x80000,    0x20000, 1},     /* stEnv */
    {"config",          0x2c0000,   0xa00000,   0x20000, 1},     /* stConfig */
    {"kernel",          0xcc0000,   0x800000,   0x20000, 1},     /* stKernel */
    {"program",         0x14c0000,  0x5600000,  0x20000, 1},     /* stProgram */
    {"ActiveX",         0x6ac0000,  0x800000,   0x20000, 1},     /* stActiveX */
    {"backenv",         0x72c0000,  0x80000,    0x40000, 1},     /* stBackEnv */
    {"custom",          0x7340000,  0x100000,   0x20000, 1},     /* stCustom */
    {"uboot_slave",     0x7440000,  0x80000,    0x20000, 1},     /* stUbootSlave */
    {"kernel_slave",    0x74c0000,  0x300000,   0x20000, 1},     /* stKernelSlave */
    {"program_slave",   0x77c0000,  0x840000,   0x20000, 1},     /* stProgramSlave */
    {"bootlogo_zh.gz",  0x140000,   0x80000,    0x20000, 0},     /* stLogoZh */
    {"bootlogo_en.gz",  0x1c0000,   0x80000,    0x20000, 0},     /* stLogoEn */
    {"bootlogo_non.gz", 0x240000,   0x80000,    0x20000, 0},     /* stLogoNon */
    {},                                                          /* stEnv2 */
    {},                                                          /* stTvConfig */
}};

/* The layout record of each map entry, by UPDATE_MTD_* position. */
constexpr std::array<std::size_t, UPDATE_MTD_ENTRY_NUM> g_aulEntryPart = {
    UPDATE_PART_CHIP,          /* stChip */
    UPDATE_PART_UBOOT,         /* stUboot */
    UPDATE_PART_LOGO_ZH,       /* stLogoZh */
    UPDATE_PART_CONFIG,        /* stConfig */
    UPDATE_PART_KERNEL,        /* stKernel */
    UPDATE_PART_PROGRAM,       /* stProgram */
    UPDATE_PART_ACTIVEX,       /* stActiveX */
    UPDATE_PART_CUSTOM,        /* stCustom */
    UPDATE_PART_LOGO_EN,       /* stLogoEn */
    UPDATE_PART_LOGO_NON,      /* stLogoNon */
    UPDATE_PART_UBOOT_SLAVE,   /* stUbootSlave */
    UPDATE_PART_KERNEL_SLAVE,  /* stKernelSlave */
    UPDATE_PART_PROGRAM_SLAVE, /* stProgramSlave */
    UPDATE_PARTITION_NUM,      /* stExt: no record */
};

// clang-format on

/* The map selected by UPDATE_InitMtdMap: a copy of its table entry with the
 * layout joined, so that the tables themselves stay constant. */
UPDATE_MTD_MAP_S g_stSelectedMtdMap = {};

// Works at compile time on either key table, which is why it is a template: it needs just size(),
// indexing and an iKey member in the rows. An empty table passes.
template <typename T> constexpr bool UPDATE_KeysAscendFromZero(const T &astTable)
{
    for (std::size_t ulIndex = 0; ulIndex < astTable.size(); ulIndex++)
    {
        // The index is cast to the signed type of the key so that the comparison does not mix
        // signedness. With rows 3 and 4 swapped, index 3 meets key 4 and the static_assert stops
        // the build.
        if (astTable[ulIndex].iKey != static_cast<std::int32_t>(ulIndex))
        {
            return false;
        }
    }
    return true;
}

} // namespace

// clang-format off
constexpr std::array<UPDATE_MAP_KEY_S, UPDATE_BOARD_NUM> g_astMtdMapTable = {{
    {0, &g_stMtdMapKey0},
    {1, &g_stMtdMapKey1},
    {2, &g_stMtdMapKey2},
    {3, &g_stMtdMapKey3},
    {4, &g_stMtdMapKey4},
    {5, &g_stMtdMapKey5},
    {6, &g_stMtdMapKey6},
    {7, &g_stMtdMapKey7},
}};

// Must offer the same keys as g_astMtdMapTable, since a board can be selected only when both
// tables know its key.
constexpr std::array<UPDATE_LAYOUT_KEY_S, UPDATE_BOARD_NUM> g_astFlashLayoutTable = {{
    {0, &g_stFlashLayoutKey0},
    {1, &g_stFlashLayoutKey1},
    {2, &g_stFlashLayoutKey2},
    {3, &g_stFlashLayoutKey3},
    {4, &g_stFlashLayoutKey4},
    {5, &g_stFlashLayoutKey5},
    {6, &g_stFlashLayoutKey6},
    {7, &g_stFlashLayoutKey7},
}};
// clang-format on

static_assert(UPDATE_KeysAscendFromZero(g_astMtdMapTable), "map keys 0 to 7 in order");
// The assertions look at the keys alone. A row that pairs key 3 with the layout of key 4 would
// still compile, so the pointer beside each key has to be checked by eye.
static_assert(UPDATE_KeysAscendFromZero(g_astFlashLayoutTable), "layout keys 0 to 7 in order");

// UPDATE_InitMtdMap returns its result through ppstMap and does not set this pointer, so it stays
// null until a caller stores the selected map here.
const UPDATE_MTD_MAP_S *g_pstMtdMap = nullptr;

// Compares keys instead of indexing, so a key such as -1 or 8 gives nullptr and cannot reach
// outside the table. The map returned is the constant one, whose pstLayout is still null; the
// joined form comes from UPDATE_InitMtdMapOfKey.
const UPDATE_MTD_MAP_S *UPDATE_FindMtdMap(std::int32_t iKey)
{
    for (const UPDATE_MAP_KEY_S &stEntry : g_astMtdMapTable)
    {
        if (stEntry.iKey == iKey)
        {
            return stEntry.pstMap;
        }
    }
    return nullptr;
}

// Searches like UPDATE_FindMtdMap and gives nullptr for an unknown key. The result points to
// static constant data, so the caller has nothing to release.
const UPDATE_FLASH_LAYOUT_S *UPDATE_FindFlashLayout(std::int32_t iKey)
{
    for (const UPDATE_LAYOUT_KEY_S &stEntry : g_astFlashLayoutTable)
    {
        if (stEntry.iKey == iKey)
        {
            return stEntry.pstLayout;
        }
    }
    return nullptr;
}

// Both lookups finish before anything is stored, so on -1 the earlier selection and *ppstMap are
// unchanged. Every success hands out the address of the same static object: selecting key 3 after
// key 0 also changes what a pointer kept from the first call shows. There is no locking, so
// selection must not run while another thread reads the map.
int UPDATE_InitMtdMapOfKey(std::int32_t iKey, const UPDATE_MTD_MAP_S **ppstMap)
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
    if (pstMap == nullptr)
    {
        return -1;
    }
    const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_FindFlashLayout(iKey);
    if (pstLayout == nullptr)
    {
        return -1;
    }
    g_stSelectedMtdMap = *pstMap;
    // Has to come after the copy above, which brings along the null pstLayout of the table entry
    // and would wipe out a layout set earlier.
    g_stSelectedMtdMap.pstLayout = pstLayout;
    *ppstMap = &g_stSelectedMtdMap;
    return 0;
}

// Selects the map for UPDATE_BOARD_KEY and passes on the result, which is -1 if the tables do not
// hold that key.
int UPDATE_InitMtdMap(const UPDATE_MTD_MAP_S **ppstMap)
{
    return UPDATE_InitMtdMapOfKey(UPDATE_BOARD_KEY, ppstMap);
}

// Map entries and layout records are ordered differently: the Chinese logo is the third map entry
// but the thirteenth layout record. UPDATE_PARTITION_NUM means no record, both for stExt and for a
// position past the end, so a caller must test for it before indexing astPart.
std::size_t UPDATE_EntryPart(std::size_t ulEntry)
{
    return ulEntry < g_aulEntryPart.size() ? g_aulEntryPart[ulEntry] : UPDATE_PARTITION_NUM;
}

// Gives the window an entry may be written in, with the end exclusive. On NOR it is the layout
// record: the kernel of key 3 gets 0x270000 to 0x570000, and ullDevSize is ignored. For any other
// type it is 0 to ullDevSize, and the record supplies only the name. The layout comes from the
// pstLayout argument, not from the one joined to pstMap, and pstMap must not be null. *pstRegion
// is written only on success.
int UPDATE_GetWriteRegion(const UPDATE_MTD_MAP_S *pstMap, const UPDATE_FLASH_LAYOUT_S *pstLayout,
                          std::size_t ulEntry, std::uint64_t ullDevSize, UPDATE_REGION_S *pstRegion)
{
    const std::size_t ulPart = UPDATE_EntryPart(ulEntry);
    const UPDATE_PARTITION_S *pstPart = nullptr;
    // Checked before the record is addressed, because stExt yields a position one past the last
    // record. A missing record or layout is no error yet; only NOR depends on it.
    if (pstLayout != nullptr && ulPart < UPDATE_PARTITION_NUM)
    {
        pstPart = &pstLayout->astPart[ulPart];
    }
    UPDATE_REGION_S stRegion = {pstPart != nullptr ? pstPart->szName : "", 0, ullDevSize};
    if (pstMap->ulFlashType == UPDATE_FLASH_NOR)
    {
        // A size of 0 marks both a partition the board lacks and the chip record of key 5, whose
        // extent is not given. Without this test either would yield an empty window and be
        // reported as success.
        if (pstPart == nullptr || pstPart->ulSize == 0)
        {
            return -1;
        }
        stRegion.ullStart = pstPart->ulOffset;
        // The offset is widened before the addition so that the sum cannot wrap at 32 bits. The
        // highest end in the tables is 0xc0000000, for program of key 5.
        stRegion.ullEnd = static_cast<std::uint64_t>(pstPart->ulOffset) + pstPart->ulSize;
    }
    else if (ullDevSize == 0)
    {
        // Without a layout window the device size is the only limit, so an unknown size of 0 is a
        // failure.
        return -1;
    }
    *pstRegion = stRegion;
    return 0;
}

// Gives the bytes a file would occupy, end exclusive, in the same coordinates as
// UPDATE_GetWriteRegion. On NOR, offset 0x50000 and length 0x60000 give 0x50000 to 0xb0000; on any
// other type the offset is ignored and the result is 0 to 0x60000. The sum is made in 64 bits, so
// a large offset plus length does not wrap.
void UPDATE_GetWriteRange(std::uint32_t ulFlashType, std::uint32_t ulFlashOffset,
                          std::uint32_t ulFileLength, std::uint64_t *pullStart,
                          std::uint64_t *pullEnd)
{
    const std::uint64_t ullStart = ulFlashType == UPDATE_FLASH_NOR ? ulFlashOffset : 0;
    *pullStart = ullStart;
    *pullEnd = ullStart + ulFileLength;
}

// Both ends are exclusive, so a file that fills its region exactly is accepted. For the config
// window of key 4, 0x50000 to 0xb0000, a file of 0x60000 bytes fits and one byte more ends at
// 0xb0001 and is refused. The last comparison rejects a reversed range, which the first two could
// let through; an empty range within the region passes.
bool UPDATE_IsInsideRegion(const UPDATE_REGION_S *pstRegion, std::uint64_t ullStart,
                           std::uint64_t ullEnd)
{
    return ullStart >= pstRegion->ullStart && ullEnd <= pstRegion->ullEnd && ullStart <= ullEnd;
}

namespace
{

/* Opens the MTD device pszMtdDev into *pstFd and asks MEMGETINFO. 0, or -1
 * with errno set. */
int UPDATE_OpenMtdInfo(const char *pszMtdDev, UPDATE_FdHolder *pstFd, mtd_info_user *pstInfo)
{
    pstFd->Reset(open(pszMtdDev, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::memset(pstInfo, 0, sizeof(*pstInfo));
    return pstFd->IsOpen() && ioctl(pstFd->Get(), MEMGETINFO, pstInfo) == 0 ? 0 : -1;
}

} // namespace

int UPDATE_GetMtdSize(const char *pszMtdDev, std::uint64_t *pullSize)
{
    UPDATE_FdHolder stFd;
    struct mtd_info_user stInfo;
    if (UPDATE_OpenMtdInfo(pszMtdDev, &stFd, &stInfo) != 0)
    {
        return -1;
    }
    *pullSize = stInfo.size;
    return 0;
}

std::uint64_t UPDATE_GoodBytes(std::uint64_t ullDevSize, std::uint32_t ulEraseSize,
                               std::uint32_t ulBadBlocks)
{
    const std::uint64_t ullBadBytes = static_cast<std::uint64_t>(ulEraseSize) * ulBadBlocks;
    if (ulBadBlocks != 0 && (ulEraseSize == 0 || ullBadBytes >= ullDevSize))
    {
        return 0;
    }
    return ullDevSize - ullBadBytes;
}

int UPDATE_GetMtdBadBlocks(const char *pszMtdDev, UPDATE_BAD_BLOCKS_S *pstBad)
{
    UPDATE_FdHolder stFd;
    struct mtd_info_user stInfo;
    if (UPDATE_OpenMtdInfo(pszMtdDev, &stFd, &stInfo) != 0)
    {
        return -1;
    }
    if (stInfo.type == MTD_NORFLASH || stInfo.erasesize == 0)
    {
        return UPDATE_BAD_BLOCKS_UNKNOWN;
    }
    UPDATE_BAD_BLOCKS_S stBad = {stInfo.erasesize, 0};
    for (std::uint64_t ullOffset = 0; ullOffset < stInfo.size; ullOffset += stInfo.erasesize)
    {
        __kernel_loff_t llOffset = static_cast<__kernel_loff_t>(ullOffset);
        const int iBad = ioctl(stFd.Get(), MEMGETBADBLOCK, &llOffset);
        if (iBad < 0)
        {
            return errno == EOPNOTSUPP || errno == ENOTTY ? UPDATE_BAD_BLOCKS_UNKNOWN : -1;
        }
        if (iBad > 0)
        {
            stBad.ulBadBlocks++;
        }
    }
    *pstBad = stBad;
    return 0;
}

// Counts the lines that begin with mtd. In /proc/mtd the heading line begins with dev and is
// therefore left out. A file that cannot be opened is logged and counts as 0, which the caller
// cannot tell from a list without partitions.
int UPDATE_CountMtdPartsIn(const char *pszPath)
{
    UPDATE_FileHolder stFile(fopen(pszPath, "re"));
    if (!stFile.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("Failed to open %s\n", UPDATE_ErrorText(errno, szErr));
        return 0;
    }
    int iCount = 0;
    char szLine[UPDATE_MTD_LINE_LEN] = {0};
    /* A line longer than the buffer arrives in pieces; only the piece that
     * starts a line is looked at. The buffer is cleared before each read, so
     * that a line end after a NUL byte of the line is still seen. */
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), stFile.Get()) != nullptr)
    {
        // Both conditions matter: a long line may be cut just before the letters mtd in a
        // partition name, and that piece would otherwise count as a partition.
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0)
        {
            iCount++;
        }
        // Searches the whole buffer rather than the string, since a string search would stop at a
        // NUL byte ahead of the line end.
        bLineStart = std::memchr(szLine, '\n', sizeof(szLine)) != nullptr;
        // Without clearing, the line end of a longer earlier line could remain behind a shorter
        // piece and make the next piece look like a new line.
        std::memset(szLine, 0, sizeof(szLine));
    }
    return iCount;
}

// Counts the partitions in the file UPDATE_PROC_MTD names; UPDATE_CountMtdPartsIn does the same
// for any file in that format.
int UPDATE_CountMtdParts()
{
    return UPDATE_CountMtdPartsIn(UPDATE_PROC_MTD);
}

namespace
{

/* The names of the collector threads that run, as the tasks' comm entries
 * under a /proc folder hold them. The kernel keeps at most 15 characters of
 * a name; more collectors than the table holds, or a folder that cannot be
 * read, leave nothing known (bKnown false), and then every kill is run. */
constexpr std::size_t UPDATE_GC_COMM_LEN = 16;
constexpr std::size_t UPDATE_GC_MAX_TASKS = 64;
constexpr const char UPDATE_GC_PREFIX[] = "jffs2_gcd_mtd";

using UPDATE_ProcDirHolder = UPDATE_StreamHolder<DIR, closedir>;

struct UPDATE_GC_TASKS_S
{
    bool bKnown;
    std::size_t ulCount;
    std::array<std::array<char, UPDATE_GC_COMM_LEN>, UPDATE_GC_MAX_TASKS> aszComm;
};

bool UPDATE_IsTaskNumber(const char *pszName)
{
    return pszName[0] != '\0' && strspn(pszName, "0123456789") == strlen(pszName);
}

/* One pass over pszProcDir: every task whose comm begins like a collector's. */
void UPDATE_FindGcTasks(const char *pszProcDir, UPDATE_GC_TASKS_S *pstTasks)
{
    *pstTasks = {};
    UPDATE_ProcDirHolder stDir(opendir(pszProcDir));
    if (!stDir.IsOpen())
    {
        return;
    }
    int iDirFd = dirfd(stDir.Get());
    for (struct dirent *pstEntry = readdir(stDir.Get()); pstEntry != nullptr;
         pstEntry = readdir(stDir.Get()))
    {
        if (!UPDATE_IsTaskNumber(pstEntry->d_name))
        {
            continue;
        }
        char szComm[UPDATE_PATH_LEN] = {0};
        (void)snprintf(szComm, sizeof(szComm), "%s/comm", pstEntry->d_name);
        /* A task that ended since the folder was read has no comm left. */
        UPDATE_FdHolder stComm(openat(iDirFd, szComm, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        char szName[UPDATE_GC_COMM_LEN + 1] = {0};
        ssize_t lRead = stComm.IsOpen() ? read(stComm.Get(), szName, sizeof(szName) - 1) : -1;
        if (lRead <= 0)
        {
            continue;
        }
        szName[strcspn(szName, "\n")] = '\0';
        if (strncmp(szName, UPDATE_GC_PREFIX, sizeof(UPDATE_GC_PREFIX) - 1) != 0)
        {
            continue;
        }
        if (pstTasks->ulCount == pstTasks->aszComm.size())
        {
            return;
        }
        (void)UPDATE_CopyText(pstTasks->aszComm[pstTasks->ulCount].data(), UPDATE_GC_COMM_LEN,
                              szName);
        pstTasks->ulCount++;
    }
    pstTasks->bKnown = true;
}

/* True unless the scan knows that no task carries pszName, as far as the
 * kernel keeps a name. */
bool UPDATE_MayRun(const UPDATE_GC_TASKS_S &stTasks, const char *pszName)
{
    if (!stTasks.bKnown)
    {
        return true;
    }
    for (std::size_t ulTask = 0; ulTask < stTasks.ulCount; ulTask++)
    {
        if (strncmp(stTasks.aszComm[ulTask].data(), pszName, UPDATE_GC_COMM_LEN - 1) == 0)
        {
            return true;
        }
    }
    return false;
}

} // namespace

void UPDATE_KillJffs2GcIn(const char *pszPath, const char *pszProcDir)
{
    int iParts = UPDATE_CountMtdPartsIn(pszPath);
    if (iParts <= 0)
    {
        return;
    }
    UPDATE_GC_TASKS_S stTasks = {};
    UPDATE_FindGcTasks(pszProcDir, &stTasks);
    for (int iPart = 0; iPart < iParts; iPart++)
    {
        char szCmd[UPDATE_PATH_LEN] = {0};
        snprintf(szCmd, sizeof(szCmd), "killall -9 %s%d", UPDATE_GC_PREFIX, iPart);
        UPDATE_LOG_ECHO("kill cmd %s\n", szCmd);
        /* Only a partition with a collector thread needs the command; its
         * result is not looked at (the thread may end by itself). */
        if (UPDATE_MayRun(stTasks, szCmd + strlen("killall -9 ")))
        {
            (void)FUNC_RunCmdLineInPath(szCmd);
        }
    }
}

void UPDATE_KillJffs2Gc()
{
    UPDATE_KillJffs2GcIn(UPDATE_PROC_MTD, UPDATE_PROC_DIR);
}
