/* Obtaining the package of a run, once: the fetch, the one look at a local
 * package, the decision whether it is installed where it lies or from a copy
 * in the staged package, and the one read that copies and measures it. The
 * result is the held package (package/update_held.h) that every later step
 * uses. */
#ifndef UPDATE_OBTAIN_H
#define UPDATE_OBTAIN_H

#include "core/update_request.h"
#include "package/update_held.h"

#include <sys/stat.h>

/* What the one look at a local package saw. */
struct UPDATE_PKG_LOOK_S
{
    int iFd;            /* the package opened for reading (taken over), or -1 */
    int iErrno;         /* why it could not be opened */
    struct stat stFile; /* of the descriptor */
    bool bInRam;        /* it lies on tmpfs or ramfs */
    /* The name leads to this file without a link, through folders that no
     * user but root (or this one) can change: a program given the name reads
     * what the descriptor reads. */
    bool bNameGuarded;
};

/* The look: resolves pszPath, opens it for reading only when it is a regular
 * file (a device or FIFO is never opened; iFd stays -1 and iErrno 0 with
 * stFile saying what it is) and fills *pstLook.
 * UPDATE_LookAtPackage unless a test answers for files that the build
 * machine cannot have (another user's, a RAM file system). */
typedef void (*UPDATE_PKG_LOOK_PFN)(const char *pszPath, UPDATE_PKG_LOOK_S *pstLook);
extern UPDATE_PKG_LOOK_PFN g_pfnPackageLook;
void UPDATE_LookAtPackage(const char *pszPath, UPDATE_PKG_LOOK_S *pstLook);

/* Where a local package is installed from, decided once from the look. */
enum UPDATE_PKG_PLACE_E
{
    UPDATE_PKG_REFUSED,     /* missing, unreadable, or not a regular file */
    UPDATE_PKG_IN_PLACE,    /* root's alone (this user's) and in RAM */
    UPDATE_PKG_COPY_SHARED, /* another user could change it or its name */
    UPDATE_PKG_COPY_TO_RAM, /* it lies outside RAM (flash, a removable medium) */
};
UPDATE_PKG_PLACE_E UPDATE_PlacePackage(const UPDATE_PKG_LOOK_S *pstLook);

/* Obtains the package of pstReq into *pstPkg: fetches it (a download lands
 * in a new staged package of this run), or takes the local package with one
 * look, in place or copied into the staged package after a check that the
 * staged package's folder has room for it; then holds it and measures it in
 * the one read (the copy is that read), the signature's digest too when
 * bDigest. 0; the fetch's result; -1 after a message (a package that is
 * missing or is no file, no room for the copy, a read or write that fails;
 * no half of a copy is left). */
int UPDATE_ObtainPackage(const UPDATE_REQUEST_S *pstReq, bool bDigest, UPDATE_PACKAGE_S *pstPkg);

#endif
