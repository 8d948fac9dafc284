#include "common/update_replace.h"

#include "common/update_io.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

/* Syncs the folder that holds pszPath. 0, or -1 (errno). */
int UPDATE_SyncFolderOf(const char *pszPath)
{
    char szDir[UPDATE_PATH_LEN] = {};
    (void)UPDATE_CopyText(szDir, pszPath);
    char *pszSlash = strrchr(szDir, '/');
    if (pszSlash == nullptr)
    {
        (void)UPDATE_CopyText(szDir, ".");
    }
    else
    {
        pszSlash[pszSlash == szDir ? 1 : 0] = '\0';
    }
    UPDATE_FdHolder stDir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stDir.IsOpen() || fsync(stDir.Get()) != 0)
    {
        return -1;
    }
    return stDir.Close();
}

} // namespace

int UPDATE_ReplaceOpen(const char *pszPath, mode_t ulMode, UPDATE_REPLACE_S *pstRep)
{
    pstRep->stFd.Reset(-1);
    pstRep->szPath[0] = '\0';
    pstRep->szTmp[0] = '\0';
    char szTmp[UPDATE_PATH_LEN] = {};
    if (UPDATE_CopyText(szTmp, pszPath) != 0 ||
        UPDATE_AppendText(szTmp, UPDATE_REPLACE_SUFFIX) != 0)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    int iFd = UPDATE_OpenTmpName(szTmp, O_WRONLY | O_TRUNC, ulMode, UPDATE_TMP_NEW);
    if (iFd < 0)
    {
        return -1;
    }
    pstRep->stFd.Reset(iFd);
    (void)UPDATE_CopyText(pstRep->szPath, pszPath);
    (void)UPDATE_CopyText(pstRep->szTmp, szTmp);
    return 0;
}

int UPDATE_ReplaceCommit(UPDATE_REPLACE_S *pstRep)
{
    if (!pstRep->stFd.IsOpen() || fsync(pstRep->stFd.Get()) != 0 || pstRep->stFd.Close() != 0 ||
        rename(pstRep->szTmp, pstRep->szPath) != 0)
    {
        UPDATE_ReplaceAbandon(pstRep);
        return -1;
    }
    pstRep->szTmp[0] = '\0';
    /* The new name is on the flash only once the folder is. */
    return UPDATE_SyncFolderOf(pstRep->szPath);
}

void UPDATE_ReplaceAbandon(UPDATE_REPLACE_S *pstRep)
{
    int iSavedErrno = errno;
    pstRep->stFd.Reset(-1);
    if (pstRep->szTmp[0] != '\0')
    {
        (void)unlink(pstRep->szTmp);
        pstRep->szTmp[0] = '\0';
    }
    errno = iSavedErrno;
}

int UPDATE_ReplaceFile(const char *pszPath, const void *pData, std::size_t ulLen, mode_t ulMode)
{
    UPDATE_REPLACE_S stRep = {};
    if (UPDATE_ReplaceOpen(pszPath, ulMode, &stRep) != 0)
    {
        return -1;
    }
    if (UPDATE_WriteFull(stRep.stFd.Get(), pData, ulLen) != static_cast<ssize_t>(ulLen))
    {
        if (errno == 0)
        {
            errno = EIO;
        }
        UPDATE_ReplaceAbandon(&stRep);
        return -1;
    }
    return UPDATE_ReplaceCommit(&stRep);
}

int UPDATE_RemoveSynced(const char *pszPath)
{
    if (unlink(pszPath) != 0 && errno != ENOENT)
    {
        return -1;
    }
    return UPDATE_SyncFolderOf(pszPath);
}
