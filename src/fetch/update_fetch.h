/* Fetching the package for a request: the busybox tftp command line, the
 * FTP transfer through libcurl, the HTTP download for the cloud type, and the retries. */
#ifndef UPDATE_FETCH_H
#define UPDATE_FETCH_H

#include "common/update_defs.h"
#include "package/update_package.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr std::size_t UPDATE_LOAD_CMD_LEN = UPDATE_PATH_LEN + 1; /* the caller's buffer */
constexpr int UPDATE_TFTP_BLOCK_SIZE = 8192;
constexpr int UPDATE_FETCH_ATTEMPTS = 3;
constexpr unsigned int UPDATE_FETCH_PAUSE_SECONDS = 1;

/* Builds the fetch command for usTransType into szCmd (cut to 511
 * characters): tftp for the TFTP types, the FTP address with the password
 * masked for the FTP type, after every value in it passed the shell-safety
 * check; the download itself for the cloud type;
 * nothing for the local and web types. 0; -1 when a value is refused or the
 * type is unknown; the download's result for the cloud type. */
int UPDATE_BuildLoadCmd(std::uint16_t usTransType, const char *pszRemoteAddr,
                        const char *pszUserName, const char *pszPassword, const char *pszRemoteName,
                        const char *pszUrl, char (&szCmd)[UPDATE_LOAD_CMD_LEN]);

/* Fetches the package: runs the built command (the FTP transfer for the FTP
 * type) up to three times with a
 * 1-second pause after each failure. 0 when the package is in place, -1 when
 * every attempt failed (whatever the tool left of the package removed), else
 * UPDATE_BuildLoadCmd's non-zero result. */
int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemoteAddr,
                         const char *pszUserName, const char *pszPassword,
                         const char *pszRemoteName, const char *pszUrl);

/* The staged package is the updater's own file: readable and writable by
 * root alone. */
constexpr mode_t UPDATE_STAGED_PACKAGE_MODE = 0600;

/* Creates pszPath as a new, empty staged package (whatever stood under the
 * name removed, never written through) open for reading and writing. The
 * descriptor, or -1 (errno set). */
int UPDATE_OpenStagedPackage(const char *pszPath);

/* The pause between attempts; sleep() unless a test replaces it. */
extern unsigned int (*g_pfnFetchSleep)(unsigned int uiSeconds);

#endif
