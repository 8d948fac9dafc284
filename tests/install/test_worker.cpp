/* The update worker on a package made by pkgtool in a scratch folder: the
 * passes it runs for a request, what it reports, the version record, the
 * package name given back after a pass, and every way it stops early. The
 * installer, the daemon stop and the removal of /tmp files are replaced by
 * recorders; the flash writes run in the lab. */
#include "common/update_exec.h"
#include "board/update_mtd.h"
#include "install/update_worker.h"
#include "core/update_request.h"
#include "core/update_status.h"
#include "common/update_result.h"
#include "package/update_sign.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

/* One pass as the installer saw it. */
struct PASS_S
{
    std::string stName;
    std::uint32_t ulType;
    // Lets EXPECT_EQ compare whole lists of passes, covering names, bits, order and length in one
    // check.
    bool operator==(const PASS_S &) const = default;
};

// Used by GoogleTest when a comparison fails, as in "All.bin:0xa3". The switch to hexadecimal
// stays on in a stream, so it is set back to decimal for whatever is printed next.
std::ostream &operator<<(std::ostream &stOut, const PASS_S &stPass)
{
    return stOut << stPass.stName << ":0x" << std::hex << stPass.ulType << std::dec;
}

/* What the replaced steps recorded, and the installer's answers. */
struct RECORDER_S
{
    std::vector<PASS_S> astPasses;
    std::string stFailPass; /* this pass returns iFailCode */
    int iFailCode = 0;
    int iKills = 0;
    int iCleanUps = 0;
    int iTmpRemovals = 0;
    std::string stLinkDir;  /* when set, every pass moves the package aside under a link */
    bool bKeepName = false; /* ... or only adds the link, the package keeping its name */
    std::string stMarkFile; /* when set, whether it existed at the first pass */
    int iMarkSeen = -1;
};
// The worker's hooks are plain function pointers without a context argument, so what they record
// has to be global. SetUp replaces it with a fresh one for each test.
RECORDER_S g_stRec;

int RecordInstall(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink)
{
    g_stRec.astPasses.push_back({pstCtx->pszFileName, pstCtx->ulUpdateType});
    if (!g_stRec.stMarkFile.empty() && g_stRec.iMarkSeen == -1)
    {
        g_stRec.iMarkSeen = access(g_stRec.stMarkFile.c_str(), F_OK) == 0 ? 1 : 0;
    }
    if (!g_stRec.stLinkDir.empty())
    {
        /* As a hand-over does: a second name, and the package's own name gone. */
        snprintf(pstLink->szTarget, sizeof(pstLink->szTarget), "%s/Program.bin",
                 g_stRec.stLinkDir.c_str());
        snprintf(pstLink->szLink, sizeof(pstLink->szLink), "%s/ln%s", g_stRec.stLinkDir.c_str(),
                 pstCtx->pszFileName);
        EXPECT_EQ(link(pstLink->szTarget, pstLink->szLink), 0);
        pstLink->iLinkCreated = 1;
        if (!g_stRec.bKeepName)
        {
            EXPECT_EQ(unlink(pstLink->szTarget), 0);
        }
    }
    return g_stRec.stFailPass == pstCtx->pszFileName ? g_stRec.iFailCode : 0;
}

// Counts instead of stopping daemons, so the test machine's processes are left alone.
void RecordKill()
{
    ++g_stRec.iKills;
}
// Reports success without removing anything. The tests check the count to learn that the worker
// took its failure path.
int RecordCleanUp()
{
    ++g_stRec.iCleanUps;
    return 0;
}
// Counted apart from the clean-up, because a finished update calls this one and not the other.
int RecordTmpRemoval()
{
    ++g_stRec.iTmpRemovals;
    return 0;
}

// Gives the raw wait status, which is 0 when the command ran and exited with 0. The callers
// compare with 0 and do not decode other values.
int RunShell(const std::string &stCmd)
{
    return system(stCmd.c_str());
}

/* A scratch device: version file, board type, log, progress file and record,
 * a package "Program.bin" in the folder, and the board map mask. */
class WorkerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_stRec = RECORDER_S{};
        m_stSavedEnv = g_stWorkerEnv;
        m_stSavedStatusEnv = g_stStatusEnv;
        m_pstSavedMap = g_pstMtdMap;
        m_stBoardCmd = "echo NVR-LAB";
        m_stVersionFile = m_stDir.File("version");
        UPDATE_WriteTestFile(m_stVersionFile,
                             "PUB:B3101\nINN:B3101.07\nBUILD:2026-06-01 08:00:00\n");
        m_stIdentity = {m_stBoardCmd.c_str(), "echo U-Boot", m_stVersionFile.c_str()};
        m_stRecord = m_stDir.File("update_record.log");
        m_stRate = m_stDir.File("update_rate.log");
        m_stBegun = m_stDir.File("update_begun.log");
        g_stWorkerEnv = {.pstIdentity = &m_stIdentity,
                         .pfnInstall = RecordInstall,
                         .pszRecordFile = m_stRecord.c_str(),
                         .pfnKillDaemons = RecordKill,
                         .pfnCleanUp = RecordCleanUp,
                         .pfnRemoveTmpFiles = RecordTmpRemoval,
                         .pszBegunFile = m_stBegun.c_str()};
        g_stStatusEnv.pszRateFile = m_stRate.c_str();
        std::filesystem::create_directory(m_stDir.File("staged"));
        m_stMap.ulTypeMask = 0xff;
        g_pstMtdMap = &m_stMap;
        g_bDaemonsKilled = 0;
        memset(&g_stUpdateStatus, 0, sizeof(g_stUpdateStatus));
        m_stReq.TransType = UPDATE_TRANS_LOCAL;
        m_stReq.PathFlag = 1;
        snprintf(m_stReq.FilePath, sizeof(m_stReq.FilePath), "%s", m_stDir.Path().c_str());
        MakePackage("B3102", "NVR-LAB");
    }
    void TearDown() override
    {
        g_stWorkerEnv = m_stSavedEnv;
        g_stStatusEnv = m_stSavedStatusEnv;
        g_pstMtdMap = m_pstSavedMap;
    }

    std::string Package() const
    {
        return m_stDir.File("Program.bin");
    }
    void MakePackage(const std::string &stPub, const std::string &stBoards)
    {
        const std::string stImage = m_stDir.File("image");
        UPDATE_WriteTestFile(stImage, std::string(5000, 'k'));
        ASSERT_EQ(RunShell(std::string(UPDATE_PKGTOOL) + " create " + Package() + " --inner " +
                           stPub + ".00 --field1 x --pub " + stPub + " --unchecked --boards '" +
                           stBoards + "' --slot 3=" + stImage + " --slot 4=" + stImage +
                           " >/dev/null"),
                  0);
    }
    /* Flips one payload byte, so that the CRC no longer matches; bCover
     * false takes the cover record off first, so that the CRC alone sees
     * it, as in a package made before the record. */
    void DamagePayload(bool bCover)
    {
        if (!bCover)
        {
            ASSERT_EQ(
                RunShell(std::string(UPDATE_PKGTOOL) + " uncover " + Package() + " >/dev/null"), 0);
        }
        std::string stBytes = UPDATE_ReadTestFile(Package());
        ASSERT_GT(stBytes.size(), 4100U);
        stBytes[4100] ^= 0x5a;
        UPDATE_WriteTestFile(Package(), stBytes);
    }
    UPDATE_STATUS_S Status() const
    {
        pthread_mutex_lock(&g_stStatusLock);
        UPDATE_STATUS_S stStatus = g_stUpdateStatus;
        pthread_mutex_unlock(&g_stStatusLock);
        return stStatus;
    }
    /* Runs the worker on this thread, with standard input at its end, so
     * that a boot-loader question is refused rather than waited for. */
    void RunWorker()
    {
        const int iSavedIn = dup(STDIN_FILENO);
        const int iNull = open("/dev/null", O_RDONLY);
        ASSERT_GE(iNull, 0);
        ASSERT_EQ(dup2(iNull, STDIN_FILENO), STDIN_FILENO);
        close(iNull);
        UPDATE_SetWorkerRunning(1);
        EXPECT_EQ(UPDATE_LoadUpdate(&m_stReq), nullptr);
        EXPECT_EQ(UPDATE_IsWorkerRunning(), 0);
        dup2(iSavedIn, STDIN_FILENO);
        close(iSavedIn);
    }

    UPDATE_TestDir m_stDir{"update-worker"};
    UPDATE_TestLog m_stLog{m_stDir.File("update.log")};
    UPDATE_REQUEST_S m_stReq = {};
    UPDATE_MTD_MAP_S m_stMap = {};
    std::string m_stBoardCmd;
    std::string m_stVersionFile;
    std::string m_stRecord;
    std::string m_stRate;
    std::string m_stBegun;
    UPDATE_IDENTITY_SRC_S m_stIdentity = {};

    UPDATE_TestPackagePlace m_stPlace{m_stDir.File("staged/Program.bin")};

  private:
    UPDATE_WORKER_ENV_S m_stSavedEnv = {};
    UPDATE_STATUS_ENV_S m_stSavedStatusEnv = {};
    const UPDATE_MTD_MAP_S *m_pstSavedMap = nullptr;
};

/* The passes of a request, in order, with the bits each pass hands the
 * installer, and whether the version record is written. */
struct PASS_CASE_S
{
    const char *pszName;
    // Types the simulated board supports. It decides which bits a request needs to count as a full
    // update.
    std::uint32_t ulTypeMask;
    std::uint16_t usUpdateType;
    // Name and bits of each expected pass, in the order they must run.
    std::vector<PASS_S> astPasses;
    // True for the requests that lead to an "All.bin" pass. Separate passes leave no record, even
    // when they cover several parts.
    bool bRecord;
};

class WorkerPassTest : public WorkerTest, public ::testing::WithParamInterface<PASS_CASE_S>
{
};

