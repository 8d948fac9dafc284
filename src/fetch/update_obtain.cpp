#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_obtain.h"

#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "core/update_proc.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "fetch/update_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

UPDATE_PKG_LOOK_PFN g_pfnPackageLook = UPDATE_LookAtPackage;

namespace
{

constexpr mode_t UPDATE_OTHERS_WRITE = S_IWGRP | S_IWOTH;
constexpr std::size_t UPDATE_FD_PATH_LEN = 32; /* "/proc/self/fd/N" */

bool UPDATE_IsLocalTrans(std::uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_LOCAL || usTransType == UPDATE_TRANS_WEB;
}

/* A folder in which no other user can add, remove or rename a name: owned by
 * this user or root, and writable by no one else unless it is sticky. */
bool UPDATE_IsGuardedFolder(const struct stat &stInfo)
{
    bool bOwner = stInfo.st_uid == geteuid() || stInfo.st_uid == 0;
    bool bOthersWrite = (stInfo.st_mode & UPDATE_OTHERS_WRITE) != 0;
    return S_ISDIR(stInfo.st_mode) && bOwner && (!bOthersWrite || (stInfo.st_mode & S_ISVTX) != 0);
}

/* True when the absolute pszPath leads, without a link, to the file
 * stFile, and no folder on its way up to the root is a link or lets another
 * user put something else under the names below it. */
bool UPDATE_IsGuardedName(const char *pszPath, const struct stat &stFile)
{
    char szPath[UPDATE_PATH_LEN] = {};
    struct stat stInfo = {};
    if (pszPath[0] != '/' || UPDATE_CopyText(szPath, pszPath) != 0 || lstat(szPath, &stInfo) != 0 ||
        !S_ISREG(stInfo.st_mode) || stInfo.st_dev != stFile.st_dev ||
        stInfo.st_ino != stFile.st_ino)
    {
        return false;
    }
    for (char *pszSlash = strrchr(szPath, '/'); pszSlash != nullptr;
         pszSlash = strrchr(szPath, '/'))
    {
        bool bRoot = pszSlash == szPath;
        pszSlash[bRoot ? 1 : 0] = '\0';
        if (lstat(szPath, &stInfo) != 0 || !UPDATE_IsGuardedFolder(stInfo))
        {
            return false;
        }
        if (bRoot)
        {
            break;
        }
    }
    return true;
}

/* Holds and measures the file on iFd, the package at pszBinFile itself. */
int UPDATE_HoldAndMeasure(int iFd, const char *pszBinFile, bool bDigest, UPDATE_PACKAGE_S *pstPkg)
{
    if (UPDATE_HoldPackage(iFd, pszBinFile, pstPkg) != 0 ||
        UPDATE_MeasurePackage(pstPkg->stFd.Get(), -1, pstPkg->ullSize, bDigest, pstPkg) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("read %s failed (error %s)\n", pszBinFile, UPDATE_ErrorText(errno, szErr));
        return UPDATE_RESULT_FAILED;
    }
    return 0;
}

/* The copy of the local package open on stLook.iFd into a new staged
 * package, made and measured in the one read, then held. A folder without
 * room for it is refused before anything is written; a copy that fails is
 * removed. */
int UPDATE_CopyAndMeasure(const char *pszPath, UPDATE_PKG_LOOK_S *pstLook, bool bDigest,
                          UPDATE_PACKAGE_S *pstPkg)
{
    UPDATE_FdHolder stIn(pstLook->iFd);
    pstLook->iFd = -1;
    const char *pszStaged = g_stFetchEnv.pszStagedFile;
    const auto ullSize = static_cast<std::uint64_t>(pstLook->stFile.st_size);

    char szDir[UPDATE_PATH_LEN] = {};
    (void)UPDATE_CopyText(szDir, pszStaged);
    char *pszSlash = strrchr(szDir, '/');
    if (pszSlash != nullptr)
    {
        pszSlash[pszSlash == szDir ? 1 : 0] = '\0';
    }
    /* The passes copy the updater there too, for the flash tools: a copy of
     * the package that leaves no room for it would fail the update only
     * after the application has stopped. */
    struct stat stSelf = {};
    const std::uint64_t ullNeeded =
        ullSize +
        (stat(UPDATE_SELF_EXE, &stSelf) == 0 ? static_cast<std::uint64_t>(stSelf.st_size) : 0);
    struct statvfs stFs = {};
    if (pszSlash != nullptr && statvfs(szDir, &stFs) == 0 &&
        static_cast<std::uint64_t>(stFs.f_bavail) * stFs.f_frsize < ullNeeded)
    {
        UPDATE_LOG_ECHO("no room for a copy of %s in %s: %llu bytes needed with the updater's "
                        "copy, %llu free\n",
                        pszPath, szDir, static_cast<unsigned long long>(ullNeeded),
                        static_cast<unsigned long long>(stFs.f_bavail) * stFs.f_frsize);
        return UPDATE_RESULT_FAILED;
    }

    /* The source is open already: it may be the staged name itself, which
     * the new file then replaces while the old one is read. */
    UPDATE_FdHolder stOut(UPDATE_OpenStagedPackage(pszStaged));
    int iRet = stOut.IsOpen()
                   ? UPDATE_MeasurePackage(stIn.Get(), stOut.Get(), ullSize, bDigest, pstPkg)
                   : UPDATE_MEASURE_WRITE_FAILED;
    if (iRet != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("copy %s to %s failed (error %s)\n", pszPath, pszStaged,
                        UPDATE_ErrorText(errno, szErr));
        stOut.Reset(-1);
        (void)UPDATE_RemoveTmpName(pszStaged);
        return UPDATE_RESULT_FAILED;
    }
    /* The bytes just written and measured: the descriptor that wrote them
     * is the one held. */
    if (UPDATE_HoldPackage(stOut.Release(), pszStaged, pstPkg) != 0)
    {
        (void)UPDATE_RemoveTmpName(pszStaged);
        return UPDATE_RESULT_FAILED;
    }
    pstPkg->eFrom = UPDATE_HELD_COPIED;
    return 0;
}

/* The local package at pszPath: one look, one decision, one read. */
int UPDATE_ObtainLocal(const char *pszPath, bool bDigest, UPDATE_PACKAGE_S *pstPkg)
{
    UPDATE_PKG_LOOK_S stLook = {};
    stLook.iFd = -1;
    g_pfnPackageLook(pszPath, &stLook);
    UPDATE_FdHolder stLooked(stLook.iFd);
    switch (UPDATE_PlacePackage(&stLook))
    {
    case UPDATE_PKG_REFUSED:
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("Get Binfile: %s failed (%s)\n", pszPath,
                        stLook.iErrno != 0 ? UPDATE_ErrorText(stLook.iErrno, szErr)
                                           : "not a regular file");
        return UPDATE_RESULT_FAILED;
    }
    case UPDATE_PKG_IN_PLACE:
        pstPkg->eFrom = UPDATE_HELD_IN_PLACE;
        return UPDATE_HoldAndMeasure(stLooked.Release(), pszPath, bDigest, pstPkg);
    case UPDATE_PKG_COPY_SHARED:
        UPDATE_LOG_ECHO("%s can be changed by other users, copied to %s\n", pszPath,
                        g_stFetchEnv.pszStagedFile);
        break;
    case UPDATE_PKG_COPY_TO_RAM:
        UPDATE_LOG_ECHO("update relocate %s -> %s\n", pszPath, g_stFetchEnv.pszStagedFile);
        break;
    }
    stLook.iFd = stLooked.Release();
    return UPDATE_CopyAndMeasure(pszPath, &stLook, bDigest, pstPkg);
}

} // namespace

