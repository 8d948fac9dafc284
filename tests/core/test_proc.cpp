#include "board/update_mtd.h"
#include "core/update_proc.h"
#include "core/update_status.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

/* What the started thread saw: its argument and its own detach state. */
struct THREAD_SEEN_S
{
    std::atomic<bool> bRan{false};
    void *pArg = nullptr;
    int iDetachState = -1;
};

void *RecordThread(void *pArg)
{
    auto *pstSeen = static_cast<THREAD_SEEN_S *>(pArg);
    pthread_attr_t stAttr;
    if (pthread_getattr_np(pthread_self(), &stAttr) == 0)
    {
        (void)pthread_attr_getdetachstate(&stAttr, &pstSeen->iDetachState);
        (void)pthread_attr_destroy(&stAttr);
    }
    pstSeen->pArg = pArg;
    pstSeen->bRan.store(true, std::memory_order_release);
    return nullptr;
}

TEST(ProcThreads, StartThreadRunsTheFunctionDetachedWithItsArgument)
{
    THREAD_SEEN_S stSeen;
    ASSERT_EQ(UPDATE_StartThread(RecordThread, &stSeen), 0);
    for (int i = 0; i < 500 && !stSeen.bRan.load(std::memory_order_acquire); i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stSeen.bRan.load(std::memory_order_acquire));
    EXPECT_EQ(stSeen.pArg, &stSeen);
    EXPECT_EQ(stSeen.iDetachState, PTHREAD_CREATE_DETACHED);
}

TEST(ProcLock, InitLockLeavesAWorkingOrdinaryMutex)
{
    ASSERT_EQ(UPDATE_InitLock(), 0);
    ASSERT_EQ(pthread_mutex_trylock(&g_stStatusLock), 0);
    /* Not recursive: a second take by the same thread does not succeed. */
    EXPECT_NE(pthread_mutex_trylock(&g_stStatusLock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&g_stStatusLock), 0);
    UPDATE_SetStatus(0, 12, 0); /* the status record still works through it */
    EXPECT_EQ(g_stUpdateStatus.uiProgress, 12u);
    g_stUpdateStatus = {};
}

/* On the host there is no /dev/mtd0: only a NOR map tries to open it. */
TEST(ProcUnlock, OnlyNorBoardsTouchTheFlash)
{
    struct stat stInfo;
    if (stat(UPDATE_UNLOCK_DEV, &stInfo) == 0)
    {
        GTEST_SKIP() << "this machine has " << UPDATE_UNLOCK_DEV;
    }
    const UPDATE_MTD_MAP_S *pstSaved = g_pstMtdMap;
    UPDATE_MTD_MAP_S stMap = {};
    struct
    {
        const UPDATE_MTD_MAP_S *pstMap;
        std::uint32_t ulFlashType;
        const char *pszOutput;
    } const astCases[] = {
        {nullptr, 0, ""},
        {&stMap, UPDATE_FLASH_NAND, ""},
        {&stMap, UPDATE_FLASH_NOR, "failed to open /dev/mtd0, error No such file or directory!\n"},
    };
    for (const auto &stCase : astCases)
    {
        stMap.ulFlashType = stCase.ulFlashType;
        g_pstMtdMap = stCase.pstMap;
        testing::internal::CaptureStdout();
        UPDATE_UnlockFlash();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszOutput) << stCase.ulFlashType;
    }
    g_pstMtdMap = pstSaved;
}

/* Refused names run no command, so nothing is written to /tmp/psResult. */
TEST(ProcCountPid, MissingOrUnsafeNamesFailWithoutRunning)
{
    struct
    {
        const char *pszName;
        const char *pszOutput;
    } const astCases[] = {
        {nullptr, ""},
        {"", "Refused value for program name\n"},
        {"update;reboot", "Refused value for program name\n"},
        {"up date", "Refused value for program name\n"},
    };
    for (const auto &stCase : astCases)
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_CountPid(stCase.pszName), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszOutput);
    }
}

