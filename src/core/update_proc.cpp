#define UPDATE_LOG_SOURCE "update.cpp"

#include "core/update_proc.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_tmpfile.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "board/update_mtd.h"
#include "core/update_status.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static_assert(MEMGETINFO == 0x80204d01UL, "MEMGETINFO");
static_assert(MEMUNLOCK == 0x40084d06UL, "MEMUNLOCK");

namespace
{

constexpr const char *UPDATE_TMP_PACKAGE_NAME = "/tmp/Program.bin";

constexpr mode_t UPDATE_PS_RESULT_MODE = 0644;

/* Attempts to lock a lock file that someone removes or replaces meanwhile. */
constexpr int UPDATE_LOCK_TRIES = 5;

/* Room for "%d" of any int. */
constexpr std::size_t UPDATE_FD_TEXT_LEN = 16;

/* The descriptor that holds the single-instance lock, or -1. */
int g_iInstanceLockFd = -1;

/* True when iFd is the file that pszPath names itself (no link followed):
 * a regular file of this user with that one name. */
bool UPDATE_IsLockFileAt(int iFd, const char *pszPath)
{
    struct stat stFd = {};
    struct stat stName = {};
    return fstat(iFd, &stFd) == 0 && lstat(pszPath, &stName) == 0 && S_ISREG(stFd.st_mode) &&
           stFd.st_uid == geteuid() && stFd.st_nlink == 1 && stFd.st_dev == stName.st_dev &&
           stFd.st_ino == stName.st_ino;
}

/* Opens the lock file pszPath without following a link. Several updaters
 * may get here at once, so a lock file of root's is never removed: a new
 * one is made only where none stands (O_EXCL, and whoever loses that race
 * opens the winner's), and only what another user put under the name (a
 * link, a FIFO, a file of theirs or one with a second name) is removed,
 * once the name is seen to still hold it; so does an empty folder. The
 * descriptor, or -1. */
int UPDATE_OpenLockFile(const char *pszPath)
{
    for (int iTry = 0; iTry < UPDATE_LOCK_TRIES; iTry++)
    {
        UPDATE_FdHolder stFd(open(pszPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!stFd.IsOpen() && errno == ENOENT)
        {
            int iFd =
                open(pszPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, UPDATE_LOCK_MODE);
            if (iFd >= 0 || errno != EEXIST)
            {
                return iFd;
            }
            continue;
        }
        struct stat stName = {};
        if (lstat(pszPath, &stName) != 0)
        {
            continue;
        }
        if (stFd.IsOpen())
        {
            struct stat stFile = {};
            if (fstat(stFd.Get(), &stFile) != 0)
            {
                return -1;
            }
            bool bSame = stFile.st_dev == stName.st_dev && stFile.st_ino == stName.st_ino;
            if (bSame && S_ISREG(stFile.st_mode) && stFile.st_uid == geteuid() &&
                stFile.st_nlink == 1)
            {
                (void)fcntl(stFd.Get(), F_SETFL, fcntl(stFd.Get(), F_GETFL) & ~O_NONBLOCK);
                return stFd.Release();
            }
            if (!bSame)
            {
                continue;
            }
        }
        else if (!S_ISLNK(stName.st_mode) && !S_ISDIR(stName.st_mode))
        {
            return -1;
        }
        /* A folder goes as a link does, when it is empty: one with names in
         * it stays, and the lock then cannot be had here. */
        int iGone = S_ISDIR(stName.st_mode) ? rmdir(pszPath) : unlink(pszPath);
        if (iGone != 0 && errno != ENOENT)
        {
            return -1;
        }
    }
    return -1;
}

/* The descriptor number that pszText names, or -1. */
int UPDATE_ParseFd(const char *pszText)
{
    if (pszText == nullptr || *pszText == '\0')
    {
        return -1;
    }
    char *pszEnd = nullptr;
    errno = 0;
    long lFd = strtol(pszText, &pszEnd, 10);
    if (errno != 0 || *pszEnd != '\0' || lFd < 0 || lFd > INT32_MAX)
    {
        return -1;
    }
    return static_cast<int>(lFd);
}

} // namespace

const char *UPDATE_LockDirOf(const char *const *apszDirs, std::size_t ulCount)
{
    for (std::size_t i = 0; i + 1 < ulCount; i++)
    {
        struct stat stDir = {};
        if (stat(apszDirs[i], &stDir) == 0 && S_ISDIR(stDir.st_mode) && stDir.st_uid == 0 &&
            (stDir.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        {
            return apszDirs[i];
        }
    }
    return ulCount > 0 ? apszDirs[ulCount - 1] : nullptr;
}

int UPDATE_LockFile(const char *pszPath, int iInheritedFd, int *piFd)
{
    if (iInheritedFd >= 0 && UPDATE_IsLockFileAt(iInheritedFd, pszPath))
    {
        /* The holder's own descriptor is granted again at once; a
         * descriptor of the file that another one holds is not. */
        if (flock(iInheritedFd, LOCK_EX | LOCK_NB) != 0)
        {
            return errno == EWOULDBLOCK ? 1 : -1;
        }
        (void)fcntl(iInheritedFd, F_SETFD, FD_CLOEXEC);
        *piFd = iInheritedFd;
        return 0;
    }
    for (int iTry = 0; iTry < UPDATE_LOCK_TRIES; iTry++)
    {
        UPDATE_FdHolder stFd(UPDATE_OpenLockFile(pszPath));
        if (!stFd.IsOpen())
        {
            return -1;
        }
        /* Nobody else may open it and hold the lock against root. */
        (void)fchmod(stFd.Get(), UPDATE_LOCK_MODE);
        if (flock(stFd.Get(), LOCK_EX | LOCK_NB) != 0)
        {
            return errno == EWOULDBLOCK ? 1 : -1;
        }
        /* A lock on a file that has lost its name meanwhile locks nothing. */
        if (UPDATE_IsLockFileAt(stFd.Get(), pszPath))
        {
            *piFd = stFd.Release();
            return 0;
        }
    }
    return -1;
}

int UPDATE_TakeInstanceLock()
{
    if (g_iInstanceLockFd >= 0)
    {
        return 0;
    }
    char szPath[UPDATE_PATH_LEN] = {0};
    snprintf(szPath, sizeof(szPath), "%s/%s",
             UPDATE_LockDirOf(UPDATE_LOCK_DIRS.data(), UPDATE_LOCK_DIRS.size()), UPDATE_LOCK_NAME);
    int iFd = -1;
    int iRet = UPDATE_LockFile(szPath, UPDATE_ParseFd(getenv(UPDATE_LOCK_FD_ENV)), &iFd);
    if (iRet != 0)
    {
        return iRet;
    }
    g_iInstanceLockFd = iFd;
    char szFd[UPDATE_FD_TEXT_LEN] = {0};
    snprintf(szFd, sizeof(szFd), "%d", iFd);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver takes the lock before it starts the worker
    (void)setenv(UPDATE_LOCK_FD_ENV, szFd, 1);
    return 0;
}

void UPDATE_ShareInstanceLock(bool bShare)
{
    if (g_iInstanceLockFd >= 0)
    {
        (void)fcntl(g_iInstanceLockFd, F_SETFD, bShare ? 0 : FD_CLOEXEC);
    }
}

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
    /* "rm -rf /tmp/Program.bin /tmp/psResult", without a program. */
    int iPackage = UPDATE_RemoveTree(UPDATE_TMP_PACKAGE_NAME);
    int iPidList = UPDATE_RemoveTree(UPDATE_PS_RESULT);
    return iPackage != 0 ? iPackage : iPidList;
}

int UPDATE_CleanUp()
{
    (void)UPDATE_RemoveTmpFiles();
    return FUNC_ExecCmd("rm -rf /tmp/update_rate.log");
}
