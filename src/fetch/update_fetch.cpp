#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_fetch.h"

#include "common/update_exec.h"
#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "fetch/update_http.h"
#include "core/update_request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned int (*g_pfnFetchSleep)(unsigned int uiSeconds) = sleep;

namespace
{

constexpr const char *UPDATE_FETCH_DIR = "/tmp";

bool UPDATE_IsTftp(std::uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_TFTP_ALT;
}

bool UPDATE_IsCommandFetch(std::uint16_t usTransType)
{
    return UPDATE_IsTftp(usTransType) || usTransType == UPDATE_TRANS_FTP;
}

/* The tftp line, or the FTP address with pszPassword in the password's
 * place (the logged copy carries a mask). Returns the length of the whole
 * line, which is cut when it is UPDATE_PATH_LEN or more. */
int UPDATE_FormatLoadCmd(std::uint16_t usTransType, const char *pszRemoteAddr,
                         const char *pszUserName, const char *pszPassword,
                         const char *pszRemoteName, char (&szCmd)[UPDATE_LOAD_CMD_LEN])
{
    if (UPDATE_IsTftp(usTransType))
    {
        return snprintf(szCmd, UPDATE_PATH_LEN,
                        "mkdir -p %s;tftp -g -r %s -l %s %s -b %d 2>>/var/log/update.log",
                        UPDATE_FETCH_DIR, pszRemoteName, g_stFetchEnv.pszStagedFile, pszRemoteAddr,
                        UPDATE_TFTP_BLOCK_SIZE);
    }
    return snprintf(szCmd, UPDATE_PATH_LEN, "ftp://%s:%s@%s/%s", pszUserName, pszPassword,
                    pszRemoteAddr, pszRemoteName);
}

bool UPDATE_IsLocalTrans(std::uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_LOCAL || usTransType == UPDATE_TRANS_WEB;
}

/* A folder in which no other user can add, remove or rename a name: owned by
 * this user or root, and writable by no one else unless it is sticky. */
bool UPDATE_IsGuardedFolder(const struct stat &stInfo)
{
    bool bOwner = stInfo.st_uid == geteuid() || stInfo.st_uid == 0;
    bool bOthersWrite = (stInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return S_ISDIR(stInfo.st_mode) && bOwner && (!bOthersWrite || (stInfo.st_mode & S_ISVTX) != 0);
}

/* The staged package that the command fetch writes: a new file of the
 * updater's own, created before tftp or ftpget fill it. */
int UPDATE_PrepareStagedPackage()
{
    UPDATE_FdHolder stFd(UPDATE_OpenStagedPackage(g_stFetchEnv.pszStagedFile));
    if (!stFd.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("Create %s failed (error %s)\n", g_stFetchEnv.pszStagedFile,
                        UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    return 0;
}

} // namespace

int UPDATE_OpenStagedPackage(const char *pszPath)
{
    return UPDATE_OpenTmpName(pszPath, O_RDWR, UPDATE_STAGED_PACKAGE_MODE, UPDATE_TMP_NEW);
}

int UPDATE_IsLocalCopyNeeded(const char *pszPath)
{
    char szPath[UPDATE_PATH_LEN] = {};
    struct stat stInfo = {};
    if (lstat(pszPath, &stInfo) != 0)
    {
        /* Nothing to copy: the reader reports the missing package. */
        return 0;
    }
    if (pszPath[0] != '/' || UPDATE_CopyText(szPath, pszPath) != 0)
    {
        return 1;
    }
    if (!S_ISREG(stInfo.st_mode) || stInfo.st_uid != geteuid() ||
        (stInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        return 1;
    }
    /* Every folder from the package's up to the root: none may be a link or
     * let another user put something else under the names below it. */
    for (char *pszSlash = strrchr(szPath, '/'); pszSlash != nullptr;
         pszSlash = strrchr(szPath, '/'))
    {
        bool bRoot = pszSlash == szPath;
        pszSlash[bRoot ? 1 : 0] = '\0';
        if (lstat(szPath, &stInfo) != 0 || !UPDATE_IsGuardedFolder(stInfo))
        {
            return 1;
        }
        if (bRoot)
        {
            break;
        }
    }
    return 0;
}

int UPDATE_StageLocalPackage(const char *pszPath)
{
    UPDATE_LOG_ECHO("%s can be changed by other users, copied to %s\n", pszPath,
                    g_stFetchEnv.pszStagedFile);
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(UPDATE_IO_CHUNK)));
    /* The source is opened first: it may be the staged name itself, which
     * the new file then replaces while the old one is read. */
    UPDATE_FdHolder stIn(open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat stInfo = {};
    if (!stBuf.IsSet() || !stIn.IsOpen() || fstat(stIn.Get(), &stInfo) != 0 ||
        !S_ISREG(stInfo.st_mode))
    {
        UPDATE_LOG_ECHO("Get Binfile: %s failed", pszPath);
        return -1;
    }
    UPDATE_FdHolder stOut(UPDATE_OpenStagedPackage(g_stFetchEnv.pszStagedFile));
    bool bDone = stOut.IsOpen();
    while (bDone)
    {
        ssize_t lRead = read(stIn.Get(), stBuf.Get(), UPDATE_IO_CHUNK);
        if (lRead <= 0)
        {
            bDone = lRead == 0;
            break;
        }
        bDone =
            UPDATE_WriteFull(stOut.Get(), stBuf.Get(), static_cast<std::size_t>(lRead)) == lRead;
    }
    if (!bDone || stOut.Close() != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("copy %s to %s failed (error %s)\n", pszPath, g_stFetchEnv.pszStagedFile,
                        UPDATE_ErrorText(errno, szErr));
        (void)UPDATE_RemoveTmpName(g_stFetchEnv.pszStagedFile);
        return -1;
    }
    return 0;
}

int UPDATE_BuildLoadCmd(std::uint16_t usTransType, const char *pszRemoteAddr,
                        const char *pszUserName, const char *pszPassword, const char *pszRemoteName,
                        const char *pszUrl, char (&szCmd)[UPDATE_LOAD_CMD_LEN])
{
    if (UPDATE_IsCommandFetch(usTransType))
    {
        if (FUNC_CheckShellArg(pszRemoteName, "remote file") != 0 ||
            FUNC_CheckShellArg(pszRemoteAddr, "remote address") != 0)
        {
            return -1;
        }
        if (usTransType == UPDATE_TRANS_FTP && (FUNC_CheckShellArg(pszUserName, "user name") != 0 ||
                                                FUNC_CheckShellArg(pszPassword, "password") != 0))
        {
            return -1;
        }
        /* A line cut by its buffer would run the tool with a cut value and
         * without the words after it: it does not run at all. */
        int iLen = UPDATE_FormatLoadCmd(usTransType, pszRemoteAddr, pszUserName,
                                        UPDATE_PASSWORD_MASK, pszRemoteName, szCmd);
        if (iLen < 0 || iLen >= static_cast<int>(UPDATE_PATH_LEN))
        {
            UPDATE_LOG_ECHO("Invalid argument: cmd len %d\n", iLen);
            szCmd[0] = '\0';
            return -1;
        }
        return 0;
    }
    if (usTransType == UPDATE_TRANS_NIMBUS)
    {
        int iRet = UPDATE_HttpDownload(pszUrl);
        if (iRet != 0)
        {
            UPDATE_LOG_ECHO("download version failed.");
        }
        return iRet;
    }
    if (usTransType == UPDATE_TRANS_LOCAL || usTransType == UPDATE_TRANS_WEB)
    {
        return 0;
    }
    return -1;
}

int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemoteAddr,
                         const char *pszUserName, const char *pszPassword,
                         const char *pszRemoteName, const char *pszUrl)
{
    char szCmd[UPDATE_LOAD_CMD_LEN] = {};
    int iRet = UPDATE_BuildLoadCmd(usTransType, pszRemoteAddr, pszUserName, pszPassword,
                                   pszRemoteName, pszUrl, szCmd);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }
    if (UPDATE_IsLocalTrans(usTransType) && UPDATE_IsLocalCopyNeeded(pszRemoteName) == 1)
    {
        return UPDATE_StageLocalPackage(pszRemoteName);
    }
    if (!UPDATE_IsCommandFetch(usTransType))
    {
        return 0;
    }
    if (UPDATE_PrepareStagedPackage() != 0)
    {
        return -1;
    }

    UPDATE_LOG_ECHO("loading Program.bin....");
    char szLogged[UPDATE_LOAD_CMD_LEN] = {};
    UPDATE_FormatLoadCmd(usTransType, pszRemoteAddr, pszUserName, UPDATE_PASSWORD_MASK,
                         pszRemoteName, szLogged);
    UPDATE_LOG("loading cmd: %s\n", szLogged);
    for (int iTry = 0; iTry < UPDATE_FETCH_ATTEMPTS; iTry++)
    {
        int iFetched =
            usTransType == UPDATE_TRANS_FTP
                ? UPDATE_FtpDownload(pszRemoteAddr, pszRemoteName, pszUserName, pszPassword)
                : FUNC_ExecCmd(szCmd);
        if (iFetched == 0)
        {
            UPDATE_LOG_ECHO("done!");
            return 0;
        }
        (void)g_pfnFetchSleep(UPDATE_FETCH_PAUSE_SECONDS);
    }
    /* What a failed tftp or FTP transfer left of the package would keep /tmp full
     * (each attempt starts the file afresh, so nothing resumes from it). */
    (void)UPDATE_RemoveTmpName(g_stFetchEnv.pszStagedFile);
    UPDATE_LOG_ECHO("load bin file failed! please try again!");
    return -1;
}

int UPDATE_GetVersionInfo(std::uint16_t usTransType, const char *pszRemoteAddr,
                          const char *pszUserName, const char *pszPassword,
                          const char *pszRemoteName, const char *pszUrl,
                          char (&szHead)[UPDATE_HEAD_TEXT_LEN + 1],
                          char (&szCompatList)[UPDATE_COMPAT_LIST_LEN + 1])
{
    int iRet = UPDATE_GetRemoteFile(usTransType, pszRemoteAddr, pszUserName, pszPassword,
                                    pszRemoteName, pszUrl);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }

    bool bStaged =
        UPDATE_IsCommandFetch(usTransType) ||
        (UPDATE_IsLocalTrans(usTransType) && UPDATE_IsLocalCopyNeeded(pszRemoteName) == 1);
    const char *pszFile = bStaged ? g_stFetchEnv.pszStagedFile : pszRemoteName;
    UPDATE_LOG("open file:%s\n", pszFile);
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("Get version failed (error %s)\n", UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    if (UPDATE_ReadHead(stFd.Get(), szHead, &szCompatList) != 0)
    {
        UPDATE_LOG_ECHO("Read version file failed!");
        return -1;
    }
    UPDATE_LOG("read head:%s, compatlist: %s\n", szHead, szCompatList);
    return 0;
}