/* The single-instance lock. Two descriptors of one file that were opened
 * apart hold flock's locks apart, as two processes do, so one process can
 * stand for both updaters. */
class InstanceLockTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        for (int iFd : m_aiFds)
        {
            (void)close(iFd);
        }
    }
    /* UPDATE_LockFile on the test's lock file; the descriptor is closed at the end. */
    int Lock(int iInheritedFd, int *piFd = nullptr)
    {
        int iFd = -1;
        int iRet = UPDATE_LockFile(m_stPath.c_str(), iInheritedFd, &iFd);
        if (iRet == 0)
        {
            m_aiFds.push_back(iFd);
        }
        if (piFd != nullptr)
        {
            *piFd = iFd;
        }
        return iRet;
    }
    /* Whether a separate open of the lock file could take the lock now. */
    bool Free() const
    {
        int iFd = open(m_stPath.c_str(), O_RDONLY | O_CLOEXEC);
        bool bFree = iFd >= 0 && flock(iFd, LOCK_EX | LOCK_NB) == 0;
        (void)close(iFd);
        return bFree;
    }

    UPDATE_TestDir m_stDir{"core-lock"};
    std::string m_stPath = m_stDir.File("update.lock");
    std::vector<int> m_aiFds;
};

TEST_F(InstanceLockTest, SecondUpdateIsRefusedUntilTheFirstEnds)
{
    int iFirst = -1;
    ASSERT_EQ(Lock(-1, &iFirst), 0);
    EXPECT_EQ(fcntl(iFirst, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat stInfo = {};
    ASSERT_EQ(lstat(m_stPath.c_str(), &stInfo), 0);
    EXPECT_TRUE(S_ISREG(stInfo.st_mode));
    EXPECT_EQ(stInfo.st_mode & 07777, UPDATE_LOCK_MODE);
    EXPECT_FALSE(Free());

    EXPECT_EQ(Lock(-1), 1);
    /* A descriptor of another file under a number that the environment
     * names is not the lock: the second update is still refused. */
    int iOther = open(m_stDir.File("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(iOther, 0);
    m_aiFds.push_back(iOther);
    EXPECT_EQ(Lock(iOther), 1);
    /* A separate open of the lock file itself, handed on, holds nothing. */
    int iSeparate = open(m_stPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(iSeparate, 0);
    m_aiFds.push_back(iSeparate);
    EXPECT_EQ(Lock(iSeparate), 1);

    /* The holder's end releases it. */
    m_aiFds.erase(std::find(m_aiFds.begin(), m_aiFds.end(), iFirst));
    (void)close(iFirst);
    EXPECT_EQ(Lock(-1), 0);
}

/* Updaters that start at once meet at one file: a lock file of root's that
 * stands under the name is used as it is, never replaced (a new one would
 * hold a second lock beside the first). */
TEST_F(InstanceLockTest, StandingLockFileIsUsedNotReplaced)
{
    UPDATE_WriteTestFile(m_stPath, "");
    ASSERT_EQ(chmod(m_stPath.c_str(), 0644), 0);
    struct stat stBefore = {};
    ASSERT_EQ(lstat(m_stPath.c_str(), &stBefore), 0);
    int iHeld = open(m_stPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(iHeld, 0);
    m_aiFds.push_back(iHeld);
    ASSERT_EQ(flock(iHeld, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(Lock(-1), 1);
    struct stat stAfter = {};
    ASSERT_EQ(lstat(m_stPath.c_str(), &stAfter), 0);
    EXPECT_EQ(stAfter.st_ino, stBefore.st_ino);

    (void)flock(iHeld, LOCK_UN);
    ASSERT_EQ(Lock(-1), 0);
    ASSERT_EQ(lstat(m_stPath.c_str(), &stAfter), 0);
    EXPECT_EQ(stAfter.st_ino, stBefore.st_ino);
    /* Once it is the lock, nobody else may open it. */
    EXPECT_EQ(stAfter.st_mode & 07777, UPDATE_LOCK_MODE);
}

/* Two updaters that find no lock file and make it at the same moment: one
 * of them holds the lock, the other is refused, never both (the loser of
 * the exclusive create must open the winner's file, not replace it). */
TEST(InstanceLockThreads, SimultaneousFirstStartsHoldOneLock)
{
    UPDATE_TestDir stDir("core-lockrace");
    std::string stPath = stDir.File("update.lock");
    for (int iRound = 0; iRound < 300; iRound++)
    {
        (void)unlink(stPath.c_str());
        std::atomic<int> iReady{0};
        std::array<int, 2> aiResult = {-2, -2};
        std::array<int, 2> aiFd = {-1, -1};
        auto pfnStart = [&](int i)
        {
            iReady++;
            while (iReady.load() < 2)
            {
            }
            aiResult[i] = UPDATE_LockFile(stPath.c_str(), -1, &aiFd[i]);
        };
        std::thread stFirst(pfnStart, 0);
        std::thread stSecond(pfnStart, 1);
        stFirst.join();
        stSecond.join();
        for (int iFd : aiFd)
        {
            (void)close(iFd);
        }
        ASSERT_EQ(std::min(aiResult[0], aiResult[1]), 0) << "round " << iRound;
        ASSERT_EQ(std::max(aiResult[0], aiResult[1]), 1) << "round " << iRound;
    }
}

/* The relocated image and the package's updater get the holder's own
 * descriptor (a copy of it, as an exec or fork leaves it) and go on. */
TEST_F(InstanceLockTest, HandedOnDescriptorIsTakenOver)
{
    int iFirst = -1;
    ASSERT_EQ(Lock(-1, &iFirst), 0);
    int iHanded = dup(iFirst);
    ASSERT_GE(iHanded, 0);
    int iTaken = -1;
    EXPECT_EQ(Lock(iHanded, &iTaken), 0);
    EXPECT_EQ(iTaken, iHanded);
    EXPECT_EQ(fcntl(iHanded, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(Lock(-1), 1);
}

/* Whatever another user put under the name is neither followed nor used:
 * the lock is taken on a new file of root's, and what was planted keeps its
 * content. */
TEST_F(InstanceLockTest, PlantedNamesAreReplaced)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "another user's file needs root";
    }
    std::string stTarget = m_stDir.File("target");
    UPDATE_WriteTestFile(stTarget, "keep");
    const struct
    {
        const char *pszName;
        int (*pfnPlant)(const std::string &stTarget, const std::string &stPath);
    } astCases[] = {
        {"link", [](const std::string &stT, const std::string &stP)
         { return symlink(stT.c_str(), stP.c_str()); }},
        {"second name", [](const std::string &stT, const std::string &stP)
         { return link(stT.c_str(), stP.c_str()); }},
        {"fifo",
         [](const std::string &, const std::string &stP) { return mkfifo(stP.c_str(), 0666); }},
        {"file of another user",
         [](const std::string &, const std::string &stP)
         {
             UPDATE_WriteTestFile(stP, "x");
             return chown(stP.c_str(), 65534, 65534);
         }},
        {"empty folder of another user", [](const std::string &, const std::string &stP)
         { return mkdir(stP.c_str(), 0777) == 0 ? chown(stP.c_str(), 65534, 65534) : -1; }},
    };
    for (const auto &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        (void)unlink(m_stPath.c_str());
        (void)rmdir(m_stPath.c_str());
        ASSERT_EQ(stCase.pfnPlant(stTarget, m_stPath), 0);
        int iFd = -1;
        ASSERT_EQ(Lock(-1, &iFd), 0);
        struct stat stInfo = {};
        ASSERT_EQ(lstat(m_stPath.c_str(), &stInfo), 0);
        EXPECT_TRUE(S_ISREG(stInfo.st_mode));
        EXPECT_EQ(stInfo.st_uid, geteuid());
        EXPECT_EQ(stInfo.st_nlink, 1u);
        EXPECT_FALSE(Free());
        EXPECT_EQ(UPDATE_ReadTestFile(stTarget), "keep");
        m_aiFds.pop_back();
        (void)close(iFd);
    }
}

TEST_F(InstanceLockTest, FolderWithNamesInItIsKept)
{
    /* Removing its names would follow what its owner swaps in meanwhile: the
     * lock is not had, and the caller falls back to its count. */
    ASSERT_EQ(mkdir(m_stPath.c_str(), 0777), 0);
    UPDATE_WriteTestFile(m_stPath + "/kept", "kept");
    EXPECT_EQ(Lock(-1), -1);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stPath + "/kept"), "kept");
}

TEST(InstanceLockDir, FirstFolderOnlyRootWritesElseTheLast)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "folders of root's and of another user need root";
    }
    UPDATE_TestDir stDir("core-lockdir");
    std::string stRootOnly = stDir.File("root-only");
    std::string stShared = stDir.File("shared");
    std::string stForeign = stDir.File("foreign");
    std::string stLinked = stDir.File("linked");
    ASSERT_EQ(mkdir(stRootOnly.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(stShared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(stShared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(stForeign.c_str(), 0755), 0);
    ASSERT_EQ(chown(stForeign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(stRootOnly.c_str(), stLinked.c_str()), 0);
    std::string stMissing = stDir.File("missing");
    std::string stFile = stDir.File("file");
    UPDATE_WriteTestFile(stFile, "");
    const char *pszLast = "/last";

    const struct
    {
        std::vector<const char *> apszDirs;
        const char *pszChosen;
    } astCases[] = {
        {{stRootOnly.c_str(), pszLast}, stRootOnly.c_str()},
        {{stMissing.c_str(), stShared.c_str(), stRootOnly.c_str(), pszLast}, stRootOnly.c_str()},
        {{stForeign.c_str(), stFile.c_str(), stLinked.c_str(), pszLast}, stLinked.c_str()},
        {{stMissing.c_str(), stShared.c_str(), stForeign.c_str(), pszLast}, pszLast},
        {{pszLast}, pszLast},
    };
    for (const auto &stCase : astCases)
    {
        EXPECT_STREQ(UPDATE_LockDirOf(stCase.apszDirs.data(), stCase.apszDirs.size()),
                     stCase.pszChosen);
    }
}

} // namespace

/* The password that the move into RAM hands on leaves the environment at
 * once, its bytes overwritten where the environment holds them. */
TEST(ProcRelocatedPassword, TakenOutOfTheEnvironment)
{
    const std::string stName = UPDATE_PASSWORD_ENV;
    struct
    {
        std::string stValue;
        bool bTaken;
    } const astCases[] = {
        {"s3cret", true},
        {"", true},
        {std::string(UPDATE_ADDR_LEN - 1, 'p'), true},
        {std::string(UPDATE_ADDR_LEN, 'p'), false},
    };
    for (const auto &stCase : astCases)
    {
        std::string stEntry = stName + "=" + stCase.stValue;
        ASSERT_EQ(putenv(stEntry.data()), 0);
        char szPassword[UPDATE_ADDR_LEN] = "before";
        EXPECT_EQ(UPDATE_TakeRelocatedPassword(szPassword), stCase.bTaken) << stCase.stValue;
        EXPECT_STREQ(szPassword, stCase.bTaken ? stCase.stValue.c_str() : "before");
        EXPECT_EQ(getenv(stName.c_str()), nullptr);
        EXPECT_EQ(stEntry.substr(stName.size() + 1), std::string(stCase.stValue.size(), '\0'));
    }
    char szPassword[UPDATE_ADDR_LEN] = "before";
    EXPECT_FALSE(UPDATE_TakeRelocatedPassword(szPassword));
    EXPECT_STREQ(szPassword, "before");
}
