/*
 * Runs the update gate and its parts on hand-made text: splitting the $-separated package head,
 * matching a board type against a compatibility list, and deciding whether an update may go on.
 * Rows with a name, inputs and expected results feed the parameterized tests. The split and the
 * list check write NULs into the text they are given, so each run works on its own writable copy.
 * Device identity comes from shell commands and a version file in a scratch folder, which must be
 * in place before the gate is called.
 */
#include "package/update_check.h"

#include "package/update_package.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// The head text holds, in order, the inner version, a field that the checks pass over, the public
// version and the CRC text; uCrc is the number that the CRC text must turn into.
struct SPLIT_CASE_S
{
    const char *pszName;
    const char *pszHead;
    const char *pszInner;
    const char *pszPub;
    const char *pszCrcSum;
    std::uint32_t uCrc;
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type; without it a failure would print the raw bytes of the struct.
void PrintTo(const SPLIT_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class SplitHeadTest : public testing::TestWithParam<SPLIT_CASE_S>
{
};

TEST_P(SplitHeadTest, Fields)
{
    const SPLIT_CASE_S &stCase = GetParam();
    // strncpy adds no NUL when the source fills the whole region, so the extra zeroed byte ends
    // the string in that case.
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    std::strncpy(szHead, stCase.pszHead, UPDATE_HEAD_TEXT_LEN);
    UPDATE_HEAD_INFO_S stInfo = {};
    UPDATE_SplitHead(szHead, &stInfo);
    EXPECT_STREQ(stInfo.szInnerVersion, stCase.pszInner);
    EXPECT_STREQ(stInfo.szPubVersion, stCase.pszPub);
    EXPECT_STREQ(stInfo.szCrcSum, stCase.pszCrcSum);
    EXPECT_EQ(stInfo.uCrcNum, stCase.uCrc);
    /* Read as a string, the head now holds only the inner version. */
    EXPECT_STREQ(szHead, stCase.pszInner);
}

// CRC texts are read as signed 32-bit numbers and stored unsigned: -123 becomes 4294967296 - 123 =
// 0xFFFFFF85. Values outside the signed range stop at its ends, so 4294967295 gives 0x7FFFFFFF.
// The text is cut to 16 characters before the conversion: 14 zeros and 123 lose the 3 and give 12.
// Text that is no number, or an absent field, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Heads, SplitHeadTest,
    testing::Values(SPLIT_CASE_S{"AllFields", "B3210$any$B3117$58124007", "B3210", "B3117",
                                 "58124007", 58124007U},
                    SPLIT_CASE_S{"LaterFieldsIgnored", "i$x$p$5$6$7", "i", "p", "5", 5U},
                    SPLIT_CASE_S{"MinusOneIsAllOnes", "i$x$p$-1", "i", "p", "-1", 0xFFFFFFFFU},
                    SPLIT_CASE_S{"NegativeText", "i$x$p$-123", "i", "p", "-123", 0xFFFFFF85U},
                    SPLIT_CASE_S{"UnsignedTextSaturates", "i$x$p$4294967295", "i", "p",
                                 "4294967295", 0x7FFFFFFFU},
                    SPLIT_CASE_S{"NegativeSaturates", "i$x$p$-2147483649", "i", "p", "-2147483649",
                                 0x80000000U},
                    SPLIT_CASE_S{"SeventeenDigitsCutTo16", "i$x$p$00000000000000123", "i", "p",
                                 "0000000000000012", 12U},
                    SPLIT_CASE_S{"LongTextCutThenSaturates", "i$x$p$12345678901234567", "i", "p",
                                 "1234567890123456", 0x7FFFFFFFU},
                    SPLIT_CASE_S{"NotANumber", "i$x$p$abc", "i", "p", "abc", 0U},
                    SPLIT_CASE_S{"MissingCrc", "B3210$x$B3117", "B3210", "B3117", "", 0U},
                    SPLIT_CASE_S{"InnerOnly", "B3210", "B3210", "", "", 0U},
                    SPLIT_CASE_S{"EmptyFields", "$$$", "", "", "", 0U},
                    SPLIT_CASE_S{"Empty", "", "", "", "", 0U}));

/* A head region of exactly 256 bytes without a NUL: split within the region,
 * the inner version cut to 128 characters. The heap block has no byte more,
 * so a read past the region shows in the sanitizer build. */
TEST(SplitHead, RegionWithoutNulStaysInside)
{
    // The pieces take 130 + 1 + 40 + 1 + 60 + 4 = 236 bytes, which puts the first separator at
    // index 130.
    std::string stText =
        std::string(130, 'I') + "$" + std::string(40, 'x') + "$" + std::string(60, 'P') + "$12$";
    // The padding leaves no NUL anywhere. The subtraction is unsigned, so the pieces must not grow
    // longer than the region.
    stText += std::string(UPDATE_HEAD_TEXT_LEN - stText.size(), 'z');
    ASSERT_EQ(stText.size(), UPDATE_HEAD_TEXT_LEN);
    std::vector<char> acHead(stText.begin(), stText.end());
    UPDATE_HEAD_INFO_S stInfo = {};
    UPDATE_SplitHead(acHead.data(), &stInfo);
    EXPECT_EQ(std::string(stInfo.szInnerVersion), std::string(128, 'I'));
    EXPECT_EQ(std::string(stInfo.szPubVersion), std::string(60, 'P'));
    EXPECT_EQ(stInfo.uCrcNum, 12U);
    // The separator is overwritten where it stood, although only 128 characters were copied out.
    EXPECT_EQ(acHead[130], '\0');
    EXPECT_EQ(acHead[UPDATE_HEAD_TEXT_LEN - 1], 'z');
}

struct BOARD_CASE_S
{
    const char *pszName;
    std::string stList;
    const char *pszBoard;
    int iExpected;
};

void PrintTo(const BOARD_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class BoardCompatibleTest : public testing::TestWithParam<BOARD_CASE_S>
{
};

TEST_P(BoardCompatibleTest, Result)
{
    const BOARD_CASE_S &stCase = GetParam();
    std::vector<char> acList(stCase.stList.begin(), stCase.stList.end());
    acList.resize(UPDATE_COMPAT_LIST_LEN + 1, '\0');
    EXPECT_EQ(UPDATE_CheckBoardCompatible(acList.data(), stCase.pszBoard), stCase.iExpected);
}

// Puts stLast at position ulFillers + 1: 63 fillers make KX-0$ to KX-62$, and the target becomes
// entry 64.
std::string ListOf(std::size_t ulFillers, const std::string &stLast)
{
    std::string stList;
    for (std::size_t ulIndex = 0; ulIndex < ulFillers; ulIndex++)
    {
        stList += "KX-" + std::to_string(ulIndex) + "$";
    }
    return stList + stLast;
}

// Both sides are compared on at most 19 characters, so a 22-letter board matches an entry of its
// first 19 letters, and the reverse. Shorter texts must be equal in full. At most 64 entries
// count: the list with 64 fillers is only 383 bytes long, so its target is refused for its
// position and not for the size of the region.
INSTANTIATE_TEST_SUITE_P(
    Lists, BoardCompatibleTest,
    testing::Values(
        BOARD_CASE_S{"Named", "KX-3101$KX-3102", "KX-3102", 0},
        BOARD_CASE_S{"NotNamed", "KX-3101$KX-3102", "KX-3103", -1},
        BOARD_CASE_S{"PrefixIsNotEqual", "KX-310", "KX-3101", -1},
        BOARD_CASE_S{"EmptyListRefusesBoard", "", "KX-3101", -1},
        /* An empty entry names no board, not even an empty board type. */
        BOARD_CASE_S{"EmptyListRefusesEmptyBoard", "", "", -1},
        BOARD_CASE_S{"TrailingEmptyEntryRefusesEmptyBoard", "KX-3101$", "", -1},
        BOARD_CASE_S{"InnerEmptyEntryRefusesEmptyBoard", "A$$B", "", -1},
        BOARD_CASE_S{"EntryAfterEmptyOneStillMatches", "A$$B", "B", 0},
        BOARD_CASE_S{"LongBoardMatchesFirst19", "ABCDEFGHIJKLMNOPQRS$x", "ABCDEFGHIJKLMNOPQRSTUV",
                     0},
        BOARD_CASE_S{"LongEntryCutTo19", "x$ABCDEFGHIJKLMNOPQRSXYZ", "ABCDEFGHIJKLMNOPQRS", 0},
        BOARD_CASE_S{"UnknownOnlyWhenNamed", "KX-3101$Unknown", "Unknown", 0},
        BOARD_CASE_S{"UnknownNotNamed", "KX-3101$KX-3102", "Unknown", -1},
        BOARD_CASE_S{"SixtyFourthEntryMatches", ListOf(63, "KX-TARGET"), "KX-TARGET", 0},
        BOARD_CASE_S{"SixtyFifthEntryIgnored", ListOf(64, "KX-TARGET"), "KX-TARGET", -1}));

/* A list region of exactly 1792 bytes without a NUL is read to its end only. */
TEST(BoardCompatible, RegionWithoutNulStaysInside)
{
    std::string stList;
    while (stList.size() < UPDATE_COMPAT_LIST_LEN)
    {
        stList += "KX-9$";
    }
    // The loop stops at 359 entries of 5 bytes, 1795 in all; the cut to 1792 leaves the last entry
    // as KX, with no separator or NUL behind it.
    stList.resize(UPDATE_COMPAT_LIST_LEN);
    std::vector<char> acList(stList.begin(), stList.end());
    EXPECT_EQ(UPDATE_CheckBoardCompatible(acList.data(), "KX-1"), -1);
    EXPECT_EQ(acList[4], '\0');
}

/* The whole gate, with the device identity read from files of the test. */
struct GATE_CASE_S
{
    const char *pszName;
    const char *pszVersionFile; /* nullptr: no version file */
    const char *pszBoardType;   /* nullptr: no board type entry */
    const char *pszList;
    const char *pszHead;
    // Only the value 1 forces; the row with 2 is refused like an unforced run. Force passes over
    // the version comparison but not the board check.
    unsigned short usForce;
    // 0 lets the update go on, -2 refuses it for its version or an unreadable version file, -3 for
    // its board type.
    int iExpected;
    std::uint32_t uCrc; /* expected in *puCrcNum, preset to 0 */
};

void PrintTo(const GATE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class CheckUpdateValidTest : public PackageDirTest, public testing::WithParamInterface<GATE_CASE_S>
{
};

TEST_P(CheckUpdateValidTest, Result)
{
    const GATE_CASE_S &stCase = GetParam();
    if (stCase.pszVersionFile != nullptr)
    {
        WriteFile("version", stCase.pszVersionFile);
    }
    if (stCase.pszBoardType != nullptr)
    {
        WriteFile("board_type", stCase.pszBoardType);
    }
    // With no board_type file cat prints nothing, and the redirection keeps its error out of the
    // test output; the gate then goes by the name Unknown.
    std::string stBoardCmd = "cat " + PathOf("board_type") + " 2>/dev/null";
    std::string stUbootCmd = "cat " + PathOf("uboot_rev") + " 2>/dev/null";
    std::string stVersionFile = PathOf("version");
    // The struct holds bare pointers into the three strings, which must stay alive and unchanged
    // until the call returns.
    UPDATE_IDENTITY_SRC_S stSrc = {stBoardCmd.c_str(), stUbootCmd.c_str(), stVersionFile.c_str()};

    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    char szList[UPDATE_COMPAT_LIST_LEN + 1] = {0};
    std::strncpy(szHead, stCase.pszHead, UPDATE_HEAD_TEXT_LEN);
    std::strncpy(szList, stCase.pszList, UPDATE_COMPAT_LIST_LEN);
    // Zero makes an untouched result visible: without a version file the gate returns before it
    // stores the CRC, while the other refusals come after that step.
    std::uint32_t uCrc = 0;
    EXPECT_EQ(UPDATE_CheckUpdateValidFrom(&stSrc, stCase.usForce, szHead, szList, &uCrc),
              stCase.iExpected);
    EXPECT_EQ(uCrc, stCase.uCrc);
}

constexpr const char *GATE_DEVICE = "PUB:B3116\nINN:B3116P01\nBUILD:2015-06-01 12:30:05\n";

// An unforced update must be newer than the PUB value of the device, so an equal version gives -2.
// A version file without a PUB line also gives -2, but force lets that one through.
INSTANTIATE_TEST_SUITE_P(
    Gates, CheckUpdateValidTest,
    testing::Values(
        GATE_CASE_S{"Newer", GATE_DEVICE, "KX-3101\n", "KX-3101", "i$x$B3117$-1", 0, 0,
                    0xFFFFFFFFU},
        GATE_CASE_S{"Equal", GATE_DEVICE, "KX-3101\n", "KX-3101", "i$x$B3116$7", 0, -2, 7U},
        GATE_CASE_S{"OlderForced", GATE_DEVICE, "KX-3101\n", "KX-3101", "i$x$B3115$7", 1, 0, 7U},
        GATE_CASE_S{"ForceFlagTwoIsNotForce", GATE_DEVICE, "KX-3101\n", "KX-3101", "i$x$B3115$7", 2,
                    -2, 7U},
        GATE_CASE_S{"IncompatibleForced", GATE_DEVICE, "KX-3101\n", "KX-2101", "i$x$B3117$7", 1, -3,
                    7U},
        GATE_CASE_S{"InvalidImageVersion", GATE_DEVICE, "KX-3101\n", "KX-3101", "i$x$V3117$7", 0,
                    -2, 7U},
        GATE_CASE_S{"NoVersionFile", nullptr, "KX-3101\n", "KX-3101", "i$x$B3117$7", 0, -2, 0U},
        GATE_CASE_S{"NoPubLine", "INN:B3116\n", "KX-3101\n", "KX-3101", "i$x$B3117$7", 0, -2, 7U},
        GATE_CASE_S{"NoPubLineForced", "INN:B3116\n", "KX-3101\n", "KX-3101", "i$x$B3117$7", 1, 0,
                    7U},
        GATE_CASE_S{"UnknownBoardNamed", GATE_DEVICE, nullptr, "KX-3101$Unknown", "i$x$B3117$7", 0,
                    0, 7U},
        GATE_CASE_S{"UnknownBoardNotNamed", GATE_DEVICE, nullptr, "KX-3101", "i$x$B3117$7", 0, -3,
                    7U},
        /* A blank first line of the board type: no empty list entry lets it
         * pass, not even in a forced run. */
        GATE_CASE_S{"BlankBoardTypeForced", GATE_DEVICE, "\nKX-3101\n", "KX-3101$", "i$x$B3117$7",
                    1, -3, 7U}));

TEST_F(PackageDirTest, CheckUpdateValidLeavesInnerVersionInHead)
{
    WriteFile("version", GATE_DEVICE);
    WriteFile("board_type", "KX-3101\n");
    std::string stBoardCmd = "cat " + PathOf("board_type");
    std::string stVersionFile = PathOf("version");
    UPDATE_IDENTITY_SRC_S stSrc = {stBoardCmd.c_str(), stBoardCmd.c_str(), stVersionFile.c_str()};
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = "B3117P02$x$B3117$5";
    char szList[UPDATE_COMPAT_LIST_LEN + 1] = "KX-3101";
    std::uint32_t uCrc = 0;
    ASSERT_EQ(UPDATE_CheckUpdateValidFrom(&stSrc, 0, szHead, szList, &uCrc), 0);
    // The gate splits the head in place: the first $ is now a NUL, so a caller can go on using the
    // head as the inner version after the check.
    EXPECT_STREQ(szHead, "B3117P02");
}

struct BOARD_LIST_CASE_S
{
    const char *pszName;
    const char *pszBoardType; /* nullptr: no board type entry */
    int iListB;
    int iListC;
};

void PrintTo(const BOARD_LIST_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class BoardListTest : public PackageDirTest, public testing::WithParamInterface<BOARD_LIST_CASE_S>
{
};

TEST_P(BoardListTest, Membership)
{
    const BOARD_LIST_CASE_S &stCase = GetParam();
    if (stCase.pszBoardType != nullptr)
    {
        WriteFile("board_type", stCase.pszBoardType);
    }
    std::string stBoardCmd = "cat " + PathOf("board_type") + " 2>/dev/null";
    std::string stVersionFile = PathOf("version");
    UPDATE_IDENTITY_SRC_S stSrc = {stBoardCmd.c_str(), stBoardCmd.c_str(), stVersionFile.c_str()};
    EXPECT_EQ(UPDATE_IsBoardListBFrom(&stSrc), stCase.iListB);
    EXPECT_EQ(UPDATE_IsBoardListCFrom(&stSrc), stCase.iListC);
}

std::vector<BOARD_LIST_CASE_S> BoardListCases()
{
    /* Every model of both lists, so that a typo in any entry shows. */
    std::vector<BOARD_LIST_CASE_S> astCases;
    for (const char *pszModel : {"KX-2101\n", "KX-2102\n", "KX-2201\n", "KX-2202\n"})
    {
        astCases.push_back({"InB", pszModel, 1, 0});
    }
    for (const char *pszModel : {"KX-3101\n", "KX-3102\n", "KX-3103\n", "KX-3201\n", "KX-3202\n",
                                 "KX-3203\n", "KX-3301\n", "KX-3302\n", "KX-3303\n"})
    {
        astCases.push_back({"InC", pszModel, 0, 1});
    }
    // Near misses: KX-210 lacks the last digit of a B model and KX-31011 has one more than a C
    // model, so only a full match may count. A blank line or an unreadable entry belongs to
    // neither list.
    for (const BOARD_LIST_CASE_S &stCase :
         std::initializer_list<BOARD_LIST_CASE_S>{{"PrefixOfB", "KX-210\n", 0, 0},
                                                  {"LongerThanC", "KX-31011\n", 0, 0},
                                                  {"Neither", "KX-2301\n", 0, 0},
                                                  {"Empty", "\n", 0, 0},
                                                  {"Unreadable", nullptr, 0, 0}})
    {
        astCases.push_back(stCase);
    }
    return astCases;
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardListTest, testing::ValuesIn(BoardListCases()),
                         [](const testing::TestParamInfo<BOARD_LIST_CASE_S> &stInfo)
                         {
                             std::string stName = stInfo.param.pszName;
                             const char *pszType = stInfo.param.pszBoardType;
                             // The rows of one list share a name, and googletest needs unique
                             // names, so the model number is added. Other rows are left alone;
                             // Unreadable holds a null pointer, which must not be offset.
                             if (stName == "InB" || stName == "InC")
                             {
                                 // Skips KX- and takes the four digits without the newline:
                                 // KX-2101 gives InB2101.
                                 stName += std::string(pszType + 3, 4);
                             }
                             return stName;
                         });

} // namespace
