#define UPDATE_LOG_SOURCE "update.cpp"
#include "install/update_install.h"

#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "custom/update_custom.h"
#include "custom/update_language.h"
#include "fetch/update_path.h"
#include "board/update_mtd.h"
#include "install/update_slave.h"
#include "core/update_proc.h"
#include "core/update_request.h"
#include "core/update_status.h"
#include "package/update_check.h"
#include "package/update_package.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *g_pszOwnUpdater = UPDATE_SELF_EXE;

namespace
{

constexpr std::uint32_t UPDATE_TYPE_MAIN_CHIP = 0x3f; /* kernel to web: stops the JFFS2 GC */

/* One main-chip write of the own-code pass, in the order of the pass: the
 * type bit, the map entry, the message before it, whether the descriptor
 * line is echoed, the message when it fails and stops the pass, or (null)
 * the step's word in the message of a failure after which the pass goes on
 * and fails only at its end, and the progress reported after the step. */
struct UPDATE_INSTALL_STEP_S
{
    std::uint32_t ulTypeBit;
    std::size_t ulEntry;
    const char *pszStart;
    bool bEchoDescriptor;
    const char *pszFailed;
    const char *pszGoesOnWord;
    std::uint32_t ulProgressAfter;
};

constexpr std::array<UPDATE_INSTALL_STEP_S, 5> UPDATE_INSTALL_STEPS = {{
    {UPDATE_TYPE_UIMAGE, UPDATE_MTD_KERNEL, "update uImage......\n", true,
     "update uImage failed.\n", nullptr, 60},
    {UPDATE_TYPE_PROGRAM, UPDATE_MTD_PROGRAM, "update program......\n", false,
     "update program failed.\n", nullptr, 70},
    {UPDATE_TYPE_ACTIVEX, UPDATE_MTD_ACTIVEX, "update web oem activex & logo......\n", false,
     nullptr, "web", 80},
    {UPDATE_TYPE_UBOOT, UPDATE_MTD_UBOOT, "loading u-boot.bin....\n", false,
     "update uboot failed.\n", nullptr, 85},
    {UPDATE_TYPE_CONFIG, UPDATE_MTD_CONFIG, "loading config....\n", false, nullptr, "config", 0},
}};

static_assert(
    []
    {
        for (const UPDATE_INSTALL_STEP_S &stStep : UPDATE_INSTALL_STEPS)
        {
            if ((stStep.pszFailed == nullptr) == (stStep.pszGoesOnWord == nullptr))
            {
                return false;
            }
        }
        return true;
    }(),
    "every step either stops the pass or has its word");

/* The descriptor of package slot iSlot, or null when the slot is empty. */
const UPDATE_FILE_STRUCT_S *UPDATE_SlotFile(const UPDATE_INSTALL_CTX_S *pstCtx, int iSlot)
{
    if (iSlot < 0 || UPDATE_IsSlotEmpty(pstCtx->pstFileStruct, pstCtx->ulSubImageCount,
                                        static_cast<unsigned long>(iSlot)))
    {
        return nullptr;
    }
    return &pstCtx->pstFileStruct[iSlot];
}

int UPDATE_WebSlot()
{
    return g_pstMtdMap->astEntry[UPDATE_MTD_ACTIVEX].iFileIndex;
}

/* True when pszName (not followed) is a second name of the held package. */
bool UPDATE_IsHeldName(const char *pszName, const UPDATE_PACKAGE_S *pstPkg)
{
    struct stat stName = {};
    return lstat(pszName, &stName) == 0 && S_ISREG(stName.st_mode) &&
           stName.st_ino == pstPkg->ulIno && stName.st_dev == pstPkg->ulDev;
}

/* Hands the pass over to the package's updater pstUpdater, which reads the
 * held package by its name in the folder given to it. The held bytes are
 * in RAM and root's alone, so they are not copied again. */
int UPDATE_HandOver(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink,
                    const UPDATE_FILE_STRUCT_S *pstUpdater)
{
    char szUpdatePara[UPDATE_PATH_LEN] = {};
    char szDir[UPDATE_PATH_LEN] = {};
    const UPDATE_PACKAGE_S *pstPkg = pstCtx->pstPackage;

    int iRet = UPDATE_ReplaceUpdate(pstUpdater, pstPkg);
    if (iRet != 0)
    {
        return iRet;
    }
    /* The updater started here must not hand over once more. */
    std::uint32_t ulFlags = pstCtx->ulUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_UPDATER);
    UPDATE_EncodeType(ulFlags, 0, szUpdatePara);
    UPDATE_EncodeFlags(pstCtx->pstRequest->ForceFlag, 0, szUpdatePara);
    UPDATE_LOG_ECHO("after encode, szUpdatePara: %s\n", szUpdatePara);

