// Loads the lowest package version that a device accepts from a small text file and refuses
// packages below it. Loading ends in one of three states, which the check then reads: no floor,
// which lets every version pass; a floor that is set; or a broken one, which refuses every
// package. A missing file means no floor, while one that exists but fails a test counts as broken.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_floor.h"

#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "package/update_sign.h"
#include "package/ver_cmp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* The floor's text from the file on iFd: at most UPDATE_FLOOR_FILE_MAX
 * bytes, one line, a version that VER_IsFloor takes. 0, or -1. */
int UPDATE_ReadFloorText(int iFd, char (&szVersion)[UPDATE_VERSION_LEN + 1])
{
    char acText[UPDATE_FLOOR_FILE_MAX + 1] = {};
    std::size_t ulLen = 0;
    if (UPDATE_ReadSmall(iFd, acText, UPDATE_FLOOR_FILE_MAX, &ulLen) != 0)
    {
        return -1;
    }
    // Just one newline is dropped: "1.2\n" becomes "1.2", while "1.2\n\n" keeps a newline that the
    // loop below refuses.
    if (ulLen > 0 && acText[ulLen - 1] == '\n')
    {
        acText[--ulLen] = '\0';
    }
    /* Nothing but the version: no NUL, blank or second line inside it. */
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        // Bytes from 0x80 up fail whether char is signed (negative, so below the blank) or
        // unsigned (above '~').
        if (acText[ulPos] <= ' ' || acText[ulPos] > '~')
        {
            return -1;
        }
    }
    // The length is tested before the copy, whose result is ignored.
    if (ulLen > UPDATE_VERSION_LEN || !VER_IsFloor(acText))
    {
        return -1;
    }
    (void)UPDATE_CopyText(szVersion, acText);
    return 0;
}

} // namespace

void UPDATE_LoadFloor(const char *pszFile, uid_t uiOwner, UPDATE_FLOOR_S *pstFloor)
{
    *pstFloor = {};
    if (pszFile == nullptr)
    {
        return;
    }
    UPDATE_FdHolder stParent;
    char szName[UPDATE_PATH_LEN] = {};
    int iParent = UPDATE_OpenTrustedParent(pszFile, uiOwner, &stParent, szName);
    if (iParent == 1)
    {
        return;
    }
    UPDATE_FdHolder stFd;
    if (iParent == 0)
    {
        // Opened relative to the directory already checked. O_NOFOLLOW refuses a symbolic link as
        // the file itself, and O_NONBLOCK keeps a FIFO from stalling the open until S_ISREG turns
        // it down.
        stFd.Reset(openat(stParent.Get(), szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Only ENOENT means no floor; other errors, such as EACCES or ELOOP, fall through to the
        // broken state.
        if (!stFd.IsOpen() && errno == ENOENT)
        {
            return;
        }
    }
    struct stat stSt = {};
    // A parent directory that failed its check leaves stFd closed and ends here too. fstat works
    // on the open descriptor, so the file tested is the file read.
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stSt) != 0 || !S_ISREG(stSt.st_mode) ||
        stSt.st_uid != uiOwner || (stSt.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        UPDATE_ReadFloorText(stFd.Get(), pstFloor->szVersion) != 0)
    {
        /* The device was given a floor: without it, nothing is installed. */
        UPDATE_LOG_ECHO("version floor %s cannot be trusted or read: every package is "
                        "refused.\n",
                        pszFile);
        pstFloor->szVersion[0] = '\0';
        pstFloor->bBroken = true;
        return;
    }
    pstFloor->bSet = true;
}

void UPDATE_LoadDeviceFloor(UPDATE_FLOOR_S *pstFloor)
{
    UPDATE_LoadFloor(g_stSignEnv.pszFloorFile, g_stSignEnv.uiOwner, pstFloor);
}

int UPDATE_CheckFloor(const UPDATE_FLOOR_S *pstFloor, const char *pszImgPub)
{
    // A null floor counts as broken, so a caller without one gets a refusal.
    if (pstFloor == nullptr || pstFloor->bBroken)
    {
        UPDATE_LOG_ECHO("update refused, nothing written: this device's version floor cannot be "
                        "read.\n");
        return UPDATE_RESULT_BELOW_FLOOR;
    }
    // bSet is tested first, so an empty szVersion is never compared.
    if (!pstFloor->bSet || VER_BelowFloor(pszImgPub, pstFloor->szVersion) == 0)
    {
        return 0;
    }
    UPDATE_LOG_ECHO("update refused, nothing written: version %s is below this device's floor "
                    "%s.\n",
                    pszImgPub, pstFloor->szVersion);
    return UPDATE_RESULT_BELOW_FLOOR;
}