TEST_P(WorkerPassTest, RunsThePassesAndReports)
{
    const PASS_CASE_S &stCase = GetParam();
    m_stMap.ulTypeMask = stCase.ulTypeMask;
    m_stReq.UpdateType = stCase.usUpdateType;
    RunWorker();

    EXPECT_EQ(g_stRec.astPasses, stCase.astPasses);
    EXPECT_EQ(Status().iResult, 0);
    EXPECT_EQ(Status().uiProgress, 100U);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "100");
    EXPECT_EQ(g_stRec.iKills, 1);
    EXPECT_EQ(g_stRec.iTmpRemovals, 1);
    EXPECT_EQ(g_stRec.iCleanUps, 0);
    EXPECT_NE(m_stLog.Text().find("done!\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::exists(m_stRecord), stCase.bRecord);
    if (stCase.bRecord)
    {
        std::vector<std::string> astLines = UPDATE_ReadTestLines(m_stRecord);
        ASSERT_EQ(astLines.size(), 3U) << UPDATE_ReadTestFile(m_stRecord);
        EXPECT_EQ(astLines[0], "Previous Verion: B3101.07");
        EXPECT_EQ(astLines[1], "Upgraded Verion: B3102.00");
        /* The line that "date" prints: "Sun Jan  3 02:34:59 UTC 2027". */
        EXPECT_TRUE(std::regex_match(
            astLines[2], std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:"
                                    "[0-6][0-9] [A-Za-z0-9+-]+ [0-9]{4}")))
            << astLines[2];
    }
}