    /* A copy lies in the staged package's folder, named as a relocated
     * package's folder always was ("/tmp"); a package in place is read in
     * its own. */
    iRet = UPDATE_GetBinDir(pstPkg->szBinFile, szDir, sizeof(szDir));
    if (iRet != 0)
    {
        return iRet;
    }
    std::size_t ulDirLen = strlen(szDir);
    if (pstPkg->eFrom == UPDATE_HELD_COPIED && ulDirLen > 1 && szDir[ulDirLen - 1] == '/')
    {
        szDir[ulDirLen - 1] = '\0';
    }
    if (UPDATE_CheckHeldName(pstPkg) != 0)
    {
        return -1;
    }

    (void)snprintf(pstLink->szLink, sizeof(pstLink->szLink), "%s/ln%s", szDir, pstCtx->pszFileName);
    (void)snprintf(pstLink->szTarget, sizeof(pstLink->szTarget), "%s/%s", szDir,
                   UPDATE_PACKAGE_NAME);
    /* The second name is the package's alone: whatever else stands there
     * (another user's file, a link, a FIFO) goes before the link is made. */
    if (!UPDATE_IsHeldName(pstLink->szLink, pstPkg))
    {
        if (UPDATE_RemoveTmpName(pstLink->szLink) != 0)
        {
            char szErr[UPDATE_ERROR_TEXT_LEN] = {};
            UPDATE_LOG_ECHO("failed to remove %s, error %s\n", pstLink->szLink,
                            UPDATE_ErrorText(errno, szErr));
            return -1;
        }
        iRet = UPDATE_CreateHardLink(pstLink);
        if (iRet != 0)
        {
            return iRet;
        }
        pstLink->iLinkCreated = 1;
    }
    UPDATE_SetProgress(20);
    /* The package's updater writes the progress while this one waits. */
    UPDATE_FollowRateFile(true);
    iRet = UPDATE_LaunchUpdate(szDir, szUpdatePara);
    UPDATE_FollowRateFile(false);
    return iRet;
}

/* True when pszPath is a program that no other user can change: a file of
 * this user's own (UPDATE_IsOwnFile) that it may run, or, for /tmp/busybox,
 * this user's link to the updater's own /tmp/update or /tmp/memupdate. /tmp
 * is shared, and a
 * program that another user put there must not run with the updater's
 * rights. */
bool UPDATE_IsOwnProgram(const char *pszPath)
{
    struct stat stName = {};
    if (lstat(pszPath, &stName) != 0)
    {
        return false;
    }
    if (S_ISLNK(stName.st_mode))
    {
        char szTarget[UPDATE_PATH_LEN] = {};
        ssize_t lLen = readlink(pszPath, szTarget, sizeof(szTarget) - 1);
        const bool bKnownTarget = lLen > 0 && (strcmp(szTarget, UPDATE_RAM_UPDATE) == 0 ||
                                               strcmp(szTarget, UPDATE_MEMUPDATE_PATH) == 0);
        return stName.st_uid == geteuid() && bKnownTarget && strcmp(pszPath, szTarget) != 0 &&
               UPDATE_IsOwnProgram(szTarget);
    }
    return UPDATE_IsOwnTmpFile(pszPath) && (stName.st_mode & S_IXUSR) != 0;
}

/* True when the two open files hold the same bytes. */
bool UPDATE_IsSameContent(int iFdA, int iFdB)
{
    struct stat stA = {};
    struct stat stB = {};
    if (fstat(iFdA, &stA) != 0 || fstat(iFdB, &stB) != 0 || stA.st_size != stB.st_size)
    {
        return false;
    }
    if (stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino)
    {
        return true;
    }
    constexpr std::size_t ulChunk = 65536;
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(2 * ulChunk)));
    if (!stBuf.IsSet())
    {
        return false;
    }
    for (off_t lPos = 0; lPos < stA.st_size;)
    {
        ssize_t lA = pread(iFdA, stBuf.Get(), ulChunk, lPos);
        ssize_t lB = pread(iFdB, stBuf.Get() + ulChunk, ulChunk, lPos);
        if (lA <= 0 || lA != lB ||
            memcmp(stBuf.Get(), stBuf.Get() + ulChunk, static_cast<std::size_t>(lA)) != 0)
        {
            return false;
        }
        lPos += lA;
    }
    return true;
}

