/* Device identity: the board type and boot-loader revision read through
 * their /proc entries, the installed firmware's versions and build date from
 * the version file, and their print for the "-v" and "-i" queries. */
#ifndef UPDATE_IDENTITY_H
#define UPDATE_IDENTITY_H

#include "common/update_defs.h"

#include <cstddef>

constexpr const char *UPDATE_BOARD_TYPE_CMD = "cat /proc/board_type";
constexpr const char *UPDATE_UBOOT_REV_CMD = "cat /proc/uboot_rev";
constexpr const char *UPDATE_VERSION_FILE = "/.version";
constexpr const char *UPDATE_UNKNOWN = "Unknown";

constexpr std::size_t UPDATE_PIPE_LINE_LEN = 256; /* first answer line, at most 255 characters */
constexpr std::size_t UPDATE_VERSION_LINE_LEN =
    128;                                          /* version file lines, at most 127 characters */
constexpr std::size_t UPDATE_BUILD_DATE_LEN = 11; /* such as 2015-06-01 */
constexpr std::size_t UPDATE_BUILD_TIME_LEN = 9;  /* such as 12:30:05 */

/* UPDATE_PrintVersion answers the query codes UPDATE_QUERY_INNER and
 * UPDATE_QUERY_VERSION of the request record. */

/* Where the identity is read from: the device's own sources are
 * g_stDeviceIdentity; a host tool or test names files of its own. */
struct UPDATE_IDENTITY_SRC_S
{
    const char *pszBoardTypeCmd; /* shell command whose first line is the board type */
    const char *pszUbootRevCmd;  /* shell command whose first line is the boot-loader revision */
    const char *pszVersionFile;  /* firmware version file */
};
extern const UPDATE_IDENTITY_SRC_S g_stDeviceIdentity;

/* Board type into pszBoardType (UPDATE_VERSION_LEN bytes): 0, or -1 and
 * "Unknown" when it cannot be read. */
int UPDATE_GetBoardType(char *pszBoardType);

/* Boot-loader revision into pszUbootRev (UPDATE_VERSION_LEN bytes): 0, or -1
 * and "Unknown". */
int UPDATE_GetUbootRev(char *pszUbootRev);

/* Reads the version file: the values of its "PUB:", "INN:" and "BUILD:" lines
 * into the public and inner version (UPDATE_VERSION_LEN bytes each), the build
 * date (UPDATE_BUILD_DATE_LEN) and time (UPDATE_BUILD_TIME_LEN), each cut to
 * its buffer; a missing tag leaves its buffer as it was. 0, or -1 with
 * "Unknown" in both versions when the file cannot be opened. */
int UPDATE_ReadVersionFile(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate,
                           char *pszBuildTime);

/* Prints the identity for UPDATE_QUERY_INNER or UPDATE_QUERY_VERSION on the
 * console; the caller flushes. */
void UPDATE_PrintVersion(unsigned short usQueryType);

/* The same operations on the sources that pstSrc names. */
int UPDATE_ReadCmdFirstLine(const char *pszCmd, char *pszOut);
int UPDATE_ReadVersionFileAt(const char *pszPath, char *pszPubVersion, char *pszInnerVersion,
                             char *pszBuildDate, char *pszBuildTime);
void UPDATE_PrintVersionFrom(const UPDATE_IDENTITY_SRC_S *pstSrc, unsigned short usQueryType);

#endif
