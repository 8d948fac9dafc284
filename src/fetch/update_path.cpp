#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_path.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "fetch/update_verify.h"
#include "board/update_mtd.h"
#include "core/update_proc.h"
#include "core/update_status.h"
#include "core/update_usage.h"
#include "package/update_check.h"
#include "package/update_sign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

const UPDATE_IDENTITY_SRC_S *g_pstHandOverIdentity = &g_stDeviceIdentity;

namespace
{

bool UPDATE_IsKnownTrans(std::uint16_t usTransType)
{
    switch (usTransType)
    {
    case UPDATE_TRANS_TFTP:
    case UPDATE_TRANS_FTP:
    case UPDATE_TRANS_WEB:
    case UPDATE_TRANS_LOCAL:
    case UPDATE_TRANS_TFTP_ALT:
    case UPDATE_TRANS_NIMBUS:
        return true;
    default:
        return false;
    }
}

/* The slot of the package's own updater in the selected board map, or -1. */
long UPDATE_UpdaterSlot()
{
    if (g_pstMtdMap == nullptr)
    {
        return -1;
    }
    return static_cast<long>(g_pstMtdMap->astEntry[UPDATE_MTD_ACTIVEX].iFileIndex) +
           UPDATE_UPDATER_SLOT_FROM_WEB;
}

/* The package's updater runs as root and rewrites the flash: a package
 * whose payload does not match its CRC is not run, unless forced. */
int UPDATE_CheckPackageCrc(const UPDATE_REQUEST_S *pstReq, const char *pszBinFile)
{
    if (pstReq->ForceFlag == 1)
    {
        return 0;
    }
    if (UPDATE_VerifyPackageCrc(pszBinFile) != 0)
    {
        UPDATE_LOG_ECHO("update check crc failed.\n");
        return -4;
    }
    return 0;
}

/* The package's updater runs as root: before it is extracted or run, the
 * package passes the board check of an ordinary update, and its version
 * gate unless the request is forced. 0, or the gate's result. */
int UPDATE_CheckPackageGate(const UPDATE_REQUEST_S *pstReq, const char *pszBinFile)
{
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    char szCompatList[UPDATE_COMPAT_LIST_LEN + 1] = {};
    UPDATE_FdHolder stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen() || UPDATE_ReadHead(stFd.Get(), szHead, &szCompatList) != 0)
    {
        UPDATE_LOG_ECHO("Read version file failed!");
        return -1;
    }
    std::uint32_t uCrcNum = 0;
    return UPDATE_CheckUpdateValidFrom(g_pstHandOverIdentity, pstReq->ForceFlag, szHead,
                                       szCompatList, &uCrcNum);
}

/* Every blank-separated word of pszPara passes the shell-safety check. */
int UPDATE_CheckParaWords(const char *pszPara)
{
    char szWords[UPDATE_PATH_LEN] = {};
    UPDATE_CopyText(szWords, pszPara);
    char *pszSave = nullptr;
    for (char *pszWord = strtok_r(szWords, " ", &pszSave); pszWord != nullptr;
         pszWord = strtok_r(nullptr, " ", &pszSave))
    {
        if (FUNC_CheckShellArg(pszWord, "update parameter") != 0)
        {
            return -1;
        }
    }
    return 0;
}

} // namespace

