#define UPDATE_LOG_SOURCE "update.cpp"

#include "core/update_status.h"

#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_tmpfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

UPDATE_STATUS_S g_stUpdateStatus = {};
UPDATE_DOWNLOAD_STAT_S g_stDownloadStat = {};
pthread_mutex_t g_stStatusLock = PTHREAD_MUTEX_INITIALIZER;

UPDATE_STATUS_ENV_S g_stStatusEnv = {UPDATE_RATE_FILE, UPDATE_DOWNLOAD_STAT_FILE, sleep};

namespace
{

/* Room for "%u" of any u32. */
constexpr std::size_t UPDATE_RATE_TEXT_LEN = 16;

/* Room for the download status record, "Stat:%u,DownladRate:%u". */
constexpr std::size_t UPDATE_DOWNLOAD_RECORD_LEN = 128;

/* Steps *ppszText over pszWord when the text begins with it. */
bool UPDATE_SkipText(const char **ppszText, const char *pszWord)
{
    std::size_t ulLen = strlen(pszWord);
    if (strncmp(*ppszText, pszWord, ulLen) != 0)
    {
        return false;
    }
    *ppszText += ulLen;
    return true;
}

/* The number that scanf's "%u" reads at *ppszText (blanks, a sign, decimal
 * digits, stored cut to 32 bits), and *ppszText past it; false, and nothing
 * stored, without a digit. */
bool UPDATE_ReadStatNumber(const char **ppszText, unsigned int *puiValue)
{
    char *pszEnd = nullptr;
    unsigned long ulValue = strtoul(*ppszText, &pszEnd, 10);
    if (pszEnd == *ppszText)
    {
        return false;
    }
    *puiValue = static_cast<unsigned int>(ulValue);
    *ppszText = pszEnd;
    return true;
}

/* Under g_stStatusLock: whether the watch follows the progress file, and
 * how many times it was asked to, so that each hand-over starts afresh. */
bool g_bFollowRate = false;
std::uint32_t g_ulFollowSerial = 0;

void UPDATE_WriteRateFile(std::uint32_t uiPercent)
{
    UPDATE_FdHolder stFd(UPDATE_OpenTmpFile(g_stStatusEnv.pszRateFile, UPDATE_RATE_FILE_MODE));
    if (!stFd.IsOpen())
    {
        return;
    }
    /* The number goes over the old one in place and the rest is cut off
     * after it: the file keeps its block, so that even a full /tmp takes the
     * final 101, and the file is never left empty. */
    char szText[UPDATE_RATE_TEXT_LEN] = {0};
    int iLen = snprintf(szText, sizeof(szText), "%u", uiPercent);
    if (pwrite(stFd.Get(), szText, static_cast<std::size_t>(iLen), 0) == iLen)
    {
        (void)ftruncate(stFd.Get(), iLen);
    }
}

/* The worker's end cuts the watch's pause short: a signal to the watch's
 * thread, whose handler does nothing, ends its sleep (sleep is never resumed
 * after a handler; other calls are, SA_RESTART). The signal is sent again
 * until the watch has taken the wake, since one that comes just before the
 * sleep begins is lost; after a poll period the next poll sees the end
 * anyway. */
std::atomic<bool> g_bWatchPolls{false};
std::atomic<bool> g_bWakeAsked{false};
pthread_t g_stWatchThread = {};
constexpr long UPDATE_WAKE_RETRY_NS = 2000000; /* 2 ms */
constexpr int UPDATE_WAKE_TRIES = 500;         /* one poll period */

int UPDATE_WakeSignal()
{
    return SIGRTMIN;
}

void UPDATE_OnWake(int /*iSignal*/) {}

/* The handler stays for the process's life: a wake that was sent as the
 * watch ended must not meet the signal's default action. */
void UPDATE_ArmWake()
{
    struct sigaction stAction = {};
    stAction.sa_handler = UPDATE_OnWake;
    stAction.sa_flags = SA_RESTART;
    (void)sigemptyset(&stAction.sa_mask);
    (void)sigaction(UPDATE_WakeSignal(), &stAction, nullptr);
    g_stWatchThread = pthread_self();
    g_bWatchPolls.store(true);
}

} // namespace

