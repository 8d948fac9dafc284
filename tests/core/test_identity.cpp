#include "core/update_identity.h"
#include "core/update_request.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

class IdentityTest : public testing::Test
{
  protected:
    // Returns the full path because the version reader takes one. Callers that go through CatCmd
    // pass the bare name again instead and ignore the result.
    std::string Write(const char *pszName, const std::string &stText) const
    {
        std::string stPath = m_stDir.File(pszName);
        UPDATE_WriteTestFile(stPath, stText);
        return stPath;
    }
    // The redirect drops cat's complaint about a missing file. A source that does not exist then
    // looks like a command with no output, which is the case the "NoEntry" row needs.
    std::string CatCmd(const char *pszName) const
    {
        return "cat " + m_stDir.File(pszName) + " 2>/dev/null";
    }

    UPDATE_TestDir m_stDir{"update-identity"};
};

struct VERSION_FILE_CASE_S
{
    const char *pszName;
    std::string stText;
    const char *pszPub;
    const char *pszInner;
    const char *pszDate;
    const char *pszTime;
};

// googletest finds this overload by argument type and uses it to show the parameter. Without it a
// failing row would be shown as raw bytes of the struct.
void PrintTo(const VERSION_FILE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class VersionFileTest : public IdentityTest, public testing::WithParamInterface<VERSION_FILE_CASE_S>
{
};

/* The buffers start as the callers fill them: "Unknown" and empty texts. */
TEST_P(VersionFileTest, Values)
{
    const VERSION_FILE_CASE_S &stCase = GetParam();
    std::string stPath = Write("version", stCase.stText);
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = {0};
    char szTime[UPDATE_BUILD_TIME_LEN] = {0};
    ASSERT_EQ(UPDATE_ReadVersionFileAt(stPath.c_str(), szPub, szInner, szDate, szTime), 0);
    EXPECT_STREQ(szPub, stCase.pszPub);
    EXPECT_STREQ(szInner, stCase.pszInner);
    EXPECT_STREQ(szDate, stCase.pszDate);
    EXPECT_STREQ(szTime, stCase.pszTime);
}

// A tag counts just at column one and in capitals, and its value ends at the first blank, tab or
// carriage return after leading blanks are skipped. "PUB: V1.2.3 beta" therefore gives "V1.2.3".
// Tags that do not appear leave their buffer as it was, so "Unknown" and the empty texts in the
// rows are the starting values. In the last long row the date keeps 10 characters and the time 8,
// which drops "T00" and ".123".
INSTANTIATE_TEST_SUITE_P(
    Files, VersionFileTest,
    testing::Values(
        VERSION_FILE_CASE_S{"AllTags", "PUB:V1.2.3\nINN:B3210\nBUILD:2015-06-01 12:30:05\n",
                            "V1.2.3", "B3210", "2015-06-01", "12:30:05"},
        VERSION_FILE_CASE_S{"BlanksAndTrailingWords", "PUB: V1.2.3 beta\nINN:\tB3210 x\n", "V1.2.3",
                            "B3210", "", ""},
        VERSION_FILE_CASE_S{"NoBuildLine", "PUB:V1\nINN:B1\n", "V1", "B1", "", ""},
        VERSION_FILE_CASE_S{"LaterTagWins", "INN:B1\nPUB:V1\nINN:B2\n", "V1", "B2", "", ""},
        VERSION_FILE_CASE_S{"TagsAtLineStartOnly", " PUB:V1\nxINN:B1\npub:V2\n", "Unknown",
                            "Unknown", "", ""},
        VERSION_FILE_CASE_S{"NoFinalLineEnd", "PUB:V9", "V9", "Unknown", "", ""},
        VERSION_FILE_CASE_S{"CrLfLines", "PUB:V1\r\nBUILD:2015-06-01 12:30:05\r\n", "V1", "Unknown",
                            "2015-06-01", "12:30:05"},
        VERSION_FILE_CASE_S{"LongDateAndTimeCut", "BUILD:2015-06-01T00 12:30:05.123\n", "Unknown",
                            "Unknown", "2015-06-01", "12:30:05"},
        VERSION_FILE_CASE_S{"EmptyFile", "", "Unknown", "Unknown", "", ""}));

// The line has 4 + 200 characters. The first read takes "PUB:" and 123 of the v's; the other 77
// come with the next read, where no tag stands in front, so they neither extend nor replace the
// value.
TEST_F(IdentityTest, VersionFileLongValueCutTo127)
{
    std::string stPath = Write("version", "PUB:" + std::string(200, 'v') + "\n");
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = {0};
    char szTime[UPDATE_BUILD_TIME_LEN] = {0};
    ASSERT_EQ(UPDATE_ReadVersionFileAt(stPath.c_str(), szPub, szInner, szDate, szTime), 0);
    /* Lines are read 127 characters at a time: the tag's line gives 123. */
    EXPECT_EQ(std::string(szPub), std::string(123, 'v'));
}

// On failure the two versions are reset to "Unknown" while date and time stay untouched. The
// buffers start with one-letter texts so that both outcomes can be told apart.
TEST_F(IdentityTest, MissingVersionFile)
{
    char szPub[UPDATE_VERSION_LEN] = "x";
    char szInner[UPDATE_VERSION_LEN] = "y";
    char szDate[UPDATE_BUILD_DATE_LEN] = "d";
    char szTime[UPDATE_BUILD_TIME_LEN] = "t";
    testing::internal::CaptureStdout();
    int iRet = UPDATE_ReadVersionFileAt((m_stDir.Path() / "absent").c_str(), szPub, szInner, szDate,
                                        szTime);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    EXPECT_EQ(iRet, -1);
    EXPECT_STREQ(szPub, "Unknown");
    EXPECT_STREQ(szInner, "Unknown");
    EXPECT_STREQ(szDate, "d");
    EXPECT_STREQ(szTime, "t");
}

struct FIRST_LINE_CASE_S
{
    const char *pszName;
    bool bEntry; /* false: no entry to read */
    std::string stText;
    int iExpected;
    std::string stValue;
};

void PrintTo(const FIRST_LINE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class FirstLineTest : public IdentityTest, public testing::WithParamInterface<FIRST_LINE_CASE_S>
{
};

TEST_P(FirstLineTest, Value)
{
    const FIRST_LINE_CASE_S &stCase = GetParam();
    if (stCase.bEntry)
    {
        Write("board_type", stCase.stText);
    }
    /* Through the shell, and as the plain "cat FILE" that is read in place. */
    for (const std::string &stCmd : {CatCmd("board_type"), "cat " + m_stDir.File("board_type")})
    {
        SCOPED_TRACE(stCmd);
        char szOut[UPDATE_VERSION_LEN] = "untouched";
        EXPECT_EQ(UPDATE_ReadCmdFirstLine(stCmd.c_str(), szOut), stCase.iExpected);
        EXPECT_EQ(std::string(szOut), stCase.stValue);
    }
}

// An empty first line is an answer (0 and an empty text), but no output at all is a failure (-1
// and "Unknown"). The row without a line end guards against cutting the last character as if it
// were one.
INSTANTIATE_TEST_SUITE_P(
    Answers, FirstLineTest,
    testing::Values(FIRST_LINE_CASE_S{"ModelName", true, "KX-3101\n", 0, "KX-3101"},
                    FIRST_LINE_CASE_S{"FirstLineOnly", true, "KX-3101\nKX-9999\n", 0, "KX-3101"},
                    FIRST_LINE_CASE_S{"NoLineEndKeepsLastCharacter", true, "KX-3101", 0, "KX-3101"},
                    FIRST_LINE_CASE_S{"EmptyLine", true, "\n", 0, ""},
                    FIRST_LINE_CASE_S{"LongLineCutTo127", true, std::string(300, 'b') + "\n", 0,
                                      std::string(127, 'b')},
                    FIRST_LINE_CASE_S{"EmptyAnswer", true, "", -1, "Unknown"},
                    FIRST_LINE_CASE_S{"NoEntry", false, "", -1, "Unknown"}));

TEST_F(IdentityTest, PrintVersionQueries)
{
    std::string stVersion = Write("version", "PUB:V1.2.3\nINN:B3210\n");
    Write("board_type", "KX-3101\n");
    std::string stBoardCmd = CatCmd("board_type");
    std::string stUbootCmd = CatCmd("uboot_rev");
    // The struct holds bare pointers, so the command and path strings are named variables that
    // outlive both print calls.
    UPDATE_IDENTITY_SRC_S stSrc = {stBoardCmd.c_str(), stUbootCmd.c_str(), stVersion.c_str()};

    testing::internal::CaptureStdout();
    UPDATE_PrintVersionFrom(&stSrc, UPDATE_QUERY_INNER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Inerversion: B3210\n");

    testing::internal::CaptureStdout();
    UPDATE_PrintVersionFrom(&stSrc, UPDATE_QUERY_VERSION);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Current version: V1.2.3\n"
                                                      "Inerversion: B3210\n"
                                                      "Board type: KX-3101\n"
                                                      "Uboot version: Unknown\n"
                                                      "Build date:  \n");
}

TEST_F(IdentityTest, PrintVersionWithoutVersionFile)
{
    std::string stBoardCmd = CatCmd("board_type");
    std::string stAbsent = (m_stDir.Path() / "absent").string();
    // The board file is never written here, so one command can serve as both failing sources.
    UPDATE_IDENTITY_SRC_S stSrc = {stBoardCmd.c_str(), stBoardCmd.c_str(), stAbsent.c_str()};
    testing::internal::CaptureStdout();
    UPDATE_PrintVersionFrom(&stSrc, UPDATE_QUERY_VERSION);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n"
                                                      "Current version: Unknown\n"
                                                      "Inerversion: Unknown\n"
                                                      "Board type: Unknown\n"
                                                      "Uboot version: Unknown\n"
                                                      "Build date:  \n");
}

} // namespace
