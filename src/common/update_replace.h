/* Replacing a file on flash so that a power cut leaves it whole: the new
 * content goes into a sibling file made afresh, is synced, takes the file's
 * name in one rename, and the folder is synced. A cut at any point leaves
 * either the old file whole or the new one whole. */
#ifndef UPDATE_REPLACE_H
#define UPDATE_REPLACE_H

#include "common/update_defs.h"
#include "common/update_raii.h"

#include <cstddef>
#include <sys/types.h>

/* The sibling's name: the file's name and this. */
constexpr const char *UPDATE_REPLACE_SUFFIX = ".new";

/* One replacement in progress: the sibling open for writing. */
struct UPDATE_REPLACE_S
{
    UPDATE_FdHolder stFd;
    char szPath[UPDATE_PATH_LEN];
    char szTmp[UPDATE_PATH_LEN];
};

/* Opens the sibling of pszPath for writing as a new file of mode ulMode
 * (whatever stood at its name, a sibling left by a cut included, removed
 * first, as UPDATE_OpenTmpName does it). 0, or -1 (errno) when the name is
 * too long or the sibling cannot be made; pstRep holds nothing then. */
int UPDATE_ReplaceOpen(const char *pszPath, mode_t ulMode, UPDATE_REPLACE_S *pstRep);

/* Syncs the sibling, closes it, renames it over the file and syncs the
 * folder. 0, or -1 (errno) after the sibling was removed: the file is then
 * as it was. */
int UPDATE_ReplaceCommit(UPDATE_REPLACE_S *pstRep);

/* Closes and removes the sibling; the file stays as it was. */
void UPDATE_ReplaceAbandon(UPDATE_REPLACE_S *pstRep);

/* The whole replacement of pszPath by the ulLen bytes of pData. 0, or -1
 * (errno) with the file as it was. */
int UPDATE_ReplaceFile(const char *pszPath, const void *pData, std::size_t ulLen, mode_t ulMode);

/* Removes pszPath and syncs its folder, so that the removal survives a cut.
 * 0 also when nothing was there; -1 (errno) otherwise. */
int UPDATE_RemoveSynced(const char *pszPath);

#endif