void UPDATE_WakeWatch()
{
    g_bWakeAsked.store(true);
    const timespec stRetry = {.tv_sec = 0, .tv_nsec = UPDATE_WAKE_RETRY_NS};
    for (int iTry = 0; iTry < UPDATE_WAKE_TRIES && g_bWatchPolls.load() && g_bWakeAsked.load();
         iTry++)
    {
        (void)pthread_kill(g_stWatchThread, UPDATE_WakeSignal());
        (void)nanosleep(&stRetry, nullptr);
    }
}

void UPDATE_SetStatus(std::int32_t iResult, std::uint32_t uiProgress, std::int32_t iCheckDone)
{
    pthread_mutex_lock(&g_stStatusLock);
    if (iResult != 0)
    {
        g_stUpdateStatus.iResult = iResult;
    }
    else
    {
        g_stUpdateStatus.uiProgress = uiProgress;
        g_stUpdateStatus.iCheckDone = iCheckDone;
    }
    pthread_mutex_unlock(&g_stStatusLock);
}

void UPDATE_SetProgress(std::uint32_t uiPercent)
{
    std::uint32_t uiProgress = uiPercent;
    if (uiProgress <= 100 && g_stDownloadStat.szUrl[0] != '\0')
    {
        UPDATE_MergeDownloadRate(&uiProgress);
    }
    UPDATE_WriteRateFile(uiProgress);
    if (uiProgress == UPDATE_PROGRESS_FAILED)
    {
        UPDATE_SetStatus(-1, 0, 0);
    }
    else
    {
        UPDATE_SetStatus(0, uiProgress, 0);
    }
}

void UPDATE_SetFailed(std::int32_t iCode)
{
    /* The progress file says 101 before the record takes the failure, and the
     * record takes the code in one store: the supervisor must not read the
     * general failure -1 that a report of 101 stores, since the exit status
     * is the code it reads first. */
    UPDATE_WriteRateFile(UPDATE_PROGRESS_FAILED);
    UPDATE_SetStatus(iCode != 0 ? iCode : -1, 0, 0);
}

void UPDATE_MergeDownloadRate(std::uint32_t *puiPercent)
{
    if (puiPercent == nullptr)
    {
        return;
    }
    std::uint32_t ulRate = 0;
    std::uint32_t ulStat = DOWNLOAD_STAT_UNREADABLE;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    if (ulStat == DOWNLOAD_STAT_OK || ulStat == DOWNLOAD_STAT_START)
    {
        *puiPercent = (*puiPercent + ulRate) / 2;
        return;
    }
    UPDATE_LOG_ECHO("Download failed err is[%u]\n", ulStat);
    (void)unlink(g_stStatusEnv.pszDownloadStatFile);
    *puiPercent = UPDATE_PROGRESS_FAILED;
}

void UPDATE_ReadDownloadStat(std::uint32_t *pulRate, std::uint32_t *pulStat)
{
    /* Only the updater's own file is read: a FIFO planted under the name
     * must not hold the worker, nor another user's file decide the rate. */
    UPDATE_FdHolder stFd(UPDATE_OpenOwnFileForRead(g_stStatusEnv.pszDownloadStatFile));
    if (!stFd.IsOpen() && errno == ENOENT)
    {
        *pulRate = 0;
        *pulStat = DOWNLOAD_STAT_FAILED;
        return;
    }
    UPDATE_FileHolder stFile(stFd.IsOpen() ? fdopen(stFd.Get(), "r") : nullptr);
    if (!stFile.IsOpen())
    {
        UPDATE_LOG_ECHO("failed to open");
        return;
    }
    (void)stFd.Release();
    char szRecord[UPDATE_DOWNLOAD_RECORD_LEN] = {};
    (void)fread(szRecord, 1, sizeof(szRecord) - 1, stFile.Get());
    stFile.Close();
    /* "Stat:%u,DownladRate:%u" as scanf reads it: a number that is missing
     * stays 0 and ends the record. */
    unsigned int uiStat = 0;
    unsigned int uiRate = 0;
    const char *pszNext = szRecord;
    if (UPDATE_SkipText(&pszNext, "Stat:") && UPDATE_ReadStatNumber(&pszNext, &uiStat) &&
        UPDATE_SkipText(&pszNext, ",DownladRate:"))
    {
        (void)UPDATE_ReadStatNumber(&pszNext, &uiRate);
    }
    *pulRate = uiRate;
    *pulStat = uiStat;
}

