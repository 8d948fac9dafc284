#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_http.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "fetch/update_curl.h"
#include "fetch/update_fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

UPDATE_FETCH_ENV_S g_stFetchEnv = {UPDATE_STAGED_PACKAGE,   UPDATE_LOW_SPEED_TIME,
                                   UPDATE_FTP_ANSWER_TIME,  usleep,
                                   UPDATE_WRITE_PAUSE_STEP, UPDATE_CurlApi};

namespace
{

/* Readable by the programs that follow the download, writable by no one
 * else: the status decides whether the update goes on. */
constexpr mode_t UPDATE_DOWNLOAD_STAT_MODE = 0644;
/* Handed to the progress callback, which does not use it. */
constexpr const char *UPDATE_PROGRESS_DATA = "*";

/* libcurl's functions, once the transfer's start has found the library:
 * every handle and list below comes from them. */
const UPDATE_CURL_API_S &UPDATE_Curl()
{
    return *g_stFetchEnv.pfnCurlApi();
}

/* Holds an easy handle until curl_easy_cleanup. */
struct UPDATE_CurlCleanup
{
    void operator()(CURL *pstCurl) const
    {
        UPDATE_Curl().pfnEasyCleanup(pstCurl);
    }
};

int UPDATE_OpenDownloadStat()
{
    return UPDATE_OpenTmpName(g_stStatusEnv.pszDownloadStatFile, O_WRONLY | O_SYNC | O_TRUNC,
                              UPDATE_DOWNLOAD_STAT_MODE, UPDATE_TMP_REUSE);
}

/* One whole write of the NUL-terminated line. */
bool UPDATE_WriteLine(int iFd, const char *pszLine)
{
    std::size_t ulLen = strlen(pszLine);
    return write(iFd, pszLine, ulLen) == static_cast<ssize_t>(ulLen);
}

void UPDATE_FormatStat(char (&szLine)[UPDATE_DOWNLOAD_LINE_LEN], std::uint32_t ulStat,
                       std::uint32_t ulRate)
{
    snprintf(szLine, sizeof(szLine), "Stat:%u,DownladRate:%u", ulStat, ulRate);
}

/* Holds a header list until curl_slist_free_all. */
struct UPDATE_SlistFree
{
    void operator()(curl_slist *pstList) const
    {
        UPDATE_Curl().pfnSlistFreeAll(pstList);
    }
};

/* One download across its attempts, shared with the header callback: the
 * handle, the file and the write callback's count, where the current
 * attempt starts, the first answer (of the download, or since its last new
 * start) and the answer being read, its judgement, and the If-Range header
 * that the attempt sends. */
struct UPDATE_HTTP_TRANSFER_S
{
    CURL *pstCurl;
    UPDATE_WRITE_SINK_S stSink;
    long long llFrom;
    long long llHeld; /* the file's bytes after the last attempt, -1: unknown */
    UPDATE_HTTP_ANSWER_S stFirst;
    UPDATE_HTTP_ANSWER_S stThis;
    UPDATE_ANSWER_E eAnswer;
    std::unique_ptr<curl_slist, UPDATE_SlistFree> pstHeaders;
};

/* Sets one option of the handle; false, logged, when libcurl refuses it. */
template <typename T> bool UPDATE_CurlSet(CURL *pstCurl, CURLoption eOption, T tValue)
{
    CURLcode eRc = UPDATE_Curl().pfnEasySetopt(pstCurl, eOption, tValue);
    if (eRc != CURLE_OK)
    {
        UPDATE_LOG_ECHO("Fail to set curl option %d, err:%d", static_cast<int>(eOption),
                        static_cast<int>(eRc));
        return false;
    }
    return true;
}

/* Reads one value of the handle; false, logged, when libcurl has none. */
template <typename T> bool UPDATE_CurlInfo(CURL *pstCurl, CURLINFO eInfo, T *pValue)
{
    CURLcode eRc = UPDATE_Curl().pfnEasyGetinfo(pstCurl, eInfo, pValue);
    if (eRc != CURLE_OK)
    {
        UPDATE_LOG_ECHO("Fail to get curl info %d, err:%d", static_cast<int>(eInfo),
                        static_cast<int>(eRc));
        return false;
    }
    return true;
}

/* The whole size of "Content-Range: bytes FIRST-LAST/SIZE" in the header
 * line (not NUL-terminated); -1 when the line is another header or the size
 * is not given. */
curl_off_t UPDATE_RangeTotal(const char *pcLine, std::size_t ulLen)
{
    constexpr const char *pszName = "content-range:";
    char szLine[UPDATE_DOWNLOAD_LINE_LEN] = {};
    if (ulLen >= sizeof(szLine) || strncasecmp(pcLine, pszName, strlen(pszName)) != 0)
    {
        return -1;
    }
    memcpy(szLine, pcLine, ulLen);
    const char *pszSlash = strchr(szLine, '/');
    if (pszSlash == nullptr || pszSlash[1] < '0' || pszSlash[1] > '9')
    {
        return -1;
    }
    char *pszEnd = nullptr;
    long long llTotal = strtoll(pszSlash + 1, &pszEnd, 10);
    return *pszEnd == '\r' || *pszEnd == '\n' || *pszEnd == '\0' ? llTotal : -1;
}

/* Writes what the stream holds back to its file; then the file's length,
 * or -1 when the bytes did not all reach it. */
long long UPDATE_FlushedBytes(FILE *pfFile)
{
    struct stat stInfo = {};
    if (fflush(pfFile) != 0 || fstat(fileno(pfFile), &stInfo) != 0)
    {
        return -1;
    }
    return static_cast<long long>(stInfo.st_size);
}

/* Bytes that the file system of iFd still gives to new data; -1 unknown. */
long long UPDATE_FreeBytes(int iFd)
{
    struct statvfs stFs = {};
    if (fstatvfs(iFd, &stFs) != 0)
    {
        return -1;
    }
    return static_cast<long long>(stFs.f_bavail) * static_cast<long long>(stFs.f_frsize);
}

/* Names the refusal of an answer to a resume, with what it and the first
 * answer gave. */
void UPDATE_LogRefusal(const UPDATE_HTTP_TRANSFER_S *pstXfer)
{
    const UPDATE_HTTP_ANSWER_S *pstFirst = &pstXfer->stFirst;
    const UPDATE_HTTP_ANSWER_S *pstThis = &pstXfer->stThis;
    if (pstXfer->eAnswer == UPDATE_ANSWER_TOTAL)
    {
        UPDATE_LOG_ECHO("Http resume refused: %lld bytes announced, the first answer announced "
                        "%lld\n",
                        UPDATE_AnswerTotal(pstThis), UPDATE_AnswerTotal(pstFirst));
        return;
    }
    bool bETag = UPDATE_AnswerValidator(pstFirst) == pstFirst->szETag;
    const char *pszThis = bETag ? pstThis->szETag : pstThis->szLastModified;
    UPDATE_LOG_ECHO("Http resume refused: %s %s, the first answer gave %s\n",
                    bETag ? "ETag" : "Last-Modified", pszThis[0] != '\0' ? pszThis : "none",
                    UPDATE_AnswerValidator(pstFirst));
}

/* At the end of an answer's headers, before its first body byte: the
 * answer to a resume must be the rest of the first answer's file (else it
 * is refused, or a new start is asked for), and a body whose announced
 * length does not fit into the free space of the package's file system is
 * refused. Either ends the transfer with a write error. */
std::size_t UPDATE_CurlHeader(char *pcLine, std::size_t ulSize, std::size_t ulCount, void *pUser)
{
    auto *pstXfer = static_cast<UPDATE_HTTP_TRANSFER_S *>(pUser);
    std::size_t ulLen = ulSize * ulCount;
    if (ulLen >= 5 && strncmp(pcLine, "HTTP/", 5) == 0)
    {
        UPDATE_ClearAnswer(&pstXfer->stThis); /* a new answer, after a redirect or a resume */
        return ulLen;
    }
    UPDATE_ParseAnswerHeader(pcLine, ulLen, &pstXfer->stThis);
    if (ulLen > 2 || (pcLine[0] != '\r' && pcLine[0] != '\n'))
    {
        return ulLen;
    }
    long lCode = 0;
    curl_off_t llLength = -1;
    if (!UPDATE_CurlInfo(pstXfer->pstCurl, CURLINFO_RESPONSE_CODE, &lCode) ||
        !UPDATE_CurlInfo(pstXfer->pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength))
    {
        return 0;
    }
    if (lCode / 100 == 3)
    {
        return ulLen;
    }
    pstXfer->stThis.lCode = lCode;
    pstXfer->stThis.llLength = llLength;
    pstXfer->eAnswer = UPDATE_JudgeAnswer(&pstXfer->stFirst, &pstXfer->stThis, pstXfer->llFrom);
    if (pstXfer->eAnswer == UPDATE_ANSWER_RESTART)
    {
        return 0;
    }
    if (pstXfer->eAnswer != UPDATE_ANSWER_TAKE)
    {
        UPDATE_LogRefusal(pstXfer);
        return 0;
    }
    if (pstXfer->llFrom == 0)
    {
        pstXfer->stFirst = pstXfer->stThis;
    }
    if (llLength < 0)
    {
        return ulLen;
    }
    long long llFree = UPDATE_FreeBytes(fileno(pstXfer->stSink.pfFile));
    if (llFree >= 0 && llLength > llFree)
    {
        UPDATE_LOG_ECHO("No room for the package: %lld bytes announced, %lld bytes free\n",
                        static_cast<long long>(llLength), llFree);
        return 0;
    }
    return ulLen;
}

/* libcurl's sockets, closed on exec like every other descriptor. */
curl_socket_t UPDATE_CurlOpenSocket(void *pUser, curlsocktype eType, curl_sockaddr *pstAddr)
{
    (void)pUser;
    (void)eType;
    return socket(pstAddr->family, pstAddr->socktype | SOCK_CLOEXEC, pstAddr->protocol);
}

/* Redirects lead to HTTP or HTTPS only, and never from HTTPS down to HTTP. */
const char *UPDATE_RedirProtocols(const char *pszUrl)
{
    return strncasecmp(pszUrl, "https://", strlen("https://")) == 0 ? "https" : "http,https";
}

/* Every option of the transfer; false when one is refused. */
bool UPDATE_CurlSetUp(CURL *pstHandle, const char *pszUrl, UPDATE_HTTP_TRANSFER_S *pstXfer)
{
    const char *pszRedir = UPDATE_RedirProtocols(pszUrl);
#if LIBCURL_VERSION_NUM >= 0x075500
    bool bRedir = UPDATE_CurlSet(pstHandle, CURLOPT_REDIR_PROTOCOLS_STR, pszRedir);
#else
    bool bRedir = UPDATE_CurlSet(pstHandle, CURLOPT_REDIR_PROTOCOLS,
                                 strcmp(pszRedir, "https") == 0 ? CURLPROTO_HTTPS
                                                                : CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    return UPDATE_CurlSet(pstHandle, CURLOPT_URL, pszUrl) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_WRITEFUNCTION, UPDATE_CurlWrite) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_NOSIGNAL, 1L) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_LOW_SPEED_LIMIT, UPDATE_LOW_SPEED_LIMIT) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_LOW_SPEED_TIME, g_stFetchEnv.lLowSpeedTime) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_WRITEDATA, &pstXfer->stSink) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_NOPROGRESS, 0L) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_PROGRESSFUNCTION, UPDATE_CurlProgress) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_PROGRESSDATA, UPDATE_PROGRESS_DATA) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_HEADERFUNCTION, UPDATE_CurlHeader) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_HEADERDATA, pstXfer) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_OPENSOCKETFUNCTION, UPDATE_CurlOpenSocket) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_FOLLOWLOCATION, 1L) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_MAXREDIRS, UPDATE_MAX_REDIRS) && bRedir;
}

