/*
 * Drives the argument parser and the console output of flashcp in this process, without opening a
 * flash device. Parsing and progress lines are table-driven: a row holds the input and the
 * expected result, and one test body runs for each row. The parser hands back three numbers
 * through pointers and the position of the source through getopt's global optind, which therefore
 * has to be reset before a parse and read after it.
 */
#include "flashtools/flashcp.h"

#include "flash_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The three numbers stand in the order of -g, -l and -o, whatever order the words have: "-o 3 -l 2
// -g 1" expects 1, 2, 3.
struct PARSE_CASE_S
{
    // Also becomes the last part of the test's name, so it must be unique in its table and hold
    // only letters, digits and underscores.
    const char *pszName;
    std::vector<std::string> astrArgs; /* after "flashcp" */
    std::uint32_t ulFileOffset;
    std::uint32_t ulFileLength;
    std::uint32_t ulFlashOffset;
    const char *pszSource; /* argv[optind] after parsing */
};

// GoogleTest finds this overload through the namespace of the row type, so the two must stay
// together; without it a failure shows the row's raw bytes.
void PrintTo(const PARSE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class ParseArgsTest : public testing::TestWithParam<PARSE_CASE_S>
{
};

TEST_P(ParseArgsTest, ReadsTheThreeValues)
{
    // Owns the characters that the argv pointers refer to. It must be complete before the first
    // pointer is taken, since a later insertion could move the strings.
    std::vector<std::string> astrArgv{"flashcp"};
    astrArgv.insert(astrArgv.end(), GetParam().astrArgs.begin(), GetParam().astrArgs.end());
    std::vector<char *> apszArgv;
    for (std::string &strArg : astrArgv)
    {
        apszArgv.push_back(strArg.data());
    }
    // Ends the vector as main's argv ends; the argument count below leaves this entry out.
    apszArgv.push_back(nullptr);

    // No row expects 7, so a value that the parser leaves unset fails, even where 0 is expected.
    std::uint32_t ulFileOffset = 7;
    std::uint32_t ulFileLength = 7;
    std::uint32_t ulFlashOffset = 7;
    optind = 0; /* a full restart of getopt for each parse in this process */
    FLASHCP_ParseArgs(static_cast<int>(astrArgv.size()), apszArgv.data(), &ulFileOffset,
                      &ulFileLength, &ulFlashOffset);

    EXPECT_EQ(ulFileOffset, GetParam().ulFileOffset);
    EXPECT_EQ(ulFileLength, GetParam().ulFileLength);
    EXPECT_EQ(ulFlashOffset, GetParam().ulFlashOffset);
    // Stops the test here if no positional is left. Past this check optind + 1 is at most the
    // index of the closing null, so both reads below stay inside the vector.
    ASSERT_LT(optind, static_cast<int>(astrArgv.size()));
    // getopt may reorder the pointers, so the source is looked up after parsing: with "a.bin
    // /dev/mtd3 -g 4096 -l 100" the four option words move forward and optind becomes 5.
    EXPECT_STREQ(apszArgv[static_cast<std::size_t>(optind)], GetParam().pszSource);
    EXPECT_STREQ(apszArgv[static_cast<std::size_t>(optind) + 1], "/dev/mtd3");
}

// Prefixes choose the base: 0x100, 256 and 0400 are all 256. "0x1fz" gives 31, and "09" gives 0
// because 9 is no octal digit. "-1" wraps to 0xffffffff.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseArgsTest,
    testing::Values(
        PARSE_CASE_S{"noOptionsGiveZero", {"a.bin", "/dev/mtd3"}, 0, 0, 0, "a.bin"},
        PARSE_CASE_S{"hexadecimal",
                     {"-g", "0x100", "-l", "0x100", "-o", "0x100", "a.bin", "/dev/mtd3"},
                     256,
                     256,
                     256,
                     "a.bin"},
        PARSE_CASE_S{"decimal",
                     {"-g", "256", "-l", "256", "-o", "256", "a.bin", "/dev/mtd3"},
                     256,
                     256,
                     256,
                     "a.bin"},
        PARSE_CASE_S{"octal",
                     {"-g", "0400", "-l", "0400", "-o", "0400", "a.bin", "/dev/mtd3"},
                     256,
                     256,
                     256,
                     "a.bin"},
        PARSE_CASE_S{"valuesJoinedToTheirOption",
                     {"-g0x10", "-l32", "-o010", "a.bin", "/dev/mtd3"},
                     16,
                     32,
                     8,
                     "a.bin"},
        PARSE_CASE_S{"eachOptionItsOwnValue",
                     {"-o", "3", "-l", "2", "-g", "1", "a.bin", "/dev/mtd3"},
                     1,
                     2,
                     3,
                     "a.bin"},
        PARSE_CASE_S{
            "laterValueWins", {"-g", "5", "-g", "9", "a.bin", "/dev/mtd3"}, 9, 0, 0, "a.bin"},
        PARSE_CASE_S{"parsingStopsAtTheFirstStrayCharacter",
                     {"-g", "12k", "-l", "0x1fz", "-o", "09", "a.bin", "/dev/mtd3"},
                     12,
                     31,
                     0,
                     "a.bin"},
        PARSE_CASE_S{"noDigitsGiveZero", {"-g", "abc", "a.bin", "/dev/mtd3"}, 0, 0, 0, "a.bin"},
        PARSE_CASE_S{"valuesAre32BitUnsigned",
                     {"-l", "-1", "-o", "0xffffffff", "a.bin", "/dev/mtd3"},
                     0,
                     0xffffffffU,
                     0xffffffffU,
                     "a.bin"},
        PARSE_CASE_S{"optionsAfterThePositionals",
                     {"a.bin", "/dev/mtd3", "-g", "4096", "-l", "100"},
                     4096,
                     100,
                     0,
                     "a.bin"},
        PARSE_CASE_S{"sourceMayFollowAnOption", {"-o", "8", "-", "/dev/mtd3"}, 0, 0, 8, "-"}),
    [](const testing::TestParamInfo<PARSE_CASE_S> &stInfo) { return stInfo.param.pszName; });

