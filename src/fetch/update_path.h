/* Where the package is fetched from and where it lies afterwards, and the
 * hand-over of an update to the updater that a package carries: its
 * extraction over /tmp/busybox and the relaunch command. */
#ifndef UPDATE_PATH_H
#define UPDATE_PATH_H

#include "common/update_defs.h"
#include "core/update_identity.h"
#include "core/update_request.h"
#include "package/update_held.h"
#include "package/update_package.h"

constexpr const char *UPDATE_PACKAGE_NAME = "Program.bin";
constexpr const char *UPDATE_RELAUNCH_PROGRAM = "/tmp/busybox update";
/* The package's updater lies this many slots after the web resources'. */
constexpr int UPDATE_UPDATER_SLOT_FROM_WEB = 3;

/* Fills szRemote (what the server is asked for, or where a local package
 * lies) and szStaged (where a fetched package lands) from pstReq. Without a
 * fetch command (local, web) both name the local package; a cloud download
 * is always staged. */
void UPDATE_GetBinPath(const UPDATE_REQUEST_S *pstReq, char (&szRemote)[UPDATE_PATH_LEN],
                       char (&szStaged)[UPDATE_PATH_LEN]);

/* Where the relaunch's gate reads the device's identity; the device's own
 * sources unless a test names others. */
extern const UPDATE_IDENTITY_SRC_S *g_pstHandOverIdentity;

/* The relaunch for words the parser did not know: obtains the package,
 * runs the gate of an ordinary update on it (board, version unless forced,
 * signature, CRC unless forced, and that it carries an updater), extracts
 * its updater from the held bytes and runs it with the request and
 * pszExtra. 0 when the relaunched updater succeeded, else the failing step's
 * result (one of common/update_result.h, or the relaunched updater's
 * status). */
int UPDATE_GetFile(const UPDATE_REQUEST_S *pstReq, const char *pszExtra);

/* Extracts the updater of descriptor pstUpdater from the held package over
 * /tmp/busybox. 0, or UPDATE_UnpackFrom's result. */
int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S *pstUpdater, const UPDATE_PACKAGE_S *pstPkg);

/* Runs "/tmp/busybox update -local DIR PARA -loop" and waits: 0, the
 * relaunched updater's exit status, or -1 (also when a value is refused). */
int UPDATE_LaunchUpdate(const char *pszDir, const char *pszPara);

/* The directory of the package pszPath, whose last name must be
 * "Program.bin": the part before that name ("." when nothing is before it),
 * into pszOut of lSize bytes. 0, or -1. */
int UPDATE_GetBinDir(const char *pszPath, char *pszOut, long lSize);

#endif
