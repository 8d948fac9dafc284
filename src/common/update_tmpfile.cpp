#include "common/update_tmpfile.h"

#include "common/update_defs.h"
#include "common/update_raii.h"
#include "common/update_text.h"

#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

/* Attempts to replace a name that someone else keeps recreating. */
constexpr int UPDATE_TMP_CREATE_TRIES = 3;

constexpr mode_t UPDATE_OTHERS_WRITE = S_IWGRP | S_IWOTH;

/* The flags of an opener that decide how the file is used, not how it is
 * found: O_TRUNC is applied only once the file is known to be our own. */
constexpr int UPDATE_TMP_OPEN_FLAGS = O_ACCMODE | O_APPEND | O_SYNC;

/* The folder of pszPath into szDir, and its final name in *ppszName. 0, or
 * -1 (errno). */
int UPDATE_SplitPath(const char *pszPath, char (&szDir)[UPDATE_PATH_LEN], const char **ppszName)
{
    const char *pszSlash = strrchr(pszPath, '/');
    if (pszSlash == nullptr)
    {
        UPDATE_CopyText(szDir, ".");
        *ppszName = pszPath;
    }
    else
    {
        std::size_t ulLen = pszSlash == pszPath ? 1 : static_cast<std::size_t>(pszSlash - pszPath);
        if (ulLen >= sizeof(szDir))
        {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(szDir, pszPath, ulLen);
        *ppszName = pszSlash + 1;
    }
    if ((*ppszName)[0] == '\0' || strcmp(*ppszName, ".") == 0 || strcmp(*ppszName, "..") == 0)
    {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

/* The folder of pszPath, opened, after the check that nobody but its owner
 * (this user or root) can remove or rename what lies in it, and the final
 * name in *ppszName. -1 (errno) otherwise. */
int UPDATE_OpenFolder(const char *pszPath, const char **ppszName)
{
    char szDir[UPDATE_PATH_LEN] = {};
    if (UPDATE_SplitPath(pszPath, szDir, ppszName) != 0)
    {
        return -1;
    }
    UPDATE_FdHolder stDir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat stInfo = {};
    if (!stDir.IsOpen() || fstat(stDir.Get(), &stInfo) != 0)
    {
        return -1;
    }
    if (!UPDATE_IsGuardedFolder(stInfo, geteuid()))
    {
        errno = EPERM;
        return -1;
    }
    return stDir.Release();
}

/* An own file at pszName of iDir opened with iFlags, the same file that was
 * looked at; -1 when something else stands there (errno ENOENT: nothing). */
int UPDATE_OpenOwnAt(int iDir, const char *pszName, int iFlags)
{
    struct stat stName = {};
    if (fstatat(iDir, pszName, &stName, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return -1;
    }
    if (!UPDATE_IsOwnFile(stName))
    {
        errno = EPERM;
        return -1;
    }
    /* O_NONBLOCK: should a FIFO take the name after the look, the open does
     * not wait for it; the descriptor's own look below refuses it. */
    UPDATE_FdHolder stFd(openat(iDir, pszName, iFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat stFile = {};
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stFile) != 0)
    {
        return -1;
    }
    if (!UPDATE_IsOwnFile(stFile) || stFile.st_ino != stName.st_ino ||
        stFile.st_dev != stName.st_dev)
    {
        errno = EPERM;
        return -1;
    }
    if (fcntl(stFd.Get(), F_SETFL, fcntl(stFd.Get(), F_GETFL) & ~O_NONBLOCK) != 0)
    {
        return -1;
    }
    return stFd.Release();
}

int UPDATE_RemoveAt(int iDir, const char *pszName)
{
    if (unlinkat(iDir, pszName, 0) == 0 || errno == ENOENT)
    {
        return 0;
    }
    if (errno != EISDIR)
    {
        return -1;
    }
    /* Only an empty folder goes: removing another user's tree as root
     * would follow whatever they swap into it meanwhile. */
    return unlinkat(iDir, pszName, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

int UPDATE_CreateAt(int iDir, const char *pszName, int iFlags, mode_t ulMode)
{
    int iFd = openat(iDir, pszName, iFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ulMode);
    if (iFd >= 0)
    {
        /* The mode as asked, whatever the process's umask. */
        (void)fchmod(iFd, ulMode);
    }
    return iFd;
}

} // namespace

bool UPDATE_IsGuardedFolder(const struct stat &stInfo, uid_t uiOwner)
{
    bool bOwner = stInfo.st_uid == uiOwner || stInfo.st_uid == 0;
    bool bShared = (stInfo.st_mode & UPDATE_OTHERS_WRITE) != 0 && (stInfo.st_mode & S_ISVTX) == 0;
    return bOwner && !bShared;
}

bool UPDATE_IsOwnFile(const struct stat &stInfo)
{
    return S_ISREG(stInfo.st_mode) && stInfo.st_uid == geteuid() && stInfo.st_nlink == 1 &&
           (stInfo.st_mode & UPDATE_OTHERS_WRITE) == 0;
}

bool UPDATE_IsOwnTmpFile(const char *pszPath)
{
    const char *pszName = nullptr;
    UPDATE_FdHolder stDir(UPDATE_OpenFolder(pszPath, &pszName));
    struct stat stInfo = {};
    return stDir.IsOpen() && fstatat(stDir.Get(), pszName, &stInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
           UPDATE_IsOwnFile(stInfo);
}

int UPDATE_OpenTmpName(const char *pszPath, int iFlags, mode_t ulMode, UPDATE_TMP_USE_E eUse)
{
    const char *pszName = nullptr;
    UPDATE_FdHolder stDir(UPDATE_OpenFolder(pszPath, &pszName));
    if (!stDir.IsOpen())
    {
        return -1;
    }
    const int iOpenFlags = iFlags & UPDATE_TMP_OPEN_FLAGS;
    if (eUse == UPDATE_TMP_REUSE)
    {
        UPDATE_FdHolder stFd(UPDATE_OpenOwnAt(stDir.Get(), pszName, iOpenFlags));
        if (stFd.IsOpen())
        {
            if ((iFlags & O_TRUNC) != 0 && ftruncate(stFd.Get(), 0) != 0)
            {
                return -1;
            }
            return stFd.Release();
        }
    }

    /* Whatever stands there goes, and the file is created anew: the name is
     * then the updater's own, which nobody else can replace in a sticky
     * folder. */
    for (int iTry = 0; iTry < UPDATE_TMP_CREATE_TRIES; iTry++)
    {
        if (UPDATE_RemoveAt(stDir.Get(), pszName) != 0)
        {
            return -1;
        }
        int iFd = UPDATE_CreateAt(stDir.Get(), pszName, iOpenFlags, ulMode);
        if (iFd >= 0 || errno != EEXIST)
        {
            return iFd;
        }
    }
    return -1;
}

int UPDATE_OpenTmpFile(const char *pszPath, mode_t ulMode)
{
    return UPDATE_OpenTmpName(pszPath, O_WRONLY, ulMode, UPDATE_TMP_REUSE);
}

int UPDATE_OpenOwnFileForRead(const char *pszPath)
{
    const char *pszName = nullptr;
    UPDATE_FdHolder stDir(UPDATE_OpenFolder(pszPath, &pszName));
    if (!stDir.IsOpen())
    {
        return -1;
    }
    return UPDATE_OpenOwnAt(stDir.Get(), pszName, O_RDONLY);
}

bool UPDATE_IsInSharedFolder(const char *pszPath)
{
    char szDir[UPDATE_PATH_LEN] = {};
    const char *pszName = nullptr;
    struct stat stInfo = {};
    return UPDATE_SplitPath(pszPath, szDir, &pszName) == 0 && stat(szDir, &stInfo) == 0 &&
           (stInfo.st_mode & UPDATE_OTHERS_WRITE) != 0;
}

int UPDATE_RemoveTmpName(const char *pszPath)
{
    const char *pszName = nullptr;
    UPDATE_FdHolder stDir(UPDATE_OpenFolder(pszPath, &pszName));
    if (!stDir.IsOpen())
    {
        return -1;
    }
    return UPDATE_RemoveAt(stDir.Get(), pszName);
}

namespace
{

/* Deeper trees than this are left as they are (and the removal fails). */
constexpr int UPDATE_TREE_MAX_DEPTH = 32;

using UPDATE_TreeDirHolder = UPDATE_StreamHolder<DIR, closedir>;

int UPDATE_RemoveTreeAt(int iDir, const char *pszName, int iDepth)
{
    if (unlinkat(iDir, pszName, 0) == 0 || errno == ENOENT)
    {
        return 0;
    }
    if (errno != EISDIR || iDepth >= UPDATE_TREE_MAX_DEPTH)
    {
        return -1;
    }
    /* The folder is opened where it stands, never through a link that was
     * swapped in since, and emptied through that descriptor. */
    int iSub = openat(iDir, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iSub < 0)
    {
        return errno == ENOENT ? 0 : -1;
    }
    UPDATE_TreeDirHolder stDir(fdopendir(iSub));
    if (!stDir.IsOpen())
    {
        (void)close(iSub);
        return -1;
    }
    int iRet = 0;
    for (struct dirent *pstEntry = readdir(stDir.Get()); pstEntry != nullptr;
         pstEntry = readdir(stDir.Get()))
    {
        if (strcmp(pstEntry->d_name, ".") != 0 && strcmp(pstEntry->d_name, "..") != 0 &&
            UPDATE_RemoveTreeAt(dirfd(stDir.Get()), pstEntry->d_name, iDepth + 1) != 0)
        {
            iRet = -1;
        }
    }
    stDir.Close();
    if (unlinkat(iDir, pszName, AT_REMOVEDIR) != 0 && errno != ENOENT)
    {
        iRet = -1;
    }
    return iRet;
}

} // namespace

int UPDATE_RemoveTree(const char *pszPath)
{
    char szDir[UPDATE_PATH_LEN] = {};
    const char *pszName = nullptr;
    if (UPDATE_SplitPath(pszPath, szDir, &pszName) != 0)
    {
        return 1;
    }
    UPDATE_FdHolder stDir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stDir.IsOpen())
    {
        return errno == ENOENT ? 0 : 1;
    }
    return UPDATE_RemoveTreeAt(stDir.Get(), pszName, 0) == 0 ? 0 : 1;
}
