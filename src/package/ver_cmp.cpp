/*
 * Turns a version text into two fixed-width fields, a Type and a Value, so that ordering two
 * versions becomes a plain byte comparison. VER_Parse walks the text by fixed positions and hands
 * a C part to VER_CopyCustom, directly or, after an L part, through VER_ParseCustom. VER_Compare
 * parses image and device, picks how much of the fields counts and leaves the verdict to
 * VER_CompareFields. VER_BelowFloor uses the same parser but compares whole fields and answers 1
 * whenever it cannot decide. No state is kept between calls.
 */
#include "package/ver_cmp.h"

#include "common/update_defs.h"
#include "common/update_log.h"

#include <cstring>

namespace
{

/* Versions are held in zero-filled buffers of UPDATE_VERSION_LEN + 1 bytes:
 * every position past the end of the text reads as NUL. */
constexpr std::size_t VER_TEXT_LEN = UPDATE_VERSION_LEN + 1;
/* The stage letter, two Type and two Value characters. */
constexpr std::size_t VER_FLOOR_MIN_LEN = 5;

// Lets the parser probe a position without checking the length first; a missing part simply reads
// as NUL.
char VER_At(const char *pszVersion, std::size_t ulPos)
{
    std::size_t ulLen = strnlen(pszVersion, VER_TEXT_LEN);
    return ulPos < ulLen ? pszVersion[ulPos] : '\0';
}

/* Copies ulCount characters from position ulPos, NULs past the end included. */
void VER_CopyAt(char *pszDst, const char *pszVersion, std::size_t ulPos, std::size_t ulCount)
{
    // A part cut short overwrites the '0' fill with NULs, which sort below '0': "R00" yields a
    // Value of '4', two NULs and six '0'. No terminator is added.
    for (std::size_t ulIndex = 0; ulIndex < ulCount; ulIndex++)
    {
        pszDst[ulIndex] = VER_At(pszVersion, ulPos + ulIndex);
    }
}

struct VER_STAGE_S
{
    char cLetter;
    char cDigit;
};

// Letters that share a digit rank as equal: "B0016" and "R0016" both give the Value "416000000".
constexpr VER_STAGE_S VER_STAGES[] = {
    {'D', '0'}, {'A', '1'}, {'T', '2'}, {'C', '3'}, {'B', '4'}, {'R', '4'}, {'E', '5'}, {'F', '5'},
};

/* Stage digit of the letter, or NUL for a letter outside the table. */
char VER_StageDigit(char cLetter)
{
    for (const VER_STAGE_S &stStage : VER_STAGES)
    {
        if (stStage.cLetter == cLetter)
        {
            return stStage.cDigit;
        }
    }
    return '\0';
}

bool VER_EndsInT(const char *pszVersion)
{
    std::size_t ulLen = strnlen(pszVersion, VER_TEXT_LEN);
    return ulLen > 0 && pszVersion[ulLen - 1] == 'T';
}

} // namespace

// ulPos is the position after the letter C. Both buffers must already be filled and terminated, as
// VER_Parse does.
void VER_CopyCustom(const char *pszVersion, std::size_t ulPos, char *szValue, char *szType)
{
    VER_CopyAt(szType + 2, pszVersion, ulPos, 3);
    VER_CopyAt(szValue + 7, pszVersion, ulPos + 3, 2);
}

int VER_ParseCustom(const char *pszVersion, std::size_t ulPos, char *szValue, char *szType)
{
    char cNext = VER_At(pszVersion, ulPos);
    if (cNext == '\0')
    {
        return 1;
    }
    if (cNext == 'C')
    {
        VER_CopyCustom(pszVersion, ulPos + 1, szValue, szType);
        return 1;
    }
    return 0;
}

int VER_Parse(const char *pszVersion, char *szValue, char *szType, int *piC)
{
    // The '0' fill makes an absent part count as zero, so "R0016" equals "R0016P00".
    std::memset(szValue, '0', VER_VALUE_LEN);
    szValue[VER_VALUE_LEN] = '\0';
    std::memset(szType, '0', VER_TYPE_LEN);
    szType[VER_TYPE_LEN] = '\0';
    *piC = 0;

    char cDigit = VER_StageDigit(VER_At(pszVersion, 0));
    if (cDigit == '\0')
    {
        return 0;
    }
    // Value layout: stage digit, two Value characters, then two each for P, L and the C number.
    // "R0016P07L02C01A05" gives Value "416070205" and Type "0001A".
    szValue[0] = cDigit;
    VER_CopyAt(szType, pszVersion, 1, 2);
    VER_CopyAt(szValue + 1, pszVersion, 3, 2);

    switch (VER_At(pszVersion, 5))
    {
    case '\0':
        return 1;
    case 'C':
        VER_CopyCustom(pszVersion, 6, szValue, szType);
        *piC = 1;
        return 1;
    case 'P':
        VER_CopyAt(szValue + 3, pszVersion, 6, 2);
        switch (VER_At(pszVersion, 8))
        {
        case '\0':
            return 1;
        case 'C':
            VER_CopyCustom(pszVersion, 9, szValue, szType);
            *piC = 1;
            return 1;
        case 'L':
            VER_CopyAt(szValue + 5, pszVersion, 9, 2);
            // *piC stays 0 on this path, even when a C part follows the L part.
            return VER_ParseCustom(pszVersion, 11, szValue, szType);
        default:
            return 0;
        }
    case 'L':
        VER_CopyAt(szValue + 5, pszVersion, 6, 2);
        return VER_ParseCustom(pszVersion, 8, szValue, szType);
    default:
        return 0;
    }
}

