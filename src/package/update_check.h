/* The gate before installation: the package's head text split into its
 * versions and CRC, the compatible board list matched against the device's
 * board type, and the version comparison with the device's public version;
 * and the board-list predicates of the installer. */
#ifndef UPDATE_CHECK_H
#define UPDATE_CHECK_H

#include "common/update_defs.h"
#include "core/update_identity.h"
#include "package/update_begun.h"
#include "package/update_floor.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t UPDATE_HEAD_SKIP_LEN = 32;      /* head field 1, not interpreted */
constexpr std::size_t UPDATE_CRCSUM_LEN = 16;         /* characters of crcSum converted */
constexpr std::size_t UPDATE_COMPAT_ENTRY_LEN = 19;   /* characters of a board list entry */
constexpr std::size_t UPDATE_COMPAT_MAX_ENTRIES = 64; /* board list entries examined */

/* The interpreted fields of the head text. */
struct UPDATE_HEAD_INFO_S
{
    char szInnerVersion[UPDATE_VERSION_LEN + 1]; /* field 0 */
    char szField1[UPDATE_HEAD_SKIP_LEN + 1];     /* field 1, not interpreted */
    char szPubVersion[UPDATE_VERSION_LEN + 1];   /* field 2 */
    char szCrcSum[UPDATE_CRCSUM_LEN + 1];        /* field 3, cut to 16 characters */
    std::uint32_t uCrcNum;                       /* the CRC that szCrcSum gives */
};

/* 0 when the package may be installed; UPDATE_RESULT_NOT_NEWER when the
 * device's versions cannot be read or the package is not newer (unless
 * usForceFlag is 1); UPDATE_RESULT_OTHER_BOARD when the board is not
 * compatible. Splits szHead (up to 256 characters) and
 * szCompatList (up to 1792) in place; the package CRC goes to *puCrcNum. */
int UPDATE_CheckUpdateValid(unsigned short usForceFlag, char *szHead, char *szCompatList,
                            std::uint32_t *puCrcNum);

/* The same, with the device identity read from pstSrc. */
int UPDATE_CheckUpdateValidFrom(const UPDATE_IDENTITY_SRC_S *pstSrc, unsigned short usForceFlag,
                                char *szHead, char *szCompatList, std::uint32_t *puCrcNum);

/* The same, with the device's version floor checked after the board and
 * before the version gate, "-force" or not: UPDATE_RESULT_BELOW_FLOOR as
 * UPDATE_CheckFloor gives it (a null pstFloor refuses). pstBegun, when not
 * null, is the mark of an update that began with these very bytes and did
 * not finish: when it also names the head's two versions and the device's
 * public version is the package's, the version gate lets the package pass
 * as a repair, after a line that says so. The split head goes to *pstImage
 * when it is not null. */
int UPDATE_CheckUpdateValidFloor(const UPDATE_IDENTITY_SRC_S *pstSrc,
                                 const UPDATE_FLOOR_S *pstFloor, unsigned short usForceFlag,
                                 char *szHead, char *szCompatList, std::uint32_t *puCrcNum,
                                 const UPDATE_BEGUN_S *pstBegun = nullptr,
                                 UPDATE_HEAD_INFO_S *pstImage = nullptr);

/* Splits szHead in place at every '$' within its first 256 characters and
 * fills *pstInfo (missing fields empty, a missing crcSum gives 0); logs the
 * crcSum and its value. Afterwards szHead holds only the inner version. */
void UPDATE_SplitHead(char *szHead, UPDATE_HEAD_INFO_S *pstInfo);

/* crcSum text to CRC: decimal like strtol, saturated to a signed 32-bit
 * value, whose bit pattern is the CRC. */
std::uint32_t UPDATE_CrcSumToCrc(const char *pszCrcSum);

/* Walks the entries of a compatible board list as the board check reads
 * them: split in place at each '$', at most 64, each cut to 19 characters. */
struct UPDATE_COMPAT_CURSOR_S
{
    char *pszList;
    std::size_t ulLen;   /* characters of the list, at most 1792 */
    std::size_t ulPos;   /* start of the next entry */
    std::size_t ulTaken; /* entries taken so far */
};
void UPDATE_CompatListOpen(char *pszCompatList, UPDATE_COMPAT_CURSOR_S *pstCursor);

/* Splits off the next entry into szEntry (UPDATE_COMPAT_ENTRY_LEN + 1 bytes);
 * false when the list or its 64 entries are used up. An empty list has one
 * empty entry. */
bool UPDATE_CompatListNext(UPDATE_COMPAT_CURSOR_S *pstCursor, char *szEntry);

/* 0 when one of the first 64 '$'-separated entries of pszCompatList (up to
 * 1792 characters, split in place) equals pszBoardType over 19 characters;
 * else -1. An empty entry never matches. */
int UPDATE_CheckBoardCompatible(char *pszCompatList, const char *pszBoardType);

/* The version gate: 0 when usForceFlag is 1 or the image's public version is
 * newer than the device's, or, with bRepair, when both are the same valid
 * version; else UPDATE_RESULT_NOT_NEWER. */
int UPDATE_CheckVersionGate(unsigned short usForceFlag, const char *pszBoardType,
                            const char *pszLocalInner, const char *pszImgInner,
                            const char *pszLocalPub, const char *pszImgPub, bool bRepair = false);

/* 1 when the device's board type is in board list B, respectively C; else 0. */
int UPDATE_IsBoardListB();
int UPDATE_IsBoardListC();

/* The same, with the board type read through pstSrc. */
int UPDATE_IsBoardListBFrom(const UPDATE_IDENTITY_SRC_S *pstSrc);
int UPDATE_IsBoardListCFrom(const UPDATE_IDENTITY_SRC_S *pstSrc);

#endif
