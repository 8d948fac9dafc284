/* The package that a run installs, held: one read-only descriptor to bytes
 * that nobody but root can change, the path that names those bytes for the
 * programs that take a path (the flash tools, the package's own updater),
 * and what the one read of them measured (the payload CRC and, on a device
 * with trust keys, the digest that a signature covers, and the check of the
 * cover record when it has one). Every step after the
 * read uses these bytes; none opens the package by its name again. */
#ifndef UPDATE_HELD_H
#define UPDATE_HELD_H

#include "common/update_defs.h"
#include "common/update_raii.h"
#include "package/update_package.h"
#include "package/update_sign.h"

#include <cstdint>
#include <sys/types.h>

/* How the held bytes came to be. */
enum UPDATE_HELD_FROM_E
{
    UPDATE_HELD_FETCHED,  /* a download of this run into the staged package */
    UPDATE_HELD_IN_PLACE, /* a local file that only root can change, in RAM */
    UPDATE_HELD_COPIED,   /* a local file copied into the staged package */
};

struct UPDATE_PACKAGE_S
{
    char szOrigin[UPDATE_PATH_LEN];  /* what the run fetched or was pointed at */
    char szBinFile[UPDATE_PATH_LEN]; /* the path of the held bytes */
    UPDATE_FdHolder stFd;            /* the held bytes, read only */
    dev_t ulDev;                     /* the held file, as the name must still lead to it */
    ino_t ulIno;
    std::uint64_t ullSize;
    UPDATE_HELD_FROM_E eFrom;
    std::uint32_t uCrcNum; /* payload CRC of the held bytes */
    bool bMeasured;        /* uCrcNum, iCover (and stSign when asked) hold the one read */
    bool bDigested;        /* stSign holds the digest of the covered bytes */
    UPDATE_SIGN_MEASURED_S stSign;
    int iCover; /* its cover record: UPDATE_COVER_NONE, _MATCHES, ... (package/update_cover.h) */
};

/* Results of UPDATE_MeasurePackage besides 0. */
constexpr int UPDATE_MEASURE_READ_FAILED = -1;  /* errno; EIO: the source ended early */
constexpr int UPDATE_MEASURE_WRITE_FAILED = -2; /* errno, ENOSPC for a full folder */

/* The one read: ullSize bytes of iIn from its first byte, each chunk also
 * written to iOut when that is not -1 (a copy made in the same read), the
 * payload CRC into pstPkg->uCrcNum, the check of its cover record into
 * pstPkg->iCover and, with bDigest, the digest that a
 * signature of a package of that size covers into pstPkg->stSign (never
 * in a build without the signature check, UPDATE_SIGNATURES 0). Sets
 * ullSize and bMeasured. 0, or one of the results above. */
int UPDATE_MeasurePackage(int iIn, int iOut, std::uint64_t ullSize, bool bDigest,
                          UPDATE_PACKAGE_S *pstPkg);

/* Holds the file open on iFd (taken over) as the package at pszBinFile:
 * its identity and size from the descriptor. The package tool and the tests
 * hold a package this way; the updater's run holds one through the fetch.
 * 0, or -1 (errno) when the descriptor cannot be looked at. */
int UPDATE_HoldPackage(int iFd, const char *pszBinFile, UPDATE_PACKAGE_S *pstPkg);

/* True when szBinFile still names the held file (without following a
 * link), so that a program given the path reads the held bytes. */
bool UPDATE_IsHeldAtItsName(const UPDATE_PACKAGE_S *pstPkg);

/* The check before a program is given the path: 0, or -1 after a console
 * line that says the name leads elsewhere. */
int UPDATE_CheckHeldName(const UPDATE_PACKAGE_S *pstPkg);

/* The head texts of the held package, as UPDATE_ReadHead reads them. */
int UPDATE_ReadHeldHead(const UPDATE_PACKAGE_S *pstPkg, char (&szHead)[UPDATE_HEAD_TEXT_LEN + 1],
                        char (&szCompatList)[UPDATE_COMPAT_LIST_LEN + 1]);

#endif