/* The length that an attempt's answer gave for the whole package: the size
 * that its Content-Range named, else the resume point and its
 * Content-Length; -1 when the answer gave none. */
curl_off_t UPDATE_AnnouncedWhole(curl_off_t llRangeTotal, curl_off_t llFrom, curl_off_t llLength)
{
    if (llRangeTotal >= 0)
    {
        return llRangeTotal;
    }
    return llLength < 0 ? -1 : llFrom + llLength;
}

/* When the line (not NUL-terminated) is the header pszName ("name:"), its
 * value without the blanks around it and the line end into szValue, or ""
 * when the value does not fit or holds a control character (it would be
 * sent back in a request line); false for another header. */
bool UPDATE_HeaderValue(const char *pcLine, std::size_t ulLen, const char *pszName,
                        char (&szValue)[UPDATE_VALIDATOR_LEN])
{
    std::size_t ulName = strlen(pszName);
    if (ulLen < ulName || strncasecmp(pcLine, pszName, ulName) != 0)
    {
        return false;
    }
    auto fnBlank = [](char cByte)
    { return cByte == ' ' || cByte == '\t' || cByte == '\r' || cByte == '\n'; };
    std::size_t ulStart = ulName;
    std::size_t ulEnd = ulLen;
    while (ulStart < ulEnd && fnBlank(pcLine[ulStart]))
    {
        ulStart++;
    }
    while (ulEnd > ulStart && fnBlank(pcLine[ulEnd - 1]))
    {
        ulEnd--;
    }
    memset(szValue, 0, sizeof(szValue));
    if (ulEnd - ulStart >= sizeof(szValue))
    {
        return true;
    }
    for (std::size_t ulAt = ulStart; ulAt < ulEnd; ulAt++)
    {
        auto ucByte = static_cast<unsigned char>(pcLine[ulAt]);
        if (ucByte < 0x20 || ucByte == 0x7f)
        {
            return true;
        }
    }
    memcpy(szValue, pcLine + ulStart, ulEnd - ulStart);
    return true;
}

} // namespace

