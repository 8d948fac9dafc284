/*
 * Checks how an update's progress and failure reports reach the progress file and the shared
 * status record, and how a supervisor loop turns that record into a result. A base fixture points
 * the library's global environment at scratch files and swaps its sleep function, so UPDATE_Watch
 * can run through hours of polling without waiting. Table-driven cases feed UPDATE_SetProgress and
 * UPDATE_Watch, and compare file text, record, console output and sleep count. The last two tests
 * use real threads, with g_stStatusLock guarding the record while one side writes and the other
 * polls. The globals are shared by the whole process, so each test starts from cleared records.
 */
#include "common/update_text.h"
#include "core/update_status.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

namespace fs = std::filesystem;

/* The status files in a scratch folder, fresh records, and the supervisor's
 * sleep replaced by a counter that can move the progress between polls. */
class StatusTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Saved before the first change, because TearDown puts it back. The environment receives
        // raw pointers into m_stRate and m_stStat, so these strings must not be modified during a
        // test, and the pointers must be gone from the global before the fixture is destroyed.
        m_stSavedEnv = g_stStatusEnv;
        m_stRate = m_stDir.File("update_rate.log");
        m_stStat = m_stDir.File("download_stat.log");
        g_stStatusEnv.pszRateFile = m_stRate.c_str();
        g_stStatusEnv.pszDownloadStatFile = m_stStat.c_str();
        g_stStatusEnv.pfnSleep = CountingSleep;
        g_stUpdateStatus = {};
        g_stDownloadStat = {};
        // Static members outlive a fixture object, so a count or hook from the previous test would
        // carry over without this reset.
        s_uiSleeps = 0;
        s_pfnOnSleep = nullptr;
    }
    void TearDown() override
    {
        g_stStatusEnv = m_stSavedEnv;
        g_stUpdateStatus = {};
        g_stDownloadStat = {};
    }

    static unsigned int CountingSleep(unsigned int uiSeconds)
    {
        // The supervisor must ask for one second at a time. The expected sleep counts in the watch
        // cases therefore also read as seconds.
        EXPECT_EQ(uiSeconds, 1u);
        s_uiSleeps++;
        if (s_pfnOnSleep != nullptr)
        {
            // The counter is raised before the hook runs, so the hook sees 1 on the first sleep.
            s_pfnOnSleep(s_uiSleeps);
        }
        // As with sleep(), 0 means that no time was left over.
        return 0;
    }

    void StartCloudDownload()
    {
        // A filled szUrl is the only thing that sets a cloud run apart here. With it,
        // UPDATE_SetProgress takes the download status file into account; without it, that file is
        // ignored even if it reports a failure.
        UPDATE_CopyText(g_stDownloadStat.szUrl, "https://cloud.example/Program.bin");
    }
    std::string RateText() const
    {
        return UPDATE_ReadTestFile(m_stRate);
    }

    // Static because pfnSleep is a plain function pointer and cannot carry a fixture object.
    static inline unsigned int s_uiSleeps = 0;
    static inline void (*s_pfnOnSleep)(unsigned int uiSleeps) = nullptr;

    // Must stay declared before m_stLog, whose initializer asks it for a path. Members are
    // destroyed in reverse order, so the log object also goes before the folder.
    UPDATE_TestDir m_stDir{"update-status"};
    UPDATE_TestLog m_stLog{m_stDir.File("update.log")};
    std::string m_stRate;
    std::string m_stStat;
    UPDATE_STATUS_ENV_S m_stSavedEnv = {};
};

/* What a download status file holds before a report: absent, a text, or a
 * name that cannot be opened. */
enum class STAT_FILE_E
{
    Absent,
    Text,
    Unopenable,
};

