#define UPDATE_LOG_SOURCE "update.cpp"
#include "custom/update_manu.h"

#include "common/update_defs.h"
#include "common/update_exec.h"
#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// The temporary manufacturing file lies inside the oem folder, so that folder must exist before
// the copy is made, and the copy goes when the folder is removed.
const UPDATE_CUSTOM_PATHS_S g_stCustomDevicePaths = {
    .pszNvram = "/proc/nvram",
    .pszDevCap = "/var/devcap/devcap.xml",
    .pszTmpDir = "/tmp",
    .pszOemDir = "/tmp/oem",
    .pszManuInfoTmp = "/tmp/oem/manuinfoTmp.txt",
    .pszLangCfg = "/tmp/cfginfo.txt",
};
const UPDATE_CUSTOM_PATHS_S *g_pstCustomPaths = &g_stCustomDevicePaths;

namespace
{

/* The kept key that the line's key begins with, or null. The key is the
 * first ':'-separated token: leading ':' are skipped, and a line without
 * another ':' is all key, its line end included. */
const UPDATE_NVRAM_KEY_S *UPDATE_FindKeptKey(const char *pszLine)
{
    // For "::ABC:1" the key starts at "ABC" and its length is 3.
    const char *pszKey = pszLine + strspn(pszLine, ":");
    std::size_t ulKeyLen = strcspn(pszKey, ":");
    for (const UPDATE_NVRAM_KEY_S &stKey : UPDATE_NVRAM_KEEP_KEYS)
    {
        // This is a prefix match: a kept key "ABC" of length 3 also takes "ABCD", but not "AB".
        // The first match in table order wins.
        if (ulKeyLen >= stKey.ulLen && strncmp(pszKey, stKey.pszName, stKey.ulLen) == 0)
        {
            return &stKey;
        }
    }
    return nullptr;
}

/* The store's first line that holds the key, cut to 511 characters with its
 * line end, into szLine. 0, or -1 when the store yields no line. */
int UPDATE_ReadNvramLine(const UPDATE_NVRAM_KEY_S *pstKey, char (&szLine)[UPDATE_MANU_LINE_LEN])
{
    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "cat %s | grep %s", g_pstCustomPaths->pszNvram, pstKey->pszName);
    UPDATE_PipeHolder stPipe(popen(szCmd, "re"));
    if (!stPipe.IsOpen())
    {
        return -1;
    }
    // Read into a separate buffer so that szLine is untouched on failure; the caller then still
    // holds the package's line and writes that.
    char szRead[UPDATE_MANU_LINE_LEN] = {0};
    if (fgets(szRead, sizeof(szRead), stPipe.Get()) == nullptr)
    {
        return -1;
    }
    std::memcpy(szLine, szRead, sizeof(szLine));
    return 0;
}

} // namespace

int UPDATE_FileExists(const char *pszPath)
{
    struct stat stStat;
    // stat follows links, so a dangling link counts as missing, as does a path that cannot be
    // examined. A folder counts as existing.
    return stat(pszPath, &stStat) == 0 ? 1 : 0;
}

int UPDATE_AdaptManuInfo(const char *pszManuInfoFile, const char *pszManuInfoTmp)
{
    UPDATE_FileHolder stIn(fopen(pszManuInfoFile, "r+e"));
    if (!stIn.IsOpen())
    {
        UPDATE_LOG_ECHO("Read MaunInfoFile: %s failed", pszManuInfoFile);
        return -1;
    }

    char szCmd[UPDATE_PATH_LEN] = {0};
    // Whatever has the name goes first: a folder there would make the open below fail, and an
    // existing file would keep its old mode.
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pszManuInfoTmp);
    (void)system(szCmd);

    UPDATE_FdHolder stOut(open(pszManuInfoTmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!stOut.IsOpen())
    {
        UPDATE_LOG_ECHO("Write MaunInfoFile: %s failed", pszManuInfoTmp);
        return -1;
    }

    char szLine[UPDATE_MANU_LINE_LEN] = {0};
    while (fgets(szLine, sizeof(szLine), stIn.Get()) != nullptr)
    {
        const UPDATE_NVRAM_KEY_S *pstKey = UPDATE_FindKeptKey(szLine);
        if (pstKey != nullptr)
        {
            /* Without a line from the store the package's line stays. */
            (void)UPDATE_ReadNvramLine(pstKey, szLine);
        }
        // Measured only now, because the line from the store may differ in length from the
        // package's line.
        std::size_t ulLen = strlen(szLine);
        if (UPDATE_WriteFull(stOut.Get(), szLine, ulLen) != static_cast<ssize_t>(ulLen))
        {
            UPDATE_LOG_ECHO("Write MaunInfoFile: %s failed", pszManuInfoTmp);
            return -1;
        }
        std::memset(szLine, 0, sizeof(szLine));
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszManuInfoFile)
{
    UPDATE_LOG("UPDATE_LoadManuInfo file : %s.", pszManuInfoFile);
    if (!UPDATE_FileExists(pszManuInfoFile))
    {
        return 0;
    }

    const char *pszManuInfoTmp = g_pstCustomPaths->pszManuInfoTmp;
    int iRet = UPDATE_AdaptManuInfo(pszManuInfoFile, pszManuInfoTmp);
    if (iRet != 0)
    {
        UPDATE_LOG("UPDATE_AdaptManuInfo file failed: %s.", pszManuInfoFile);
        return iRet;
    }

    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "loadtools %s ManuInfo", pszManuInfoTmp);
    UPDATE_LOG("%s\n", szCmd);
    return FUNC_RunCmdLineInPath(szCmd);
}

int UPDATE_LoadCfgInfo(const char *pszCfgInfoFile)
{
    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "loadtools %s CfgInfo", pszCfgInfoFile);
    if (!UPDATE_FileExists(pszCfgInfoFile))
    {
        return 0;
    }
    UPDATE_LOG("%s\n", szCmd);
    return FUNC_RunCmdLineInPath(szCmd);
}
