#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_fetch.h"

#include "common/update_exec.h"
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

/* The FTP login goes to libcurl alone, never into a command line, so a
 * blank or a shell special is an ordinary character in it. A line end is
 * not: on the control connection it would end the USER or PASS command and
 * start one of its own. 0, or -1 with the refusal logged by the value's
 * name. */
int UPDATE_CheckFtpLogin(const char *pszValue, const char *pszName, bool bEmptyAllowed)
{
    bool bAccepted = pszValue != nullptr && (bEmptyAllowed || pszValue[0] != '\0');
    for (const char *pszChar = pszValue; bAccepted && *pszChar != '\0'; pszChar++)
    {
        bAccepted = *pszChar != '\r' && *pszChar != '\n';
    }
    if (!bAccepted)
    {
        UPDATE_LOG_ECHO("Refused value for %s\n", pszName);
        return -1;
    }
    return 0;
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
        if (usTransType == UPDATE_TRANS_FTP &&
            (UPDATE_CheckFtpLogin(pszUserName, "user name", false) != 0 ||
             UPDATE_CheckFtpLogin(pszPassword, "password", true) != 0))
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