void UPDATE_FollowRateFile(bool bFollow)
{
    pthread_mutex_lock(&g_stStatusLock);
    g_bFollowRate = bFollow;
    if (bFollow)
    {
        g_ulFollowSerial++;
    }
    pthread_mutex_unlock(&g_stStatusLock);
}

int UPDATE_ReadRateFile(const char *pszPath)
{
    UPDATE_FdHolder stFd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        return -1;
    }
    struct stat stInfo;
    if (fstat(stFd.Get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_uid != geteuid() ||
        stInfo.st_nlink != 1)
    {
        return -1;
    }
    char szText[UPDATE_RATE_TEXT_LEN] = {0};
    ssize_t lRead = read(stFd.Get(), szText, sizeof(szText) - 1);
    /* An empty file is one that its writer has just truncated. */
    if (lRead <= 0 || szText[0] < '0' || szText[0] > '9')
    {
        return -1;
    }
    char *pszEnd = nullptr;
    unsigned long ulValue = strtoul(szText, &pszEnd, 10);
    if (*pszEnd != '\0' || ulValue > UPDATE_PROGRESS_FAILED)
    {
        return -1;
    }
    return static_cast<int>(ulValue);
}

int UPDATE_Watch()
{
    UPDATE_LOG_ECHO("Begin to start watch!\n");
    int iResult = 0;
    std::uint32_t uiBest = 0;
    std::uint32_t uiIdle = 0;
    std::uint32_t ulFollowed = 0; /* the hand-over whose progress is followed */
    int iFollowFirst = -1;        /* the file's value when it began: still this updater's */
    bool bFollowing = false;      /* the package's updater has written since */
    int iFollowBest = -1;
    UPDATE_ArmWake();
    do
    {
        /* A poll that a wake cut short is not counted towards the stall. */
        const bool bWoken = g_bWakeAsked.exchange(false);
        pthread_mutex_lock(&g_stStatusLock);
        if (g_stUpdateStatus.iResult != 0)
        {
            iResult = g_stUpdateStatus.iResult;
            pthread_mutex_unlock(&g_stStatusLock);
            UPDATE_LOG_ECHO("err:%d!\n", iResult);
            break;
        }
        if (g_stUpdateStatus.iCheckDone == 1 || g_stUpdateStatus.uiProgress > 99)
        {
            pthread_mutex_unlock(&g_stStatusLock);
            break;
        }
        bool bRose = false;
        if (g_stUpdateStatus.uiProgress > uiBest)
        {
            uiBest = g_stUpdateStatus.uiProgress;
            bRose = true;
        }
        bool bFollow = g_bFollowRate;
        std::uint32_t ulSerial = g_ulFollowSerial;
        pthread_mutex_unlock(&g_stStatusLock);

        if (bFollow)
        {
            /* The package's updater counts its own progress from 0, below
             * the value that this one wrote before the hand-over. */
            int iRate = UPDATE_ReadRateFile(g_stStatusEnv.pszRateFile);
            if (ulSerial != ulFollowed)
            {
                ulFollowed = ulSerial;
                iFollowFirst = iRate;
                bFollowing = false;
                iFollowBest = -1;
            }
            bFollowing = bFollowing || (iRate >= 0 && iRate != iFollowFirst);
            if (bFollowing && iRate > iFollowBest)
            {
                iFollowBest = iRate;
                bRose = true;
            }
        }
        uiIdle = bRose ? 0 : uiIdle + (bWoken ? 0 : 1);
        (void)g_stStatusEnv.pfnSleep(UPDATE_WATCH_POLL_SECONDS);
    } while (uiIdle <= UPDATE_WATCH_IDLE_LIMIT);
    g_bWatchPolls.store(false);

    if (uiIdle > UPDATE_WATCH_IDLE_LIMIT)
    {
        iResult = UPDATE_RESULT_STALLED;
    }
    return iResult;
}