struct PROGRESS_CASE_S
{
    const char *pszName;
    bool bCloud;
    STAT_FILE_E eStatFile;
    const char *pszStatText;
    // 0 to 100 is a percentage. 101 reports a failure and is written to the file as it stands,
    // without blending.
    std::uint32_t uiPercent;
    const char *pszRateText;  /* progress file afterwards */
    // Stays 0 in the failure cases: the record keeps its last good progress, and SetUp cleared it.
    std::uint32_t uiProgress; /* uiProgress afterwards */
    std::int32_t iResult;     /* iResult afterwards */
    bool bStatFileKept;       /* download status file still there */
    const char *pszConsole;   /* echoed messages */
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Failure messages then show the case name instead of the raw bytes.
void PrintTo(const PROGRESS_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class SetProgressTest : public StatusTest, public testing::WithParamInterface<PROGRESS_CASE_S>
{
};

TEST_P(SetProgressTest, FileAndRecord)
{
    const PROGRESS_CASE_S &stCase = GetParam();
    if (stCase.bCloud)
    {
        StartCloudDownload();
    }
    if (stCase.eStatFile == STAT_FILE_E::Text)
    {
        UPDATE_WriteTestFile(m_stStat, stCase.pszStatText);
    }
    else if (stCase.eStatFile == STAT_FILE_E::Unopenable)
    {
        /* A link to itself: it exists, but every open fails. */
        fs::create_symlink(m_stStat, m_stStat);
    }
    // A neighbour in the same folder, to show that the cleanup after a failed download removes the
    // status file and nothing else.
    std::string stSibling = m_stDir.File("Program.bin");
    UPDATE_WriteTestFile(stSibling, "package");

    testing::internal::CaptureStdout();
    UPDATE_SetProgress(stCase.uiPercent);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszConsole);

    EXPECT_EQ(RateText(), stCase.pszRateText);
    EXPECT_EQ(g_stUpdateStatus.uiProgress, stCase.uiProgress);
    EXPECT_EQ(g_stUpdateStatus.iResult, stCase.iResult);
    // Progress reports leave the check-done flag alone, even at 100 percent.
    EXPECT_EQ(g_stUpdateStatus.iCheckDone, 0);
    // symlink_status looks at the link itself. Following the self-referencing link of the
    // unopenable case would end in an error instead of an answer.
    EXPECT_EQ(fs::exists(fs::symlink_status(m_stStat)), stCase.bStatFileKept);
    EXPECT_TRUE(fs::exists(stSibling));
    if (stCase.pszConsole[0] != '\0')
    {
        /* Logged as well as echoed. */
        EXPECT_NE(m_stLog.Text().find("]Download failed err is["), std::string::npos);
    }
}

// In a cloud run the value is the mean of download rate and percent, rounded down: 60 and 80 give
// 70, while 0 and 99 give 49. Stat 0 and 1 let the blend go on; 2 and 4 turn the report into 101
// with result -1, even at rate 100, and remove the status file. A missing file counts as 4. The
// names become test names, so they must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Reports, SetProgressTest,
    testing::Values(PROGRESS_CASE_S{"NoCloudWritesPercent", false, STAT_FILE_E::Absent, "", 50,
                                    "50", 50, 0, false, ""},
                    PROGRESS_CASE_S{"NoCloudIgnoresStatFile", false, STAT_FILE_E::Text,
                                    "Stat:4,DownladRate:0", 7, "7", 7, 0, true, ""},
                    PROGRESS_CASE_S{"CloudZeroBlendsToThirty", true, STAT_FILE_E::Text,
                                    "Stat:0,DownladRate:60", 0, "30", 30, 0, true, ""},
                    PROGRESS_CASE_S{"CloudEightyBlendsToSeventy", true, STAT_FILE_E::Text,
                                    "Stat:0,DownladRate:60", 80, "70", 70, 0, true, ""},
                    PROGRESS_CASE_S{"CloudRoundsDown", true, STAT_FILE_E::Text,
                                    "Stat:1,DownladRate:0", 99, "49", 49, 0, true, ""},
                    PROGRESS_CASE_S{"CloudCompleteAndInstalled", true, STAT_FILE_E::Text,
                                    "Stat:0,DownladRate:100", 100, "100", 100, 0, true, ""},
                    PROGRESS_CASE_S{"UnmatchedFieldsReadAsZero", true, STAT_FILE_E::Text, "garbage",
                                    40, "20", 20, 0, true, ""},
                    PROGRESS_CASE_S{"FailedNeverBlended", true, STAT_FILE_E::Text,
                                    "Stat:0,DownladRate:60", 101, "101", 0, -1, true, ""},
                    PROGRESS_CASE_S{"TooSmallDeletesOnlyStatFile", true, STAT_FILE_E::Text,
                                    "Stat:2,DownladRate:100", 90, "101", 0, -1, false,
                                    "Download failed err is[2]\n"},
                    PROGRESS_CASE_S{"TransferFailed", true, STAT_FILE_E::Text,
                                    "Stat:4,DownladRate:30", 0, "101", 0, -1, false,
                                    "Download failed err is[4]\n"},
                    PROGRESS_CASE_S{"StatFileMissingInCloudRun", true, STAT_FILE_E::Absent, "", 10,
                                    "101", 0, -1, false, "Download failed err is[4]\n"},
                    PROGRESS_CASE_S{"StatFileUnopenable", true, STAT_FILE_E::Unopenable, "", 10,
                                    "101", 0, -1, false,
                                    "failed to openDownload failed err is[5]\n"}),
    [](const testing::TestParamInfo<PROGRESS_CASE_S> &stInfo) { return stInfo.param.pszName; });