constexpr std::uint16_t UPDATER = UPDATE_TYPE_UPDATER;
// ALL becomes 0xa3, and the updater bit 0x40 makes that 0xe3. The bit also joins the later passes:
// boot loader 0x04 gives 0x44, configuration 0x08 gives 0x48. On the board with mask 0x2f the bit
// 0x80 does not exist, so 0xa3 shrinks to 0x23 and the request is still a full update. With mask
// 0xff the same request lacks 0x80 and splits into three passes without a record.
INSTANTIATE_TEST_SUITE_P(
    Requests, WorkerPassTest,
    ::testing::Values(
        PASS_CASE_S{.pszName = "AllOnFullBoard",
                    .ulTypeMask = 0xff,
                    .usUpdateType = UPDATE_TYPE_ALL,
                    .astPasses = {{"All.bin", 0xa3}},
                    .bRecord = true},
        PASS_CASE_S{.pszName = "AllWithOwnUpdater",
                    .ulTypeMask = 0xff,
                    .usUpdateType = UPDATE_TYPE_ALL | UPDATER,
                    .astPasses = {{"All.bin", 0xe3}},
                    .bRecord = true},
        PASS_CASE_S{.pszName = "AllThenBootLoaderAndConfig",
                    .ulTypeMask = 0xff,
                    .usUpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG |
                                    UPDATER,
                    .astPasses = {{"All.bin", 0xe3}, {"Uboot.bin", 0x44}, {"Config.bin", 0x48}},
                    .bRecord = true},
        PASS_CASE_S{.pszName = "AllOnBoardWithoutOem",
                    .ulTypeMask = 0x2f,
                    .usUpdateType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX,
                    .astPasses = {{"All.bin", 0x23}},
                    .bRecord = true},
        PASS_CASE_S{.pszName = "ProgramAlone",
                    .ulTypeMask = 0xff,
                    .usUpdateType = UPDATE_TYPE_PROGRAM,
                    .astPasses = {{"Program.bin", 0x02}},
                    .bRecord = false},
        PASS_CASE_S{
            .pszName = "AllButOemIsNoFullUpdate",
            .ulTypeMask = 0xff,
            .usUpdateType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX,
            .astPasses = {{"uImage.bin", 0x01}, {"Program.bin", 0x02}, {"Activex.bin", 0x20}},
            .bRecord = false},
        PASS_CASE_S{.pszName = "SlaveBitsLastAsUnknown",
                    .ulTypeMask = 0x7ff,
                    .usUpdateType = UPDATE_TYPE_SLAVEPROGRAM | UPDATE_TYPE_SLAVEUBOOT |
                                    UPDATE_TYPE_BOOTLOGO,
                    .astPasses = {{"Bootlog.bin", 0x10}, {"unkonw", 0x100}, {"unkonw", 0x400}},
                    .bRecord = false}),
    [](const ::testing::TestParamInfo<PASS_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* The second of three passes fails: the third does not run, its result is the
 * reported code, and neither 99/100 nor the record follow. */
TEST_F(WorkerTest, FailedPassStopsTheLaterOnes)
{
    // Passes run from the lowest bit up, 0x02, 0x08 and then 0x10, so the configuration is the
    // second and the boot logo is the one that must not run.
    m_stReq.UpdateType = UPDATE_TYPE_PROGRAM | UPDATE_TYPE_CONFIG | UPDATE_TYPE_BOOTLOGO;
    g_stRec.stFailPass = "Config.bin";
    g_stRec.iFailCode = 7;
    RunWorker();

    const std::vector<PASS_S> astExpected = {{"Program.bin", 0x02}, {"Config.bin", 0x08}};
    EXPECT_EQ(g_stRec.astPasses, astExpected);
    EXPECT_EQ(Status().iResult, 7);
    // The progress file shows 101 for a failed update, a value outside the normal 0 to 100.
    EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "101");
    // The /tmp files are removed after a success alone.
    EXPECT_EQ(g_stRec.iTmpRemovals, 0);
    EXPECT_FALSE(std::filesystem::exists(m_stRecord));
    const std::string stLog = m_stLog.Text();
    // Two messages are expected: one names the pass that failed, the other closes the whole update
    // with the same code.
    EXPECT_NE(stLog.find("update Config.bin failed! ulRet=7\n"), std::string::npos) << stLog;
    EXPECT_NE(stLog.find("update failed! please try again!, ulRet=7\n"), std::string::npos);
    EXPECT_EQ(stLog.find("done!"), std::string::npos);
}

/* A failing "all" pass names "All.bin" and runs no later pass. */
TEST_F(WorkerTest, FailedAllPassStopsTheUpdate)
{
    m_stReq.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_CONFIG;
    g_stRec.stFailPass = "All.bin";
    // A negative code, so the test also shows that the log prints it as -4 and not as a large
    // unsigned number.
    g_stRec.iFailCode = -4;
    RunWorker();

    // The configuration was requested as well, so a second entry would mean that the worker went
    // on after the failure.
    EXPECT_EQ(g_stRec.astPasses.size(), 1U);
    EXPECT_EQ(Status().iResult, -4);
    EXPECT_NE(m_stLog.Text().find("update All.bin failed! ulRet=-4\n"), std::string::npos);
}

/* A pass that moved the package aside under a second name: the worker gives
 * it its name back after each pass, so the next pass finds it. */
TEST_F(WorkerTest, PackageGetsItsNameBackAfterEachPass)
{
    m_stReq.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_CONFIG;
    // Setting the folder makes the recorder move the package aside in both passes.
    g_stRec.stLinkDir = m_stDir.Path().string();
    RunWorker();

    // Reaching the second pass is not enough on its own: the recorder's link call in that pass
    // fails if "Program.bin" is missing, and this fails the test too.
    EXPECT_EQ(g_stRec.astPasses.size(), 2U);
    EXPECT_EQ(Status().iResult, 0);
    EXPECT_TRUE(std::filesystem::exists(Package()));
    // Both second names must be gone, as each was renamed back to the package.
    EXPECT_FALSE(std::filesystem::exists(m_stDir.File("lnAll.bin")));
    EXPECT_FALSE(std::filesystem::exists(m_stDir.File("lnConfig.bin")));
}

/* A pass after which the package still has its own name: the second name
 * does not stay behind beside it. */
TEST_F(WorkerTest, SecondNameGoesWhenThePackageKeptItsName)
{
    m_stReq.UpdateType = UPDATE_TYPE_ALL;
    g_stRec.stLinkDir = m_stDir.Path().string();
    // Both names now refer to one file. rename() between two names of the same file succeeds and
    // leaves both in place, so a worker that did nothing but rename would leave "lnAll.bin"
    // behind.
    g_stRec.bKeepName = true;
    RunWorker();

    EXPECT_EQ(Status().iResult, 0);
    EXPECT_TRUE(std::filesystem::exists(Package()));
    EXPECT_FALSE(std::filesystem::exists(m_stDir.File("lnAll.bin")));
}

/* A rename that fails is logged and does not change the pass's result. */
TEST_F(WorkerTest, FailedRenameIsLoggedOnly)
{
    m_stReq.UpdateType = UPDATE_TYPE_PROGRAM;
    UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = &m_stReq,
                                  .ulUpdateType = UPDATE_TYPE_PROGRAM,
                                  .pszFileName = "Program.bin",
                                  .pstPackage = nullptr,
                                  .pstFileStruct = nullptr,
                                  .ulSubImageCount = 0,
                                  .ulCrcNum = 0};
    g_stWorkerEnv.pfnInstall = [](UPDATE_INSTALL_CTX_S *, UPDATE_LINK_S *pstLink)
    {
        snprintf(pstLink->szLink, sizeof(pstLink->szLink), "/nonexistent/lnProgram.bin");
        snprintf(pstLink->szTarget, sizeof(pstLink->szTarget), "/nonexistent/Program.bin");
        pstLink->iLinkCreated = 1;
        return 0;
    };
    EXPECT_EQ(UPDATE_UpdateOneType(&stCtx), 0);
    EXPECT_NE(m_stLog.Text().find("failed to rename /nonexistent/lnProgram.bin to "
                                  "/nonexistent/Program.bin, error: No such file or directory\n"),
              std::string::npos)
        << m_stLog.Text();
}

/* Check mode with a good package: nothing installed, the daemons untouched,
 * progress 0 with the check-done flag; the package stays. */
TEST_F(WorkerTest, CheckModeWithGoodPackage)
{
    m_stReq.UpdateType = UPDATE_TYPE_ALL;
    // All else is as in a full update, so the flag alone must keep the worker from installing.
    m_stReq.CheckFlag = 1;
    RunWorker();

    EXPECT_TRUE(g_stRec.astPasses.empty());
    // A check may run on a working device, so its daemons have to stay up.
    EXPECT_EQ(g_stRec.iKills, 0);
    EXPECT_EQ(g_stRec.iCleanUps, 0);
    const UPDATE_STATUS_S stStatus = Status();
    EXPECT_EQ(stStatus.iResult, 0);
    EXPECT_EQ(stStatus.uiProgress, 0U);
    // Progress is 0 both before and after a check; this flag is what tells a finished check from
    // one that has not run.
    EXPECT_EQ(stStatus.iCheckDone, 1);
    EXPECT_TRUE(std::filesystem::exists(Package()));
    EXPECT_FALSE(std::filesystem::exists(m_stRecord));
}

