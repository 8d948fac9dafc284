/* Download of the package from an HTTP(S) address with libcurl: the download
 * record and the download status file kept on every progress step, and a
 * resume from the bytes already received after a low-speed stall or a
 * dropped connection. */
#ifndef UPDATE_HTTP_H
#define UPDATE_HTTP_H

#include "core/update_status.h"
#include "fetch/update_curl.h"

#include <cstddef>
#include <cstdio>
#include <unistd.h>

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

/* The download leaves processor time to the recorder and bounds its rate:
 * it pauses UPDATE_WRITE_PAUSE_US after every UPDATE_WRITE_PAUSE_STEP bytes
 * that it receives, however libcurl cuts them into callbacks (from one TCP
 * segment to 16 KiB each). The pauses alone allow 1 GiB/s, and cost 64 ms
 * in a 64 MiB package. */
constexpr useconds_t UPDATE_WRITE_PAUSE_US = 1000;
constexpr std::size_t UPDATE_WRITE_PAUSE_STEP = 1UL << 20;
/* The HTTP download writes the package through a buffer of this size; it
 * goes to the file before each resume and at the end. */
constexpr std::size_t UPDATE_WRITE_BUF_LEN = 256UL << 10;

/* Where the download puts the package, the device's "/tmp/Program.bin",
 * and how long a download may stay below UPDATE_LOW_SPEED_LIMIT before it
 * stalls, UPDATE_LOW_SPEED_TIME seconds, how long an FTP server may
 * keep its answers, the write callback's pause and its step, and where
 * libcurl's functions come from; a test may change any of them. The download status file is the one
 * of g_stStatusEnv. */
struct UPDATE_FETCH_ENV_S
{
    const char *pszStagedFile;
    long lLowSpeedTime;
    long lFtpAnswerTime;              /* UPDATE_FTP_ANSWER_TIME */
    int (*pfnWritePause)(useconds_t); /* usleep */
    std::size_t ulPauseStep;          /* UPDATE_WRITE_PAUSE_STEP */
    /* libcurl's functions, nullptr when it cannot be loaded (UPDATE_CurlApi) */
    const UPDATE_CURL_API_S *(*pfnCurlApi)();
};
extern UPDATE_FETCH_ENV_S g_stFetchEnv;

/* Downloads pszUrl into a new staged package, whatever stood under its name.
 * 0 when the package is in place, 2 when it is too small, 4 when the
 * transfer failed, its announced length did not fit into the free space,
 * the answer to a resume was not the rest of the first answer's file (by
 * its total or validator) or the file does not hold all that the server
 * announced (status file removed too), -1 when the status file, the target
 * file or the libcurl handle cannot be set up (libcurl missing, a refused
 * option or query included). Redirects go to HTTP and HTTPS only, from HTTPS to HTTPS
 * only. Whenever the result is not 0 no part of the package is left. */
int UPDATE_HttpDownload(const char *pszUrl);

/* The longest ETag or Last-Modified value that a resume keeps; a longer one
 * counts as not given. */
constexpr std::size_t UPDATE_VALIDATOR_LEN = 128;

/* What the headers of one answer tell a resume: its status, its
 * Content-Length, the whole size that its Content-Range names and its
 * validators as the server sent them. */
struct UPDATE_HTTP_ANSWER_S
{
    long lCode;
    long long llLength;     /* Content-Length, -1: none */
    long long llRangeTotal; /* the size after the "/" of Content-Range, -1: none or "*" */
    char szETag[UPDATE_VALIDATOR_LEN]; /* with its quotes, a weak one with its "W/"; "": none */
    char szLastModified[UPDATE_VALIDATOR_LEN]; /* "": none */
};

/* An answer of which no header has been read yet. */
void UPDATE_ClearAnswer(UPDATE_HTTP_ANSWER_S *pstAnswer);

/* Takes one header line (not NUL-terminated, line end included) into
 * *pstAnswer: ETag, Last-Modified and the total of Content-Range. A value
 * that does not fit or holds a control character is left out; other lines
 * change nothing. */
