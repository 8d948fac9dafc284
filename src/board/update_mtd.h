/* The compiled-in board tables: for each board key an MTD map (which device
 * and package descriptor each kind of sub-image has) and a flash layout (the
 * partitions), the selection of the build's board, and the MTD partition
 * count and JFFS2 garbage-collector stop used before flash is rewritten. */
#ifndef UPDATE_MTD_H
#define UPDATE_MTD_H

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::uint32_t UPDATE_FLASH_NOR = 1;
constexpr std::uint32_t UPDATE_FLASH_NAND = 2;

constexpr std::size_t UPDATE_MTD_ENTRY_NUM = 14; /* entries of one MTD map */
constexpr std::size_t UPDATE_PARTITION_NUM = 17; /* records of one flash layout */
constexpr std::size_t UPDATE_PART_NAME_LEN = 16; /* partition name incl. its NUL */
constexpr std::size_t UPDATE_BOARD_NUM = 8;      /* entries of each index table */
constexpr std::size_t UPDATE_MTD_LINE_LEN = 512; /* one line of /proc/mtd */
constexpr const char *UPDATE_PROC_MTD = "/proc/mtd";
constexpr const char *UPDATE_PROC_DIR = "/proc";

/* Positions in UPDATE_MTD_MAP_S::astEntry. */
constexpr std::size_t UPDATE_MTD_CHIP = 0;           /* stChip: whole device */
constexpr std::size_t UPDATE_MTD_UBOOT = 1;          /* stUboot: boot loader */
constexpr std::size_t UPDATE_MTD_LOGO_ZH = 2;        /* stLogoZh: Chinese boot logo */
constexpr std::size_t UPDATE_MTD_CONFIG = 3;         /* stConfig: configuration */
constexpr std::size_t UPDATE_MTD_KERNEL = 4;         /* stKernel: kernel */
constexpr std::size_t UPDATE_MTD_PROGRAM = 5;        /* stProgram: application program */
constexpr std::size_t UPDATE_MTD_ACTIVEX = 6;        /* stActiveX: web resources */
constexpr std::size_t UPDATE_MTD_CUSTOM = 7;         /* stCustom: customization */
constexpr std::size_t UPDATE_MTD_LOGO_EN = 8;        /* stLogoEn: English boot logo */
constexpr std::size_t UPDATE_MTD_LOGO_NON = 9;       /* stLogoNon: neutral boot logo */
constexpr std::size_t UPDATE_MTD_UBOOT_SLAVE = 10;   /* stUbootSlave: slave boot loader */
constexpr std::size_t UPDATE_MTD_KERNEL_SLAVE = 11;  /* stKernelSlave: slave kernel */
constexpr std::size_t UPDATE_MTD_PROGRAM_SLAVE = 12; /* stProgramSlave: slave program */
constexpr std::size_t UPDATE_MTD_EXT = 13;           /* stExt: extra entry */

/* Positions in UPDATE_FLASH_LAYOUT_S::astPart. */
constexpr std::size_t UPDATE_PART_CHIP = 0;
constexpr std::size_t UPDATE_PART_UBOOT = 1;
constexpr std::size_t UPDATE_PART_ENV = 2;
constexpr std::size_t UPDATE_PART_CONFIG = 3;
constexpr std::size_t UPDATE_PART_KERNEL = 4;
constexpr std::size_t UPDATE_PART_PROGRAM = 5;
constexpr std::size_t UPDATE_PART_ACTIVEX = 6;
constexpr std::size_t UPDATE_PART_BACKENV = 7;
constexpr std::size_t UPDATE_PART_CUSTOM = 8;
constexpr std::size_t UPDATE_PART_UBOOT_SLAVE = 9;
constexpr std::size_t UPDATE_PART_KERNEL_SLAVE = 10;
constexpr std::size_t UPDATE_PART_PROGRAM_SLAVE = 11;
constexpr std::size_t UPDATE_PART_LOGO_ZH = 12;
constexpr std::size_t UPDATE_PART_LOGO_EN = 13;
constexpr std::size_t UPDATE_PART_LOGO_NON = 14;
constexpr std::size_t UPDATE_PART_ENV2 = 15;
constexpr std::size_t UPDATE_PART_TVCONFIG = 16;

/* One kind of sub-image of a board: its package descriptor and the device
 * node that receives it (null when the board has no such partition). */
struct UPDATE_MTD_ENTRY_S
{
    std::int32_t iFileIndex;
    const char *pszMtdDev;
};

/* One partition; a record of all zeros is a partition the board lacks. */
struct UPDATE_PARTITION_S
{
    char szName[UPDATE_PART_NAME_LEN];
    std::uint32_t ulOffset;
    std::uint32_t ulSize;
    std::uint32_t ulEraseSize;
    std::uint32_t ulFlag;
};

struct UPDATE_FLASH_LAYOUT_S
{
    UPDATE_PARTITION_S astPart[UPDATE_PARTITION_NUM];
};

/* One board. */
struct UPDATE_MTD_MAP_S
{
    std::uint32_t ulReserved;
    std::uint32_t ulFlashType; /* UPDATE_FLASH_NOR or UPDATE_FLASH_NAND */
    std::uint32_t ulTypeMask;  /* update-type bits the board supports */
    UPDATE_MTD_ENTRY_S astEntry[UPDATE_MTD_ENTRY_NUM];
    const UPDATE_FLASH_LAYOUT_S *pstLayout; /* set in the selected map only */
};

struct UPDATE_MAP_KEY_S
{
    std::int32_t iKey;
    const UPDATE_MTD_MAP_S *pstMap;
};

struct UPDATE_LAYOUT_KEY_S
{
    std::int32_t iKey;
    const UPDATE_FLASH_LAYOUT_S *pstLayout;
};

