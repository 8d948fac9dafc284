#include "main/update.h"
#include "main/update_applet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace
{

TEST(FindApplet, MatchesWholeNamesExactly)
{
    EXPECT_EQ(UPDATE_FindApplet("update"), &UPDATE_Main);
    EXPECT_EQ(UPDATE_FindApplet("Update"), nullptr);
    EXPECT_EQ(UPDATE_FindApplet("updat"), nullptr);
    EXPECT_EQ(UPDATE_FindApplet("update "), nullptr);
    EXPECT_EQ(UPDATE_FindApplet(""), nullptr);
}

/* Runs the built executable with a shell command line; returns its exit
 * status and stores what it printed on standard output. */
int RunUpdate(const std::string &stArgs, std::string *pstOut, const char *pszStderr = "/dev/null")
{
    std::string stCmd = std::string(UPDATE_TEST_UPDATE_PROGRAM) + stArgs + " 2>" + pszStderr;
    FILE *pfPipe = popen(stCmd.c_str(), "r");
    if (pfPipe == nullptr)
    {
        return -1;
    }
    std::array<char, 4096> acBuf{};
    pstOut->clear();
    for (size_t ulRead; (ulRead = fread(acBuf.data(), 1, acBuf.size(), pfPipe)) > 0;)
    {
        pstOut->append(acBuf.data(), ulRead);
    }
    int iStatus = pclose(pfPipe);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

struct DISPATCH_CASE_S
{
    const char *pszName;
    const char *pszArgs;
    int iStatus;
    bool bUsage; /* the usage text is printed */
};

void PrintTo(const DISPATCH_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class DispatchTest : public testing::TestWithParam<DISPATCH_CASE_S>
{
};

TEST_P(DispatchTest, FirstArgumentSelectsTheApplet)
{
    std::string stOut;
    EXPECT_EQ(RunUpdate(GetParam().pszArgs, &stOut), GetParam().iStatus);
    EXPECT_EQ(stOut.rfind("Update v2.01\nupdate software of device.\n", 0) == 0, GetParam().bUsage)
        << stOut;
}

/* A result of -1 ends the process with status 255. Words that name no
 * applet go to the driver, which cannot run an update in this build. */
INSTANTIATE_TEST_SUITE_P(
    Lines, DispatchTest,
    testing::Values(DISPATCH_CASE_S{"noArguments", "", 255, true},
                    DISPATCH_CASE_S{"updateReentersTheDriver", " update", 255, true},
                    DISPATCH_CASE_S{"updateTwice", " update update", 255, true},
                    DISPATCH_CASE_S{"letterCaseNamesNoApplet", " Update", 255, false},
                    DISPATCH_CASE_S{"optionNeverSelectsAnApplet", " -update", 255, false}),
    [](const testing::TestParamInfo<DISPATCH_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* An applet sees its own name as argument 0: flashcp's usage line shows it. */
TEST(DispatchApplet, AppletSeesItsOwnNameAsArgumentZero)
{
    for (const char *pszArgs : {" flashcp -h", " update flashcp -h", " update update flashcp -h"})
    {
        std::string stOut;
        EXPECT_EQ(RunUpdate(pszArgs, &stOut, "&1"), 1) << pszArgs;
        EXPECT_EQ(stOut, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n")
            << pszArgs;
    }
}

TEST(DispatchApplet, LeavesOptionsAndUnknownWordsToTheDriver)
{
    char szProg[] = "update";
    char szOption[] = "-tftp";
    char szWord[] = "all";
    int iResult = 42;
    char *apszShort[] = {szProg, nullptr};
    char *apszOption[] = {szProg, szOption, nullptr};
    char *apszWord[] = {szProg, szWord, nullptr};
    EXPECT_FALSE(UPDATE_DispatchApplet(1, apszShort, &iResult));
    EXPECT_FALSE(UPDATE_DispatchApplet(2, apszOption, &iResult));
    EXPECT_FALSE(UPDATE_DispatchApplet(2, apszWord, &iResult));
    EXPECT_EQ(iResult, 42);
}

} // namespace
