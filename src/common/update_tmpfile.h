/* Files at fixed names in a folder that every user can write, such as /tmp:
 * the updater opens them, never trusts them by name. No link is followed, a
 * FIFO or device is never waited for, and a file that is not the updater's
 * own is removed and created afresh, exclusively, instead of being used. */
#ifndef UPDATE_TMPFILE_H
#define UPDATE_TMPFILE_H

#include <sys/stat.h>
#include <sys/types.h>

/* What an opener does with a file of its own that already stands at the
 * name: use it as it is (its content kept unless O_TRUNC is asked for), or
 * replace it with a new, empty one. */
enum UPDATE_TMP_USE_E
{
    UPDATE_TMP_REUSE,
    UPDATE_TMP_NEW,
};

/* True for a file that only this user can change and that has no second
 * name elsewhere: a regular file owned by the effective user, with one link
 * and no write bit for group or others. */
bool UPDATE_IsOwnFile(const struct stat &stInfo);

/* True for a folder in which only its owner can remove or rename what
 * others put there: owned by root or by uiOwner, and not writable by group
 * or others unless sticky. */
bool UPDATE_IsGuardedFolder(const struct stat &stInfo, uid_t uiOwner);

/* True when pszPath (not followed when it is a link) is such a file and its
 * folder is one where no other user can replace it. */
bool UPDATE_IsOwnTmpFile(const char *pszPath);

/* Opens the fixed name pszPath with iFlags (O_WRONLY or O_RDWR, with
 * O_TRUNC, O_APPEND or O_SYNC if wanted). An own file is used as eUse says;
 * anything else standing there (a link, a FIFO, a device, another user's file,
 * one with a second name, an empty folder) is removed and the file created
 * with O_EXCL and mode ulMode. The folder must be one where only its owner
 * (this user or root) can remove what others put there: not writable by
 * group or others, or sticky. Returns the descriptor, close-on-exec and
 * blocking, or -1 (errno set; EPERM for an unsafe folder, ENOTEMPTY or
 * EEXIST when a folder or a name that keeps coming back stands in the way). */
int UPDATE_OpenTmpName(const char *pszPath, int iFlags, mode_t ulMode, UPDATE_TMP_USE_E eUse);

/* The same, for the writers that only ever reused a file of their own. */
int UPDATE_OpenTmpFile(const char *pszPath, mode_t ulMode);

/* Opens pszPath for reading when it is an own file as UPDATE_IsOwnFile says,
 * without following a link or waiting for a FIFO. The descriptor
 * (close-on-exec, blocking), or -1: errno ENOENT when nothing is there,
 * EPERM when something that is not an own file is. */
int UPDATE_OpenOwnFileForRead(const char *pszPath);

/* True when another user may add or remove names in the folder of pszPath
 * (it is writable by group or others), where a file is to be opened with
 * UPDATE_OpenTmpName; false when only its owner can, or it cannot be
 * looked at. */
bool UPDATE_IsInSharedFolder(const char *pszPath);

/* Removes what stands at pszPath without following a link: any file by
 * unlink, an empty folder by rmdir. 0 when the name is free afterwards. */
int UPDATE_RemoveTmpName(const char *pszPath);

/* Removes what stands at pszPath as "rm -rf" does, without a program: a
 * folder with all that it holds, any other file (a link itself, never what
 * it points at) by unlink. The tree is walked through descriptors of the
 * folders as they were opened, so that nothing swapped in meanwhile is
 * followed. 0 when nothing is left at the name (also when nothing was
 * there), 1 when something could not be removed, as rm's status. */
int UPDATE_RemoveTree(const char *pszPath);

#endif
