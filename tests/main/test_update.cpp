/* The update driver's lines that end before it moves into RAM: queries, the
 * fix action, the missing arguments and the refused lines, with their exit
 * statuses. The runs
 * that relocate, update and reboot are the lab's. */
#include "board/update_mtd.h"
#include "main/update.h"
#include "main/update_run.h"
#include "update_config.h"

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

/* Lines that must not run at all: the usage text and the reason, status
 * 255, and the run never reaches its start line (relocation and the log come
 * before it). */
const std::string LONG_URL_ARGS =
    " -nimbus http://127.0.0.1:9/" + std::string(274 - 19, 'u') + " all";
const std::string LONG_DIR_ARGS = " -local /" + std::string(511, 'd') + " all";

INSTANTIATE_TEST_SUITE_P(
    Refused, DriverQueryTest,
    testing::Values(QUERY_CASE_S{"noSubImage", " -local /nonexistent", 255,
                                 "Nothing to update: the line names no sub-image of this board\n",
                                 "Start update process"},
                    QUERY_CASE_S{"noSubImageWithOptions", " -tftp 127.0.0.1 -w -f", 255,
                                 "Usage: update PROTOCOL", "Start update process"},
                    QUERY_CASE_S{"optionWithoutValue", " -local /nonexistent all -u", 255,
                                 "Option -u needs a value\n", "Start update process"},
                    QUERY_CASE_S{"passwordWithoutValue", " -ftp 127.0.0.1 all -p", 255,
                                 "Usage: update PROTOCOL", "Start update process"},
                    QUERY_CASE_S{"urlTooLong", LONG_URL_ARGS.c_str(), 255,
                                 "Value of -nimbus is too long: 274 characters, at most 255\n",
                                 "Start update process"},
                    QUERY_CASE_S{"directoryTooLong", LONG_DIR_ARGS.c_str(), 255,
                                 "Value of -local is too long: 512 characters, at most 511\n",
                                 "Start update process"}),
    [](const testing::TestParamInfo<QUERY_CASE_S> &stInfo) { return stInfo.param.pszName; });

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

/* "--version" is the build's one line, before anything else runs: not the
 * handed-over updater's unknown word, no lock, no log. It says whether the
 * signature check is built in. */
TEST(UpdateBuild, OneLineOfVersionKeyFlashAndSignatures)
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(UPDATE_BOARD_KEY);
    ASSERT_NE(pstMap, nullptr);
    std::string stOut;
    EXPECT_EQ(UPDATE_RunUpdate(" --version", &stOut, "&1"), 0);
    EXPECT_EQ(stOut, std::string("update ") + UPDATE_TOOL_VERSION +
                         " UPDATE_BOARD_KEY=" + std::to_string(UPDATE_BOARD_KEY) + " flash " +
                         (pstMap->ulFlashType == UPDATE_FLASH_NOR ? "NOR" : "NAND") +
                         " signatures " + (UPDATE_SIGNATURES != 0 ? "on" : "off") + "\n");
}

} // namespace
