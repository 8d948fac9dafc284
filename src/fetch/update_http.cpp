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

#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

UPDATE_FETCH_ENV_S g_stFetchEnv = {UPDATE_STAGED_PACKAGE, UPDATE_LOW_SPEED_TIME};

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

} // namespace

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

    std::unique_ptr<CURL, UPDATE_CurlCleanup> pstCurl(curl_easy_init());
    if (!pstCurl)
    {
        (void)stFile.Close();
        UPDATE_LOG_ECHO("NULL pointer");
        return -1;
    }
    CURL *pstHandle = pstCurl.get();
    curl_easy_setopt(pstHandle, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstHandle, CURLOPT_WRITEFUNCTION, UPDATE_CurlWrite);
    curl_easy_setopt(pstHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstHandle, CURLOPT_LOW_SPEED_LIMIT, UPDATE_LOW_SPEED_LIMIT);
    curl_easy_setopt(pstHandle, CURLOPT_LOW_SPEED_TIME, g_stFetchEnv.lLowSpeedTime);
    curl_easy_setopt(pstHandle, CURLOPT_WRITEDATA, stFile.Get());
    curl_easy_setopt(pstHandle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pstHandle, CURLOPT_PROGRESSFUNCTION, UPDATE_CurlProgress);
    curl_easy_setopt(pstHandle, CURLOPT_PROGRESSDATA, UPDATE_PROGRESS_DATA);
    curl_easy_setopt(pstHandle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pstHandle, CURLOPT_MAXREDIRS, UPDATE_MAX_REDIRS);

    /* A 64-bit count, so that a package beyond 2 GiB still resumes at the
     * right byte. llFrom is where the last attempt started. */
    curl_off_t llTotal = 0;
    curl_off_t llFrom = 0;
    CURLcode eRc = CURLE_OK;
    double dLength = 0;
    for (;;)
    {
        llFrom = llTotal;
        eRc = curl_easy_perform(pstHandle);
        long lCode = 0;
        curl_easy_getinfo(pstHandle, CURLINFO_RESPONSE_CODE, &lCode);
        if (eRc != CURLE_OK || lCode != 200)
        {
            UPDATE_LOG_ECHO("Http breakpoint transmission fails. err is %d/%d\n",
                            static_cast<int>(eRc), static_cast<int>(lCode));
        }
        double dReceived = 0;
        dLength = 0;
        curl_easy_getinfo(pstHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
        curl_easy_getinfo(pstHandle, CURLINFO_SIZE_DOWNLOAD, &dReceived);
        auto llReceived = static_cast<curl_off_t>(dReceived);
        llTotal += llReceived;
        /* libcurl refuses to append a whole body that a server sends with 200
         * to a resumed request (a range error), so the file never holds a
         * second copy of the package's start. */
        curl_easy_setopt(pstHandle, CURLOPT_RESUME_FROM_LARGE, llTotal);
        /* Resume only after a stall that brought data in this attempt. */
        if (eRc != CURLE_OPERATION_TIMEDOUT || llReceived == 0 ||
            static_cast<curl_off_t>(dLength) == llReceived)
        {
            break;
        }
    }

    if (eRc != CURLE_OK)
    {
        pstCurl.reset();
        pstStat->ulStat = DOWNLOAD_STAT_FAILED;
        (void)stFile.Close();
        (void)UPDATE_WriteDownloadStat();
        char szCmd[UPDATE_PATH_LEN] = {};
        snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", pstStat->szFileName,
                 g_stStatusEnv.pszDownloadStatFile);
        (void)FUNC_ExecCmd(szCmd);
        UPDATE_LOG_ECHO("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRc));
        return DOWNLOAD_STAT_FAILED;
    }

    curl_easy_getinfo(pstHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
    /* The length of the last attempt covers only the part after its resume
     * point: the package is that part and all before it. No length at all
     * (-1) stays too small. */
    auto llLength = static_cast<curl_off_t>(dLength);
    curl_off_t llWhole = llLength < 0 ? llLength : llFrom + llLength;
    if (llWhole > UPDATE_TOO_SMALL_LEN)
    {
        pstStat->ulStat = DOWNLOAD_STAT_OK;
    }
    else
    {
        pstStat->ulStat = DOWNLOAD_STAT_TOO_SMALL;
        (void)UPDATE_WriteDownloadStat();
        UPDATE_LOG_ECHO("File too small, maybe no file on website.");
    }
    pstCurl.reset();
    (void)stFile.Close();
    return static_cast<int>(pstStat->ulStat);
}

int UPDATE_HttpDownload(const char *pszUrl)
{
    /* A staged package is taken as already downloaded when it is the
     * updater's own file; anything else under the name is fetched anew. */
    if (UPDATE_IsOwnTmpFile(g_stFetchEnv.pszStagedFile))
    {
        return 0;
    }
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
