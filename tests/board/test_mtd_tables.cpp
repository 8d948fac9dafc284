/* The board tables against the documented board tables. The expected values
 * are typed here in the documentation's orientation, one row per entry or
 * record and one column per board key, so each row reads against its source. */
#include "board/update_mtd.h"
#include "package/update_package.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace
{

// Column count of every expected row. A row typed with fewer cells still compiles: std::array
// value-initializes the missing ones, which gives the same content as NO or NP, so a dropped
// column reads as an absent entry for the last key.
constexpr std::size_t KEYS = 8;

// The device pointer alone tells whether an entry is present. Index 0 is also a real slot: stUboot
// uses it on key 0 and stChip uses it on key 5.
struct MAP_CELL
{
    std::int32_t iFileIndex;
    const char *pszMtdDev; /* nullptr for "-" */
};
// An absent entry must hold index 0 as well as a null device, because the row test compares the
// index before it looks at the device.
constexpr MAP_CELL NO = {0, nullptr};

// One map entry across all keys. The position is typed as a plain number rather than taken from
// the header's constants, so a reordered entry list shows up as a mismatch.
struct MAP_ROW
{
    // Doubles as the test name suffix, so it must be unique among the rows and consist of letters,
    // digits and underscores.
    const char *pszEntry;
    std::size_t ulPos;
    std::array<MAP_CELL, KEYS> astKey;
};

// clang-format off
constexpr std::array<std::uint32_t, KEYS> EXPECT_RESERVED  = {1, 1, 1, 0, 1, 1, 1, 1};
// Raw numbers, not the header's constants, so a changed constant value is noticed too. The erase
// size does not follow from this type: keys 0 and 2 both have 2 here but expect different erase
// sizes.
constexpr std::array<std::uint32_t, KEYS> EXPECT_FLASHTYPE = {2, 2, 2, 1, 1, 1, 2, 2};
constexpr std::array<std::uint32_t, KEYS> EXPECT_TYPEMASK  = {0xff, 0x1f, 0x1f, 0xff, 0xff, 0x7f, 0x8ff, 0xff};

// Slot and device number are independent and must be typed per key. stCustom has slot 9 on every
// key that has it, yet its device is mtd7 on key 0, mtd6 on key 1 and mtd8 on key 3. Two entries
// may also share both: on keys 3, 4 and 7 stLogoZh and stLogoEn are each slot 1 on /dev/mtd2.
const MAP_ROW MAP_ROWS[] = {
    /*                            key 0             key 1             key 2             key 3              key 4             key 5                     key 6             key 7 */
    {"stChip",         0,  {{NO,               NO,               NO,               NO,                NO,               {0, "/dev/parttable"},    NO,               NO}}},
    {"stUboot",        1,  {{{0, "/dev/mtd1"}, {0, "/dev/mtd1"}, {0, "/dev/mtd1"}, {0, "/dev/mtd1"},  {0, "/dev/mtd1"}, {1, "/dev/sda1"},         {0, "/dev/mtd1"}, {0, "/dev/mtd1"}}}},
    {"stLogoZh",       2,  {{{1, "/dev/mtd2"}, {1, "/dev/mtd2"}, {1, "/dev/mtd2"}, {1, "/dev/mtd2"},  {1, "/dev/mtd2"}, {10, "/dev/bootlogo_zh"}, NO,               {1, "/dev/mtd2"}}}},
    {"stConfig",       3,  {{{2, "/dev/mtd3"}, {2, "/dev/mtd3"}, {2, "/dev/mtd3"}, {2, "/dev/mtd3"},  {2, "/dev/mtd3"}, {2, "/dev/sda7"},         {2, "/dev/mtd3"}, {2, "/dev/mtd3"}}}},
    {"stKernel",       4,  {{{3, "/dev/mtd4"}, {3, "/dev/mtd4"}, {3, "/dev/mtd4"}, {3, "/dev/mtd4"},  {3, "/dev/mtd4"}, {3, "/dev/sda3"},         {3, "/dev/mtd4"}, {3, "/dev/mtd4"}}}},
    {"stProgram",      5,  {{{4, "/dev/mtd5"}, {4, "/dev/mtd5"}, {4, "/dev/mtd5"}, {4, "/dev/mtd5"},  {4, "/dev/mtd5"}, {4, "/dev/sda8"},         {4, "/dev/mtd5"}, {4, "/dev/mtd5"}}}},
    {"stActiveX",      6,  {{{5, "/dev/mtd6"}, NO,               {5, "/dev/mtd6"}, {5, "/dev/mtd6"},  {5, "/dev/mtd7"}, {5, "/dev/sda6"},         {5, "/dev/mtd6"}, {5, "/dev/mtd6"}}}},
    {"stCustom",       7,  {{{9, "/dev/mtd7"}, {9, "/dev/mtd6"}, {9, "/dev/mtd7"}, {9, "/dev/mtd8"},  {9, "/dev/mtd8"}, NO,                       {9, "/dev/mtd7"}, {9, "/dev/mtd8"}}}},
    {"stLogoEn",       8,  {{NO,               NO,               NO,               {1, "/dev/mtd2"},  {1, "/dev/mtd2"}, {6, "/dev/bootlogo_en"},  NO,               {1, "/dev/mtd2"}}}},
    {"stLogoNon",      9,  {{NO,               NO,               NO,               {7, "/dev/mtd2"},  {7, "/dev/mtd2"}, {7, "/dev/bootlogo_non"}, NO,               {7, "/dev/mtd2"}}}},
    {"stUbootSlave",   10, {{NO,               NO,               NO,               {11, "/dev/mtd9"}, NO,               NO,                       NO,               {11, "/dev/mtd9"}}}},
    {"stKernelSlave",  11, {{NO,               NO,               NO,               {12, "/dev/mtd10"},NO,               {12, "/dev/sda5"},        NO,               {12, "/dev/mtd10"}}}},
    {"stProgramSlave", 12, {{NO,               NO,               NO,               {13, "/dev/mtd11"},NO,               NO,                       NO,               {13, "/dev/mtd11"}}}},
    {"stExt",          13, {{NO,               NO,               NO,               NO,                NO,               NO,                       {14, "/dev/mtd9"}, NO}}},
};
// clang-format on

/* A layout cell as the documentation writes it: a name where it differs from the
 * row's name, offset, size, and "(0)" for a flag of 0. */
struct PART_CELL
{
    // Presence needs its own field because zeros are legal in a present record: stChip of key 5
    // has offset 0 and size 0 but still carries a name, an erase size and flag 1.
    bool bPresent;
    const char *pszName; /* nullptr: the row's default name */
    std::uint32_t ulOffset;
    // Offset and size of neighbours have to agree by hand, since no cell is computed from another.
    // On key 0 stProgram starts at 0x1200000 with size 0x68a0000 and so ends at 0x7aa0000, where
    // stBackEnv starts. Moving one boundary therefore means editing two rows.
    std::uint32_t ulSize;
    std::uint32_t ulFlag;
};
// Expects a record that is zero throughout, including the name buffer and the erase size.
constexpr PART_CELL NP = {false, nullptr, 0, 0, 0};
// The common cell: default name and flag 1.
constexpr PART_CELL P(std::uint32_t ulOffset, std::uint32_t ulSize)
{
    return {true, nullptr, ulOffset, ulSize, 1};
}
// Differs from P only in the flag. The three logo rows use it on every key but 3, where their flag
// is 1, and stCustom uses it on key 5.
constexpr PART_CELL P0(std::uint32_t ulOffset, std::uint32_t ulSize)
{
    return {true, nullptr, ulOffset, ulSize, 0};
}
// For a record whose stored name differs from the row's default, always with flag 1. On key 5, for
// example, stUboot is stored as "boot".
constexpr PART_CELL PN(const char *pszName, std::uint32_t ulOffset, std::uint32_t ulSize)
{
    return {true, pszName, ulOffset, ulSize, 1};
}

// A row is identified by its position and record name, not by the stored name. Both stEnv and
// stEnv2 have the default name "env"; on key 6, where both exist, stEnv is stored as "fenv".
struct PART_ROW
{
    const char *pszRecord;
    std::size_t ulPos;
    const char *pszDefaultName;
    std::array<PART_CELL, KEYS> astKey;
};

// clang-format off
const PART_ROW PART_ROWS[] = {
    /*                                                    key 0                   key 1                   key 2                 key 3                   key 4                key 5                                key 6                        key 7 */
    {"stChip",         0,  "chip",            {{P(0x0, 0x8000000),       P(0x0, 0x8000000),       P(0x0, 0x1000000),     P(0x0, 0x2000000),      P(0x0, 0x800000),    PN("ssd_or_emmc", 0x0, 0x0),         P(0x1c0000, 0x7e40000),      P(0x0, 0x8000000)}}},
    {"stUboot",        1,  "uboot",           {{P(0x0, 0xc0000),         P(0x0, 0xc0000),         P(0x0, 0x40000),       P(0x0, 0x60000),        P(0x0, 0x40000),     PN("boot", 0x100000, 0x4000000),     P(0x1c0000, 0x480000),       P(0x0, 0xc0000)}}},
    {"stEnv",          2,  "env",             {{P(0xc0000, 0x80000),     P(0xc0000, 0x80000),     P(0x40000, 0x10000),   P(0x60000, 0x10000),    P(0x40000, 0x10000), P(0x4100000, 0x100000),              PN("fenv", 0x840000, 0x80000), P(0xc0000, 0x80000)}}},
    {"stConfig",       3,  "config",          {{P(0x200000, 0x800000),   P(0x200000, 0xa00000),   P(0x50000, 0x60000),   P(0xa0000, 0x1d0000),   P(0x50000, 0x60000), PN("cfg", 0x1c300000, 0x40000000),   P(0xa40000, 0x800000),       P(0x2c0000, 0xa00000)}}},
    {"stKernel",       4,  "kernel",          {{P(0xa00000, 0x800000),   P(0xc00000, 0x800000),   P(0xb0000, 0x1b0000),  P(0x270000, 0x300000),  P(0xb0000, 0x150000),P(0x4200000, 0x8000000),             P(0x1240000, 0x1200000),     P(0xcc0000, 0x800000)}}},
    {"stProgram",      5,  "program",         {{P(0x1200000, 0x68a0000), P(0x1400000, 0x5fa0000), P(0x260000, 0xc80000), P(0x570000, 0xf50000),  P(0x200000, 0x600000),P(0x80000000, 0x40000000),          P(0x2440000, 0x4520000),     P(0x14c0000, 0x5600000)}}},
    {"stActiveX",      6,  "ActiveX",         {{P(0x7b00000, 0x500000),  P(0x7400000, 0xc00000),  P(0xf00000, 0x100000), P(0x14e0000, 0x200000), NP,                  P(0x14300000, 0x8000000),            P(0x7400000, 0xc00000),      P(0x6ac0000, 0x800000)}}},
    {"stBackEnv",      7,  "backenv",         {{P(0x7aa0000, 0x20000),   P(0x73a0000, 0x20000),   P(0xee0000, 0x10000),  P(0x14c0000, 0x10000),  NP,                  P(0xc200000, 0x100000),              P(0x6960000, 0x20000),       P(0x72c0000, 0x80000)}}},
    {"stCustom",       8,  "custom",          {{P(0x7ac0000, 0x40000),   P(0x73c0000, 0x40000),   P(0xef0000, 0x10000),  P(0x14d0000, 0x10000),  NP,                  P0(0x5c600000, 0x100000),            P(0x7380000, 0x80000),       P(0x7340000, 0x100000)}}},
    {"stUbootSlave",   9,  "uboot_slave",     {{NP,                      NP,                      NP,                    P(0x16e0000, 0x20000),  NP,                  NP,                                  NP,                          P(0x7440000, 0x80000)}}},
    {"stKernelSlave",  10, "kernel_slave",    {{NP,                      NP,                      NP,                    P(0x1700000, 0x300000), NP,                  P(0xc300000, 0x8000000),             NP,                          P(0x74c0000, 0x300000)}}},
    {"stProgramSlave", 11, "program_slave",   {{NP,                      NP,                      NP,                    P(0x1a00000, 0x600000), NP,                  NP,                                  NP,                          P(0x77c0000, 0x840000)}}},
    {"stLogoZh",       12, "bootlogo_zh.gz",  {{P0(0x1c0000, 0x40000),   P0(0x1c0000, 0x40000),   P0(0x41000, 0x5000),   P(0x70000, 0x10000),    P0(0x41000, 0x5000), P0(0x5c400000, 0x100000),            P0(0x9c0000, 0x80000),       P0(0x140000, 0x80000)}}},
    {"stLogoEn",       13, "bootlogo_en.gz",  {{P0(0x180000, 0x40000),   P0(0x180000, 0x40000),   P0(0x46000, 0x5000),   P(0x80000, 0x10000),    P0(0x46000, 0x5000), P0(0x5c300000, 0x100000),            P0(0x940000, 0x80000),       P0(0x1c0000, 0x80000)}}},
    {"stLogoNon",      14, "bootlogo_non.gz", {{P0(0x140000, 0x40000),   P0(0x140000, 0x40000),   P0(0x4b000, 0x5000),   P(0x90000, 0x10000),    P0(0x4b000, 0x5000), P0(0x5c500000, 0x100000),            P0(0x8c0000, 0x80000),       P0(0x240000, 0x80000)}}},
    {"stEnv2",         15, "env",             {{NP,                      NP,                      NP,                    NP,                     NP,                  NP,                                  P(0x640000, 0x200000),       NP}}},
    {"stTvConfig",     16, "tvconfig",        {{NP,                      NP,                      NP,                    NP,                     NP,                  NP,                                  P(0x6980000, 0xa00000),      NP}}},
};
// clang-format on

/* The documented erase-block size rule: 0x10000 for every present
 * record of keys 2, 3 and 4, 0x20000 for the other keys, except stBackEnv of
 * key 7 with 0x40000. */
std::uint32_t ExpectedEraseSize(std::size_t ulKey, std::size_t ulPos)
{
    // Key 7 lies outside the 2 to 4 range below, so without this case its stBackEnv would get
    // 0x20000 like the other records of that key.
    if (ulKey == 7 && ulPos == UPDATE_PART_BACKENV)
    {
        return 0x40000;
    }
    // The choice goes by key because flash type would give wrong results: key 2 has type 2 but
    // uses 0x10000, and key 5 has type 1 but uses 0x20000.
    return (ulKey >= 2 && ulKey <= 4) ? 0x10000 : 0x20000;
}

// The other tests use the key directly as an index into both tables, which is only right while
// position and key are the same number.
TEST(MtdTables, IndexTablesHoldKeysZeroToSevenInOrder)
{
    // The sizes are asserted before the loop so that it cannot index past the end of a shorter
    // table.
    ASSERT_EQ(g_astMtdMapTable.size(), KEYS);
    ASSERT_EQ(g_astFlashLayoutTable.size(), KEYS);
    for (std::size_t ulKey = 0; ulKey < KEYS; ulKey++)
    {
        // The checks are the same source lines for each key, so the trace is what tells in a
        // failure message which key was wrong.
        SCOPED_TRACE("key " + std::to_string(ulKey));
        EXPECT_EQ(g_astMtdMapTable[ulKey].iKey, static_cast<std::int32_t>(ulKey));
        EXPECT_EQ(g_astFlashLayoutTable[ulKey].iKey, static_cast<std::int32_t>(ulKey));
        // The tests below follow both pointers directly, so a null one is reported here together
        // with its key.
        ASSERT_NE(g_astMtdMapTable[ulKey].pstMap, nullptr);
        ASSERT_NE(g_astFlashLayoutTable[ulKey].pstLayout, nullptr);
    }
}

TEST(MtdTables, MapHeaderFieldsAndNullLayoutOfEveryKey)
{
    for (std::size_t ulKey = 0; ulKey < KEYS; ulKey++)
    {
        SCOPED_TRACE("key " + std::to_string(ulKey));
        const UPDATE_MTD_MAP_S *pstMap = g_astMtdMapTable[ulKey].pstMap;
        EXPECT_EQ(pstMap->ulReserved, EXPECT_RESERVED[ulKey]);
        EXPECT_EQ(pstMap->ulFlashType, EXPECT_FLASHTYPE[ulKey]);
        EXPECT_EQ(pstMap->ulTypeMask, EXPECT_TYPEMASK[ulKey]);
        // The maps carry no layout of their own; the layouts are reached by key through
        // g_astFlashLayoutTable.
        EXPECT_EQ(pstMap->pstLayout, nullptr);
    }
}

// GoogleTest finds this overload through the namespace of the parameter type, so it has to stay in
// the same namespace as MAP_ROW. Otherwise the row would be printed as raw bytes, pointer values
// included.
void PrintTo(const MAP_ROW &stRow, std::ostream *pstOut)
{
    *pstOut << stRow.pszEntry;
}

void PrintTo(const PART_ROW &stRow, std::ostream *pstOut)
{
    *pstOut << stRow.pszRecord;
}

// Needs no state of its own. It exists so that each map entry runs as a separate test and a
// failure carries the entry's name.
class MtdMapRow : public testing::TestWithParam<MAP_ROW>
{
};

TEST_P(MtdMapRow, MatchesEveryKey)
{
    const MAP_ROW &stRow = GetParam();
    for (std::size_t ulKey = 0; ulKey < KEYS; ulKey++)
    {
        SCOPED_TRACE("key " + std::to_string(ulKey));
        // The position is used as it is; EveryRowPositionIsCoveredOnce checks that it lies within
        // the entry list.
        const UPDATE_MTD_ENTRY_S &stEntry = g_astMtdMapTable[ulKey].pstMap->astEntry[stRow.ulPos];
        const MAP_CELL &stCell = stRow.astKey[ulKey];
        // Checked for absent entries too, where the expected index is 0.
        EXPECT_EQ(stEntry.iFileIndex, stCell.iFileIndex);
        if (stCell.pszMtdDev == nullptr)
        {
            EXPECT_EQ(stEntry.pszMtdDev, nullptr);
        }
        else
        {
            // A missing device ends the test of this row, so later keys are not compared, whereas
            // a wrong device text is recorded and the loop goes on.
            ASSERT_NE(stEntry.pszMtdDev, nullptr);
            // Compares the characters. EXPECT_EQ would compare the two addresses.
            EXPECT_STREQ(stEntry.pszMtdDev, stCell.pszMtdDev);
        }
    }
}

// The generator turns the entry name into the last part of the test name, as in
// Entries/MtdMapRow.MatchesEveryKey/stUboot.
INSTANTIATE_TEST_SUITE_P(Entries, MtdMapRow, testing::ValuesIn(MAP_ROWS),
                         [](const testing::TestParamInfo<MAP_ROW> &stInfo)
                         { return std::string(stInfo.param.pszEntry); });

class FlashLayoutRow : public testing::TestWithParam<PART_ROW>
{
};

// Builds the complete expected record first and then compares field by field, so present and
// absent cells go through the same checks.
TEST_P(FlashLayoutRow, MatchesEveryKey)
{
    const PART_ROW &stRow = GetParam();
    for (std::size_t ulKey = 0; ulKey < KEYS; ulKey++)
    {
        SCOPED_TRACE("key " + std::to_string(ulKey));
        const UPDATE_PARTITION_S &stPart =
            g_astFlashLayoutTable[ulKey].pstLayout->astPart[stRow.ulPos];
        const PART_CELL &stCell = stRow.astKey[ulKey];
        // The zeroed start is what an absent cell is compared with, and for a present cell it
        // supplies the NUL padding behind the name.
        UPDATE_PARTITION_S stExpect = {};
        if (stCell.bPresent)
        {
            // For stUboot this picks "uboot" on key 0, where the cell has no name, and "boot" on
            // key 5.
            const char *pszName = stCell.pszName != nullptr ? stCell.pszName : stRow.pszDefaultName;
            // Strictly less, so that at least one NUL remains. The longest name,
            // "bootlogo_non.gz", has 15 characters and needs a buffer of 16 or more.
            ASSERT_LT(strlen(pszName), sizeof(stExpect.szName));
            memcpy(stExpect.szName, pszName, strlen(pszName));
            stExpect.ulOffset = stCell.ulOffset;
            stExpect.ulSize = stCell.ulSize;
            // Not part of the cell but derived from key and position. It is set for present cells
            // only, so an absent record must have erase size 0.
            stExpect.ulEraseSize = ExpectedEraseSize(ulKey, stRow.ulPos);
            stExpect.ulFlag = stCell.ulFlag;
        }
        /* The whole name buffer, NUL padding included. */
        EXPECT_EQ(std::string(stPart.szName, sizeof(stPart.szName)),
                  std::string(stExpect.szName, sizeof(stExpect.szName)));
        EXPECT_EQ(stPart.ulOffset, stExpect.ulOffset);
        EXPECT_EQ(stPart.ulSize, stExpect.ulSize);
        EXPECT_EQ(stPart.ulEraseSize, stExpect.ulEraseSize);
        EXPECT_EQ(stPart.ulFlag, stExpect.ulFlag);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, FlashLayoutRow, testing::ValuesIn(PART_ROWS),
                         [](const testing::TestParamInfo<PART_ROW> &stInfo)
                         { return std::string(stInfo.param.pszRecord); });

// Guards the expected rows themselves: a position without a row would otherwise go uncompared
// without any failure.
TEST(MtdTables, EveryRowPositionIsCoveredOnce)
{
    // Sized by the header's constant, so an entry added there without a new row leaves a count of
    // 0 and fails below.
    std::array<int, UPDATE_MTD_ENTRY_NUM> aiEntrySeen = {};
    for (const MAP_ROW &stRow : MAP_ROWS)
    {
        // Must come before the increment, which would otherwise write outside the counters.
        ASSERT_LT(stRow.ulPos, UPDATE_MTD_ENTRY_NUM);
        aiEntrySeen[stRow.ulPos]++;
    }
    std::array<int, UPDATE_PARTITION_NUM> aiPartSeen = {};
    for (const PART_ROW &stRow : PART_ROWS)
    {
        ASSERT_LT(stRow.ulPos, UPDATE_PARTITION_NUM);
        aiPartSeen[stRow.ulPos]++;
    }
    // Exactly 1 catches both mistakes: if a row for position 6 were typed as 5, position 5 would
    // count 2 and position 6 would count 0.
    for (int iSeen : aiEntrySeen)
    {
        EXPECT_EQ(iSeen, 1);
    }
    for (int iSeen : aiPartSeen)
    {
        EXPECT_EQ(iSeen, 1);
    }
}

/* The descriptor table is read up to UPDATE_SUB_IMAGE_SLOTS records: every
 * slot that a board's map names, and the updater and customization slots
 * behind its web slot, must lie below that bound. */
TEST(MtdTables, EverySlotOfEveryMapFitsTheTableBound)
{
    for (std::size_t ulKey = 0; ulKey < KEYS; ulKey++)
    {
        SCOPED_TRACE("key " + std::to_string(ulKey));
        const UPDATE_MTD_MAP_S *pstMap = g_astMtdMapTable[ulKey].pstMap;
        for (const UPDATE_MTD_ENTRY_S &stEntry : pstMap->astEntry)
        {
            // Absent entries pass as well, since they hold index 0.
            EXPECT_GE(stEntry.iFileIndex, 0);
            // The highest slot in the expected rows is 14, stExt of key 6, so the bound has to be
            // at least 15.
            EXPECT_LT(stEntry.iFileIndex, static_cast<std::int32_t>(UPDATE_SUB_IMAGE_SLOTS));
        }
        // Key 1 has no stActiveX, so its web slot reads 0 and the check below sees 5. On the other
        // keys it is 5 and the check sees 10.
        std::int32_t iWeb = pstMap->astEntry[UPDATE_MTD_ACTIVEX].iFileIndex;
        EXPECT_LT(iWeb + 5, static_cast<std::int32_t>(UPDATE_SUB_IMAGE_SLOTS));
    }
}

} // namespace
