/* The mark of an update that has begun: written on the configuration
 * partition before anything is erased, removed once the update has ended
 * well. A device that finds it after a power cut may already run the new
 * program, whose version file names the new version; the gate then takes
 * the same package again at an equal version, to finish what was begun. */
#ifndef UPDATE_BEGUN_H
#define UPDATE_BEGUN_H

#include "common/update_defs.h"
#include "common/update_sha256.h"
#include "package/update_held.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr const char *UPDATE_BEGUN_FILE = "/var/runtime/log/update_begun.log";
constexpr std::size_t UPDATE_BEGUN_FILE_MAX = 640; /* six short lines */
constexpr mode_t UPDATE_BEGUN_MODE = 0644;
/* The cover field of a package without a cover record that matches. */
constexpr const char *UPDATE_BEGUN_NO_COVER = "none";

/* What names one package: its versions, its size, the payload CRC that its
 * one read measured and the digest of its cover record (hexadecimal), or
 * UPDATE_BEGUN_NO_COVER; and the device's inner version when its update
 * began, for the version record of the run that finishes it. */
struct UPDATE_BEGUN_S
{
    char szPubVersion[UPDATE_VERSION_LEN + 1];
    char szInnerVersion[UPDATE_VERSION_LEN + 1];
    char szPrevInner[UPDATE_VERSION_LEN + 1];
    std::uint64_t ullSize;
    std::uint32_t uCrcNum;
    char szCover[2 * UPDATE_SHA256_LEN + 1];
};

/* The mark's text: "PUB:", "INN:", "WAS:", "SIZE:", "CRC:" and "COVER:" lines, in
 * this order, each ending with a line end. Its length, or 0 when it does
 * not fit (acText holds UPDATE_BEGUN_FILE_MAX + 1 bytes). */
std::size_t UPDATE_FormatBegun(const UPDATE_BEGUN_S *pstBegun,
                               char (&acText)[UPDATE_BEGUN_FILE_MAX + 1]);

/* The mark from ulLen bytes of text as UPDATE_FormatBegun writes it: every
 * line present, in order, its value of printable characters without
 * blanks, the versions at most 128 characters, SIZE and CRC decimal
 * numbers that fit, COVER 64 hexadecimal digits or "none", nothing after.
 * 0, or -1 (*pstBegun then zero-filled). */
int UPDATE_ParseBegun(const char *pcText, std::size_t ulLen, UPDATE_BEGUN_S *pstBegun);

/* The held, measured package as a mark names it, with the versions of its
 * head and the device's inner version pszPrevInner. 0, or -1 when the package was not measured, the
 * public version is empty or too long, or its cover record cannot be read. */
int UPDATE_BegunOfPackage(const UPDATE_PACKAGE_S *pstPkg, const char *pszPubVersion,
                          const char *pszInnerVersion, const char *pszPrevInner,
                          UPDATE_BEGUN_S *pstBegun);

/* True when pstBegun names the bytes of the held package pstPkg: its size,
 * its measured CRC and its cover digest (the versions are the gate's to
 * compare with the head's). */
bool UPDATE_BegunNamesPackage(const UPDATE_BEGUN_S *pstBegun, const UPDATE_PACKAGE_S *pstPkg);

/* The same, and pstBegun names the head's versions pszPubVersion and
 * pszInnerVersion: the mark of this very update. A null pstBegun: false. */
bool UPDATE_BegunIsPackage(const UPDATE_BEGUN_S *pstBegun, const UPDATE_PACKAGE_S *pstPkg,
                           const char *pszPubVersion, const char *pszInnerVersion);

/* Reads the mark pszFile: a regular file of uiOwner's with one name that
 * its group and others cannot write, at most UPDATE_BEGUN_FILE_MAX bytes,
 * opened without following links in a folder that UPDATE_OpenTrustedParent
 * accepts. 1 with *pstBegun set when there is a good one; 0 when there is
 * none (or a null pszFile); -1 when one is there but cannot be trusted or
 * read (a log line says so). Anything but 1 leaves *pstBegun zero-filled. */
int UPDATE_LoadBegun(const char *pszFile, uid_t uiOwner, UPDATE_BEGUN_S *pstBegun);

/* Writes the mark pszFile whole (common/update_replace.h). 0, or -1. */
int UPDATE_SaveBegun(const char *pszFile, const UPDATE_BEGUN_S *pstBegun);

#endif
