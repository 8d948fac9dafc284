/* Where a write of each map entry may land, for every board key: the regions
 * derived from the key's map and layout, the range rule at their edges, and
 * hand-written regions of a NAND and a NOR board. */
#include "board/update_mtd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace
{

/* The entries that an installation step writes from the package. */
constexpr std::array<std::size_t, 7> WRITTEN_ENTRIES = {
    UPDATE_MTD_UBOOT,       UPDATE_MTD_KERNEL,       UPDATE_MTD_PROGRAM,       UPDATE_MTD_ACTIVEX,
    UPDATE_MTD_UBOOT_SLAVE, UPDATE_MTD_KERNEL_SLAVE, UPDATE_MTD_PROGRAM_SLAVE,
};

/* A NAND partition's size as MEMGETINFO would give it: the layout's. */
std::uint64_t DevSize(const UPDATE_PARTITION_S &stPart)
{
    return stPart.ulSize;
}

/* Every key, every written entry: the region is the entry's layout record
 * (NOR: its place in the chip; NAND: the device from its start), a range
 * that fills it exactly fits, one byte more or one byte before does not. */
TEST(WriteRegion, EveryKeyEveryWrittenEntryFromTheTables)
{
    for (std::int32_t iKey = 0; iKey < static_cast<std::int32_t>(UPDATE_BOARD_NUM); ++iKey)
    {
        const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
        const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_FindFlashLayout(iKey);
        ASSERT_NE(pstMap, nullptr);
        ASSERT_NE(pstLayout, nullptr);
        const bool bNor = pstMap->ulFlashType == UPDATE_FLASH_NOR;
        for (std::size_t ulEntry : WRITTEN_ENTRIES)
        {
            const std::string stWhere =
                "key " + std::to_string(iKey) + " entry " + std::to_string(ulEntry);
            const std::size_t ulPart = UPDATE_EntryPart(ulEntry);
            ASSERT_LT(ulPart, UPDATE_PARTITION_NUM) << stWhere;
            const UPDATE_PARTITION_S &stPart = pstLayout->astPart[ulPart];
            UPDATE_REGION_S stRegion = {"untouched", 1, 2};
            const int iRet =
                UPDATE_GetWriteRegion(pstMap, pstLayout, ulEntry, DevSize(stPart), &stRegion);
            if (stPart.ulSize == 0)
            {
                EXPECT_EQ(iRet, -1) << stWhere;
                EXPECT_STREQ(stRegion.pszName, "untouched") << stWhere;
                continue;
            }
            ASSERT_EQ(iRet, 0) << stWhere;
            EXPECT_STREQ(stRegion.pszName, stPart.szName) << stWhere;
            const std::uint64_t ullStart = bNor ? stPart.ulOffset : 0;
            EXPECT_EQ(stRegion.ullStart, ullStart) << stWhere;
            EXPECT_EQ(stRegion.ullEnd, ullStart + stPart.ulSize) << stWhere;

            /* The write range of a descriptor whose FlashOffset is the
             * partition's offset (NAND ignores it) and whose length is the
             * partition's size, then one byte longer, then one byte early. */
            std::uint64_t ullFrom = 0;
            std::uint64_t ullTo = 0;
            UPDATE_GetWriteRange(pstMap->ulFlashType, stPart.ulOffset, stPart.ulSize, &ullFrom,
                                 &ullTo);
            EXPECT_TRUE(UPDATE_IsInsideRegion(&stRegion, ullFrom, ullTo)) << stWhere;
            UPDATE_GetWriteRange(pstMap->ulFlashType, stPart.ulOffset, stPart.ulSize + 1, &ullFrom,
                                 &ullTo);
            EXPECT_FALSE(UPDATE_IsInsideRegion(&stRegion, ullFrom, ullTo)) << stWhere;
            if (bNor && stPart.ulOffset > 0)
            {
                UPDATE_GetWriteRange(pstMap->ulFlashType, stPart.ulOffset - 1, 1, &ullFrom, &ullTo);
                EXPECT_FALSE(UPDATE_IsInsideRegion(&stRegion, ullFrom, ullTo)) << stWhere;
            }
        }
    }
}

/* The range rule at and around the edges of one region, and ranges that a
 * 32-bit sum would wrap into it. */
TEST(WriteRegion, RangeInsideRegion)
{
    const UPDATE_REGION_S stRegion = {"kernel", 0x270000, 0x570000};
    struct CASE_S
    {
        const char *pszName;
        std::uint32_t ulFlashOffset;
        std::uint32_t ulLength;
        bool bInside;
    };
    constexpr CASE_S astCases[] = {
        {"whole region", 0x270000, 0x300000, true},
        {"one byte at the start", 0x270000, 1, true},
        {"one byte at the end", 0x56ffff, 1, true},
        {"empty at the end", 0x570000, 0, true},
        {"one byte past the end", 0x56ffff, 2, false},
        {"starts one byte early", 0x26ffff, 2, false},
        {"at the chip's start", 0, 300000, false},
        {"behind the region", 0x570000, 1, false},
        {"wraps a 32-bit sum", 0xffffffff, 0x270002, false},
        {"largest length", 0x270000, 0xffffffff, false},
    };
    for (const CASE_S &stCase : astCases)
    {
        std::uint64_t ullFrom = 0;
        std::uint64_t ullTo = 0;
        UPDATE_GetWriteRange(UPDATE_FLASH_NOR, stCase.ulFlashOffset, stCase.ulLength, &ullFrom,
                             &ullTo);
        EXPECT_EQ(ullFrom, stCase.ulFlashOffset) << stCase.pszName;
        EXPECT_EQ(ullTo, static_cast<std::uint64_t>(stCase.ulFlashOffset) + stCase.ulLength)
            << stCase.pszName;
        EXPECT_EQ(UPDATE_IsInsideRegion(&stRegion, ullFrom, ullTo), stCase.bInside)
            << stCase.pszName;
    }
    /* NAND writes from the start of the partition, whatever FlashOffset says. */
    std::uint64_t ullFrom = 1;
    std::uint64_t ullTo = 1;
    UPDATE_GetWriteRange(UPDATE_FLASH_NAND, 0xffffff00, 300000, &ullFrom, &ullTo);
    EXPECT_EQ(ullFrom, 0U);
    EXPECT_EQ(ullTo, 300000U);
}

/* Hand-written regions: key 0 (NAND, the device's size decides) and key 3
 * (NOR, the partitions' places in the 32 MiB chip). */
struct KNOWN_REGION_S
{
    std::int32_t iKey;
    std::size_t ulEntry;
    std::uint64_t ullDevSize;
    const char *pszName;
    std::uint64_t ullStart;
    std::uint64_t ullEnd;
};

// clang-format off
constexpr KNOWN_REGION_S KNOWN_REGIONS[] = {
    {0, UPDATE_MTD_UBOOT,         0xc0000,   "uboot",         0,         0xc0000},
    {0, UPDATE_MTD_KERNEL,        0x800000,  "kernel",        0,         0x800000},
    {0, UPDATE_MTD_PROGRAM,       0x68a0000, "program",       0,         0x68a0000},
    {0, UPDATE_MTD_ACTIVEX,       0x500000,  "ActiveX",       0,         0x500000},
    {0, UPDATE_MTD_KERNEL,        0x7e0000,  "kernel",        0,         0x7e0000},
    {3, UPDATE_MTD_UBOOT,         0,         "uboot",         0x0,       0x60000},
    {3, UPDATE_MTD_KERNEL,        0,         "kernel",        0x270000,  0x570000},
    {3, UPDATE_MTD_PROGRAM,       0,         "program",       0x570000,  0x14c0000},
    {3, UPDATE_MTD_ACTIVEX,       0,         "ActiveX",       0x14e0000, 0x16e0000},
    {3, UPDATE_MTD_UBOOT_SLAVE,   0,         "uboot_slave",   0x16e0000, 0x1700000},
    {3, UPDATE_MTD_KERNEL_SLAVE,  0,         "kernel_slave",  0x1700000, 0x1a00000},
    {3, UPDATE_MTD_PROGRAM_SLAVE, 0,         "program_slave", 0x1a00000, 0x2000000},
};
// clang-format on

TEST(WriteRegion, KnownRegionsOfKeysZeroAndThree)
{
    for (const KNOWN_REGION_S &stKnown : KNOWN_REGIONS)
    {
        const std::string stWhere =
            "key " + std::to_string(stKnown.iKey) + " entry " + std::to_string(stKnown.ulEntry);
        UPDATE_REGION_S stRegion = {};
        ASSERT_EQ(UPDATE_GetWriteRegion(UPDATE_FindMtdMap(stKnown.iKey),
                                        UPDATE_FindFlashLayout(stKnown.iKey), stKnown.ulEntry,
                                        stKnown.ullDevSize, &stRegion),
                  0)
            << stWhere;
        EXPECT_STREQ(stRegion.pszName, stKnown.pszName) << stWhere;
        EXPECT_EQ(stRegion.ullStart, stKnown.ullStart) << stWhere;
        EXPECT_EQ(stRegion.ullEnd, stKnown.ullEnd) << stWhere;
    }
}

/* Nowhere to write, and the output left alone: a NOR board without the
 * partition (key 4 has no web or slave partitions), a NAND device that
 * reports no size, an entry without a layout record. */
TEST(WriteRegion, NowhereToWrite)
{
    struct CASE_S
    {
        const char *pszName;
        std::int32_t iKey;
        std::size_t ulEntry;
        std::uint64_t ullDevSize;
    };
    constexpr CASE_S astCases[] = {
        {"NOR without web partition", 4, UPDATE_MTD_ACTIVEX, 0x200000},
        {"NOR without slave partition", 4, UPDATE_MTD_KERNEL_SLAVE, 0x300000},
        {"NAND device of size 0", 0, UPDATE_MTD_KERNEL, 0},
        {"NOR entry without record", 3, UPDATE_MTD_EXT, 0x10000},
        {"entry beyond the map", 3, UPDATE_MTD_ENTRY_NUM, 0x10000},
    };
    for (const CASE_S &stCase : astCases)
    {
        UPDATE_REGION_S stRegion = {"untouched", 1, 2};
        EXPECT_EQ(UPDATE_GetWriteRegion(UPDATE_FindMtdMap(stCase.iKey),
                                        UPDATE_FindFlashLayout(stCase.iKey), stCase.ulEntry,
                                        stCase.ullDevSize, &stRegion),
                  -1)
            << stCase.pszName;
        EXPECT_STREQ(stRegion.pszName, "untouched") << stCase.pszName;
        EXPECT_EQ(stRegion.ullStart, 1U) << stCase.pszName;
    }
}

/* The bytes that the NAND writer can fill around a partition's bad blocks. */
TEST(GoodBytes, PartitionLessItsBadBlocks)
{
    struct CASE_S
    {
        const char *pszName;
        std::uint64_t ullDevSize;
        std::uint32_t ulEraseSize;
        std::uint32_t ulBadBlocks;
        std::uint64_t ullGood;
    };
    // clang-format off
    constexpr CASE_S astCases[] = {
        {"no bad block",               0x800000,   0x20000,    0,          0x800000},
        {"one bad block",              0x800000,   0x20000,    1,          0x7e0000},
        {"three bad blocks",           0x68a0000,  0x20000,    3,          0x6840000},
        {"all but one bad",            0x800000,   0x20000,    63,         0x20000},
        {"all bad",                    0x800000,   0x20000,    64,         0},
        {"more bad than blocks",       0x800000,   0x20000,    65,         0},
        {"no erase size, none bad",    0x800000,   0,          0,          0x800000},
        {"no erase size, some bad",    0x800000,   0,          2,          0},
        {"bad bytes beyond 32 bits",   0x200000000, 0x80000000, 3,         0x80000000},
        {"bad bytes beyond the chip",  0x200000000, 0x80000000, 5,         0},
    };
    // clang-format on
    for (const CASE_S &stCase : astCases)
    {
        EXPECT_EQ(UPDATE_GoodBytes(stCase.ullDevSize, stCase.ulEraseSize, stCase.ulBadBlocks),
                  stCase.ullGood)
            << stCase.pszName;
    }
}

/* The bad-block count of something that is no MTD device fails. */
TEST(GoodBytes, BadBlockQueryFailsOffMtd)
{
    UPDATE_BAD_BLOCKS_S stBad = {7, 7};
    EXPECT_EQ(UPDATE_GetMtdBadBlocks("/nonexistent/mtd4", &stBad), -1);
    EXPECT_EQ(UPDATE_GetMtdBadBlocks("/dev/null", &stBad), -1);
    EXPECT_EQ(stBad.ulEraseSize, 7U);
    EXPECT_EQ(stBad.ulBadBlocks, 7U);
}

/* The size query on something that is no MTD device fails. */
TEST(WriteRegion, SizeQueryFailsOffMtd)
{
    std::uint64_t ullSize = 7;
    EXPECT_EQ(UPDATE_GetMtdSize("/nonexistent/mtd4", &ullSize), -1);
    EXPECT_EQ(UPDATE_GetMtdSize("/dev/null", &ullSize), -1);
    EXPECT_EQ(ullSize, 7U);
}

} // namespace
