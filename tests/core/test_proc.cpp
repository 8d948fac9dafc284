#include "board/update_mtd.h"
#include "core/update_proc.h"
#include "core/update_status.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

} // namespace