void UPDATE_LookAtPackage(const char *pszPath, UPDATE_PKG_LOOK_S *pstLook)
{
    *pstLook = {};
    pstLook->iFd = -1;
    /* The name is resolved without opening what it names: a device or FIFO
     * that another user put there, or linked there, is never opened. Only a
     * regular file is, and through that same inode. */
    UPDATE_FdHolder stPath(open(pszPath, O_PATH | O_CLOEXEC));
    if (!stPath.IsOpen() || fstat(stPath.Get(), &pstLook->stFile) != 0)
    {
        pstLook->iErrno = errno;
        return;
    }
    if (!S_ISREG(pstLook->stFile.st_mode))
    {
        return;
    }
    char szInode[UPDATE_FD_PATH_LEN] = {};
    (void)snprintf(szInode, sizeof(szInode), "/proc/self/fd/%d", stPath.Get());
    UPDATE_FdHolder stFd(open(szInode, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    struct stat stOpened = {};
    struct statfs stFs = {};
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stOpened) != 0 || fstatfs(stFd.Get(), &stFs) != 0)
    {
        pstLook->iErrno = errno;
        return;
    }
    if (stOpened.st_dev != pstLook->stFile.st_dev || stOpened.st_ino != pstLook->stFile.st_ino)
    {
        pstLook->iErrno = ESTALE;
        return;
    }
    auto ulType = static_cast<unsigned long>(stFs.f_type);
    pstLook->bInRam = ulType == TMPFS_MAGIC || ulType == RAMFS_MAGIC;
    pstLook->bNameGuarded = UPDATE_IsGuardedName(pszPath, pstLook->stFile);
    pstLook->iFd = stFd.Release();
}