/* True when pszPath is this updater's own bytes: a program that no other
 * user can change (UPDATE_IsOwnProgram) holding exactly what the running
 * updater holds. Another updater left there by an earlier run, a package's
 * own included, is not. */
bool UPDATE_IsOwnUpdater(const char *pszPath)
{
    if (!UPDATE_IsOwnProgram(pszPath))
    {
        return false;
    }
    UPDATE_FdHolder stFile(open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    UPDATE_FdHolder stSelf(open(g_pszOwnUpdater, O_RDONLY | O_CLOEXEC));
    return stFile.IsOpen() && stSelf.IsOpen() && UPDATE_IsSameContent(stFile.Get(), stSelf.Get());
}

/* True when /tmp/memupdate is the very file that runs (the relocated image)
 * and a program of this user's own. */
bool UPDATE_RunsFromMemupdate()
{
    struct stat stSelf = {};
    struct stat stCopy = {};
    return stat(g_pszOwnUpdater, &stSelf) == 0 && lstat(UPDATE_MEMUPDATE_PATH, &stCopy) == 0 &&
           stSelf.st_dev == stCopy.st_dev && stSelf.st_ino == stCopy.st_ino &&
           UPDATE_IsOwnProgram(UPDATE_MEMUPDATE_PATH);
}

/* Makes /tmp/busybox a link to pszTarget, as "ln -s" would, without a
 * program: symlink() neither follows nor replaces what stands at the name,
 * and a name that another user put back after it was removed is removed
 * again, a few times. The link must then be this updater
 * (UPDATE_IsOwnUpdater), or it goes again. 0, or -1. */
int UPDATE_LinkBusybox(const char *pszTarget)
{
    constexpr int iTries = 3;
    for (int iTry = 0; iTry < iTries; iTry++)
    {
        if (symlink(pszTarget, UPDATE_BUSYBOX_PATH) == 0)
        {
            if (UPDATE_IsOwnUpdater(UPDATE_BUSYBOX_PATH))
            {
                return 0;
            }
            (void)UPDATE_RemoveTmpName(UPDATE_BUSYBOX_PATH);
            return -1;
        }
        if (errno != EEXIST || UPDATE_RemoveTmpName(UPDATE_BUSYBOX_PATH) != 0)
        {
            return -1;
        }
    }
    return -1;
}

/* Makes sure /tmp/busybox is this updater for the flash tools (the package's
 * updater of a hand-over runs as /tmp/busybox itself): a link to
 * /tmp/update when that is this updater, else a link to /tmp/memupdate when
 * the updater runs from there, else a copy of the running program into a
 * new file of the updater's own. Whatever else stood there goes. */
int UPDATE_EnsureBusybox()
{
    struct stat stName = {};
    if (lstat(UPDATE_BUSYBOX_PATH, &stName) == 0)
    {
        if (UPDATE_IsOwnUpdater(UPDATE_BUSYBOX_PATH))
        {
            return 0;
        }
        if (UPDATE_IsOwnProgram(UPDATE_BUSYBOX_PATH))
        {
            UPDATE_LOG_ECHO("%s is not this updater, replaced.\n", UPDATE_BUSYBOX_PATH);
        }
        else
        {
            UPDATE_LOG_ECHO("%s belongs to another user, replaced.\n", UPDATE_BUSYBOX_PATH);
        }
        if (UPDATE_RemoveTmpName(UPDATE_BUSYBOX_PATH) != 0)
        {
            char szErr[UPDATE_ERROR_TEXT_LEN] = {};
            UPDATE_LOG_ECHO("remove %s failed, error: %s\n", UPDATE_BUSYBOX_PATH,
                            UPDATE_ErrorText(errno, szErr));
            return -1;
        }
    }
    char szCmd[UPDATE_PATH_LEN] = {};
    int iRet = 0;
    const char *pszLinkTo = nullptr;
    if (UPDATE_IsOwnUpdater(UPDATE_RAM_UPDATE))
    {
        pszLinkTo = UPDATE_RAM_UPDATE;
    }
    else if (UPDATE_RunsFromMemupdate())
    {
        pszLinkTo = UPDATE_MEMUPDATE_PATH;
    }
    if (pszLinkTo != nullptr)
    {
        /* The command that the link stands for names it in a failure. */
        (void)snprintf(szCmd, sizeof(szCmd), "ln -s %s %s", pszLinkTo, UPDATE_BUSYBOX_PATH);
        iRet = UPDATE_LinkBusybox(pszLinkTo);
    }
    else
    {
        char szExe[UPDATE_EXE_PATH_LEN] = {};
        if (strcmp(g_pszOwnUpdater, UPDATE_SELF_EXE) != 0)
        {
            (void)UPDATE_CopyText(szExe, g_pszOwnUpdater);
        }
        else if (UPDATE_ReadSelfExe(szExe) != 0)
        {
            char szErr[UPDATE_ERROR_TEXT_LEN] = {};
            UPDATE_LOG_ECHO("read update link failed, error: %s\n", UPDATE_ErrorText(errno, szErr));
            return -1;
        }
        (void)snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szExe, UPDATE_BUSYBOX_PATH);
        /* cp fills a file of our own, which nobody else can replace in /tmp
         * before it runs: it never writes through what stood there. */
        UPDATE_FdHolder stFd(
            UPDATE_OpenTmpName(UPDATE_BUSYBOX_PATH, O_WRONLY, UPDATE_UNPACK_MODE, UPDATE_TMP_NEW));
        iRet = stFd.IsOpen() && stFd.Close() == 0 && FUNC_CheckShellArg(szExe, "updater path") == 0
                   ? FUNC_ExecCmd(szCmd)
                   : -1;
    }
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("exec cmd %s failed\n", szCmd);
    }
    return iRet;
}