// The percentage is current * 100 / total, rounded down: 56 of 64 is 87.5 and prints 87. The
// largest row's product, 419429600, still fits in 32 bits.
struct PROGRESS_CASE_S
{
    const char *pszName;
    int iStage;
    std::uint32_t ulCurrent;
    std::uint32_t ulTotal;
    // The whole expected output: the leading carriage return lets a line overwrite the one before
    // it, and the blank at the end is compared too.
    const char *pszLine;
};

void PrintTo(const PROGRESS_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class ShowProgressTest : public testing::TestWithParam<PROGRESS_CASE_S>
{
};

TEST_P(ShowProgressTest, PrintsTheLineWithoutNewline)
{
    const PROGRESS_CASE_S &stCase = GetParam();
    EXPECT_EQ(FLASHTEST_CaptureStdout(
                  [&stCase]()
                  { FLASHCP_ShowProgress(stCase.iStage, stCase.ulCurrent, stCase.ulTotal); }),
              stCase.pszLine);
}

/* Write and verify count KiB before each chunk; the erase counts blocks 1..n. */
INSTANTIATE_TEST_SUITE_P(
    Lines, ShowProgressTest,
    testing::Values(
        PROGRESS_CASE_S{"eraseFirstOfThree", FLASHCP_STAGE_ERASE, 1, 3,
                        "\rErasing block: 1/3 (33%) "},
        PROGRESS_CASE_S{"eraseLast", FLASHCP_STAGE_ERASE, 3, 3, "\rErasing block: 3/3 (100%) "},
        PROGRESS_CASE_S{"writeStart", FLASHCP_STAGE_WRITE, 0, 64, "\rWriting kb: 0/64 (0%) "},
        PROGRESS_CASE_S{"lastWriteOf64KiB", FLASHCP_STAGE_WRITE, 56, 64,
                        "\rWriting kb: 56/64 (87%) "},
        PROGRESS_CASE_S{"lastVerifyOf64KiB", FLASHCP_STAGE_VERIFY, 56, 64,
                        "\rVerifying kb: 56/64 (87%) "},
        PROGRESS_CASE_S{"copyBelowOneKiB", FLASHCP_STAGE_VERIFY, 0, 0, "\rVerifying kb: 0/0 (0%) "},
        /* A total of 0 takes the product without a division. */
        PROGRESS_CASE_S{"totalZeroIsNotDivided", FLASHCP_STAGE_WRITE, 2, 0,
                        "\rWriting kb: 2/0 (200%) "},
        /* 32-bit arithmetic: 4 GiB less 1 KiB, in KiB. */
        PROGRESS_CASE_S{"largestCopy", FLASHCP_STAGE_WRITE, 4194296, 4194303,
                        "\rWriting kb: 4194296/4194303 (99%) "}),
    [](const testing::TestParamInfo<PROGRESS_CASE_S> &stInfo) { return stInfo.param.pszName; });

// Progress lines leave the cursor on their line, so this newline is what moves later output to a
// fresh one.
TEST(EndProgress, WritesOneNewline)
{
    EXPECT_EQ(FLASHTEST_CaptureStdout([]() { FLASHCP_EndProgress(); }), "\n");
}

} // namespace
