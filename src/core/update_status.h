/* The state of an update: the status record that the worker reports into and
 * the supervisor polls, the progress file that other programs read, and the
 * download status file whose rate is blended into the progress of a cloud run. */
#ifndef UPDATE_STATUS_H
#define UPDATE_STATUS_H

#include "common/update_defs.h"
#include "common/update_result.h"
#include "common/update_tmpfile.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr const char *UPDATE_RATE_FILE = "/tmp/update_rate.log";
constexpr const char *UPDATE_DOWNLOAD_STAT_FILE = "/tmp/download_stat.log";
constexpr mode_t UPDATE_RATE_FILE_MODE = 0644;

/* The progress value that means the update failed. */
constexpr std::uint32_t UPDATE_PROGRESS_FAILED = 101;

/* The supervisor's poll period and how many polls without a rise are allowed. */
constexpr unsigned int UPDATE_WATCH_POLL_SECONDS = 1;
constexpr std::uint32_t UPDATE_WATCH_IDLE_LIMIT = 600;

/* Download state codes. */
constexpr std::uint32_t DOWNLOAD_STAT_OK = 0;
constexpr std::uint32_t DOWNLOAD_STAT_START = 1;
constexpr std::uint32_t DOWNLOAD_STAT_TOO_SMALL = 2;
constexpr std::uint32_t DOWNLOAD_STAT_FAILED = 4;
/* Left by UPDATE_ReadDownloadStat's caller when the file cannot be opened. */
constexpr std::uint32_t DOWNLOAD_STAT_UNREADABLE = 5;

struct UPDATE_STATUS_S
{
    std::int32_t iResult;     /* 0, or the worker's failure code */
    std::uint32_t uiProgress; /* percent, as last reported */
    std::int32_t iCheckDone;  /* 1: a check-only run found the package good */
};

struct UPDATE_DOWNLOAD_STAT_S
{
    double dTotal;               /* bytes the current attempt expects */
    double dNow;                 /* bytes the current attempt has received */
    std::uint32_t ulDownladRate; /* percent, written as "DownladRate" */
    std::uint32_t ulStat;        /* DOWNLOAD_STAT_*, written as "Stat" */
    char szUrl[UPDATE_URL_LEN];  /* not empty once a cloud download started */
    char szFileName[UPDATE_VERSION_LEN];
};

/* Both zero-filled by the driver at start; g_stStatusLock guards the status
 * record and the counters of the download record. */
extern UPDATE_STATUS_S g_stUpdateStatus;
extern UPDATE_DOWNLOAD_STAT_S g_stDownloadStat;
extern pthread_mutex_t g_stStatusLock;

/* Where this module reads and writes, and how the supervisor waits between
 * polls. The defaults are the device's files and sleep(); tests point them
 * elsewhere. */
struct UPDATE_STATUS_ENV_S
{
    const char *pszRateFile;
    const char *pszDownloadStatFile;
    unsigned int (*pfnSleep)(unsigned int uiSeconds);
};
extern UPDATE_STATUS_ENV_S g_stStatusEnv;

/* Under the lock: a non-zero iResult is stored alone; a zero one stores the
 * progress and the check-done value. */
void UPDATE_SetStatus(std::int32_t iResult, std::uint32_t uiProgress, std::int32_t iCheckDone);

/* Reports progress: blends the download rate in during a cloud run, writes
 * the progress file and updates the status record (101 sets iResult -1). */
void UPDATE_SetProgress(std::uint32_t uiPercent);

/* Reports a failure: writes 101 into the progress file, then stores iCode
 * (-1 for 0) as iResult under one lock. */
void UPDATE_SetFailed(std::int32_t iCode);

/* Blends the download rate into *puiPercent, or sets it to 101 and removes
 * the download status file when the download failed. */
void UPDATE_MergeDownloadRate(std::uint32_t *puiPercent);

/* Reads the download status file into *pulRate and *pulStat: 0 and 4 when it
 * is missing; nothing stored when it cannot be opened. */
void UPDATE_ReadDownloadStat(std::uint32_t *pulRate, std::uint32_t *pulStat);

/* Polls the status record once a second (a poll comes at once when the
 * worker ends, UPDATE_WakeWatch) until the worker reports 100, a
 * failure (its code is returned) or a passed check (0), or until the progress
 * has not risen for 601 polls (UPDATE_RESULT_STALLED). While the worker waits for the package's
 * updater (UPDATE_FollowRateFile), the progress that counts is the one that
 * updater writes into the progress file, from its first value on; its 100 or
 * 101 ends nothing, the worker reports the outcome. */
int UPDATE_Watch();

/* Called by the worker as it ends: wakes the watch from its pause at once,
 * so that the run's end does not wait for the next poll. Returns once the
 * watch has taken the wake, or after one poll period, or at once when no
 * watch polls. */
void UPDATE_WakeWatch();

/* bFollow true: the package's updater is at work and writes the progress
 * file; false: the worker reports again. */
void UPDATE_FollowRateFile(bool bFollow);

/* The progress that the progress file at pszPath holds, when it is a
 * regular file of this user with one name and holds a number up to 101
 * alone; else -1. Never waits for the file. */
int UPDATE_ReadRateFile(const char *pszPath);

#endif