/* Every way the worker stops before a pass: the message, the code, and that
 * nothing was installed and no daemon stopped. */
struct STOP_CASE_S
{
    const char *pszName;
    // Runs after SetUp and just before the worker, to spoil the package or the request. It takes
    // the base class because WorkerStopTest is declared further down; cases that need its helpers
    // cast the pointer.
    void (*pfnPrepare)(WorkerTest *pstTest, UPDATE_REQUEST_S *pstReq);
    // Searched for anywhere in the log, so other messages may stand around it.
    const char *pszMessage;
    // Tells the reasons apart: -2 for an older version, -3 for another board, -4 for a bad CRC,
    // and -1 for the others here.
    std::int32_t iCode;
    // 1 for the damaged payload in check mode, 0 for the stops that come earlier.
    int iCleanUps;
};

// The helpers are protected in WorkerTest, and the lambdas in the case table are not members. The
// using lines make them callable from there.
class WorkerStopTest : public WorkerTest, public ::testing::WithParamInterface<STOP_CASE_S>
{
  public:
    using WorkerTest::DamagePayload;
    using WorkerTest::MakePackage;
    using WorkerTest::Package;
};

TEST_P(WorkerStopTest, ReportsTheFailure)
{
    const STOP_CASE_S &stCase = GetParam();
    // Set before the case prepares its request, so that a case can add a bit to it, as the
    // boot-loader case does.
    m_stReq.UpdateType = UPDATE_TYPE_ALL;
    stCase.pfnPrepare(this, &m_stReq);
    RunWorker();

    EXPECT_TRUE(g_stRec.astPasses.empty());
    // None of these stops may come after the daemons were shut down, or a refused update would
    // leave the device without them.
    EXPECT_EQ(g_stRec.iKills, 0);
    EXPECT_EQ(g_stRec.iCleanUps, stCase.iCleanUps);
    EXPECT_EQ(Status().iResult, stCase.iCode);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "101");
    EXPECT_NE(m_stLog.Text().find(stCase.pszMessage), std::string::npos) << m_stLog.Text();
    EXPECT_FALSE(std::filesystem::exists(m_stRecord));
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WorkerStopTest,
    ::testing::Values(
        STOP_CASE_S{.pszName = "NoPackage",
                    .pfnPrepare = [](WorkerTest *, UPDATE_REQUEST_S *pstReq)
                    { snprintf(pstReq->FilePath, sizeof(pstReq->FilePath), "/nonexistent"); },
                    .pszMessage = "compare version failed.\n",
                    .iCode = -1,
                    .iCleanUps = 0},
        STOP_CASE_S{.pszName = "EmptyDescriptorTable",
                    .pfnPrepare =
                        [](WorkerTest *pstTest, UPDATE_REQUEST_S *)
                    {
                        auto *pstStop = static_cast<WorkerStopTest *>(pstTest);
                        UPDATE_WriteTestFile(pstStop->Package(), std::string(4096, '\0'));
                    },
                    .pszMessage = "update failed! please try again!\n",
                    .iCode = -1,
                    .iCleanUps = 0},
        STOP_CASE_S{
            .pszName = "OtherBoard",
            .pfnPrepare = [](WorkerTest *pstTest, UPDATE_REQUEST_S *)
            { static_cast<WorkerStopTest *>(pstTest)->MakePackage("B3102", "KX-2101$KX-2202"); },
            .pszMessage = "check update valid failed.\n",
            .iCode = -3,
            .iCleanUps = 0},
        STOP_CASE_S{.pszName = "OlderVersion",
                    .pfnPrepare = [](WorkerTest *pstTest, UPDATE_REQUEST_S *)
                    { static_cast<WorkerStopTest *>(pstTest)->MakePackage("B3100", "NVR-LAB"); },
                    .pszMessage = "check update valid failed.\n",
                    .iCode = -2,
                    .iCleanUps = 0},
        STOP_CASE_S{.pszName = "BootLoaderRefusedAtEndOfInput",
                    .pfnPrepare = [](WorkerTest *, UPDATE_REQUEST_S *pstReq)
                    { pstReq->UpdateType |= UPDATE_TYPE_UBOOT; },
                    .pszMessage = "\r\nuser quit updating u-boot.bin!\n",
                    .iCode = -1,
                    .iCleanUps = 0},
        STOP_CASE_S{.pszName = "CheckModeDamagedPayload",
                    .pfnPrepare =
                        [](WorkerTest *pstTest, UPDATE_REQUEST_S *pstReq)
                    {
                        pstReq->CheckFlag = 1;
                        static_cast<WorkerStopTest *>(pstTest)->DamagePayload(false);
                    },
                    .pszMessage = "update check crc failed.\n",
                    .iCode = -4,
                    .iCleanUps = 1},
        STOP_CASE_S{.pszName = "CheckModeDamagedPayloadWithCover",
                    .pfnPrepare =
                        [](WorkerTest *pstTest, UPDATE_REQUEST_S *pstReq)
                    {
                        pstReq->CheckFlag = 1;
                        static_cast<WorkerStopTest *>(pstTest)->DamagePayload(true);
                    },
                    .pszMessage = "update refused, nothing written: the package's header or "
                                  "contents do not match its cover record.\n",
                    .iCode = -4,
                    .iCleanUps = 1}),
    [](const ::testing::TestParamInfo<STOP_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* "-force" lets an older package through the gate and installs it. */
TEST_F(WorkerTest, ForceInstallsAnOlderPackage)
{
    // The same package as in the OlderVersion stop; the force flag is the one difference.
    MakePackage("B3100", "NVR-LAB");
    m_stReq.UpdateType = UPDATE_TYPE_ALL;
    m_stReq.ForceFlag = 1;
    RunWorker();

    EXPECT_EQ(Status().iResult, 0);
    EXPECT_EQ(g_stRec.astPasses.size(), 1U);
    // at() throws if the record is shorter than two lines, which fails the test cleanly. The
    // record names the older version as the upgraded one, since it is now installed.
    EXPECT_EQ(UPDATE_ReadTestLines(m_stRecord).at(1), "Upgraded Verion: B3100.00");
}

/* The whole request against the board before anything happens: a package
 * whose sub-images the passes would write out of place or out of the file. */
struct FIT_CASE_S
{
    const char *pszName;
    // Picks the map and the layout the request is checked against. The cases use key 3 for NOR,
    // where images carry a chip offset after "@", and key 0 for NAND, where they carry none.
    std::int32_t iKey;
    std::uint16_t usUpdateType;
    std::int32_t iForce;
    const char *pszSlots;          /* pkgtool --slot options, files "k" (5000 bytes) and "u" */
    std::int32_t iPatchSlot;       /* >= 0: its FileLength grows by 1000 */
    // Applied after the head is patched, so the head still promises the full length.
    std::uint32_t ulCutBytes;      /* the package loses this many bytes at its end */
    std::vector<PASS_S> astPasses; /* empty: refused */
    // Text the log must contain, for accepted and refused requests alike.
    const char *pszMessage;
    // Last and with a default, so that the install cases can leave it out.
    std::int32_t iCheck = 0; /* 1: a "-check" run */
};

/* NAND partitions as big as the key-0 layout says. */
int LayoutMtdSize(const char *pszMtdDev, std::uint64_t *pullSize)
{
    // Takes the place of the query to the device, which the test machine does not have. It finds
    // the device name in the key-0 map, turns the entry into its partition and gives that
    // partition's size from the layout.
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(0);
    const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_FindFlashLayout(0);
    for (std::size_t ulEntry = 0; ulEntry < UPDATE_MTD_ENTRY_NUM; ++ulEntry)
    {
        const char *pszDev = pstMap->astEntry[ulEntry].pszMtdDev;
        // Entries without a device have a null name and must be skipped before the comparison.
        if (pszDev != nullptr && strcmp(pszDev, pszMtdDev) == 0)
        {
            *pullSize = pstLayout->astPart[UPDATE_EntryPart(ulEntry)].ulSize;
            return 0;
        }
    }
    // Fails like a system call, with -1 and errno set, and leaves the size untouched.
    errno = ENODEV;
    return -1;
}

/* ... and without bad blocks. */
int NoBadBlocks(const char *, UPDATE_BAD_BLOCKS_S *pstBad)
{
    *pstBad = {0, 0};
    return 0;
}

class WorkerFitTest : public WorkerTest, public ::testing::WithParamInterface<FIT_CASE_S>
{
  protected:
    void SetUp() override
    {
        WorkerTest::SetUp();
        m_pfnSavedSize = g_pfnMtdSize;
        m_pfnSavedBadBlocks = g_pfnMtdBadBlocks;
        g_pfnMtdSize = LayoutMtdSize;
        g_pfnMtdBadBlocks = NoBadBlocks;
    }
    void TearDown() override
    {
        g_pfnMtdSize = m_pfnSavedSize;
        g_pfnMtdBadBlocks = m_pfnSavedBadBlocks;
        WorkerTest::TearDown();
    }

  private:
    UPDATE_MTD_SIZE_PFN m_pfnSavedSize = nullptr;
    UPDATE_MTD_BAD_BLOCKS_PFN m_pfnSavedBadBlocks = nullptr;
};

TEST_P(WorkerFitTest, ChecksEveryPassFirst)
{
    const FIT_CASE_S &stCase = GetParam();
    m_stMap = *UPDATE_FindMtdMap(stCase.iKey);
    m_stMap.pstLayout = UPDATE_FindFlashLayout(stCase.iKey);
    UPDATE_WriteTestFile(m_stDir.File("k"), std::string(5000, 'k'));
    UPDATE_WriteTestFile(m_stDir.File("u"), std::string(3000, 'u'));
    ASSERT_EQ(RunShell("cd " + m_stDir.Path().string() + " && " + UPDATE_PKGTOOL + " create " +
                       Package() +
                       " --inner B3102.00 --field1 x --pub B3102 --unchecked --boards NVR-LAB " +
                       stCase.pszSlots + " >/dev/null"),
              0);
    /* A package as made before the cover record, whose head the fit check
     * alone reads: the record would refuse the patched table first. */
    ASSERT_EQ(RunShell(std::string(UPDATE_PKGTOOL) + " uncover " + Package() + " >/dev/null"), 0);
    std::string stBytes = UPDATE_ReadTestFile(Package());
    if (stCase.iPatchSlot >= 0)
    {
        /* In the head only: the payload's CRC still matches. */
        const std::size_t ulAt = 2052 + 144 * static_cast<std::size_t>(stCase.iPatchSlot) + 128;
        std::uint32_t ulLength = 0;
        memcpy(&ulLength, &stBytes[ulAt], sizeof(ulLength));
        ulLength += 1000;
        memcpy(&stBytes[ulAt], &ulLength, sizeof(ulLength));
    }
    stBytes.resize(stBytes.size() - stCase.ulCutBytes);
    UPDATE_WriteTestFile(Package(), stBytes);
    m_stReq.UpdateType = stCase.usUpdateType;
    m_stReq.ForceFlag = stCase.iForce;
    m_stReq.CheckFlag = stCase.iCheck;
    RunWorker();

    EXPECT_EQ(g_stRec.astPasses, stCase.astPasses);
    EXPECT_NE(m_stLog.Text().find(stCase.pszMessage), std::string::npos) << m_stLog.Text();
    if (stCase.astPasses.empty())
    {
        EXPECT_EQ(g_stRec.iKills, 0);
        EXPECT_EQ(Status().iResult, -1);
        EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "101");
        EXPECT_NE(m_stLog.Text().find("update refused, nothing written.\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(m_stRecord));
        return;
    }
    EXPECT_EQ(g_stRec.iKills, 1);
    EXPECT_EQ(Status().iResult, 0);
    EXPECT_EQ(m_stLog.Text().find("refused"), std::string::npos) << m_stLog.Text();
}

/* With the updater bit the worker asks no boot-loader question; the package
 * has no updater, so every pass is this updater's own. */
constexpr std::uint16_t ALL_AND_UBOOT = UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATER;
// The image "u" at 0x5f800 ends at 0x603b8. It is refused when the boot loader is requested and
// ignored when no pass writes slot 0. The slave image at 0x1fff000 would end at 0x2000388 and
// stops the request before the first pass. With the updater bit and an updater in slot 8, a kernel
// at offset 0 is accepted, since the pass is handed over. The patched NAND image runs from 9096 to
// 15096 in a file of 14096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Requests, WorkerFitTest,
    ::testing::Values(
        FIT_CASE_S{.pszName = "NorInPlace",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 0,
                   .pszSlots = "--slot 3=k@0x270000 --slot 4=k@0x570000 --slot 12=k@0x1700000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {{"All.bin", 0xa3}},
                   .pszMessage = "done!\n"},
        FIT_CASE_S{.pszName = "NorKernelAtChipStart",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 0,
                   .pszSlots = "--slot 3=k@0 --slot 4=k@0x570000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "refused k (package slot 3): 0x1388 bytes at 0x0 of the chip"},
        FIT_CASE_S{.pszName = "ForcedNorKernelAtChipStart",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 1,
                   .pszSlots = "--slot 3=k@0 --slot 4=k@0x570000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "outside partition kernel (/dev/mtd4"},
        FIT_CASE_S{.pszName = "LaterPassChecksFirst",
                   .iKey = 3,
                   .usUpdateType = ALL_AND_UBOOT,
                   .iForce = 0,
                   .pszSlots = "--slot 0=u@0x5f800 --slot 3=k@0x270000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "refused u (package slot 0): 0xbb8 bytes at 0x5f800"},
        FIT_CASE_S{.pszName = "SlaveStepChecksFirst",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 0,
                   .pszSlots = "--slot 3=k@0x270000 --slot 13=k@0x1fff000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "outside partition program_slave"},
        FIT_CASE_S{.pszName = "SlotNoPassWrites",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 0,
                   .pszSlots = "--slot 0=u@0x5f800 --slot 3=k@0x270000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {{"All.bin", 0xa3}},
                   .pszMessage = "done!\n"},
        FIT_CASE_S{.pszName = "HandedOverPassIsThePackageUpdatersBusiness",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_ALL | UPDATER,
                   .iForce = 0,
                   .pszSlots = "--slot 3=k@0 --slot 8=u",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {{"All.bin", 0xe3}},
                   .pszMessage = "done!\n"},
        FIT_CASE_S{.pszName = "NandPastTheEndWithMatchingCrc",
                   .iKey = 0,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 0,
                   .pszSlots = "--slot 3=k --slot 4=k",
                   .iPatchSlot = 4,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "refused k (package slot 4): 6000 bytes at 9096 of the package, "
                                 "which ends at 14096\n"},
        FIT_CASE_S{.pszName = "ForcedCutPackage",
                   .iKey = 0,
                   .usUpdateType = UPDATE_TYPE_ALL,
                   .iForce = 1,
                   .pszSlots = "--slot 3=k --slot 4=k",
                   .iPatchSlot = -1,
                   .ulCutBytes = 1,
                   .astPasses = {},
                   .pszMessage = "which ends at 14095\n"},
        FIT_CASE_S{.pszName = "CheckOfALineWithoutSubImages",
                   .iKey = 0,
                   .usUpdateType = 0,
                   .iForce = 0,
                   .pszSlots = "--slot 3=k --slot 4=k",
                   .iPatchSlot = 4,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "which ends at 14096\n",
                   .iCheck = 1},
        FIT_CASE_S{.pszName = "CheckOfABootLoaderLine",
                   .iKey = 3,
                   .usUpdateType = UPDATE_TYPE_UBOOT | UPDATER,
                   .iForce = 0,
                   .pszSlots = "--slot 0=u@0x5f800 --slot 3=k@0x270000",
                   .iPatchSlot = -1,
                   .ulCutBytes = 0,
                   .astPasses = {},
                   .pszMessage = "refused u (package slot 0): 0xbb8 bytes at 0x5f800",
                   .iCheck = 1}),
    [](const ::testing::TestParamInfo<FIT_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* A record file that cannot be opened is said on the console and is no
 * failure; an earlier record is replaced, not appended to. */
TEST_F(WorkerTest, VersionRecordReplacedOrSkipped)
{
    m_stReq.UpdateType = UPDATE_TYPE_ALL;
    // Four old lines against three new ones: appending would give seven, and writing over the
    // start without emptying the file would leave an old line.
    UPDATE_WriteTestFile(m_stRecord, "old line\nold line\nold line\nold line\n");
    RunWorker();
    EXPECT_EQ(UPDATE_ReadTestLines(m_stRecord).size(), 3U);

    // The folder "missing" is not created, so opening the file for writing must fail.
    const std::string stMissing = m_stDir.File("missing/update_record.log");
    // The string is a local that outlives the second run, and TearDown puts the old path back.
    g_stWorkerEnv.pszRecordFile = stMissing.c_str();
    // The first run left progress at 100. Cleared here, the 100 checked at the end must come from
    // the second run.
    memset(&g_stUpdateStatus, 0, sizeof(g_stUpdateStatus));
    testing::internal::CaptureStdout();
    RunWorker();
    const std::string stOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(stOut.find("Open recent update log file " + stMissing + " failed\n"),
              std::string::npos)
        << stOut;
    // The update itself succeeded, so an unwritable record must change neither the result nor the
    // final progress.
    EXPECT_EQ(Status().iResult, 0);
    EXPECT_EQ(Status().uiProgress, 100U);
}

/* The mark of the update begun is on the flash before the first pass, stays
 * when a pass fails, and goes once the update has ended well. The same
 * package on a device that names its version already, as a power cut after
 * the program pass leaves it, is then a repair: it installs without
 * "-force" and records the version from before the update began. Once that
 * has ended, nothing is begun, and the equal version is refused as before. */
TEST_F(WorkerTest, MarkOfTheUpdateBegun)
{
    const uid_t uiSavedOwner = g_stSignEnv.uiOwner;
    g_stSignEnv.uiOwner = geteuid();
    m_stReq.UpdateType = UPDATE_TYPE_ALL;
    g_stRec.stMarkFile = m_stBegun;
    g_stRec.stFailPass = "All.bin";
    g_stRec.iFailCode = -1;
    RunWorker();
    EXPECT_EQ(g_stRec.iMarkSeen, 1);
    EXPECT_EQ(Status().iResult, -1);
    EXPECT_NE(UPDATE_ReadTestFile(m_stBegun).find("PUB:B3102\nINN:B3102.00\nWAS:B3101.07\n"),
              std::string::npos);

    UPDATE_WriteTestFile(m_stVersionFile, "PUB:B3102\nINN:B3102.00\nBUILD:2026-07-01 08:00:00\n");
    g_stRec = RECORDER_S{};
    memset(&g_stUpdateStatus, 0, sizeof(g_stUpdateStatus));
    testing::internal::CaptureStdout();
    RunWorker();
    std::string stOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Status().iResult, 0) << stOut;
    EXPECT_EQ(Status().uiProgress, 100U);
    EXPECT_NE(stOut.find("update to B3102 of this package began and did not finish: installing it "
                         "again.\n"),
              std::string::npos)
        << stOut;
    EXPECT_FALSE(std::filesystem::exists(m_stBegun));
    const std::vector<std::string> astRecord = UPDATE_ReadTestLines(m_stRecord);
    ASSERT_EQ(astRecord.size(), 3U);
    EXPECT_EQ(astRecord[0], "Previous Verion: B3101.07");
    EXPECT_EQ(astRecord[1], "Upgraded Verion: B3102.00");
    EXPECT_FALSE(std::filesystem::exists(m_stRecord + ".new"));

    g_stRec = RECORDER_S{};
    memset(&g_stUpdateStatus, 0, sizeof(g_stUpdateStatus));
    testing::internal::CaptureStdout();
    RunWorker();
    stOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Status().iResult, UPDATE_RESULT_NOT_NEWER);
    EXPECT_NE(stOut.find("not need update!"), std::string::npos) << stOut;
    EXPECT_TRUE(g_stRec.astPasses.empty());
    g_stSignEnv.uiOwner = uiSavedOwner;
}

} // namespace