void UPDATE_ClearAnswer(UPDATE_HTTP_ANSWER_S *pstAnswer)
{
    *pstAnswer = {};
    pstAnswer->llLength = -1;
    pstAnswer->llRangeTotal = -1;
}

void UPDATE_ParseAnswerHeader(const char *pcLine, std::size_t ulLen,
                              UPDATE_HTTP_ANSWER_S *pstAnswer)
{
    if (UPDATE_HeaderValue(pcLine, ulLen, "etag:", pstAnswer->szETag) ||
        UPDATE_HeaderValue(pcLine, ulLen, "last-modified:", pstAnswer->szLastModified))
    {
        return;
    }
    curl_off_t llTotal = UPDATE_RangeTotal(pcLine, ulLen);
    if (llTotal >= 0)
    {
        pstAnswer->llRangeTotal = llTotal;
    }
}

long long UPDATE_AnswerTotal(const UPDATE_HTTP_ANSWER_S *pstAnswer)
{
    if (pstAnswer->llRangeTotal >= 0)
    {
        return pstAnswer->llRangeTotal;
    }
    return pstAnswer->lCode == 200 ? pstAnswer->llLength : -1;
}

const char *UPDATE_AnswerValidator(const UPDATE_HTTP_ANSWER_S *pstAnswer)
{
    std::size_t ulLen = strlen(pstAnswer->szETag);
    if (ulLen >= 2 && pstAnswer->szETag[0] == '"' && pstAnswer->szETag[ulLen - 1] == '"')
    {
        return pstAnswer->szETag;
    }
    return pstAnswer->szLastModified[0] != '\0' ? pstAnswer->szLastModified : nullptr;
}