TEST_F(StatusTest, ProgressFileIsOneNumberWithMode0644)
{
    // A tight mask would cut a plain creation with 0644 down to 0600, so the check passes only if
    // the mode is set regardless of the mask. The mask belongs to the process and is restored
    // before the first ASSERT, which could leave the test early.
    mode_t ulOldMask = umask(077);
    UPDATE_SetProgress(5);
    umask(ulOldMask);
    struct stat stInfo;
    ASSERT_EQ(stat(m_stRate.c_str(), &stInfo), 0);
    EXPECT_EQ(stInfo.st_mode & 07777, 0644u);
    // A shorter number after a longer one: writing 9 over 100 without dropping the old content
    // would leave 900.
    UPDATE_SetProgress(100);
    UPDATE_SetProgress(9);
    EXPECT_EQ(RateText(), "9");
}

TEST_F(StatusTest, UnwritableProgressFileStillUpdatesTheRecord)
{
    g_stStatusEnv.pszRateFile = "/nonexistent-dir/update_rate.log";
    UPDATE_SetProgress(42);
    EXPECT_EQ(g_stUpdateStatus.uiProgress, 42u);
}

TEST_F(StatusTest, SetFailedLeavesTheCodeAndTheFailedProgress)
{
    UPDATE_SetProgress(60);
    UPDATE_SetFailed(-4);
    EXPECT_EQ(RateText(), "101");
    EXPECT_EQ(g_stUpdateStatus.iResult, -4);
    // 101 goes to the file only; the record still holds the last real percentage.
    EXPECT_EQ(g_stUpdateStatus.uiProgress, 60u);

    /* A failure stays: a later report changes only progress and check-done. */
    UPDATE_SetStatus(0, 70, 1);
    EXPECT_EQ(g_stUpdateStatus.iResult, -4);
    EXPECT_EQ(g_stUpdateStatus.uiProgress, 70u);
    EXPECT_EQ(g_stUpdateStatus.iCheckDone, 1);
    // A new non-zero code replaces the old one, while the 0 passed as progress does not overwrite
    // the 70.
    UPDATE_SetStatus(-7, 0, 0);
    EXPECT_EQ(g_stUpdateStatus.iResult, -7);
    EXPECT_EQ(g_stUpdateStatus.uiProgress, 70u);
}

/* A failure reported without a code is still a failure. */
TEST_F(StatusTest, SetFailedWithoutACodeStoresTheGeneralFailure)
{
    UPDATE_SetProgress(60);
    UPDATE_SetFailed(0);
    EXPECT_EQ(RateText(), "101");
    EXPECT_EQ(g_stUpdateStatus.iResult, -1);
}

TEST_F(StatusTest, ReadDownloadStatStoresNothingWhenUnopenable)
{
    // Start values that neither outcome below would produce, so an untouched variable can be told
    // from a stored one.
    std::uint32_t ulRate = 77;
    std::uint32_t ulStat = 5;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    EXPECT_EQ(ulRate, 0u);
    EXPECT_EQ(ulStat, DOWNLOAD_STAT_FAILED);

    // The file now exists but cannot be opened. Unlike the missing file above, this must leave
    // both outputs as the caller set them, so callers have to initialize them.
    fs::create_symlink(m_stStat, m_stStat);
    ulRate = 77;
    ulStat = 5;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    EXPECT_EQ(ulRate, 77u);
    EXPECT_EQ(ulStat, 5u);

    fs::remove(m_stStat);
    UPDATE_WriteTestFile(m_stStat, "Stat:1,DownladRate:12");
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    EXPECT_EQ(ulRate, 12u);
    EXPECT_EQ(ulStat, DOWNLOAD_STAT_START);

    UPDATE_MergeDownloadRate(nullptr); /* no pointer: nothing read, nothing removed */
    EXPECT_TRUE(fs::exists(m_stStat));
}

