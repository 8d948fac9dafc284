/*
 * Checks the progress line of the erase loop without a device. Each table row supplies a made-up
 * flash geometry and a position, the test body puts them into an MTD info structure, and the text
 * caught from standard output must match the row exactly.
 */
#include "flashtools/flash_eraseall.h"

#include "flash_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{

struct ERASE_PROGRESS_CASE_S
{
    const char *pszName;
    // Total size, the divisor of the percentage; the row with 0 must still print 0%.
    std::uint32_t ulSize;
    std::uint32_t ulEraseSize;
    // Position of the block in bytes, printed in hexadecimal. The percentage is cut, not rounded:
    // 0xf0000 of 0x100000 is 93.75 and prints as 93.
    std::uint32_t ulStart;
    // Starts with a carriage return, so on a terminal each line overwrites the one before.
    const char *pszLine;
};

// Makes GoogleTest report the row by its name.
void PrintTo(const ERASE_PROGRESS_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class EraseProgressTest : public testing::TestWithParam<ERASE_PROGRESS_CASE_S>
{
};

TEST_P(EraseProgressTest, PrintsTheLineWithoutNewline)
{
    // The empty braces set the fields not assigned below to zero.
    struct mtd_info_user stInfo
    {
    };
    stInfo.type = MTD_NANDFLASH;
    stInfo.size = GetParam().ulSize;
    stInfo.erasesize = GetParam().ulEraseSize;
    std::uint32_t ulStart = GetParam().ulStart;
    EXPECT_EQ(
        FLASHTEST_CaptureStdout([&stInfo, ulStart]() { ERASEALL_ShowProgress(&stInfo, ulStart); }),
        GetParam().pszLine);
}

/* The size shown is one block's, whatever the position. */
INSTANTIATE_TEST_SUITE_P(
    Lines, EraseProgressTest,
    testing::Values(ERASE_PROGRESS_CASE_S{"firstBlock", 0x100000, 0x10000, 0,
                                          "\rErasing 64 Kibyte @ 0 -  0% complete."},
                    ERASE_PROGRESS_CASE_S{"middle", 0x100000, 0x10000, 0x80000,
                                          "\rErasing 64 Kibyte @ 80000 - 50% complete."},
                    ERASE_PROGRESS_CASE_S{"lastBlock", 0x100000, 0x10000, 0xf0000,
                                          "\rErasing 64 Kibyte @ f0000 - 93% complete."},
                    ERASE_PROGRESS_CASE_S{"afterTheLoop", 0x100000, 0x10000, 0x100000,
                                          "\rErasing 64 Kibyte @ 100000 - 100% complete."},
                    ERASE_PROGRESS_CASE_S{"smallBlocks", 0x400000, 0x4000, 0x4000,
                                          "\rErasing 16 Kibyte @ 4000 -  0% complete."},
                    /* The product takes 64 bits: in 32 it would wrap. */
                    ERASE_PROGRESS_CASE_S{"nearFourGiB", 0xfffe0000, 0x20000, 0xfffc0000,
                                          "\rErasing 128 Kibyte @ fffc0000 - 99% complete."},
                    ERASE_PROGRESS_CASE_S{"emptyPartition", 0, 0x20000, 0,
                                          "\rErasing 128 Kibyte @ 0 -  0% complete."}),
    [](const testing::TestParamInfo<ERASE_PROGRESS_CASE_S> &stInfo)
    { return stInfo.param.pszName; });

} // namespace