/* Extracts and applies the customization archive when the package has one;
 * a boot-loader pass leaves it alone. */
int UPDATE_ApplyCustom(const UPDATE_INSTALL_CTX_S *pstCtx)
{
    int iSlot = UPDATE_WebSlot() + UPDATE_CUSTOM_SLOT_STEP;
    const UPDATE_FILE_STRUCT_S *pstCustom = UPDATE_SlotFile(pstCtx, iSlot);
    UPDATE_LOG("customization length: %d.\n",
               pstCustom != nullptr ? static_cast<int>(pstCustom->FileLength) : 0);
    if (pstCustom == nullptr || (pstCtx->ulUpdateType & UPDATE_TYPE_UBOOT) != 0)
    {
        return 0;
    }
    UPDATE_LOG("update custom file.\n");
    int iRet = UPDATE_UnpackFrom(pstCtx->pstPackage->stFd.Get(), pstCustom->FileOffset,
                                 pstCustom->FileLength, UPDATE_CUSTOM_ZIP);
    if (iRet != 0)
    {
        UPDATE_LOG("update unpack custom file failed.\n");
        return iRet;
    }
    UPDATE_LOG("update UPDATE_LoadCustom.\n");
    if (UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP) != 0)
    {
        UPDATE_LOG("load custom failed.\n");
    }
    return 0;
}