/* The record as the download writes it, and what else scanf's "%u" takes: a
 * number that is missing stays 0, and so does every field after it. */
TEST_F(StatusTest, ReadDownloadStatReadsTheRecordAsScanfDoes)
{
    struct RECORD_CASE_S
    {
        const char *pszText;
        std::uint32_t ulStat;
        std::uint32_t ulRate;
    };
    // The size must match the rows: a larger size would still compile and add entries whose
    // pszText is null. The rows cover skipped white space, signs (-1 wraps to 4294967295), digits
    // ended by a letter (007x gives 7) and literals that must match exactly, so a space before the
    // comma stops the scan and leaves the rate at 0.
    constexpr std::array<RECORD_CASE_S, 12> astCases = {{
        {"Stat:0,DownladRate:100", 0, 100},
        {"Stat:4", 4, 0},
        {"Stat: 2,DownladRate:\n 40\n", 2, 40},
        {"Stat:+3,DownladRate:-1", 3, 4294967295U},
        {"Stat:4294967295,DownladRate:007x", 4294967295U, 7},
        {"Stat:x,DownladRate:50", 0, 0},
        {"Stat:,DownladRate:50", 0, 0},
        {"Stat:1,DownladRate:", 1, 0},
        {"Stat:1 ,DownladRate:9", 1, 0},
        {"Stat:1;DownladRate:9", 1, 0},
        {"stat:1,DownladRate:9", 0, 0},
        {"", 0, 0},
    }};
    for (const RECORD_CASE_S &stCase : astCases)
    {
        UPDATE_WriteTestFile(m_stStat, stCase.pszText);
        // Set afresh for each record, so an expected 0 proves a store and not a leftover from the
        // previous row.
        std::uint32_t ulRate = 77;
        std::uint32_t ulStat = 5;
        UPDATE_ReadDownloadStat(&ulRate, &ulStat);
        EXPECT_EQ(ulStat, stCase.ulStat) << stCase.pszText;
        EXPECT_EQ(ulRate, stCase.ulRate) << stCase.pszText;
    }
}

/* The fixed names in /tmp: whatever another user planted under the name is
 * replaced by a file of our own, and its target is never written. */
TEST_F(StatusTest, ProgressFileNeverWritesThroughAPlantedName)
{
    std::string stVictim = m_stDir.File("victim");
    struct
    {
        const char *pszName;
        void (*pfnPlant)(const std::string &stName, const std::string &stVictim);
    } const astCases[] = {
        {"SymbolicLink", [](const std::string &stName, const std::string &stTarget)
         { fs::create_symlink(stTarget, stName); }},
        {"HardLink", [](const std::string &stName, const std::string &stTarget)
         { fs::create_hard_link(stTarget, stName); }},
        {"OtherUsersFile",
         [](const std::string &stName, const std::string &)
         {
             UPDATE_WriteTestFile(stName, "theirs");
             // Giving a file to another user normally needs root. A failed ASSERT returns from the
             // lambda only, so the loop body still goes on.
             ASSERT_EQ(chown(stName.c_str(), 65534, 65534), 0);
         }},
        {"Fifo", [](const std::string &stName, const std::string &)
         { ASSERT_EQ(mkfifo(stName.c_str(), 0666), 0); }},
    };
    for (const auto &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        // Removes the name, not a link's target. The planting calls need the name to be free, as
        // creating a link or FIFO fails on an existing one.
        fs::remove(m_stRate);
        UPDATE_WriteTestFile(stVictim, "precious");
        stCase.pfnPlant(m_stRate, stVictim);

        // For the FIFO case this must also return at all: a plain blocking open for writing would
        // wait for a reader that never comes.
        UPDATE_SetProgress(33);

        EXPECT_EQ(UPDATE_ReadTestFile(stVictim), "precious");
        struct stat stInfo;
        // lstat does not follow links, so a symbolic link left in place would show up here. The
        // link count of 1 below does the same for the hard link.
        ASSERT_EQ(lstat(m_stRate.c_str(), &stInfo), 0);
        EXPECT_TRUE(S_ISREG(stInfo.st_mode));
        EXPECT_EQ(stInfo.st_uid, geteuid());
        EXPECT_EQ(stInfo.st_nlink, 1u);
        EXPECT_EQ(RateText(), "33");
    }
}