int VER_CompareFields(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                      const char *pszBoardValue, std::size_t ulTypeLen, std::size_t ulValueLen)
{
    if (strncmp(pszImgType, pszBoardType, ulTypeLen) != 0)
    {
        return -1;
    }
    // Reached only with equal Types; the result of strncmp is reduced to -1, 0 or 1.
    int iCmp = strncmp(pszImgValue, pszBoardValue, ulValueLen);
    return (iCmp > 0) - (iCmp < 0);
}

bool VER_IsFloor(const char *pszFloor)
{
    char szValue[VER_VALUE_LEN + 1] = {0};
    char szType[VER_TYPE_LEN + 1] = {0};
    int iC = 0;
    // The length test is needed because VER_Parse also accepts shorter texts, such as "R".
    return pszFloor != nullptr && strnlen(pszFloor, VER_TEXT_LEN) >= VER_FLOOR_MIN_LEN &&
           !VER_EndsInT(pszFloor) && VER_Parse(pszFloor, szValue, szType, &iC) == 1;
}

int VER_BelowFloor(const char *pszImgVersion, const char *pszFloor)
{
    if (pszImgVersion == nullptr || !VER_IsFloor(pszFloor))
    {
        return 1;
    }
    char szFloorValue[VER_VALUE_LEN + 1] = {0};
    char szFloorType[VER_TYPE_LEN + 1] = {0};
    int iFloorC = 0;
    (void)VER_Parse(pszFloor, szFloorValue, szFloorType, &iFloorC);

    /* A test build is taken for the version that it is a test of. */
    char szImg[VER_TEXT_LEN] = {0};
    std::size_t ulLen = strnlen(pszImgVersion, VER_TEXT_LEN - 1);
    std::memcpy(szImg, pszImgVersion, ulLen);
    if (VER_EndsInT(szImg))
    {
        // Only one 'T' is removed; "R0016TT" becomes "R0016T", which fails to parse and so counts
        // as below.
        szImg[ulLen - 1] = '\0';
    }
    char szImgValue[VER_VALUE_LEN + 1] = {0};
    char szImgType[VER_TYPE_LEN + 1] = {0};
    int iImgC = 0;
    if (VER_Parse(szImg, szImgValue, szImgType, &iImgC) == 0 ||
        std::memcmp(szImgType, szFloorType, VER_TYPE_LEN) != 0)
    {
        return 1;
    }
    // With floor "R0016P07", image "R0016P05T" compares "416050000" to "416070000" and is below.
    return std::memcmp(szImgValue, szFloorValue, VER_VALUE_LEN) < 0 ? 1 : 0;
}

int VER_Compare(const char *pszImgVersion, const char *pszBoardVersion)
{
    if (pszImgVersion == nullptr || pszBoardVersion == nullptr)
    {
        return -1;
    }
    // Comes before parsing, so a 'T' on either side gives 1 whatever the rest says.
    if (VER_EndsInT(pszImgVersion) || VER_EndsInT(pszBoardVersion))
    {
        return 1;
    }

    char szImgValue[VER_VALUE_LEN + 1] = {0};
    char szImgType[VER_TYPE_LEN + 1] = {0};
    int iImgC = 0;
    if (VER_Parse(pszImgVersion, szImgValue, szImgType, &iImgC) == 0)
    {
        UPDATE_LOG_ECHO("Invalid img version %s", pszImgVersion);
        return 0;
    }
    char szBoardValue[VER_VALUE_LEN + 1] = {0};
    char szBoardType[VER_TYPE_LEN + 1] = {0};
    int iBoardC = 0;
    if (VER_Parse(pszBoardVersion, szBoardValue, szBoardType, &iBoardC) == 0)
    {
        UPDATE_LOG_ECHO("Invalid board version %s", pszBoardVersion);
        return 0;
    }
    // clang-format off
    UPDATE_LOG_ECHO("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)",
                    pszImgVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType,
                    szBoardValue, iBoardC);
    // clang-format on

    bool bShort = strcmp(VER_OLD_BOARD_VALUE, szBoardValue) > 0 || (iBoardC == 1 && iImgC == 0);
    // The short form lets an image without a C part replace a version that has one: "R0017"
    // against "R0016C01A05" compares Types "00" and "00", then "4170000" to "4160000", giving 1.
    // On full Types, "00000" against "0001A" would give -1.
    std::size_t ulTypeLen = bShort ? VER_SHORT_TYPE_LEN : VER_TYPE_LEN;
    std::size_t ulValueLen = bShort ? VER_SHORT_VALUE_LEN : VER_VALUE_LEN;
    return VER_CompareFields(szImgType, szBoardType, szImgValue, szBoardValue, ulTypeLen,
                             ulValueLen);
}
