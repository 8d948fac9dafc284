#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_fetch.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_http.h"
#include "core/update_request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

/* The tftp or ftpget line with pszPassword in the password's place, so that
 * the logged copy can carry a mask. Returns the length of the whole line,
 * which is cut when it is UPDATE_PATH_LEN or more. */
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
    return snprintf(szCmd, UPDATE_PATH_LEN,
                    "mkdir -p %s;ftpget -u %s -p %s %s %s %s 2>>/var/log/update.log",
                    UPDATE_FETCH_DIR, pszUserName, pszPassword, pszRemoteAddr,
                    g_stFetchEnv.pszStagedFile, pszRemoteName);
}

} // namespace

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
        int iLen = UPDATE_FormatLoadCmd(usTransType, pszRemoteAddr, pszUserName, pszPassword,
                                        pszRemoteName, szCmd);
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
    if (!UPDATE_IsCommandFetch(usTransType))
    {
        return 0;
    }

    UPDATE_LOG_ECHO("loading Program.bin....");
    char szLogged[UPDATE_LOAD_CMD_LEN] = {};
    UPDATE_FormatLoadCmd(usTransType, pszRemoteAddr, pszUserName, UPDATE_PASSWORD_MASK,
                         pszRemoteName, szLogged);
    UPDATE_LOG("loading cmd: %s\n", szLogged);
    for (int iTry = 0; iTry < UPDATE_FETCH_ATTEMPTS; iTry++)
    {
        if (FUNC_ExecCmd(szCmd) == 0)
        {
            UPDATE_LOG_ECHO("done!");
            return 0;
        }
        (void)g_pfnFetchSleep(UPDATE_FETCH_PAUSE_SECONDS);
    }
    /* What a failed tftp or ftpget left of the package would keep /tmp full
     * (each attempt starts the file afresh, so nothing resumes from it). */
    (void)unlink(g_stFetchEnv.pszStagedFile);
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

    const char *pszFile =
        UPDATE_IsCommandFetch(usTransType) ? g_stFetchEnv.pszStagedFile : pszRemoteName;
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