void UPDATE_GetBinPath(const UPDATE_REQUEST_S *pstReq, char (&szRemote)[UPDATE_PATH_LEN],
                       char (&szStaged)[UPDATE_PATH_LEN])
{
    std::uint16_t usTrans = pstReq->TransType;
    /* The head is read from the remote name of a transfer that runs no
     * fetch command, and the package is installed from the staged path: for
     * those the two are one file. A cloud download always lands in the
     * staged file, whatever "-path" says. */
    if (pstReq->PathFlag == 1 && usTrans != UPDATE_TRANS_NIMBUS)
    {
        snprintf(szRemote, sizeof(szRemote), "%s/%s", pstReq->FilePath, UPDATE_PACKAGE_NAME);
        bool bInPlace = usTrans == UPDATE_TRANS_LOCAL || usTrans == UPDATE_TRANS_WEB;
        /* A local package that another user could change is installed
         * from its copy in the staged package. */
        bool bCopied = bInPlace && UPDATE_IsLocalCopyNeeded(szRemote) == 1;
        snprintf(szStaged, sizeof(szStaged), "%s",
                 bInPlace && !bCopied ? szRemote : g_stFetchEnv.pszStagedFile);
        return;
    }
    bool bStagedName = usTrans == UPDATE_TRANS_NIMBUS || usTrans == UPDATE_TRANS_WEB ||
                       usTrans == UPDATE_TRANS_LOCAL;
    snprintf(szRemote, sizeof(szRemote), "%s",
             bStagedName ? g_stFetchEnv.pszStagedFile : UPDATE_PACKAGE_NAME);
    snprintf(szStaged, sizeof(szStaged), "%s", g_stFetchEnv.pszStagedFile);
}

int UPDATE_GetFile(const UPDATE_REQUEST_S *pstReq, const char *pszExtra)
{
    char szRemote[UPDATE_PATH_LEN] = {};
    char szStaged[UPDATE_PATH_LEN] = {};
    char szDir[UPDATE_PATH_LEN] = {};
    char szPara[UPDATE_PARA_LEN] = {};

    if (!UPDATE_IsKnownTrans(pstReq->TransType))
    {
        UPDATE_Usage();
        fflush(stdout);
        return -1;
    }
    int iRet = UPDATE_CheckRemoteAddr(pstReq);
    if (iRet != 0)
    {
        return iRet;
    }
    UPDATE_GetBinPath(pstReq, szRemote, szStaged);

    iRet = UPDATE_GetRemoteFile(pstReq->TransType, pstReq->RemoteAddr, pstReq->UserName,
                                pstReq->Password, szRemote, pstReq->Url);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Get File failed.");
        UPDATE_SetFailed(iRet);
        return iRet;
    }

    unsigned long ulCount = 0;
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(UPDATE_GetFileStruct(szStaged, &ulCount));
    if (!stTable.IsSet())
    {
        UPDATE_LOG_ECHO("update failed! please try again!");
        UPDATE_SetFailed(-1);
        return -1;
    }
    long lSlot = UPDATE_UpdaterSlot();
    if (lSlot < 0 || UPDATE_IsSlotEmpty(stTable.Get(), ulCount, static_cast<unsigned long>(lSlot)))
    {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_SetFailed(-1);
        return -1;
    }
    iRet = UPDATE_CheckPackageGate(pstReq, szStaged);
    if (iRet != 0)
    {
        UPDATE_SetFailed(iRet);
        return iRet;
    }
    /* A device that holds trust keys runs no package updater they did not
     * sign, "-force" or not. */
    iRet = UPDATE_CheckSignature(szStaged);
    if (iRet != 0)
    {
        UPDATE_SetFailed(iRet);
        return iRet;
    }
    iRet = UPDATE_CheckPackageCrc(pstReq, szStaged);
    if (iRet != 0)
    {
        UPDATE_SetFailed(iRet);
        return iRet;
    }
    iRet = UPDATE_ReplaceUpdate(&stTable.Get()[lSlot], szStaged);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_SetFailed(iRet);
        return iRet;
    }
    if (UPDATE_GetBinDir(szStaged, szDir, sizeof(szDir)) != 0)
    {
        return -1;
    }
    UPDATE_EncodePara(pstReq, pszExtra, szPara);
    return UPDATE_LaunchUpdate(szDir, szPara);
}

int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S *pstUpdater, const char *pszBinFile)
{
    UPDATE_LOG("replace update ......\n");
    /* FileName comes from the package and need not end inside its field. */
    UPDATE_LOG("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
               static_cast<int>(sizeof(pstUpdater->FileName)), pstUpdater->FileName,
               static_cast<int>(pstUpdater->FileLength), static_cast<int>(pstUpdater->FileOffset),
               pszBinFile);
    int iRet = UPDATE_UnpackFile(pszBinFile, pstUpdater->FileOffset, pstUpdater->FileLength,
                                 UPDATE_BUSYBOX_PATH);
    if (iRet != 0)
    {
        UPDATE_LOG("unpack update to %s failed.\n", UPDATE_BUSYBOX_PATH);
    }
    return iRet;
}

