#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_http.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "fetch/update_fetch.h"

/* The progress callback and the length queries take and give doubles, which
 * every libcurl still serves; newer headers only mark them as old. */
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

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

UPDATE_FETCH_ENV_S g_stFetchEnv = {UPDATE_STAGED_PACKAGE, UPDATE_LOW_SPEED_TIME,
                                   UPDATE_FTP_ANSWER_TIME};

namespace
{

/* Readable by the programs that follow the download, writable by no one
 * else: the status decides whether the update goes on. */
constexpr mode_t UPDATE_DOWNLOAD_STAT_MODE = 0644;
constexpr useconds_t UPDATE_WRITE_PAUSE_US = 1000;
/* Handed to the progress callback, which does not use it. */
constexpr const char *UPDATE_PROGRESS_DATA = "*";

/* Holds an easy handle until curl_easy_cleanup. */
struct UPDATE_CurlCleanup
{
    void operator()(CURL *pstCurl) const
    {
        curl_easy_cleanup(pstCurl);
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

/* What the header callback learns of the answer of one attempt. */
struct UPDATE_CURL_ANSWER_S
{
    CURL *pstCurl;
    FILE *pfFile;
    curl_off_t llRangeTotal; /* the whole size that Content-Range names, -1: none */
};

/* Sets one option of the handle; false, logged, when libcurl refuses it. */
template <typename T> bool UPDATE_CurlSet(CURL *pstCurl, CURLoption eOption, T tValue)
{
    CURLcode eRc = curl_easy_setopt(pstCurl, eOption, tValue);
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
    CURLcode eRc = curl_easy_getinfo(pstCurl, eInfo, pValue);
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

/* At the end of an answer's headers: a body whose announced length does not
 * fit into the free space of the package's file system is refused before
 * its first byte (the transfer then ends with a write error). */
std::size_t UPDATE_CurlHeader(char *pcLine, std::size_t ulSize, std::size_t ulCount, void *pUser)
{
    auto *pstAnswer = static_cast<UPDATE_CURL_ANSWER_S *>(pUser);
    std::size_t ulLen = ulSize * ulCount;
    if (ulLen >= 5 && strncmp(pcLine, "HTTP/", 5) == 0)
    {
        pstAnswer->llRangeTotal = -1; /* a new answer, after a redirect or a resume */
        return ulLen;
    }
    curl_off_t llTotal = UPDATE_RangeTotal(pcLine, ulLen);
    if (llTotal >= 0)
    {
        pstAnswer->llRangeTotal = llTotal;
    }
    if (ulLen > 2 || (pcLine[0] != '\r' && pcLine[0] != '\n'))
    {
        return ulLen;
    }
    long lCode = 0;
    curl_off_t llLength = -1;
    if (!UPDATE_CurlInfo(pstAnswer->pstCurl, CURLINFO_RESPONSE_CODE, &lCode) ||
        !UPDATE_CurlInfo(pstAnswer->pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength))
    {
        return 0;
    }
    if (lCode / 100 == 3 || llLength < 0)
    {
        return ulLen;
    }
    long long llFree = UPDATE_FreeBytes(fileno(pstAnswer->pfFile));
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
bool UPDATE_CurlSetUp(CURL *pstHandle, const char *pszUrl, FILE *pfFile,
                      UPDATE_CURL_ANSWER_S *pstAnswer)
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
           UPDATE_CurlSet(pstHandle, CURLOPT_WRITEDATA, pfFile) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_NOPROGRESS, 0L) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_PROGRESSFUNCTION, UPDATE_CurlProgress) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_PROGRESSDATA, UPDATE_PROGRESS_DATA) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_HEADERFUNCTION, UPDATE_CurlHeader) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_HEADERDATA, pstAnswer) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_OPENSOCKETFUNCTION, UPDATE_CurlOpenSocket) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_FOLLOWLOCATION, 1L) &&
           UPDATE_CurlSet(pstHandle, CURLOPT_MAXREDIRS, UPDATE_MAX_REDIRS) && bRedir;
}

/* The length that the transfer gave for the whole package: the size that a
 * Content-Range named, else the resume point and the last attempt's
 * Content-Length; -1 when the answer gave none. */
curl_off_t UPDATE_AnnouncedWhole(const UPDATE_CURL_ANSWER_S *pstAnswer, curl_off_t llFrom,
                                 curl_off_t llLength)
{
    if (pstAnswer->llRangeTotal >= 0)
    {
        return pstAnswer->llRangeTotal;
    }
    return llLength < 0 ? -1 : llFrom + llLength;
}

} // namespace