UPDATE_PKG_PLACE_E UPDATE_PlacePackage(const UPDATE_PKG_LOOK_S *pstLook)
{
    const struct stat &stFile = pstLook->stFile;
    if (pstLook->iFd < 0 || !S_ISREG(stFile.st_mode))
    {
        return UPDATE_PKG_REFUSED;
    }
    /* Whoever may write the file, or put another under its name, decides
     * what a later read finds: the bytes are copied once and those are used. */
    if (stFile.st_uid != geteuid() || (stFile.st_mode & UPDATE_OTHERS_WRITE) != 0 ||
        !pstLook->bNameGuarded)
    {
        return UPDATE_PKG_COPY_SHARED;
    }
    /* A flash file system may be among the partitions that the update
     * rewrites, and a medium may answer a second read otherwise: the
     * package is read once into RAM. */
    return pstLook->bInRam ? UPDATE_PKG_IN_PLACE : UPDATE_PKG_COPY_TO_RAM;
}

int UPDATE_ObtainPackage(const UPDATE_REQUEST_S *pstReq, bool bDigest, UPDATE_PACKAGE_S *pstPkg)
{
    char szRemote[UPDATE_PATH_LEN] = {};
    char szStaged[UPDATE_PATH_LEN] = {};
    UPDATE_GetBinPath(pstReq, szRemote, szStaged);
    (void)UPDATE_CopyText(pstPkg->szOrigin,
                          pstReq->TransType == UPDATE_TRANS_NIMBUS ? pstReq->Url : szRemote);

    int iRet = UPDATE_GetRemoteFile(pstReq->TransType, pstReq->RemoteAddr, pstReq->UserName,
                                    pstReq->Password, szRemote, pstReq->Url);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }
    if (UPDATE_IsLocalTrans(pstReq->TransType))
    {
        UPDATE_LOG("open file:%s\n", szRemote);
        return UPDATE_ObtainLocal(szRemote, bDigest, pstPkg);
    }
    /* The download of this run, in a file of the updater's own. */
    UPDATE_LOG("open file:%s\n", szStaged);
    UPDATE_FdHolder stFd(UPDATE_OpenOwnFileForRead(szStaged));
    if (!stFd.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("Get version failed (error %s)\n", UPDATE_ErrorText(errno, szErr));
        return UPDATE_RESULT_FAILED;
    }
    pstPkg->eFrom = UPDATE_HELD_FETCHED;
    return UPDATE_HoldAndMeasure(stFd.Release(), szStaged, bDigest, pstPkg);
}
