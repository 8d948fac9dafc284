/* The update driver's lines that end before it moves into RAM: queries, the
 * fix action and the missing arguments, with their exit statuses. The runs
 * that relocate, update and reboot are the lab's. */
#include "main/update.h"
#include "main/update_run.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct QUERY_CASE_S
{
    const char *pszName;
    const char *pszArgs;
    int iStatus;
    const char *pszHas;   /* the standard output contains it; "": it is empty */
    const char *pszLacks; /* ... and not this */
};

void PrintTo(const QUERY_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class DriverQueryTest : public testing::TestWithParam<QUERY_CASE_S>
{
};

/* A query never relocates: the relocated copy would lose the program's own
 * name, and the single-instance check would print its message. */
TEST_P(DriverQueryTest, AnswersWithoutAnUpdate)
{
    const QUERY_CASE_S &stCase = GetParam();
    std::string stOut;
    EXPECT_EQ(UPDATE_RunUpdate(stCase.pszArgs, &stOut, "&1"), stCase.iStatus);
    if (stCase.pszHas[0] == '\0')
    {
        EXPECT_EQ(stOut, "");
    }
    EXPECT_NE(stOut.find(stCase.pszHas), std::string::npos) << stOut;
    EXPECT_EQ(stOut.find(stCase.pszLacks), std::string::npos) << stOut;
    EXPECT_EQ(stOut.find("Update is running"), std::string::npos) << stOut;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DriverQueryTest,
    testing::Values(
        QUERY_CASE_S{"noArguments", "", 255, "Usage: update PROTOCOL", "Current version"},
        QUERY_CASE_S{"version", " -v", 0, "Current version: ", "Usage:"},
        QUERY_CASE_S{"innerVersionOnly", " -i", 0, "Inerversion: ", "Current version"},
        QUERY_CASE_S{"help", " -h", 0, "Usage: update PROTOCOL", "Current version"},
        QUERY_CASE_S{"versionThroughUpdateWord", " update -v", 0, "Board type: ", "Usage:"},
        QUERY_CASE_S{"fixOne", " -fix 1", 0, "", "Usage:"},
        QUERY_CASE_S{"fixWinsOverAnUpdate", " -local /nonexistent all -fix 1", 0, "", "Usage:"}),
    [](const testing::TestParamInfo<QUERY_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* The fix action changes nothing and answers 0 for either value. */
TEST(UpdateFix, AnswersZero)
{
    EXPECT_EQ(UPDATE_Fix(0), 0);
    EXPECT_EQ(UPDATE_Fix(1), 0);
}

} // namespace
