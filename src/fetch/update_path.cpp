#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_path.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "common/update_result.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "fetch/update_obtain.h"
#include "board/update_mtd.h"
#include "core/update_proc.h"
#include "core/update_status.h"
#include "core/update_usage.h"
#include "package/update_gate.h"
#include "package/update_sign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

/* The route's structure check: the package carries an updater to hand
 * over to. */
int UPDATE_CheckCarriesUpdater(const UPDATE_PACKAGE_S *pstPkg, const UPDATE_FILE_STRUCT_S *pstTable,
                               unsigned long ulCount, void *pArg)
{
    (void)pstPkg;
    (void)pArg;
    long lSlot = UPDATE_UpdaterSlot();
    if (lSlot < 0 || UPDATE_IsSlotEmpty(pstTable, ulCount, static_cast<unsigned long>(lSlot)))
    {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        return UPDATE_RESULT_FAILED;
    }
    return 0;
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
     * those the two are one file (whether it is installed from a copy is
     * decided once, when it is obtained). A cloud download always lands in
     * the staged file, whatever "-path" says. */
    if (pstReq->PathFlag == 1 && usTrans != UPDATE_TRANS_NIMBUS)
    {
        snprintf(szRemote, sizeof(szRemote), "%s/%s", pstReq->FilePath, UPDATE_PACKAGE_NAME);
        bool bInPlace = usTrans == UPDATE_TRANS_LOCAL || usTrans == UPDATE_TRANS_WEB;
        snprintf(szStaged, sizeof(szStaged), "%s",
                 bInPlace ? szRemote : g_stFetchEnv.pszStagedFile);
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
    char szDir[UPDATE_PATH_LEN] = {};
    char szPara[UPDATE_PARA_LEN] = {};

    if (!UPDATE_IsKnownTrans(pstReq->TransType))
    {
        UPDATE_Usage();
        fflush(stdout);
        return UPDATE_RESULT_FAILED;
    }
    int iRet = UPDATE_CheckRemoteAddr(pstReq);
    if (iRet != 0)
    {
        return iRet;
    }

    UPDATE_HeapHolder<UPDATE_TRUST_SET_S> stTrust = UPDATE_LoadDeviceTrust();
    UPDATE_FLOOR_S stFloor = {};
    UPDATE_LoadDeviceFloor(&stFloor);
    UPDATE_PACKAGE_S stPkg = {};
    iRet = UPDATE_ObtainPackage(pstReq, stTrust.IsSet() && stTrust.Get()->bEnforce, &stPkg);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Get File failed.");
        UPDATE_SetFailed(iRet);
        return iRet;
    }

    unsigned long ulCount = 0;
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
        UPDATE_ReadFileStruct(stPkg.stFd.Get(), stPkg.szBinFile, &ulCount));
    if (!stTable.IsSet())
    {
        UPDATE_LOG_ECHO("update failed! please try again!");
        UPDATE_SetFailed(UPDATE_RESULT_FAILED);
        return UPDATE_RESULT_FAILED;
    }
    /* The package's updater runs as root: it is extracted and run only from
     * a package that passed the gate of an ordinary update. */
    const UPDATE_GATE_S stGate = {.pstIdentity = g_pstHandOverIdentity,
                                  .pstTrust = stTrust.Get(),
                                  .pstFloor = &stFloor,
                                  .pstBegun = nullptr,
                                  .usForceFlag = pstReq->ForceFlag,
                                  .bCheckCrc = pstReq->ForceFlag != 1 || pstReq->CheckFlag == 1,
                                  .pfnStructure = UPDATE_CheckCarriesUpdater,
                                  .pStructureArg = nullptr};
    UPDATE_HEAD_INFO_S stHead = {};
    iRet = UPDATE_GatePackage(&stGate, &stPkg, stTable.Get(), ulCount, &stHead);
    if (iRet != 0)
    {
        UPDATE_SetFailed(iRet);
        return iRet;
    }
    iRet = UPDATE_ReplaceUpdate(&stTable.Get()[UPDATE_UpdaterSlot()], &stPkg);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_SetFailed(iRet);
        return iRet;
    }
    if (UPDATE_GetBinDir(stPkg.szBinFile, szDir, sizeof(szDir)) != 0)
    {
        return UPDATE_RESULT_FAILED;
    }
    UPDATE_EncodePara(pstReq, pszExtra, szPara);
    /* The package's updater reads the package by its name. */
    if (UPDATE_CheckHeldName(&stPkg) != 0)
    {
        return UPDATE_RESULT_FAILED;
    }
    return UPDATE_LaunchUpdate(szDir, szPara);
}

int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S *pstUpdater, const UPDATE_PACKAGE_S *pstPkg)
{
    UPDATE_LOG("replace update ......\n");
    /* FileName comes from the package and need not end inside its field. */
    UPDATE_LOG("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
               static_cast<int>(sizeof(pstUpdater->FileName)), pstUpdater->FileName,
               static_cast<int>(pstUpdater->FileLength), static_cast<int>(pstUpdater->FileOffset),
               pstPkg->szBinFile);
    /* From the held bytes that passed the gate, not from the name. */
    int iRet = UPDATE_UnpackFrom(pstPkg->stFd.Get(), pstUpdater->FileOffset, pstUpdater->FileLength,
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