UPDATE_ANSWER_E UPDATE_JudgeAnswer(const UPDATE_HTTP_ANSWER_S *pstFirst,
                                   const UPDATE_HTTP_ANSWER_S *pstThis, long long llFrom)
{
    if (llFrom == 0)
    {
        return UPDATE_ANSWER_TAKE;
    }
    /* The server did not take the If-Range for its file's (or ignores
     * ranges): the body is all of another file, not the rest of this one. */
    if (pstThis->lCode == 200)
    {
        return UPDATE_ANSWER_RESTART;
    }
    if (pstThis->lCode != 206)
    {
        return UPDATE_ANSWER_TAKE;
    }
    long long llFirstTotal = UPDATE_AnswerTotal(pstFirst);
    if (llFirstTotal >= 0 && UPDATE_AnswerTotal(pstThis) != llFirstTotal)
    {
        return UPDATE_ANSWER_TOTAL;
    }
    /* The part must be of the representation that If-Range named, whatever
     * the server made of the header. */
    const char *pszFirst = UPDATE_AnswerValidator(pstFirst);
    if (pszFirst == nullptr)
    {
        return UPDATE_ANSWER_TAKE;
    }
    const char *pszThis = pszFirst == pstFirst->szETag ? pstThis->szETag : pstThis->szLastModified;
    return strcmp(pszFirst, pszThis) == 0 ? UPDATE_ANSWER_TAKE : UPDATE_ANSWER_VALIDATOR;
}

UPDATE_RESUME_E UPDATE_ResumeKind(const UPDATE_HTTP_ATTEMPT_S *pstAttempt, long long llTotal)
{
    if (pstAttempt->eAnswer == UPDATE_ANSWER_RESTART)
    {
        return UPDATE_RESUME_RESTART;
    }
    /* A refused answer brought nothing, and its server will not do better. */
    if (pstAttempt->eAnswer != UPDATE_ANSWER_TAKE)
    {
        return UPDATE_RESUME_NONE;
    }
    int eRc = pstAttempt->eRc;
    long long llReceived = pstAttempt->llReceived;
    if (eRc == CURLE_OPERATION_TIMEDOUT)
    {
        /* A stall resumes for as long as each stall brought data. */
        return llReceived > 0 && pstAttempt->llLength != llReceived ? UPDATE_RESUME_STALL
                                                                    : UPDATE_RESUME_NONE;
    }
    /* A drop resumes only the package's own body: the first answer (200) or
     * the answer to a range request (206); an error page, a refused range
     * or any other failure ends the download. */
    if (pstAttempt->lCode != 200 && pstAttempt->lCode != 206)
    {
        return UPDATE_RESUME_NONE;
    }
    if (eRc == CURLE_RECV_ERROR || eRc == CURLE_SEND_ERROR || eRc == CURLE_PARTIAL_FILE)
    {
        return UPDATE_RESUME_DROP;
    }
    /* An answer that ended cleanly before the size that its Content-Range
     * named was cut short; one that brought nothing will not bring more. */
    if (eRc == CURLE_OK && llReceived > 0 && pstAttempt->llAnnounced >= 0 &&
        llTotal < pstAttempt->llAnnounced)
    {
        return UPDATE_RESUME_DROP;
    }
    return UPDATE_RESUME_NONE;
}