/* The index tables, keys 0 to 7 in ascending order. The maps they point to
 * are constant; their pstLayout is null. */
extern const std::array<UPDATE_MAP_KEY_S, UPDATE_BOARD_NUM> g_astMtdMapTable;
extern const std::array<UPDATE_LAYOUT_KEY_S, UPDATE_BOARD_NUM> g_astFlashLayoutTable;

/* The selected map of the build's board, with its layout joined; null until
 * UPDATE_InitMtdMap has run, read-only afterwards. */
extern const UPDATE_MTD_MAP_S *g_pstMtdMap;

/* The first map (layout) of the index table whose key is iKey, or null. */
const UPDATE_MTD_MAP_S *UPDATE_FindMtdMap(std::int32_t iKey);
const UPDATE_FLASH_LAYOUT_S *UPDATE_FindFlashLayout(std::int32_t iKey);

/* Selects the map of UPDATE_BOARD_KEY, joins its layout and stores the
 * selected map through ppstMap. 0, or -1 (nothing changed) when either table
 * lacks the key. */
int UPDATE_InitMtdMap(const UPDATE_MTD_MAP_S **ppstMap);

/* UPDATE_InitMtdMap for the board key iKey. */
int UPDATE_InitMtdMapOfKey(std::int32_t iKey, const UPDATE_MTD_MAP_S **ppstMap);

/* Where one write of a map entry may land: bytes [ullStart, ullEnd) of the
 * whole chip on NOR, of the entry's own partition on NAND. pszName is the
 * partition's name in the layout ("" when the layout has no record for it). */
struct UPDATE_REGION_S
{
    const char *pszName;
    std::uint64_t ullStart;
    std::uint64_t ullEnd;
};

/* The layout record of map entry ulEntry (a UPDATE_MTD_* position), or
 * UPDATE_PARTITION_NUM for an entry that no record describes. */
std::size_t UPDATE_EntryPart(std::size_t ulEntry);

/* The region of map entry ulEntry on the board of pstMap with the layout
 * pstLayout. NOR: the entry's layout record, as offsets in the chip; NAND:
 * [0, ullDevSize), the size of the entry's partition device. 0, or -1 (the
 * output untouched) when the board has nowhere to put it: a NOR entry whose
 * layout record is missing or of size 0, or a NAND device of size 0. */
int UPDATE_GetWriteRegion(const UPDATE_MTD_MAP_S *pstMap, const UPDATE_FLASH_LAYOUT_S *pstLayout,
                          std::size_t ulEntry, std::uint64_t ullDevSize,
                          UPDATE_REGION_S *pstRegion);

/* The bytes that a sub-image of ulFileLength bytes covers: NOR writes it into
 * the chip at ulFlashOffset, NAND from the start of its partition. */
void UPDATE_GetWriteRange(std::uint32_t ulFlashType, std::uint32_t ulFlashOffset,
                          std::uint32_t ulFileLength, std::uint64_t *pullStart,
                          std::uint64_t *pullEnd);

/* True when the range [ullStart, ullEnd) lies inside the region. */
bool UPDATE_IsInsideRegion(const UPDATE_REGION_S *pstRegion, std::uint64_t ullStart,
                           std::uint64_t ullEnd);

/* The size of the MTD device pszMtdDev (MEMGETINFO) into *pullSize. 0, or -1
 * with errno set when it cannot be opened or asked. Logs nothing. */
int UPDATE_GetMtdSize(const char *pszMtdDev, std::uint64_t *pullSize);

/* The bad blocks of a NAND partition device, as MEMGETBADBLOCK reports them. */
struct UPDATE_BAD_BLOCKS_S
{
    std::uint32_t ulEraseSize; /* MEMGETINFO's erase size */
    std::uint32_t ulBadBlocks; /* erase blocks reported bad */
};

/* UPDATE_GetMtdBadBlocks found a device that cannot report its bad blocks. */
constexpr int UPDATE_BAD_BLOCKS_UNKNOWN = 1;

/* The bytes that a writer which skips bad blocks can fill in a partition of
 * ullDevSize bytes with ulBadBlocks bad erase blocks of ulEraseSize bytes:
 * the device's size less the bad blocks, 0 when they cover all of it. */
std::uint64_t UPDATE_GoodBytes(std::uint64_t ullDevSize, std::uint32_t ulEraseSize,
                               std::uint32_t ulBadBlocks);

/* Counts the bad blocks of the MTD device pszMtdDev: MEMGETINFO, then
 * MEMGETBADBLOCK for each erase block. 0 with *pstBad filled;
 * UPDATE_BAD_BLOCKS_UNKNOWN (*pstBad untouched) for NOR flash or when the
 * query is not supported (EOPNOTSUPP, ENOTTY); -1 with errno set when the
 * device cannot be opened or asked. Logs nothing. */
int UPDATE_GetMtdBadBlocks(const char *pszMtdDev, UPDATE_BAD_BLOCKS_S *pstBad);

/* The number of MTD partitions listed in /proc/mtd; 0 when it cannot be read. */
int UPDATE_CountMtdParts();

/* The same for the listing in the file pszPath. */
int UPDATE_CountMtdPartsIn(const char *pszPath);

/* Kills the JFFS2 garbage-collector thread of every MTD partition (0 to
 * n - 1 for the n partitions of /proc/mtd): "kill cmd killall -9
 * jffs2_gcd_mtdN" is echoed for each, and the command runs only where a task
 * of that name is in /proc (for every partition when /proc cannot be read);
 * the commands' results are ignored. */
void UPDATE_KillJffs2Gc();

/* The same for the partitions listed in the file pszPath, with the tasks of
 * the folder pszProcDir. */
void UPDATE_KillJffs2GcIn(const char *pszPath, const char *pszProcDir);

#endif
