/*
 * Checks how the first argument picks an applet, at three levels. The lookup is called directly
 * with names, whole command lines run through UPDATE_RunUpdate in a child process and are judged
 * by exit status and printed text, and the dispatcher is called in-process with hand-built
 * argument arrays to see what it declines.
 */
#include "main/update.h"
#include "main/update_applet.h"
#include "main/update_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

struct DISPATCH_CASE_S
{
    // Also becomes the test name's suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char *pszName;
    // Appended straight after the program path, hence the leading space; a single quote would end
    // the helper's quoted shell command.
    const char *pszArgs;
    int iStatus;
    bool bUsage; /* the usage text is printed */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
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
    EXPECT_EQ(UPDATE_RunUpdate(GetParam().pszArgs, &stOut), GetParam().iStatus);
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(stOut.rfind("Update v2.01\nupdate software of device.\n", 0) == 0, GetParam().bUsage)
        << stOut;
}

/* A result of -1 ends the process with status 255. Words that name no
 * applet go to the driver, whose hand-over answers a line without a
 * protocol with the usage text. */
INSTANTIATE_TEST_SUITE_P(
    Lines, DispatchTest,
    testing::Values(DISPATCH_CASE_S{"noArguments", "", 255, true},
                    DISPATCH_CASE_S{"updateReentersTheDriver", " update", 255, true},
                    DISPATCH_CASE_S{"updateTwice", " update update", 255, true},
                    DISPATCH_CASE_S{"letterCaseNamesNoApplet", " Update", 255, true},
                    DISPATCH_CASE_S{"optionNeverSelectsAnApplet", " -update", 255, true}),
    [](const testing::TestParamInfo<DISPATCH_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* An applet sees its own name as argument 0: flashcp's usage line shows it. */
TEST(DispatchApplet, AppletSeesItsOwnNameAsArgumentZero)
{
    for (const char *pszArgs : {" flashcp -h", " update flashcp -h", " update update flashcp -h"})
    {
        std::string stOut;
        // "&1" merges standard error into the captured text.
        EXPECT_EQ(UPDATE_RunUpdate(pszArgs, &stOut, "&1"), 1) << pszArgs;
        EXPECT_EQ(stOut, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n")
            << pszArgs;
    }
}

TEST(DispatchApplet, LeavesOptionsAndUnknownWordsToTheDriver)
{
    char szProg[] = "update";
    char szOption[] = "-tftp";
    char szWord[] = "all";
    // An arbitrary marker: a declined dispatch must leave the result untouched.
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