int UPDATE_LaunchUpdate(const char *pszDir, const char *pszPara)
{
    char szCmd[UPDATE_PATH_LEN] = {};
    int iLen = snprintf(szCmd, sizeof(szCmd), "chmod +x %s; %s -local %s %s -loop",
                        UPDATE_BUSYBOX_PATH, UPDATE_RELAUNCH_PROGRAM, pszDir, pszPara);
    int iRet = -1;
    /* A cut line would lose "-loop", and the relaunched updater would hand
     * the update over again: it does not run at all. */
    if (iLen < 0 || iLen >= static_cast<int>(sizeof(szCmd)))
    {
        UPDATE_LOG_ECHO("Invalid argument: cmd len %d\n", iLen);
    }
    else if (FUNC_CheckShellArg(pszDir, "package directory") == 0 &&
             UPDATE_CheckParaWords(pszPara) == 0)
    {
        UPDATE_LOG("%s\n", szCmd);
        UPDATE_LOG_ECHO("Launch update cmd (%s)\n", szCmd);
        /* The relaunched updater runs under this one's single-instance lock. */
        UPDATE_ShareInstanceLock(true);
        iRet = FUNC_ExecCmd(szCmd);
        UPDATE_ShareInstanceLock(false);
    }
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Launch update cmd (%s) failed\n", szCmd);
    }
    return iRet;
}

int UPDATE_GetBinDir(const char *pszPath, char *pszOut, long lSize)
{
    if (lSize <= 1)
    {
        return -1;
    }
    /* The package is the path's last name, and only when that name is
     * "Program.bin" itself: the relaunched updater reads the directory
     * followed by that name, so a directory whose name merely contains it
     * must not be cut there. */
    std::size_t ulPathLen = strlen(pszPath);
    std::size_t ulNameLen = strlen(UPDATE_PACKAGE_NAME);
    std::size_t ulLen = ulPathLen >= ulNameLen ? ulPathLen - ulNameLen : 0;
    if (ulPathLen < ulNameLen || strcmp(pszPath + ulLen, UPDATE_PACKAGE_NAME) != 0 ||
        (ulLen > 0 && pszPath[ulLen - 1] != '/'))
    {
        UPDATE_LOG_ECHO("update invalid bin file %s (no %s).\n", pszPath, UPDATE_PACKAGE_NAME);
        return -1;
    }
    if (ulLen >= static_cast<unsigned long>(lSize))
    {
        UPDATE_LOG_ECHO("update invalid bin file %s (unexpected size %u, max %u).\n", pszPath,
                        static_cast<unsigned>(ulLen), static_cast<unsigned>(lSize - 1));
        return -1;
    }
    if (ulLen == 0)
    {
        UPDATE_CopyText(pszOut, static_cast<std::size_t>(lSize), ".");
        return 0;
    }
    memcpy(pszOut, pszPath, ulLen);
    pszOut[ulLen] = '\0';
    return 0;
}

int UPDATE_IsInRamFs(const char *pszPath)
{
    struct statfs stFs = {};
    if (statfs(pszPath, &stFs) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("update check fs of file %s error %s.\n", pszPath,
                        UPDATE_ErrorText(errno, szErr));
        return 0;
    }
    auto ulType = static_cast<unsigned long>(stFs.f_type);
    if (ulType == TMPFS_MAGIC || ulType == RAMFS_MAGIC)
    {
        return 1;
    }
    UPDATE_LOG_ECHO("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszPath, ulType,
                    static_cast<unsigned long>(TMPFS_MAGIC),
                    static_cast<unsigned long>(RAMFS_MAGIC));
    return 0;
}

int UPDATE_NeedRelocate(const char *pszPath)
{
    if (strcmp(pszPath, UPDATE_STAGED_PACKAGE) == 0)
    {
        return 0;
    }
    return UPDATE_IsInRamFs(pszPath) == 1 ? 0 : 1;
}