int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_STAT_S *pstStat)
{
    pstStat->dTotal = 0;
    pstStat->dNow = 0;
    pstStat->ulDownladRate = 0;
    pstStat->ulStat = DOWNLOAD_STAT_START;
    memset(pstStat->szUrl, 0, sizeof(pstStat->szUrl));
    memset(pstStat->szFileName, 0, sizeof(pstStat->szFileName));

    char szLine[UPDATE_DOWNLOAD_LINE_LEN] = {};
    UPDATE_FormatStat(szLine, pstStat->ulStat, pstStat->ulDownladRate);
    UPDATE_FdHolder stFd(UPDATE_OpenDownloadStat());
    if (!stFd.IsOpen())
    {
        UPDATE_LOG_ECHO("failed to open");
        return -1;
    }
    if (!UPDATE_WriteLine(stFd.Get(), szLine))
    {
        UPDATE_LOG_ECHO("failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    char szLine[UPDATE_DOWNLOAD_LINE_LEN] = {};
    UPDATE_FormatStat(szLine, g_stDownloadStat.ulStat, g_stDownloadStat.ulDownladRate);
    UPDATE_FdHolder stFd(UPDATE_OpenDownloadStat());
    if (!stFd.IsOpen())
    {
        UPDATE_LOG_ECHO("failed to open");
        return -1;
    }
    /* Readers that take the same lock never see a half-written line; when
     * the lock cannot be had the line is skipped, not written unguarded. */
    if (flock(stFd.Get(), LOCK_EX) == 0)
    {
        if (!UPDATE_WriteLine(stFd.Get(), szLine))
        {
            UPDATE_LOG_ECHO("failed to write");
            (void)flock(stFd.Get(), LOCK_UN);
            return -1;
        }
    }
    (void)flock(stFd.Get(), LOCK_UN);
    (void)stFd.Close();
    UPDATE_SetProgress(0);
    return 0;
}

std::size_t UPDATE_CurlWrite(void *pData, std::size_t ulSize, std::size_t ulCount, void *pSink)
{
    auto *pstSink = static_cast<UPDATE_WRITE_SINK_S *>(pSink);
    std::size_t ulWritten = fwrite(pData, ulSize, ulCount, pstSink->pfFile);
    /* Bounds the transfer rate and leaves processor time to the recorder:
     * one pause per step of data, whether it came in many small callbacks
     * or in few large ones. */
    const std::size_t ulStep = g_stFetchEnv.ulPauseStep;
    pstSink->ulUnpaused += ulSize * ulCount;
    while (ulStep > 0 && pstSink->ulUnpaused >= ulStep)
    {
        (void)g_stFetchEnv.pfnWritePause(UPDATE_WRITE_PAUSE_US);
        pstSink->ulUnpaused -= ulStep;
    }
    return ulWritten;
}

int UPDATE_CurlProgress(void *pUser, double dDlTotal, double dDlNow, double dUlTotal, double dUlNow)
{
    (void)pUser;
    (void)dUlTotal;
    (void)dUlNow;
    pthread_mutex_lock(&g_stStatusLock);
    g_stDownloadStat.ulStat = DOWNLOAD_STAT_OK;
    g_stDownloadStat.dTotal = dDlTotal;
    g_stDownloadStat.dNow = dDlNow;
    g_stDownloadStat.ulDownladRate =
        dDlTotal > 0 ? static_cast<std::uint32_t>(dDlNow * 100 / dDlTotal) : 0;
    pthread_mutex_unlock(&g_stStatusLock);
    (void)UPDATE_WriteDownloadStat();
    return 0;
}

namespace
{

/* Sets the resume point of an attempt from byte llFrom and its If-Range
 * header: the first answer's validator, none from byte 0 or when the first
 * answer had none (then only the total tells the same file). false when
 * libcurl refuses either. */
bool UPDATE_PrepareAttempt(UPDATE_HTTP_TRANSFER_S *pstXfer, long long llFrom)
{
    pstXfer->llFrom = llFrom;
    pstXfer->eAnswer = UPDATE_ANSWER_TAKE;
    UPDATE_ClearAnswer(&pstXfer->stThis);
    const char *pszValidator = llFrom > 0 ? UPDATE_AnswerValidator(&pstXfer->stFirst) : nullptr;
    std::unique_ptr<curl_slist, UPDATE_SlistFree> pstHeaders;
    if (pszValidator != nullptr)
    {
        char szLine[UPDATE_VALIDATOR_LEN + sizeof("If-Range: ")] = {};
        snprintf(szLine, sizeof(szLine), "If-Range: %s", pszValidator);
        pstHeaders.reset(UPDATE_Curl().pfnSlistAppend(nullptr, szLine));
        if (!pstHeaders)
        {
            UPDATE_LOG_ECHO("NULL pointer");
            return false;
        }
    }
    else if (llFrom > 0)
    {
        UPDATE_LOG("Http resume without a validator: only the total is checked\n");
    }
    if (!UPDATE_CurlSet(pstXfer->pstCurl, CURLOPT_HTTPHEADER, pstHeaders.get()) ||
        !UPDATE_CurlSet(pstXfer->pstCurl, CURLOPT_RESUME_FROM_LARGE,
                        static_cast<curl_off_t>(llFrom)))
    {
        return false;
    }
    /* The handle points at the new list before the old one goes. */
    pstXfer->pstHeaders = std::move(pstHeaders);
    return true;
}

/* One attempt of the download from byte llFrom into *pstAttempt; false
 * when the handle cannot be set or queried. */
bool UPDATE_HttpAttempt(UPDATE_HTTP_TRANSFER_S *pstXfer, long long llFrom,
                        UPDATE_HTTP_ATTEMPT_S *pstAttempt)
{
    if (!UPDATE_PrepareAttempt(pstXfer, llFrom))
    {
        return false;
    }
    CURLcode eRc = UPDATE_Curl().pfnEasyPerform(pstXfer->pstCurl);
    /* What a resume or the end decides on is what the file holds: the
     * buffered bytes go to it first, and a file that cannot take them ends
     * the download as a failed write would. */
    pstXfer->llHeld = UPDATE_FlushedBytes(pstXfer->stSink.pfFile);
    if (pstXfer->llHeld < 0)
    {
        eRc = CURLE_WRITE_ERROR;
    }
    long lCode = 0;
    double dReceived = 0;
    double dLength = 0;
    if (!UPDATE_CurlInfo(pstXfer->pstCurl, CURLINFO_RESPONSE_CODE, &lCode) ||
        !UPDATE_CurlInfo(pstXfer->pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength) ||
        !UPDATE_CurlInfo(pstXfer->pstCurl, CURLINFO_SIZE_DOWNLOAD, &dReceived))
    {
        return false;
    }
    if (eRc != CURLE_OK || lCode != 200)
    {
        UPDATE_LOG_ECHO("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRc),
                        static_cast<int>(lCode));
    }
    auto llLength = static_cast<curl_off_t>(dLength);
    *pstAttempt = {
        .eRc = static_cast<int>(eRc),
        .lCode = lCode,
        .llFrom = llFrom,
        .llReceived = static_cast<curl_off_t>(dReceived),
        .llLength = llLength,
        .llAnnounced = UPDATE_AnnouncedWhole(pstXfer->stThis.llRangeTotal, llFrom, llLength),
        .eAnswer = pstXfer->eAnswer,
    };
    return true;
}

/* Empties the file for a new start from byte 0; the next answer is the
 * download's first. */
bool UPDATE_HttpRestart(UPDATE_HTTP_TRANSFER_S *pstXfer)
{
    UPDATE_ClearAnswer(&pstXfer->stFirst);
    FILE *pfFile = pstXfer->stSink.pfFile;
    if (fflush(pfFile) != 0 || ftruncate(fileno(pfFile), 0) != 0 ||
        fseeko(pfFile, 0, SEEK_SET) != 0)
    {
        UPDATE_LOG_ECHO("Fail to truncate file\n");
        return false;
    }
    return true;
}

/* The attempts of the download, each after the resume that the one before
 * asked for and within its bound; *pstLast is the last. false when the
 * handle cannot be set or queried or the file cannot be emptied. */
bool UPDATE_HttpAttempts(UPDATE_HTTP_TRANSFER_S *pstXfer, UPDATE_HTTP_ATTEMPT_S *pstLast)
{
    /* A 64-bit count, so that a package beyond 2 GiB still resumes at the
     * right byte. */
    long long llTotal = 0;
    int iDrops = 0;
    for (;;)
    {
        if (!UPDATE_HttpAttempt(pstXfer, llTotal, pstLast))
        {
            return false;
        }
        /* The next attempt starts behind the bytes that the file holds. */
        llTotal = pstXfer->llHeld;
        UPDATE_RESUME_E eResume = UPDATE_ResumeKind(pstLast, llTotal);
        if (eResume == UPDATE_RESUME_RESTART)
        {
            UPDATE_LOG_ECHO("Http resume answered with the whole file: it changed on the "
                            "server\n");
        }
        if (eResume == UPDATE_RESUME_NONE ||
            (eResume != UPDATE_RESUME_STALL && ++iDrops > UPDATE_DROP_RESUMES))
        {
            return true;
        }
        if (eResume == UPDATE_RESUME_DROP)
        {
            (void)g_pfnFetchSleep(UPDATE_DROP_PAUSE_SECONDS);
        }
        if (eResume == UPDATE_RESUME_RESTART)
        {
            /* The bytes held are another file's than the server's now: none
             * of them is kept. */
            if (!UPDATE_HttpRestart(pstXfer))
            {
                return false;
            }
            UPDATE_LOG_ECHO("Http download again from byte 0\n");
            llTotal = 0;
        }
    }
}

/* A download that ends without the package leaves no part of it in /tmp. */
int UPDATE_DropPart(UPDATE_FileHolder *pstFile, const char *pszName, int iResult)
{
    (void)pstFile->Close();
    (void)unlink(pszName);
    return iResult;
}

/* The end of the download after its last attempt pstLast: the file must
 * hold the whole package that the last answer announced (an answer to a
 * resume was taken only with the first answer's total) and be longer than
 * an error page. The state code; the file is left only with 0. */
int UPDATE_HttpComplete(const UPDATE_HTTP_ATTEMPT_S *pstLast, UPDATE_FileHolder *pstFile,
                        UPDATE_DOWNLOAD_STAT_S *pstStat)
{
    auto eRc = static_cast<CURLcode>(pstLast->eRc);
    long long llAnnounced = pstLast->llAnnounced;
    struct stat stInfo = {};
    if (eRc == CURLE_OK && llAnnounced >= 0 &&
        (fstat(fileno(pstFile->Get()), &stInfo) != 0 || stInfo.st_size != llAnnounced))
    {
        /* libcurl took the transfer for complete, but the file does not hold
         * all that the server announced. */
        UPDATE_LOG_ECHO("Download incomplete: %lld of %lld bytes\n",
                        static_cast<long long>(stInfo.st_size), llAnnounced);
        eRc = CURLE_PARTIAL_FILE;
    }

    if (eRc != CURLE_OK)
    {
        pstStat->ulStat = DOWNLOAD_STAT_FAILED;
        /* The part goes before the failure is reported, so that a /tmp that
         * it filled has room for the status and the progress 101. */
        (void)UPDATE_DropPart(pstFile, pstStat->szFileName, 0);
        (void)UPDATE_WriteDownloadStat();
        char szCmd[UPDATE_PATH_LEN] = {};
        snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", pstStat->szFileName,
                 g_stStatusEnv.pszDownloadStatFile);
        (void)FUNC_ExecCmd(szCmd);
        UPDATE_LOG_ECHO("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRc));
        return DOWNLOAD_STAT_FAILED;
    }

    /* The length of the last attempt covers only the part after its resume
     * point: the package is that part and all before it. No length at all
     * (-1) stays too small. */
    long long llWhole = pstLast->llLength < 0 ? -1 : pstLast->llFrom + pstLast->llLength;
    if (llWhole <= UPDATE_TOO_SMALL_LEN)
    {
        pstStat->ulStat = DOWNLOAD_STAT_TOO_SMALL;
        (void)UPDATE_DropPart(pstFile, pstStat->szFileName, 0);
        (void)UPDATE_WriteDownloadStat();
        UPDATE_LOG_ECHO("File too small, maybe no file on website.");
        return DOWNLOAD_STAT_TOO_SMALL;
    }
    pstStat->ulStat = DOWNLOAD_STAT_OK;
    (void)pstFile->Close();
    return static_cast<int>(pstStat->ulStat);
}

} // namespace

int UPDATE_CurlDownload(UPDATE_DOWNLOAD_STAT_S *pstStat)
{
    /* Without libcurl nothing is transferred, and nothing is staged. */
    if (g_stFetchEnv.pfnCurlApi() == nullptr)
    {
        return -1;
    }
    /* The stream's buffer, declared before the stream so that it outlives
     * the stream's last flush. */
    UPDATE_HeapHolder<char> stBuf = UPDATE_CallocArray<char>(UPDATE_WRITE_BUF_LEN);
    /* A new file of the updater's own, whatever stood under the name: the
     * package that is checked later is the one written here. */
    UPDATE_FdHolder stFd(UPDATE_OpenStagedPackage(pstStat->szFileName));
    UPDATE_FileHolder stFile(stFd.IsOpen() ? fdopen(stFd.Get(), "w+b") : nullptr);
    if (stFile.IsOpen())
    {
        (void)stFd.Release();
    }
    else
    {
        UPDATE_LOG_ECHO("Fail to open file\n");
        return -1;
    }
    /* Large writes instead of one per callback. Without the buffer (no
     * memory, or refused) the stream keeps the C library's own, which only
     * writes more often. */
    if (stBuf.IsSet())
    {
        (void)setvbuf(stFile.Get(), stBuf.Get(), _IOFBF, UPDATE_WRITE_BUF_LEN);
    }
    char szUrl[UPDATE_URL_LEN] = {};
    snprintf(szUrl, sizeof(szUrl), "%s", pstStat->szUrl);

    /* Declared before the handle, so that the handle goes before the
     * header list that it may point at. */
    UPDATE_HTTP_TRANSFER_S stXfer = {.pstCurl = nullptr,
                                     .stSink = {.pfFile = stFile.Get(), .ulUnpaused = 0},
                                     .llFrom = 0,
                                     .llHeld = 0,
                                     .stFirst = {},
                                     .stThis = {},
                                     .eAnswer = UPDATE_ANSWER_TAKE,
                                     .pstHeaders = nullptr};
    UPDATE_ClearAnswer(&stXfer.stFirst);
    UPDATE_ClearAnswer(&stXfer.stThis);
    std::unique_ptr<CURL, UPDATE_CurlCleanup> pstCurl(UPDATE_Curl().pfnEasyInit());
    if (!pstCurl)
    {
        UPDATE_LOG_ECHO("NULL pointer");
        return UPDATE_DropPart(&stFile, pstStat->szFileName, -1);
    }
    stXfer.pstCurl = pstCurl.get();
    UPDATE_HTTP_ATTEMPT_S stLast = {};
    bool bRan =
        UPDATE_CurlSetUp(stXfer.pstCurl, szUrl, &stXfer) && UPDATE_HttpAttempts(&stXfer, &stLast);
    pstCurl.reset();
    if (!bRan)
    {
        return UPDATE_DropPart(&stFile, pstStat->szFileName, -1);
    }
    return UPDATE_HttpComplete(&stLast, &stFile, pstStat);
}

namespace
{

/* The file an FTP transfer writes and the errno of a write that failed. */
struct UPDATE_FTP_SINK_S
{
    UPDATE_WRITE_SINK_S stWrite;
    int iWriteErr;
};

std::size_t UPDATE_FtpWrite(void *pData, std::size_t ulSize, std::size_t ulCount, void *pSink)
{
    auto *pstSink = static_cast<UPDATE_FTP_SINK_S *>(pSink);
    std::size_t ulWritten = UPDATE_CurlWrite(pData, ulSize, ulCount, &pstSink->stWrite);
    if (ulWritten != ulCount)
    {
        pstSink->iWriteErr = errno;
    }
    return ulWritten * ulSize;
}

/* "ftp://ADDR/NAME" with every byte of NAME that a URL cannot carry as it
 * is escaped; false when it does not fit. */
constexpr std::size_t UPDATE_FTP_URL_LEN = 3 * UPDATE_PATH_LEN;

bool UPDATE_FtpUrl(CURL *pstCurl, const char *pszAddr, const char *pszRemote,
                   char (&szUrl)[UPDATE_FTP_URL_LEN])
{
    char *pszName = UPDATE_Curl().pfnEasyEscape(pstCurl, pszRemote, 0);
    if (pszName == nullptr)
    {
        return false;
    }
    /* The folders of the name stay folders. */
    std::size_t ulOut = 0;
    char szName[UPDATE_FTP_URL_LEN] = {};
    for (const char *pszIn = pszName; *pszIn != '\0' && ulOut + 1 < sizeof(szName); pszIn++)
    {
        bool bSlash = strncasecmp(pszIn, "%2F", 3) == 0;
        szName[ulOut++] = bSlash ? '/' : *pszIn;
        pszIn += bSlash ? 2 : 0;
    }
    UPDATE_Curl().pfnFree(pszName);
    int iLen = snprintf(szUrl, sizeof(szUrl), "ftp://%s/%s", pszAddr, szName);
    return iLen > 0 && static_cast<std::size_t>(iLen) < sizeof(szUrl) - 1;
}

} // namespace

int UPDATE_FtpDownload(const char *pszAddr, const char *pszRemote, const char *pszUserName,
                       const char *pszPassword)
{
    if (g_stFetchEnv.pfnCurlApi() == nullptr)
    {
        return -1;
    }
    UPDATE_FdHolder stFd(UPDATE_OpenStagedPackage(g_stFetchEnv.pszStagedFile));
    UPDATE_FileHolder stFile(stFd.IsOpen() ? fdopen(stFd.Get(), "wb") : nullptr);
    if (!stFile.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("ftp: %s: %s\n", g_stFetchEnv.pszStagedFile, UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    (void)stFd.Release();
    /* Every write goes straight to the file, so that a write that fails
     * fails in its callback and names its reason. */
    setbuf(stFile.Get(), nullptr);
    std::unique_ptr<CURL, UPDATE_CurlCleanup> pstCurl(UPDATE_Curl().pfnEasyInit());
    if (!pstCurl)
    {
        UPDATE_LOG_ECHO("NULL pointer");
        return -1;
    }
    CURL *pstHandle = pstCurl.get();
    char szUrl[UPDATE_FTP_URL_LEN] = {};
    UPDATE_FTP_SINK_S stSink = {.stWrite = {.pfFile = stFile.Get(), .ulUnpaused = 0},
                                .iWriteErr = 0};
#if LIBCURL_VERSION_NUM >= 0x075500
    bool bProto = UPDATE_CurlSet(pstHandle, CURLOPT_PROTOCOLS_STR, "ftp");
#else
    bool bProto = UPDATE_CurlSet(pstHandle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_FTP));
#endif
    /* The name and password go to libcurl, never into a command line that
     * every user of the recorder can read. */
    bool bSet =
        bProto && UPDATE_FtpUrl(pstHandle, pszAddr, pszRemote, szUrl) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_URL, szUrl) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_USERNAME, pszUserName) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_PASSWORD, pszPassword) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD)) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_NOSIGNAL, 1L) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_CONNECTTIMEOUT, g_stFetchEnv.lFtpAnswerTime) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_stFetchEnv.lFtpAnswerTime) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_LOW_SPEED_LIMIT, UPDATE_LOW_SPEED_LIMIT) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_LOW_SPEED_TIME, g_stFetchEnv.lLowSpeedTime) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_WRITEFUNCTION, UPDATE_FtpWrite) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_WRITEDATA, &stSink) &&
        UPDATE_CurlSet(pstHandle, CURLOPT_OPENSOCKETFUNCTION, UPDATE_CurlOpenSocket);
    if (!bSet)
    {
        return -1;
    }
    CURLcode eRc = UPDATE_Curl().pfnEasyPerform(pstHandle);
    if (eRc != CURLE_OK)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("ftp: %s%s%s\n", UPDATE_Curl().pfnEasyStrerror(eRc),
                   stSink.iWriteErr != 0 ? ": " : "",
                   stSink.iWriteErr != 0 ? UPDATE_ErrorText(stSink.iWriteErr, szErr) : "");
        return -1;
    }
    return stFile.Close() == 0 ? 0 : -1;
}

int UPDATE_HttpDownload(const char *pszUrl)
{
    /* Every run downloads anew: a staged package that an earlier run left
     * (a "-check", a failed update) is not this URL's answer, whatever it
     * holds. */
    int iRet = UPDATE_InitDownloadStat(&g_stDownloadStat);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("failed to init download stat");
        return iRet;
    }
    UPDATE_CopyText(g_stDownloadStat.szUrl, pszUrl);
    UPDATE_CopyText(g_stDownloadStat.szFileName, g_stFetchEnv.pszStagedFile);
    return UPDATE_CurlDownload(&g_stDownloadStat);
}