UPDATE_RESUME_E UPDATE_ResumeKind(int eRc, long lCode, long long llReceived, long long llLength,
                                  long long llAnnounced, long long llTotal)
{
    if (eRc == CURLE_OPERATION_TIMEDOUT)
    {
        /* A stall resumes for as long as each stall brought data. */
        return llReceived > 0 && llLength != llReceived ? UPDATE_RESUME_STALL : UPDATE_RESUME_NONE;
    }
    /* A drop resumes only the package's own body: the first answer (200) or
     * the answer to a range request (206); an error page, a refused range
     * or any other failure ends the download. */
    if (lCode != 200 && lCode != 206)
    {
        return UPDATE_RESUME_NONE;
    }
    if (eRc == CURLE_RECV_ERROR || eRc == CURLE_SEND_ERROR || eRc == CURLE_PARTIAL_FILE)
    {
        return UPDATE_RESUME_DROP;
    }
    /* An answer that ended cleanly before the size that its Content-Range
     * named was cut short; one that brought nothing will not bring more. */
    if (eRc == CURLE_OK && llReceived > 0 && llAnnounced >= 0 && llTotal < llAnnounced)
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

std::size_t UPDATE_CurlWrite(void *pData, std::size_t ulSize, std::size_t ulCount, void *pStream)
{
    FILE *pfFile = static_cast<FILE *>(pStream);
    setbuf(pfFile, nullptr);
    std::size_t ulWritten = fwrite(pData, ulSize, ulCount, pfFile);
    fflush(pfFile);
    /* Bounds the transfer rate and leaves processor time to the recorder. */
    usleep(UPDATE_WRITE_PAUSE_US);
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

int UPDATE_CurlDownload(UPDATE_DOWNLOAD_STAT_S *pstStat)
{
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
    char szUrl[UPDATE_URL_LEN] = {};
    snprintf(szUrl, sizeof(szUrl), "%s", pstStat->szUrl);

    /* A download that ends without the package leaves no part of it in /tmp;
     * the part received so far stays only for the resume below. */
    auto fnGiveUp = [&](int iResult)
    {
        (void)stFile.Close();
        (void)unlink(pstStat->szFileName);
        return iResult;
    };
    std::unique_ptr<CURL, UPDATE_CurlCleanup> pstCurl(curl_easy_init());
    if (!pstCurl)
    {
        UPDATE_LOG_ECHO("NULL pointer");
        return fnGiveUp(-1);
    }
    CURL *pstHandle = pstCurl.get();
    UPDATE_CURL_ANSWER_S stAnswer = {
        .pstCurl = pstHandle, .pfFile = stFile.Get(), .llRangeTotal = -1};
    if (!UPDATE_CurlSetUp(pstHandle, szUrl, stFile.Get(), &stAnswer))
    {
        pstCurl.reset();
        return fnGiveUp(-1);
    }

    /* A 64-bit count, so that a package beyond 2 GiB still resumes at the
     * right byte. llFrom is where the last attempt started. */
    curl_off_t llTotal = 0;
    curl_off_t llFrom = 0;
    CURLcode eRc = CURLE_OK;
    double dLength = 0;
    int iDrops = 0;
    for (;;)
    {
        llFrom = llTotal;
        eRc = curl_easy_perform(pstHandle);
        long lCode = 0;
        double dReceived = 0;
        dLength = 0;
        if (!UPDATE_CurlInfo(pstHandle, CURLINFO_RESPONSE_CODE, &lCode) ||
            !UPDATE_CurlInfo(pstHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength) ||
            !UPDATE_CurlInfo(pstHandle, CURLINFO_SIZE_DOWNLOAD, &dReceived))
        {
            pstCurl.reset();
            return fnGiveUp(-1);
        }
        if (eRc != CURLE_OK || lCode != 200)
        {
            UPDATE_LOG_ECHO("Http breakpoint transmission fails. err is %d/%d\n",
                            static_cast<int>(eRc), static_cast<int>(lCode));
        }
        auto llReceived = static_cast<curl_off_t>(dReceived);
        llTotal += llReceived;
        /* libcurl refuses to append a whole body that a server sends with 200
         * to a resumed request (a range error), so the file never holds a
         * second copy of the package's start. */
        if (!UPDATE_CurlSet(pstHandle, CURLOPT_RESUME_FROM_LARGE, llTotal))
        {
            pstCurl.reset();
            return fnGiveUp(-1);
        }
        curl_off_t llAnnounced =
            UPDATE_AnnouncedWhole(&stAnswer, llFrom, static_cast<curl_off_t>(dLength));
        UPDATE_RESUME_E eResume =
            UPDATE_ResumeKind(static_cast<int>(eRc), lCode, llReceived,
                              static_cast<curl_off_t>(dLength), llAnnounced, llTotal);
        if (eResume == UPDATE_RESUME_NONE ||
            (eResume == UPDATE_RESUME_DROP && ++iDrops > UPDATE_DROP_RESUMES))
        {
            break;
        }
        if (eResume == UPDATE_RESUME_DROP)
        {
            (void)g_pfnFetchSleep(UPDATE_DROP_PAUSE_SECONDS);
        }
    }

    /* The length of the last attempt covers only the part after its resume
     * point: the package is that part and all before it. */
    auto llLength = static_cast<curl_off_t>(dLength);
    curl_off_t llAnnounced = UPDATE_AnnouncedWhole(&stAnswer, llFrom, llLength);
    struct stat stInfo = {};
    if (eRc == CURLE_OK && llAnnounced >= 0 &&
        (fstat(fileno(stFile.Get()), &stInfo) != 0 || stInfo.st_size != llAnnounced))
    {
        /* libcurl took the transfer for complete, but the file does not hold
         * all that the server announced. */
        UPDATE_LOG_ECHO("Download incomplete: %lld of %lld bytes\n",
                        static_cast<long long>(stInfo.st_size),
                        static_cast<long long>(llAnnounced));
        eRc = CURLE_PARTIAL_FILE;
    }

    if (eRc != CURLE_OK)
    {
        pstCurl.reset();
        pstStat->ulStat = DOWNLOAD_STAT_FAILED;
        /* The part goes before the failure is reported, so that a /tmp that
         * it filled has room for the status and the progress 101. */
        (void)fnGiveUp(0);
        (void)UPDATE_WriteDownloadStat();
        char szCmd[UPDATE_PATH_LEN] = {};
        snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", pstStat->szFileName,
                 g_stStatusEnv.pszDownloadStatFile);
        (void)FUNC_ExecCmd(szCmd);
        UPDATE_LOG_ECHO("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRc));
        return DOWNLOAD_STAT_FAILED;
    }

    /* No length at all (-1) stays too small. */
    curl_off_t llWhole = llLength < 0 ? llLength : llFrom + llLength;
    if (llWhole > UPDATE_TOO_SMALL_LEN)
    {
        pstStat->ulStat = DOWNLOAD_STAT_OK;
    }
    else
    {
        pstStat->ulStat = DOWNLOAD_STAT_TOO_SMALL;
        pstCurl.reset();
        (void)fnGiveUp(0);
        (void)UPDATE_WriteDownloadStat();
        UPDATE_LOG_ECHO("File too small, maybe no file on website.");
        return DOWNLOAD_STAT_TOO_SMALL;
    }
    pstCurl.reset();
    (void)stFile.Close();
    return static_cast<int>(pstStat->ulStat);
}

namespace
{

/* The file an FTP transfer writes and the errno of a write that failed. */
struct UPDATE_FTP_SINK_S
{
    FILE *pfFile;
    int iWriteErr;
};

std::size_t UPDATE_FtpWrite(void *pData, std::size_t ulSize, std::size_t ulCount, void *pSink)
{
    auto *pstSink = static_cast<UPDATE_FTP_SINK_S *>(pSink);
    std::size_t ulWritten = UPDATE_CurlWrite(pData, ulSize, ulCount, pstSink->pfFile);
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
    char *pszName = curl_easy_escape(pstCurl, pszRemote, 0);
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
    curl_free(pszName);
    int iLen = snprintf(szUrl, sizeof(szUrl), "ftp://%s/%s", pszAddr, szName);
    return iLen > 0 && static_cast<std::size_t>(iLen) < sizeof(szUrl) - 1;
}

} // namespace

int UPDATE_FtpDownload(const char *pszAddr, const char *pszRemote, const char *pszUserName,
                       const char *pszPassword)
{
    UPDATE_FdHolder stFd(UPDATE_OpenStagedPackage(g_stFetchEnv.pszStagedFile));
    UPDATE_FileHolder stFile(stFd.IsOpen() ? fdopen(stFd.Get(), "wb") : nullptr);
    if (!stFile.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("ftp: %s: %s\n", g_stFetchEnv.pszStagedFile, UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    (void)stFd.Release();
    std::unique_ptr<CURL, UPDATE_CurlCleanup> pstCurl(curl_easy_init());
    if (!pstCurl)
    {
        UPDATE_LOG_ECHO("NULL pointer");
        return -1;
    }
    CURL *pstHandle = pstCurl.get();
    char szUrl[UPDATE_FTP_URL_LEN] = {};
    UPDATE_FTP_SINK_S stSink = {.pfFile = stFile.Get(), .iWriteErr = 0};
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
    CURLcode eRc = curl_easy_perform(pstHandle);
    if (eRc != CURLE_OK)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("ftp: %s%s%s\n", curl_easy_strerror(eRc), stSink.iWriteErr != 0 ? ": " : "",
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
