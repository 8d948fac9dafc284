#define UPDATE_LOG_SOURCE "update.cpp"
#include "install/update_worker.h"

#include "common/update_exec.h"
#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_replace.h"
#include "common/update_text.h"
#include "common/update_result.h"
#include "fetch/update_obtain.h"
#include "install/update_confirm.h"
#include "install/update_install.h"
#include "board/update_mtd.h"
#include "core/update_proc.h"
#include "core/update_request.h"
#include "core/update_status.h"
#include "package/update_begun.h"
#include "package/update_gate.h"
#include "package/update_package.h"
#include "package/update_sign.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

UPDATE_WORKER_ENV_S g_stWorkerEnv = {
    .pstIdentity = &g_stDeviceIdentity,
    .pfnInstall = UPDATE_InstallImages,
    .pszRecordFile = UPDATE_RECORD_FILE,
    .pfnKillDaemons = UPDATE_KillDaemons,
    .pfnCleanUp = UPDATE_CleanUp,
    .pfnRemoveTmpFiles = UPDATE_RemoveTmpFiles,
    .pszBegunFile = UPDATE_BEGUN_FILE,
};

namespace
{

// The worker itself only clears this flag, at its end; a non-zero value comes in through
// UPDATE_SetWorkerRunning.
std::atomic<int> g_iWorkerRunning{0};

/* Room for the date line of the version record. */
constexpr std::size_t UPDATE_DATE_LINE_LEN = 64;

// Without a selected map the mask is 0, and an "all" pass then resolves to no image bits.
std::uint32_t UPDATE_BoardTypeMask()
{
    return g_pstMtdMap != nullptr ? g_pstMtdMap->ulTypeMask : 0;
}

/* The running system's inner version (the system from before the update),
 * "Unknown" when it cannot be read. */
void UPDATE_ReadPreviousInner(char (&szInnerVersion)[UPDATE_VERSION_LEN])
{
    char szPubVersion[UPDATE_VERSION_LEN] = {};
    char szDate[UPDATE_RECORD_DATE_LEN] = {};
    char szTime[UPDATE_RECORD_TIME_LEN] = {};
    UPDATE_CopyText(szPubVersion, UPDATE_UNKNOWN);
    UPDATE_CopyText(szInnerVersion, UPDATE_UNKNOWN);
    (void)UPDATE_ReadVersionFileAt(g_stWorkerEnv.pstIdentity->pszVersionFile, szPubVersion,
                                   szInnerVersion, szDate, szTime);
}

/* "Previous Verion" is pszPrevInner, the system's inner version from before
 * the update, "Upgraded Verion" the package's, then the date line. The record is made beside the
 * old one and takes its name when it is whole and on the flash, so that a power cut leaves the old
 * record or the new one. A record that cannot be written is no failure. */
void UPDATE_WriteVersionRecord(const char *pszPrevInner, const char *pszNewInner)
{
    const char *pszRecord = g_stWorkerEnv.pszRecordFile;
    UPDATE_REPLACE_S stRecord = {};
    if (UPDATE_ReplaceOpen(pszRecord, UPDATE_RECORD_MODE, &stRecord) != 0)
    {
        UPDATE_Console("Open recent update log file %s failed\n", pszRecord);
        return;
    }
    /* The third line is the one that "date" prints, written here instead
     * of by the program: the local time as "%a %b %e %H:%M:%S %Z %Y". */
    char szStamp[UPDATE_DATE_LINE_LEN] = {};
    std::time_t lNow = std::time(nullptr);
    struct tm stNow = {};
    if (lNow == static_cast<std::time_t>(-1) || localtime_r(&lNow, &stNow) == nullptr ||
        std::strftime(szStamp, sizeof(szStamp), "%a %b %e %H:%M:%S %Z %Y\n", &stNow) == 0)
    {
        szStamp[0] = '\0';
    }
    char szLines[UPDATE_RECORD_LINES_LEN] = {};
    const int iLen =
        snprintf(szLines, sizeof(szLines), "Previous Verion: %s\nUpgraded Verion: %s\n%s",
                 pszPrevInner, pszNewInner, szStamp);
    const std::size_t ulLen =
        iLen > 0 ? std::min(static_cast<std::size_t>(iLen), sizeof(szLines) - 1) : 0;
    if (UPDATE_WriteFull(stRecord.stFd.Get(), szLines, ulLen) != static_cast<ssize_t>(ulLen))
    {
        UPDATE_ReplaceAbandon(&stRecord);
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("failed to write %s, error: %s\n", pszRecord, UPDATE_ErrorText(errno, szErr));
        return;
    }
    if (UPDATE_ReplaceCommit(&stRecord) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("failed to write %s, error: %s\n", pszRecord, UPDATE_ErrorText(errno, szErr));
    }
}

/* Before the first erase: the mark that names the package whose update
 * begins, for a second run after a power cut. It is a help, not a step of
 * the update: one that cannot be written is logged and the update goes on. */
void UPDATE_MarkBegun(const UPDATE_PACKAGE_S *pstPkg, const UPDATE_HEAD_INFO_S *pstHead,
                      const char *pszPrevInner)
{
    const char *pszFile = g_stWorkerEnv.pszBegunFile;
    if (pszFile == nullptr)
    {
        return;
    }
    UPDATE_BEGUN_S stBegun = {};
    if (UPDATE_BegunOfPackage(pstPkg, pstHead->szPubVersion, pstHead->szInnerVersion, pszPrevInner,
                              &stBegun) != 0 ||
        UPDATE_SaveBegun(pszFile, &stBegun) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("failed to write %s, error: %s\n", pszFile, UPDATE_ErrorText(errno, szErr));
    }
}

/* The update has ended well: no repair is due. */
void UPDATE_UnmarkBegun()
{
    const char *pszFile = g_stWorkerEnv.pszBegunFile;
    if (pszFile != nullptr && UPDATE_RemoveSynced(pszFile) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG("failed to remove %s, error: %s\n", pszFile, UPDATE_ErrorText(errno, szErr));
    }
}

/* The sub-images of a "-check" run against the board: those of the passes
 * that the line names, or of a full update when it names none. */
int UPDATE_CheckOnlyImages(const UPDATE_INSTALL_CTX_S &stCtx)
{
    // Works on a copy, because the type bits may be widened below and the caller's request must
    // keep its own.
    UPDATE_REQUEST_S stRequest = *stCtx.pstRequest;
    UPDATE_PASS_LIST_T astPasses = {};
    if (UPDATE_ListPasses(stRequest.UpdateType, astPasses) == 0)
    {
        // The bits are added, not assigned, so UPDATE_TYPE_UPDATER survives: a line with that bit
        // alone can list no pass, yet its check must still know that the package's updater would
        // take over.
        stRequest.UpdateType = static_cast<std::uint16_t>(
            stRequest.UpdateType | (UPDATE_BoardTypeMask() & UPDATE_TYPE_ALL));
    }
    // UPDATE_CheckRequestImages overwrites the pass type and name in its context; the copy keeps
    // the caller's unchanged. The descriptor table is shared, not copied.
    UPDATE_INSTALL_CTX_S stCheck = stCtx;
    stCheck.pstRequest = &stRequest;
    return UPDATE_CheckRequestImages(&stCheck);
}

/* The ordinary route's structure check in the gate: every sub-image that the
 * request (or a "-check" of it) writes lies inside the package and fits its
 * partition, "-force" or not. */
int UPDATE_CheckWorkerImages(const UPDATE_PACKAGE_S *pstPkg, const UPDATE_FILE_STRUCT_S *pstTable,
                             unsigned long ulCount, void *pArg)
{
    (void)pstPkg;
    (void)pstTable;
    (void)ulCount;
    auto *pstCtx = static_cast<UPDATE_INSTALL_CTX_S *>(pArg);
    int iRet = pstCtx->pstRequest->CheckFlag == 1 ? UPDATE_CheckOnlyImages(*pstCtx)
                                                  : UPDATE_CheckRequestImages(pstCtx);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("update refused, nothing written.\n");
        return UPDATE_RESULT_FAILED;
    }
    return 0;
}

