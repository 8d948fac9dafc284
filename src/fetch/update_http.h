/* Download of the package from an HTTP(S) address with libcurl: the download
 * record and the download status file kept on every progress step, and a
 * resume from the bytes already received after a low-speed stall or a
 * dropped connection. */
#ifndef UPDATE_HTTP_H
#define UPDATE_HTTP_H

#include "core/update_status.h"

#include <cstddef>

constexpr const char *UPDATE_STAGED_PACKAGE = "/tmp/Program.bin";
constexpr std::size_t UPDATE_DOWNLOAD_LINE_LEN = 1000; /* the download status line */
constexpr long UPDATE_LOW_SPEED_LIMIT = 1;             /* bytes per second ... */
constexpr long UPDATE_LOW_SPEED_TIME = 30;             /* ... for this many seconds */
constexpr long UPDATE_MAX_REDIRS = 3;
/* A connection that drops (reset, or closed before the announced end) is
 * resumed from the bytes received up to this many times, each after this
 * pause: enough to ride out a flaky link or a restarting proxy, while a
 * server that drops every connection fails in seconds. */
constexpr int UPDATE_DROP_RESUMES = 5;
constexpr unsigned int UPDATE_DROP_PAUSE_SECONDS = 1;
/* How long an FTP server may take to accept, to greet and to answer each
 * command, in seconds. */
constexpr long UPDATE_FTP_ANSWER_TIME = 10;
/* A finished download whose whole package is this long or shorter is taken
 * for an error page: the server has no such file. */
constexpr long long UPDATE_TOO_SMALL_LEN = 10239;

/* Where the download puts the package, the device's "/tmp/Program.bin",
 * and how long a download may stay below UPDATE_LOW_SPEED_LIMIT before it
 * stalls, UPDATE_LOW_SPEED_TIME seconds, and how long an FTP server may
 * keep its answers; a test may change any of them. The
 * download status file is the one of g_stStatusEnv. */
struct UPDATE_FETCH_ENV_S
{
    const char *pszStagedFile;
    long lLowSpeedTime;
    long lFtpAnswerTime; /* UPDATE_FTP_ANSWER_TIME */
};
extern UPDATE_FETCH_ENV_S g_stFetchEnv;

/* Downloads pszUrl into a new staged package, whatever stood under its name.
 * 0 when the package is in place, 2 when it is too small, 4 when the
 * transfer failed, its announced length did not fit into the free space or
 * the file does not hold all that the server announced (status file removed
 * too), -1 when the status file, the target file or the libcurl handle
 * cannot be set up (a refused option or query included). Redirects go to
 * HTTP and HTTPS only, from HTTPS to HTTPS only. Whenever the result is not
 * 0 no part of the package is left. */
int UPDATE_HttpDownload(const char *pszUrl);

/* What an attempt's end asks of the download: nothing more, a resume after
 * a low-speed stall (unbounded, for each stall brings data) or a resume
 * after a dropped connection (bounded by UPDATE_DROP_RESUMES). */
enum UPDATE_RESUME_E
{
    UPDATE_RESUME_NONE,
    UPDATE_RESUME_STALL,
    UPDATE_RESUME_DROP
};

/* The resume that an attempt's result asks for: eRc and lCode of the
 * attempt (a CURLcode and the HTTP status), llReceived bytes it brought of llLength it announced,
 * the whole llAnnounced (-1: unknown) and llTotal bytes held now. */
UPDATE_RESUME_E UPDATE_ResumeKind(int eRc, long lCode, long long llReceived, long long llLength,
                                  long long llAnnounced, long long llTotal);

/* Fetches pszRemote from the FTP server pszAddr as pszUserName into a new
 * staged package, with libcurl: UPDATE_FTP_ANSWER_TIME for the connection,
 * the greeting and each answer, the low-speed rule of the HTTP download for
 * the data. 0, or -1 with libcurl's reason in the log (the part is left to
 * the caller). */
int UPDATE_FtpDownload(const char *pszAddr, const char *pszRemote, const char *pszUserName,
                       const char *pszPassword);

/* Resets *pstStat (Stat 1, rate 0, no URL) and writes it, without a lock. */
int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_STAT_S *pstStat);

/* Rewrites the download status file from g_stDownloadStat under flock, then
 * reports progress 0 so that the blended progress follows the download. */
int UPDATE_WriteDownloadStat();

/* Runs the transfer with resume; the final state code (0, 2 or 4) or -1.
 * The part received stays only while a resume may still use it. */
int UPDATE_CurlDownload(UPDATE_DOWNLOAD_STAT_S *pstStat);

/* libcurl callbacks: write straight through to the file, pausing 1 ms per
 * chunk; progress into the download record and the status file. */
std::size_t UPDATE_CurlWrite(void *pData, std::size_t ulSize, std::size_t ulCount, void *pStream);
int UPDATE_CurlProgress(void *pUser, double dDlTotal, double dDlNow, double dUlTotal,
                        double dUlNow);

#endif