/* Installs the pass with this updater's own code. */
int UPDATE_InstallOwn(const UPDATE_INSTALL_CTX_S *pstCtx)
{
    const std::uint32_t ulFlags = pstCtx->ulUpdateType;
    /* Nothing of the pass is written unless all of it can be. */
    int iRet = UPDATE_CheckPassImages(pstCtx);
    if (iRet != 0)
    {
        return iRet;
    }
    UPDATE_LoadLanguage();
    iRet = UPDATE_EnsureBusybox();
    if (iRet != 0)
    {
        return iRet;
    }
    iRet = UPDATE_ApplyCustom(pstCtx);
    if (iRet != 0)
    {
        return iRet;
    }
    if ((ulFlags & UPDATE_TYPE_MAIN_CHIP) != 0)
    {
        UPDATE_KillJffs2Gc();
    }
    /* The first failure of a step that does not stop the pass. */
    int iLaterRet = 0;
    for (const UPDATE_INSTALL_STEP_S &stStep : UPDATE_INSTALL_STEPS)
    {
        if ((ulFlags & stStep.ulTypeBit) != 0)
        {
            if (stStep.ulTypeBit == UPDATE_TYPE_CONFIG)
            {
                UPDATE_LOG_ECHO("remount config mtd as read-only\n");
                (void)FUNC_ExecCmd(UPDATE_RemountCmd(UPDATE_IsBoardListB(), UPDATE_IsBoardListC()));
            }
            UPDATE_LOG_ECHO("%s", stStep.pszStart);
            iRet = UPDATE_WriteEntry(pstCtx, stStep.ulEntry, stStep.bEchoDescriptor);
            if (iRet != 0 && stStep.pszFailed != nullptr)
            {
                UPDATE_LOG("%s", stStep.pszFailed);
                return iRet;
            }
            if (iRet != 0)
            {
                UPDATE_LOG_ECHO("update %s failed: %s left erased.\n", stStep.pszGoesOnWord,
                                g_pstMtdMap->astEntry[stStep.ulEntry].pszMtdDev);
                iLaterRet = iLaterRet != 0 ? iLaterRet : iRet;
            }
        }
        if (stStep.ulProgressAfter != 0)
        {
            UPDATE_SetProgress(stStep.ulProgressAfter);
        }
    }
    iRet = UPDATE_UpdateSlave(pstCtx);
    return iRet != 0 ? iRet : iLaterRet;
}

} // namespace

int UPDATE_CheckPassImages(const UPDATE_INSTALL_CTX_S *pstCtx)
{
    const std::uint32_t ulFlags = pstCtx->ulUpdateType;
    /* A pass that the package's updater takes writes nothing here. */
    if ((ulFlags & UPDATE_TYPE_UPDATER) != 0 &&
        UPDATE_SlotFile(pstCtx, UPDATE_WebSlot() + UPDATE_UPDATER_SLOT_FROM_WEB) != nullptr)
    {
        return 0;
    }
    for (const UPDATE_INSTALL_STEP_S &stStep : UPDATE_INSTALL_STEPS)
    {
        if ((ulFlags & stStep.ulTypeBit) != 0 && UPDATE_CheckEntry(pstCtx, stStep.ulEntry) != 0)
        {
            return -1;
        }
    }
    return UPDATE_CheckSlaveImages(pstCtx);
}

const char *UPDATE_RemountCmd(int bBoardListB, int bBoardListC)
{
    return bBoardListB == 1 || bBoardListC == 1 ? UPDATE_REMOUNT_JFFS2 : UPDATE_REMOUNT_YAFFS2;
}

int UPDATE_InstallImages(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink)
{
    pstLink->iLinkCreated = 0;

    /* The CRC of the held bytes, measured in their one read: they cannot
     * have changed since, so the pass does not read them again. */
    const UPDATE_PACKAGE_S *pstPkg = pstCtx->pstPackage;
    if (pstCtx->pstRequest->ForceFlag != 1 &&
        (!pstPkg->bMeasured || pstPkg->uCrcNum != pstCtx->ulCrcNum))
    {
        UPDATE_LOG("Read head crc: %u, count file crc: %u.", pstCtx->ulCrcNum, pstPkg->uCrcNum);
        UPDATE_LOG_ECHO("update check crc failed.\n");
        (void)UPDATE_CleanUp();
        return UPDATE_RESULT_BAD_CRC;
    }

    char szCmd[UPDATE_PATH_LEN] = {};
    UPDATE_LOG("rm oem \n");
    (void)snprintf(szCmd, sizeof(szCmd), "rm -rf %s", UPDATE_OEM_DIR);
    int iRet = UPDATE_RemoveTree(UPDATE_OEM_DIR);
    if (iRet != 0)
    {
        UPDATE_LOG("rm oem : %s failed.\n", szCmd);
        return iRet;
    }

    if ((pstCtx->ulUpdateType & UPDATE_TYPE_UPDATER) != 0)
    {
        const UPDATE_FILE_STRUCT_S *pstUpdater =
            UPDATE_SlotFile(pstCtx, UPDATE_WebSlot() + UPDATE_UPDATER_SLOT_FROM_WEB);
        if (pstUpdater != nullptr)
        {
            return UPDATE_HandOver(pstCtx, pstLink, pstUpdater);
        }
    }
    return UPDATE_InstallOwn(pstCtx);
}