/* The worker's steps from the fetch to the outcome report. */
void UPDATE_RunWorker(const UPDATE_REQUEST_S *pstRequest)
{
    UPDATE_LOG("UPDATE_LoadUpdate\n");

    /* The package is read once, here, into bytes that only root can change;
     * the gate and every pass use those. */
    UPDATE_HeapHolder<UPDATE_TRUST_SET_S> stTrust = UPDATE_LoadDeviceTrust();
    UPDATE_FLOOR_S stFloor = {};
    UPDATE_LoadDeviceFloor(&stFloor);
    UPDATE_BEGUN_S stBegun = {};
    const bool bBegun =
        UPDATE_LoadBegun(g_stWorkerEnv.pszBegunFile, g_stSignEnv.uiOwner, &stBegun) == 1;
    UPDATE_PACKAGE_S stPkg = {};
    int iRet = UPDATE_ObtainPackage(pstRequest, stTrust.IsSet() && stTrust.Get()->bEnforce, &stPkg);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("compare version failed.\n");
        UPDATE_SetFailed(iRet);
        return;
    }

    unsigned long ulCount = 0;
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
        UPDATE_ReadFileStruct(stPkg.stFd.Get(), stPkg.szBinFile, &ulCount));
    if (!stTable.IsSet())
    {
        UPDATE_LOG_ECHO("update failed! please try again!\n");
        UPDATE_SetFailed(UPDATE_RESULT_FAILED);
        return;
    }

    if ((pstRequest->UpdateType & UPDATE_TYPE_UBOOT) != 0 &&
        (pstRequest->UpdateType & UPDATE_TYPE_UPDATER) == 0)
    {
        UPDATE_LOG_ECHO("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0)
        {
            UPDATE_LOG_ECHO("\r\nuser quit updating u-boot.bin!\n");
            UPDATE_SetFailed(UPDATE_RESULT_FAILED);
            return;
        }
    }

    UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = pstRequest,
                                  .ulUpdateType = 0,
                                  .pszFileName = nullptr,
                                  .pstPackage = &stPkg,
                                  .pstFileStruct = stTable.Get(),
                                  .ulSubImageCount = static_cast<std::uint32_t>(ulCount),
                                  .ulCrcNum = 0};
    /* Before "-check" passes it and before the application stops and anything
     * is erased. */
    const UPDATE_GATE_S stGate = {.pstIdentity = g_stWorkerEnv.pstIdentity,
                                  .pstTrust = stTrust.Get(),
                                  .pstFloor = &stFloor,
                                  .pstBegun = bBegun ? &stBegun : nullptr,
                                  .usForceFlag = pstRequest->ForceFlag,
                                  .bCheckCrc =
                                      pstRequest->ForceFlag != 1 || pstRequest->CheckFlag == 1,
                                  .pfnStructure = UPDATE_CheckWorkerImages,
                                  .pStructureArg = &stCtx};
    UPDATE_HEAD_INFO_S stHead = {};
    iRet = UPDATE_GatePackage(&stGate, &stPkg, stTable.Get(), ulCount, &stHead);
    stCtx.ulCrcNum = stHead.uCrcNum;
    if (iRet != 0)
    {
        stTable.Reset(nullptr);
        if (iRet == UPDATE_RESULT_BAD_CRC)
        {
            (void)g_stWorkerEnv.pfnCleanUp();
        }
        UPDATE_SetFailed(iRet);
        return;
    }
    if (pstRequest->CheckFlag == 1)
    {
        UPDATE_SetStatus(0, 0, 1);
        return;
    }

    /* The run that finishes an update begun records the version from
     * before its start, not the one that its cut left in the version file. */
    char szPrevInner[UPDATE_VERSION_LEN] = {};
    if (UPDATE_BegunIsPackage(bBegun ? &stBegun : nullptr, &stPkg, stHead.szPubVersion,
                              stHead.szInnerVersion))
    {
        (void)UPDATE_CopyText(szPrevInner, stBegun.szPrevInner);
    }
    else
    {
        UPDATE_ReadPreviousInner(szPrevInner);
    }
    UPDATE_MarkBegun(&stPkg, &stHead, szPrevInner);
    if (g_bDaemonsKilled == 0)
    {
        g_stWorkerEnv.pfnKillDaemons();
    }

    iRet = UPDATE_UpdateByType(&stCtx);
    stTable.Reset(nullptr);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("update failed! please try again!, ulRet=%d\n", iRet);
        UPDATE_SetFailed(iRet);
        return;
    }

    UPDATE_SetProgress(99);
    UPDATE_SetProgress(100);
    if (UPDATE_IsFullUpdate(pstRequest->UpdateType, UPDATE_BoardTypeMask()))
    {
        UPDATE_WriteVersionRecord(szPrevInner, stHead.szInnerVersion);
    }
    UPDATE_UnmarkBegun();
    UPDATE_LOG_ECHO("done!\n");
    (void)g_stWorkerEnv.pfnRemoveTmpFiles();
}

} // namespace

