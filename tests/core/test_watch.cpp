/* The supervisor while the package's updater works: it follows the progress
 * that updater writes into the progress file, and keeps its stall rule. */
#include "core/update_status.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

namespace
{

/* One hand-over played between the supervisor's polls: the worker has
 * reported 20 and waits; pfnRate gives what the package's updater writes
 * into the progress file before poll n (-1: nothing); at uiEndAt the
 * hand-over ends and the worker reports 100. */
struct FOLLOW_CASE_S
{
    const char *pszName;
    int (*pfnRate)(unsigned int uiSleeps);
    unsigned int uiEndAt; /* 0: the hand-over never ends */
    int iResult;
    unsigned int uiSleeps;
};

void PrintTo(const FOLLOW_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class FollowTest : public testing::TestWithParam<FOLLOW_CASE_S>
{
  protected:
    void SetUp() override
    {
        m_stSavedEnv = g_stStatusEnv;
        s_stRate = m_stDir.File("update_rate.log");
        g_stStatusEnv.pszRateFile = s_stRate.c_str();
        g_stStatusEnv.pfnSleep = Poll;
        g_stUpdateStatus = {};
        s_uiSleeps = 0;
        s_pstCase = &GetParam();
        UPDATE_SetProgress(20);
        UPDATE_FollowRateFile(true);
    }
    void TearDown() override
    {
        UPDATE_FollowRateFile(false);
        g_stStatusEnv = m_stSavedEnv;
        g_stUpdateStatus = {};
    }

    static unsigned int Poll(unsigned int /*uiSeconds*/)
    {
        s_uiSleeps++;
        if (s_pstCase->uiEndAt != 0 && s_uiSleeps == s_pstCase->uiEndAt)
        {
            UPDATE_FollowRateFile(false);
            UPDATE_SetProgress(100);
            return 0;
        }
        int iRate = s_pstCase->pfnRate(s_uiSleeps);
        if (iRate >= 0)
        {
            /* As the package's updater writes it: the same file, in place. */
            UPDATE_WriteTestFile(s_stRate, std::to_string(iRate));
        }
        return 0;
    }

    UPDATE_TestDir m_stDir{"core-follow"};
    UPDATE_STATUS_ENV_S m_stSavedEnv = {};
    static inline std::string s_stRate;
    static inline unsigned int s_uiSleeps = 0;
    static inline const FOLLOW_CASE_S *s_pstCase = nullptr;
};

TEST_P(FollowTest, PackageUpdaterProgressCounts)
{
    const FOLLOW_CASE_S &stCase = GetParam();
    testing::internal::CaptureStdout();
    int iRet = UPDATE_Watch();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_EQ(s_uiSleeps, stCase.uiSleeps);
}

/* The stall limit is 601 polls without a rise; the worker's 20 (the first
 * poll) and the package's updater's first value (the second) each count as
 * one, so a silent updater ends the watch after 2 + 601 sleeps. */
INSTANTIATE_TEST_SUITE_P(
    HandOvers, FollowTest,
    testing::Values(
        /* 0 to 50, one step every 500 polls: 25000 polls, far beyond the
         * limit in all, each step inside it. */
        FOLLOW_CASE_S{"SlowButSteady",
                      [](unsigned int n) { return n % 500 == 0 ? static_cast<int>(n / 500) : -1; },
                      25001, 0, 25001},
        /* Below the worker's own 20 still counts: the package's updater
         * starts from 0. */
        FOLLOW_CASE_S{"StartsBelowTheWorkersValue",
                      [](unsigned int n) { return n % 600 == 0 ? static_cast<int>(n / 600) : -1; },
                      6001, 0, 6001},
        FOLLOW_CASE_S{"SilentUpdaterStalls", [](unsigned int n) { return n == 1 ? 30 : -1; }, 0, -5,
                      603},
        FOLLOW_CASE_S{"StepOnePollTooLate",
                      [](unsigned int n) { return n == 1 ? 30 : (n == 603 ? 31 : -1); }, 0, -5,
                      603},
        FOLLOW_CASE_S{"StepJustInTime",
                      [](unsigned int n) { return n == 1 ? 30 : (n == 602 ? 31 : -1); }, 1000, 0,
                      1000},
        /* The package's updater's 100 or 101 ends nothing: the worker
         * reports the outcome once the hand-over is over. */
        FOLLOW_CASE_S{"HundredInTheFileEndsNothing",
                      [](unsigned int n) { return n == 1 ? 100 : -1; }, 0, -5, 603},
        FOLLOW_CASE_S{"FailureInTheFileEndsNothing",
                      [](unsigned int n) { return n == 1 ? 101 : -1; }, 400, 0, 400},
        FOLLOW_CASE_S{"DropCountsAsNoRise",
                      [](unsigned int n) { return n == 1 ? 60 : (n % 100 == 0 ? 10 : -1); }, 0, -5,
                      603}),
    [](const testing::TestParamInfo<FOLLOW_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* Each hand-over starts from nothing: a second pass's updater that writes
 * less than the first one's last value still counts, and one that the
 * watch stops following leaves the worker's own rule. */
TEST(FollowPasses, EachHandOverStartsAfresh)
{
    UPDATE_TestDir stDir("core-follow");
    UPDATE_STATUS_ENV_S stSaved = g_stStatusEnv;
    static std::string s_stRate;
    static unsigned int s_uiSleeps;
    s_stRate = stDir.File("update_rate.log");
    s_uiSleeps = 0;
    g_stStatusEnv.pszRateFile = s_stRate.c_str();
    g_stUpdateStatus = {};
    /* Pass one writes 90 at poll 1, then pass two (from poll 300 on) 5, 6, 7
     * every 500 polls; at poll 2000 the worker reports 100. */
    g_stStatusEnv.pfnSleep = [](unsigned int) -> unsigned int
    {
        s_uiSleeps++;
        if (s_uiSleeps == 1)
        {
            UPDATE_WriteTestFile(s_stRate, "90");
        }
        else if (s_uiSleeps == 300)
        {
            UPDATE_FollowRateFile(false);
            UPDATE_SetProgress(20);
            UPDATE_FollowRateFile(true);
        }
        else if (s_uiSleeps == 2000)
        {
            UPDATE_FollowRateFile(false);
            UPDATE_SetProgress(100);
        }
        else if (s_uiSleeps > 300 && s_uiSleeps % 500 == 0)
        {
            UPDATE_WriteTestFile(s_stRate, std::to_string(s_uiSleeps / 500 + 4));
        }
        return 0;
    };
    UPDATE_SetProgress(20);
    UPDATE_FollowRateFile(true);
    testing::internal::CaptureStdout();
    int iRet = UPDATE_Watch();
    (void)testing::internal::GetCapturedStdout();
    UPDATE_FollowRateFile(false);
    g_stStatusEnv = stSaved;
    g_stUpdateStatus = {};
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(s_uiSleeps, 2000u);
}

TEST(ReadRateFile, OnlyANumberInAFileOfOurOwn)
{
    UPDATE_TestDir stDir("core-rate");
    std::string stPath = stDir.File("update_rate.log");
    const struct
    {
        const char *pszText;
        int iValue;
    } astTexts[] = {{"0", 0},
                    {"42", 42},
                    {"100", 100},
                    {"101", 101},
                    {"102", -1},
                    {"", -1},
                    {"4x", -1},
                    {" 5", -1},
                    {"-1", -1},
                    {"7\n", -1},
                    {"99999999999999999999", -1}};
    for (const auto &stText : astTexts)
    {
        UPDATE_WriteTestFile(stPath, stText.pszText);
        EXPECT_EQ(UPDATE_ReadRateFile(stPath.c_str()), stText.iValue) << stText.pszText;
    }

    EXPECT_EQ(unlink(stPath.c_str()), 0);
    EXPECT_EQ(UPDATE_ReadRateFile(stPath.c_str()), -1);
    /* What another user planted is no progress, and a FIFO does not hold
     * the watch. */
    std::string stOther = stDir.File("other");
    UPDATE_WriteTestFile(stOther, "55");
    ASSERT_EQ(symlink(stOther.c_str(), stPath.c_str()), 0);
    EXPECT_EQ(UPDATE_ReadRateFile(stPath.c_str()), -1);
    ASSERT_EQ(unlink(stPath.c_str()), 0);
    ASSERT_EQ(link(stOther.c_str(), stPath.c_str()), 0);
    EXPECT_EQ(UPDATE_ReadRateFile(stPath.c_str()), -1);
    ASSERT_EQ(unlink(stPath.c_str()), 0);
    ASSERT_EQ(mkfifo(stPath.c_str(), 0666), 0);
    EXPECT_EQ(UPDATE_ReadRateFile(stPath.c_str()), -1);
    ASSERT_EQ(unlink(stPath.c_str()), 0);
    if (geteuid() == 0)
    {
        UPDATE_WriteTestFile(stPath, "55");
        ASSERT_EQ(chown(stPath.c_str(), 65534, 65534), 0);
        EXPECT_EQ(UPDATE_ReadRateFile(stPath.c_str()), -1);
    }
}

/* The worker's end wakes the watch in its pause: the poll's sleep is cut
 * short (the pause here is far longer than the test may take), and the run
 * ends with that one poll. */
TEST(WatchWakeTest, TheWorkersEndCutsThePauseShort)
{
    UPDATE_STATUS_ENV_S stSaved = g_stStatusEnv;
    static std::atomic<int> s_iSleeps;
    static std::atomic<bool> s_bCut;
    s_iSleeps = 0;
    s_bCut = false;
    g_stUpdateStatus = {};
    g_stStatusEnv.pfnSleep = [](unsigned int) -> unsigned int
    {
        s_iSleeps++;
        const timespec stPause = {.tv_sec = 30, .tv_nsec = 0};
        s_bCut = nanosleep(&stPause, nullptr) != 0 && errno == EINTR;
        return 0;
    };
    UPDATE_SetProgress(20);
    std::thread stWorker(
        []
        {
            while (s_iSleeps == 0)
            {
                std::this_thread::yield();
            }
            UPDATE_SetStatus(0, 100, 0);
            UPDATE_WakeWatch();
        });
    testing::internal::CaptureStdout();
    int iRet = UPDATE_Watch();
    (void)testing::internal::GetCapturedStdout();
    stWorker.join();
    g_stStatusEnv = stSaved;
    g_stUpdateStatus = {};
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(s_iSleeps, 1);
    EXPECT_TRUE(s_bCut);
}

} // namespace
