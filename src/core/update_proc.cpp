#define UPDATE_LOG_SOURCE "update.cpp"

#include "core/update_proc.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "board/update_mtd.h"
#include "core/update_status.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static_assert(MEMGETINFO == 0x80204d01UL, "MEMGETINFO");
static_assert(MEMUNLOCK == 0x40084d06UL, "MEMUNLOCK");

namespace
{

constexpr mode_t UPDATE_PS_RESULT_MODE = 0644;

} // namespace

int FUNC_CountPid(const char *pszName)
{
    if (pszName == nullptr)
    {
        return -1;
    }
    if (FUNC_CheckShellArg(pszName, "program name") != 0)
    {
        return -1;
    }

    /* The shell's redirection writes into a file of our own, never through
     * a link planted under the fixed name. */
    int iFd = UPDATE_OpenTmpFile(UPDATE_PS_RESULT, UPDATE_PS_RESULT_MODE);
    if (iFd < 0)
    {
        UPDATE_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    (void)close(iFd);

    char szCmd[UPDATE_PIDOF_CMD_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "pidof %s > /tmp/psResult", pszName);
    (void)!system(szCmd);

    UPDATE_PipeHolder stPipe(popen("cat /tmp/psResult", "re"));
    if (!stPipe.IsOpen())
    {
        UPDATE_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[UPDATE_PIDOF_LINE_LEN] = {0};
    if (fgets(szLine, sizeof(szLine), stPipe.Get()) == nullptr)
    {
        UPDATE_LOG("fgets psResult file failed");
        return -1;
    }
    stPipe.Close();

    /* pidof separates the process ids by single blanks. */
    std::size_t ulLen = strcspn(szLine, "\n");
    int iCount = (ulLen > 0) ? 1 : 0;
    for (std::size_t i = 0; i < ulLen; i++)
    {
        if (szLine[i] == ' ')
        {
            iCount++;
        }
    }
    UPDATE_LOG("Runing %s count is: %d\n", pszName, iCount);
    (void)!system("rm -rf /tmp/psResult");
    return iCount;
}

int UPDATE_InitLock()
{
    return pthread_mutex_init(&g_stStatusLock, nullptr);
}

int UPDATE_StartThread(void *(*pfnThread)(void *), void *pArg)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0)
    {
        return -1;
    }
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0)
    {
        (void)pthread_attr_destroy(&stAttr);
        return -1;
    }
    pthread_t stThread;
    int iRet = pthread_create(&stThread, &stAttr, pfnThread, pArg);
    (void)pthread_attr_destroy(&stAttr);
    return (iRet == 0) ? 0 : -1;
}

void UPDATE_UnlockFlash()
{
    if (g_pstMtdMap == nullptr || g_pstMtdMap->ulFlashType != UPDATE_FLASH_NOR)
    {
        return;
    }
    UPDATE_FdHolder stFd(open(UPDATE_UNLOCK_DEV, O_RDWR | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("failed to open %s, error %s!\n", UPDATE_UNLOCK_DEV,
                        UPDATE_ErrorText(errno, szErr));
        return;
    }
    struct mtd_info_user stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(stFd.Get(), MEMGETINFO, &stInfo) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("failed to get mtd info, error %s\n", UPDATE_ErrorText(errno, szErr));
        return;
    }
    struct erase_info_user stErase;
    std::memset(&stErase, 0, sizeof(stErase));
    stErase.start = 0;
    stErase.length = stInfo.size;
    if (ioctl(stFd.Get(), MEMUNLOCK, &stErase) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("failed to unlock flash, error %s\n", UPDATE_ErrorText(errno, szErr));
    }
    else
    {
        UPDATE_LOG_ECHO("unlock flash success!\n");
    }
}

void UPDATE_RebootPause(unsigned int uiSeconds)
{
    timespec stLeft = {.tv_sec = static_cast<time_t>(uiSeconds), .tv_nsec = 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &stLeft, &stLeft) == EINTR)
    {
    }
}

void (*g_pfnRebootPause)(unsigned int uiSeconds) = UPDATE_RebootPause;

void UPDATE_Reboot()
{
    for (unsigned int uiDelay : UPDATE_REBOOT_DELAYS)
    {
        g_pfnRebootPause(uiDelay);
        sync();
        (void)kill(1, SIGTERM);
    }
    UPDATE_FdHolder stFd(open(UPDATE_RESET_ENTRY, O_WRONLY | O_CLOEXEC));
    if (stFd.IsOpen())
    {
        (void)!write(stFd.Get(), "r", 1);
    }
}

int UPDATE_RemoveTmpFiles()
{
    return FUNC_ExecCmd("rm -rf /tmp/Program.bin /tmp/psResult");
}

int UPDATE_CleanUp()
{
    (void)UPDATE_RemoveTmpFiles();
    return FUNC_ExecCmd("rm -rf /tmp/update_rate.log");
}