void UPDATE_SetWorkerRunning(int iRunning)
{
    g_iWorkerRunning.store(iRunning);
}

int UPDATE_IsWorkerRunning()
{
    return g_iWorkerRunning.load();
}

void *UPDATE_LoadUpdate(void *pArg)
{
    UPDATE_RunWorker(static_cast<const UPDATE_REQUEST_S *>(pArg));
    g_iWorkerRunning.store(0);
    UPDATE_WakeWatch();
    return nullptr;
}

bool UPDATE_IsFullUpdate(std::uint32_t ulTypes, std::uint32_t ulTypeMask)
{
    // Equality, not a subset test: if the board's mask is 0x07 within UPDATE_TYPE_ALL, a request
    // of 0x07 is full, 0x03 is not, and 0x0f is not either when that extra bit belongs to
    // UPDATE_TYPE_ALL.
    return (ulTypes & UPDATE_TYPE_ALL) == (ulTypeMask & UPDATE_TYPE_ALL);
}

std::size_t UPDATE_ListPasses(std::uint32_t ulRequestType, UPDATE_PASS_LIST_T &astPasses)
{
    // The updater bit is no pass of its own; UPDATE_PassType adds it back to each one.
    const std::uint32_t ulTypes = ulRequestType & ~UPDATE_TYPE_UPDATER;
    std::uint32_t ulRemaining = ulTypes;
    std::size_t ulCount = 0;
    if (UPDATE_IsFullUpdate(ulTypes, UPDATE_BoardTypeMask()))
    {
        // The single "all" pass replaces its member bits; requested bits outside UPDATE_TYPE_ALL
        // still get passes of their own after it, lowest bit first.
        ulRemaining = ulTypes & ~UPDATE_TYPE_ALL;
        astPasses[ulCount++] = {UPDATE_TYPE_ALL, UPDATE_PASS_ALL};
    }
    for (unsigned int uiBit = 0; uiBit < UPDATE_PASS_BITS; ++uiBit)
    {
        const std::uint32_t ulBit = 1U << uiBit;
        if ((ulRemaining & ulBit) != 0)
        {
            astPasses[ulCount++] = {ulBit, uiBit < g_apszUpdateFileName.size()
                                               ? g_apszUpdateFileName[uiBit]
                                               : UPDATE_PASS_UNKNOWN};
        }
    }
    return ulCount;
}

