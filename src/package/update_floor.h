/* The device's version floor: the lowest public version that it installs,
 * kept beside the trust keys and read with their checks, and the gate's
 * check of a package against it, "-force" or not, on every route. */
#ifndef UPDATE_FLOOR_H
#define UPDATE_FLOOR_H

#include "common/update_defs.h"

#include <cstddef>
#include <sys/types.h>

constexpr std::size_t UPDATE_FLOOR_FILE_MAX = 256; /* the file: one version and a line end */

/* bSet: the device has a floor, szVersion. bBroken: the floor file exists
 * but cannot be trusted or read; every package is then refused. */
struct UPDATE_FLOOR_S
{
    char szVersion[UPDATE_VERSION_LEN + 1];
    bool bSet;
    bool bBroken;
};

/* Reads the floor file pszFile: a regular file of uiOwner's that its group
 * and others cannot write, opened without following links in a folder that
 * UPDATE_OpenTrustedParent accepts, holding one version that VER_IsFloor
 * takes, optionally followed by one line end. No file (or a null pszFile):
 * no floor. Any other fault gives bBroken, after a log line. Writes *pstFloor
 * always. */
void UPDATE_LoadFloor(const char *pszFile, uid_t uiOwner, UPDATE_FLOOR_S *pstFloor);

/* The floor of g_stSignEnv. */
void UPDATE_LoadDeviceFloor(UPDATE_FLOOR_S *pstFloor);

/* The gate's check of the package's public version pszImgPub: 0 when
 * pstFloor sets no floor or the version is at or above it (VER_BelowFloor);
 * else UPDATE_RESULT_BELOW_FLOOR after a line that says why, also for a
 * broken floor and a null pstFloor. */
int UPDATE_CheckFloor(const UPDATE_FLOOR_S *pstFloor, const char *pszImgPub);

#endif
