/* Version strings of packages and devices: the stage letter, Type and Value
 * parts, optional P, L and C parts; parsing them into a Type, a Value and a C
 * flag, and the comparison that decides whether an image is newer. */
#ifndef VER_CMP_H
#define VER_CMP_H

#include <cstddef>

constexpr std::size_t VER_VALUE_LEN = 9;       /* Value characters, buffer one more */
constexpr std::size_t VER_TYPE_LEN = 5;        /* Type characters, buffer one more */
constexpr std::size_t VER_SHORT_VALUE_LEN = 7; /* short form: the C part's number left out */
constexpr std::size_t VER_SHORT_TYPE_LEN = 2;  /* short form: the C part's code left out */
/* A device whose Value sorts below this is compared on the short form. */
constexpr const char *VER_OLD_BOARD_VALUE = "41600";

/* 1 when pszImgVersion is newer than pszBoardVersion; 0 when they are equal
 * or one is invalid; -1 when the image is older, the Types differ, or an
 * argument is null. A version ending in 'T' counts as newer unparsed. */
int VER_Compare(const char *pszImgVersion, const char *pszBoardVersion);

/* A version that can be a device's floor: valid, of five characters at least
 * (the stage, two Type and two Value characters), and no test build. */
bool VER_IsFloor(const char *pszFloor);

/* The device's version floor: 1 when pszImgVersion lies below pszFloor, 0
 * when it is at or above it. The image's version is read with a trailing 'T'
 * (a test build) set aside, so that a test build gets no further than the
 * version it carries; it is below when it is then invalid, when its Type
 * differs from the floor's, or when its Value sorts below the floor's. Every
 * version is below a floor that VER_IsFloor refuses, and below a null one.
 * Logs nothing. */
int VER_BelowFloor(const char *pszImgVersion, const char *pszFloor);

/* Parses pszVersion into szValue (VER_VALUE_LEN + 1 bytes), szType
 * (VER_TYPE_LEN + 1 bytes) and *piC. 1 for a valid version, 0 otherwise. */
int VER_Parse(const char *pszVersion, char *szValue, char *szType, int *piC);

/* Parses what may follow an L part, at position ulPos of pszVersion: the end
 * of the text, or a C part, which VER_CopyCustom takes. 1 valid, 0 invalid. */
int VER_ParseCustom(const char *pszVersion, std::size_t ulPos, char *szValue, char *szType);

/* Copies the C part's 3-character code at ulPos into Type positions 2-4 and
 * its 2-character number at ulPos + 3 into Value positions 7-8. */
void VER_CopyCustom(const char *pszVersion, std::size_t ulPos, char *szValue, char *szType);

/* -1 when the Types differ over ulTypeLen characters; otherwise the sign of
 * the byte-wise comparison of the Values over ulValueLen characters. */
int VER_CompareFields(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                      const char *pszBoardValue, std::size_t ulTypeLen, std::size_t ulValueLen);

#endif