std::uint32_t UPDATE_PassType(std::uint32_t ulPassType, std::uint32_t ulRequestType)
{
    std::uint32_t ulType = ulPassType;
    if (ulType == UPDATE_TYPE_ALL)
    {
        /* The "all" pass installs only what the board supports. */
        ulType = UPDATE_BoardTypeMask() & UPDATE_TYPE_ALL;
    }
    if ((ulRequestType & UPDATE_TYPE_UPDATER) != 0)
    {
        ulType |= UPDATE_TYPE_UPDATER;
    }
    return ulType;
}

int UPDATE_CheckRequestImages(UPDATE_INSTALL_CTX_S *pstCtx)
{
    UPDATE_PASS_LIST_T astPasses = {};
    const std::size_t ulCount = UPDATE_ListPasses(pstCtx->pstRequest->UpdateType, astPasses);
    for (std::size_t ulPass = 0; ulPass < ulCount; ++ulPass)
    {
        // The same resolution as in UPDATE_UpdateOneType, so the images checked are those the
        // installation would write. The context is left holding the last pass looked at.
        pstCtx->ulUpdateType =
            UPDATE_PassType(astPasses[ulPass].ulType, pstCtx->pstRequest->UpdateType);
        pstCtx->pszFileName = astPasses[ulPass].pszName;
        if (UPDATE_CheckPassImages(pstCtx) != 0)
        {
            return -1;
        }
    }
    return 0;
}

int UPDATE_UpdateByType(UPDATE_INSTALL_CTX_S *pstCtx)
{
    UPDATE_PASS_LIST_T astPasses = {};
    const std::size_t ulCount = UPDATE_ListPasses(pstCtx->pstRequest->UpdateType, astPasses);
    for (std::size_t ulPass = 0; ulPass < ulCount; ++ulPass)
    {
        // Stored unresolved, as UPDATE_UpdateOneType expects it. A failure ends the loop, but
        // passes already installed are not undone.
        pstCtx->ulUpdateType = astPasses[ulPass].ulType;
        pstCtx->pszFileName = astPasses[ulPass].pszName;
        int iRet = UPDATE_UpdateOneType(pstCtx);
        if (iRet != 0)
        {
            UPDATE_LOG_ECHO("update %s failed! ulRet=%d\n", astPasses[ulPass].pszName, iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_UpdateOneType(UPDATE_INSTALL_CTX_S *pstCtx)
{
    // Zeroed so that no rename happens unless the installer reports a link.
    UPDATE_LINK_S stLink = {};
    pstCtx->ulUpdateType = UPDATE_PassType(pstCtx->ulUpdateType, pstCtx->pstRequest->UpdateType);

    int iRet = g_stWorkerEnv.pfnInstall(pstCtx, &stLink);
    if (stLink.iLinkCreated == 1)
    {
        // Done whether or not the installation succeeded: it leaves the package under szTarget
        // even if that name was removed meanwhile. A failed rename is only logged, and the result
        // stays the installer's.
        if (rename(stLink.szLink, stLink.szTarget) != 0)
        {
            char szErr[UPDATE_ERROR_TEXT_LEN] = {};
            UPDATE_LOG("failed to rename %s to %s, error: %s\n", stLink.szLink, stLink.szTarget,
                       UPDATE_ErrorText(errno, szErr));
        }
        else
        {
            /* When the package kept its own name, both were one file and the
             * rename changed nothing: drop the second name, which would stay
             * beside the package (on a USB stick, say). */
            (void)unlink(stLink.szLink);
        }
    }
    return iRet;
}