void UPDATE_ParseAnswerHeader(const char *pcLine, std::size_t ulLen,
                              UPDATE_HTTP_ANSWER_S *pstAnswer);

/* The whole package's length by this answer: the total of its
 * Content-Range, else the Content-Length of a 200; -1 when it names none. */
long long UPDATE_AnswerTotal(const UPDATE_HTTP_ANSWER_S *pstAnswer);

/* The validator that a resume of this answer sends in If-Range: its strong
 * ETag, else its Last-Modified (a weak ETag cannot be used there);
 * nullptr when it has neither. */
const char *UPDATE_AnswerValidator(const UPDATE_HTTP_ANSWER_S *pstAnswer);

/* What the download makes of an answer, before its first body byte. */
enum UPDATE_ANSWER_E
{
    UPDATE_ANSWER_TAKE,      /* the first answer, or the rest of the same file */
    UPDATE_ANSWER_RESTART,   /* a resume answered with the whole file: it changed */
    UPDATE_ANSWER_TOTAL,     /* refused: another total than the first answer's */
    UPDATE_ANSWER_VALIDATOR, /* refused: another validator than the first answer's, or none */
};

/* Judges pstThis, the answer to a request from byte llFrom, against
 * pstFirst, the download's first answer (a request from byte 0 takes any
 * answer). A resume takes only a 206 of the first answer's total and, when
 * the first answer had one, of its validator; a 200 asks for a restart;
 * another status is taken as it is (it ends the download anyway). */
UPDATE_ANSWER_E UPDATE_JudgeAnswer(const UPDATE_HTTP_ANSWER_S *pstFirst,
                                   const UPDATE_HTTP_ANSWER_S *pstThis, long long llFrom);

/* What one attempt of the download brought: libcurl's result (a CURLcode),
 * the HTTP status, the byte it asked from, the body bytes it wrote, the
 * Content-Length of its answer (-1: none), the whole package as its answer
 * gave it (-1: unknown) and the judgement of its answer. */
struct UPDATE_HTTP_ATTEMPT_S
{
    int eRc;
    long lCode;
    long long llFrom;
    long long llReceived;
    long long llLength;
    long long llAnnounced;
    UPDATE_ANSWER_E eAnswer;
};

/* What an attempt's end asks of the download: nothing more, a resume after
 * a low-speed stall (unbounded, for each stall brings data), a resume after
 * a dropped connection or a new start from byte 0 after a changed file
 * (both bounded together by UPDATE_DROP_RESUMES). */
enum UPDATE_RESUME_E
{
    UPDATE_RESUME_NONE,
    UPDATE_RESUME_STALL,
    UPDATE_RESUME_DROP,
    UPDATE_RESUME_RESTART
};

/* The resume that pstAttempt asks for, with llTotal bytes held now. */
UPDATE_RESUME_E UPDATE_ResumeKind(const UPDATE_HTTP_ATTEMPT_S *pstAttempt, long long llTotal);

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
 * The part received stays only while a resume may still use it, and only
 * while every answer is of the first answer's file. The body goes through
 * a buffer of UPDATE_WRITE_BUF_LEN bytes, written to the file at the end
 * of every attempt: each resume starts behind the bytes that the file
 * holds. */
int UPDATE_CurlDownload(UPDATE_DOWNLOAD_STAT_S *pstStat);

/* Where the write callback puts a body: the stream of the package and the
 * bytes received since its last pause. */
struct UPDATE_WRITE_SINK_S
{
    FILE *pfFile;
    std::size_t ulUnpaused;
};

/* libcurl callbacks: write into the sink's stream (buffered or not, as the
 * stream is), pausing once per g_stFetchEnv.ulPauseStep bytes received;
 * progress into the download record and the status file. */
std::size_t UPDATE_CurlWrite(void *pData, std::size_t ulSize, std::size_t ulCount, void *pSink);
int UPDATE_CurlProgress(void *pUser, double dDlTotal, double dDlNow, double dUlTotal,
                        double dUlNow);

#endif