struct WATCH_CASE_S
{
    const char *pszName;
    UPDATE_STATUS_S stStart;
    std::uint32_t uiRiseEvery; /* raise the progress by one every this many sleeps; 0: never */
    std::uint32_t uiDropTo;    /* after the first sleep, set the progress to this; 0: no drop */
    int iResult;
    // 0 means that the very first poll decided the result.
    unsigned int uiSleeps;
    const char *pszConsole;
};

void PrintTo(const WATCH_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class WatchTest : public StatusTest, public testing::WithParamInterface<WATCH_CASE_S>
{
  protected:
    // Worker is called through a plain function pointer without context, so the running case is
    // handed over here. It must be set before UPDATE_Watch starts.
    static inline const WATCH_CASE_S *s_pstCase = nullptr;

    /* Plays the worker between two polls. */
    static void Worker(unsigned int uiSleeps)
    {
        // This runs inside the supervisor's sleep, on the same thread. UPDATE_Watch must therefore
        // release the lock before it sleeps, or a non-recursive mutex would block here for good.
        pthread_mutex_lock(&g_stStatusLock);
        if (s_pstCase->uiDropTo != 0 && uiSleeps == 1)
        {
            g_stUpdateStatus.uiProgress = s_pstCase->uiDropTo;
        }
        // The test for 0 comes first because it also keeps the remainder from dividing by zero.
        // With 601, the progress rises at sleeps 601 and 1202, which takes 98 to 100.
        if (s_pstCase->uiRiseEvery != 0 && uiSleeps % s_pstCase->uiRiseEvery == 0)
        {
            g_stUpdateStatus.uiProgress++;
        }
        pthread_mutex_unlock(&g_stStatusLock);
    }
};

TEST_P(WatchTest, ResultAndPolls)
{
    const WATCH_CASE_S &stCase = GetParam();
    s_pstCase = &stCase;
    s_pfnOnSleep = Worker;
    // The start values are in the order result, progress, check-done.
    g_stUpdateStatus = stCase.stStart;

    testing::internal::CaptureStdout();
    int iRet = UPDATE_Watch();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Begin to start watch!\n") + stCase.pszConsole);
    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_EQ(s_uiSleeps, stCase.uiSleeps);
}

/* With the progress first seen at p > 0 the first poll counts as a rise, so a
 * stall ends after 1 + 601 sleeps; from 0 it ends after 601. A rise at the
 * 601st sleep without one is still in time, at the 602nd it is not. */
INSTANTIATE_TEST_SUITE_P(
    Runs, WatchTest,
    testing::Values(WATCH_CASE_S{"CheckDoneAtZeroProgress", {0, 0, 1}, 0, 0, 0, 0, ""},
                    WATCH_CASE_S{"Complete", {0, 100, 0}, 0, 0, 0, 0, ""},
                    WATCH_CASE_S{"FailureCode", {-4, 30, 0}, 0, 0, -4, 0, "err:-4!\n"},
                    WATCH_CASE_S{"FailureWinsOverCheckDone", {-1, 0, 1}, 0, 0, -1, 0, "err:-1!\n"},
                    WATCH_CASE_S{"StallAtForty", {0, 40, 0}, 0, 0, -5, 602, ""},
                    WATCH_CASE_S{"StallAtZero", {0, 0, 0}, 0, 0, -5, 601, ""},
                    WATCH_CASE_S{"DropCountsAsNoRise", {0, 50, 0}, 0, 30, -5, 602, ""},
                    WATCH_CASE_S{
                        "RiseEveryMinuteReachesHundred", {0, 40, 0}, 60, 0, 0, 60 * 60, ""},
                    WATCH_CASE_S{"RiseJustInTime", {0, 98, 0}, 601, 0, 0, 2 * 601, ""},
                    WATCH_CASE_S{"RiseOnePollTooLate", {0, 98, 0}, 602, 0, -5, 602, ""}),
    [](const testing::TestParamInfo<WATCH_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* A real worker thread reports through the lock while the supervisor polls;
 * run under ThreadSanitizer by the test script. */
class WatchThreads : public StatusTest
{
  protected:
    // Real but short pauses, so both threads interleave. A stall takes 601 polls without a rise,
    // at least 0.12 s at 200 microseconds each, against a worker that pauses about 0.1 ms between
    // reports.
    static unsigned int ShortSleep(unsigned int)
    {
        usleep(200);
        return 0;
    }
};

TEST_F(WatchThreads, WorkerThreadReportsUntilDoneOrFailed)
{
    g_stStatusEnv.pfnSleep = ShortSleep;
    struct
    {
        std::int32_t iFailAt; /* report this failure at 50 %; 0: none */
        int iResult;
    } const astCases[] = {{0, 0}, {-4, -4}};
    for (const auto &stCase : astCases)
    {
        // No lock is needed, as the worker of this round does not exist yet and the previous one
        // was joined.
        g_stUpdateStatus = {};
        std::thread stWorker(
            [&stCase]()
            {
                for (std::uint32_t uiPercent = 0; uiPercent <= 100; uiPercent++)
                {
                    if (stCase.iFailAt != 0 && uiPercent == 50)
                    {
                        UPDATE_SetFailed(stCase.iFailAt);
                        return;
                    }
                    UPDATE_SetProgress(uiPercent);
                    usleep(100);
                }
            });
        testing::internal::CaptureStdout();
        int iRet = UPDATE_Watch();
        (void)testing::internal::GetCapturedStdout();
        // UPDATE_Watch can return while the worker is still inside its last report. Joining first
        // makes the file check below reliable and keeps the thread from touching the record or
        // stCase in the next round.
        stWorker.join();
        EXPECT_EQ(iRet, stCase.iResult);
        EXPECT_EQ(RateText(), stCase.iFailAt != 0 ? "101" : "100");
    }
}

/* The worker reports a failure while the supervisor polls under the lock, as
 * UPDATE_Watch does; the driver's exit status is the code the poll reads
 * first, so it must never read the general failure -1 in place of a CRC (-4,
 * exit 252), board (-3, 253) or version (-2, 254) failure, and by then the
 * progress file already says 101. Many rounds, since the wrong order shows
 * only when a poll falls between two stores. */
class SetFailedThreads : public StatusTest
{
};

TEST_F(SetFailedThreads, PollerReadsOnlyTheRealCodeAfterTheFailedProgress)
{
    constexpr int ROUNDS = 200;
    for (const std::int32_t iCode : {-2, -3, -4})
    {
        int iWrongCode = 0;
        std::int32_t iFirstWrong = 0;
        int iRateNotFailed = 0;
        for (int iRound = 0; iRound < ROUNDS; iRound++)
        {
            // A non-zero code left from the previous round would end the poller's loop at once.
            g_stUpdateStatus = {};
            UPDATE_SetProgress(40);
            // Handshake: the failure is reported only once the poller is running, so a poll has a
            // chance to fall between the stores.
            std::atomic<bool> bPolling{false};
            // Written by the poller and read here only after the join, so it needs no lock of its
            // own.
            std::int32_t iSeen = 0;
            std::string stRateSeen;
            std::thread stPoller(
                [&]()
                {
                    bPolling.store(true);
                    // Polls without any pause to hit a short window. It ends only on a non-zero
                    // result, so the codes under test must not be 0.
                    while (iSeen == 0)
                    {
                        pthread_mutex_lock(&g_stStatusLock);
                        iSeen = g_stUpdateStatus.iResult;
                        pthread_mutex_unlock(&g_stStatusLock);
                    }
                    // Read as soon as the code is seen, possibly while UPDATE_SetFailed is still
                    // running. It can be relied on to say 101 only if the file is written before
                    // the code is stored.
                    stRateSeen = RateText();
                });
            while (!bPolling.load())
            {
            }
            UPDATE_SetFailed(iCode);
            stPoller.join();
            // The increment runs only for a wrong code, and its old value is 0 just once, so
            // iFirstWrong keeps the first wrong code while iWrongCode counts them all.
            if (iSeen != iCode && iWrongCode++ == 0)
            {
                iFirstWrong = iSeen;
            }
            iRateNotFailed += stRateSeen != "101" ? 1 : 0;
        }
        EXPECT_EQ(iWrongCode, 0) << "code " << iCode << ": the poll read " << iFirstWrong
                                 << " first in " << iWrongCode << " of " << ROUNDS << " rounds";
        EXPECT_EQ(iRateNotFailed, 0) << "code " << iCode;
        EXPECT_EQ(g_stUpdateStatus.iResult, iCode);
    }
}

} // namespace
