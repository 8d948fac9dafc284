// Decides whether a package may be installed on this device. The head text is split into versions
// and CRC; then board list, version floor and version comparison follow in that order, and the
// first refusal ends the check. Splitting writes terminators into the caller's buffers, so a head
// or list that has been through it cannot be checked again. The mark of an unfinished update
// loosens two steps for the package it names: the version file may be unreadable, and an equal
// version may pass.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_check.h"

#include "common/update_log.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "package/update_package.h"
#include "package/ver_cmp.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// Entries are compared whole, so each model needs an entry of its own; a common prefix does not
// match.
constexpr const char *UPDATE_BOARD_LIST_B[] = {"KX-2101", "KX-2102", "KX-2201", "KX-2202"};
constexpr const char *UPDATE_BOARD_LIST_C[] = {
    "KX-3101", "KX-3102", "KX-3103", "KX-3201", "KX-3202",
    "KX-3203", "KX-3301", "KX-3302", "KX-3303",
};

// N comes from the array itself, so a list can grow without a count to maintain. The result of the
// command is ignored: a board type left empty equals no entry and gives 0.
template <std::size_t N>
int UPDATE_BoardInList(const UPDATE_IDENTITY_SRC_S *pstSrc, const char *const (&apszList)[N])
{
    char szBoardType[UPDATE_VERSION_LEN] = {0};
    (void)UPDATE_ReadCmdFirstLine(pstSrc->pszBoardTypeCmd, szBoardType);
    for (const char *pszModel : apszList)
    {
        if (strcmp(szBoardType, pszModel) == 0)
        {
            return 1;
        }
    }
    return 0;
}

/* Cuts the field that starts at ulPos of the ulLen-character text into pszDst
 * of ulSize bytes and returns where the next field starts; a field at or past
 * the end is empty. */
std::size_t UPDATE_TakeField(const char *pszText, std::size_t ulLen, std::size_t ulPos,
                             char *pszDst, std::size_t ulSize)
{
    // Expects separators already replaced by zero bytes. For "V1", "x", "V2" in a text of 7
    // characters the starts are 0, 3 and 5; the call at 5 returns 8, past the end, so a fourth
    // field comes out empty.
    std::size_t ulFieldLen = ulPos < ulLen ? strnlen(pszText + ulPos, ulLen - ulPos) : 0;
    // Keeps one byte for the terminator; ulSize must be at least 1, or the subtraction wraps.
    std::size_t ulCopy = ulFieldLen < ulSize - 1 ? ulFieldLen : ulSize - 1;
    if (ulCopy > 0)
    {
        std::memcpy(pszDst, pszText + ulPos, ulCopy);
    }
    pszDst[ulCopy] = '\0';
    // Advances by the full length, not the copied one, so a field that was cut does not shift
    // those behind it.
    return ulPos + ulFieldLen + 1;
}

} // namespace

std::uint32_t UPDATE_CrcSumToCrc(const char *pszCrcSum)
{
    /* At most 16 characters: the value fits a long long before saturation. */
    long long llValue = strtoll(pszCrcSum, nullptr, 10);
    // A CRC above 0x7FFFFFFF has to be written as a negative number: "-1" gives 0xFFFFFFFF, while
    // "4294967295" is held at 2147483647, which is 0x7FFFFFFF.
    if (llValue > INT32_MAX)
    {
        llValue = INT32_MAX;
    }
    else if (llValue < INT32_MIN)
    {
        llValue = INT32_MIN;
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(llValue));
}

void UPDATE_SplitHead(char *szHead, UPDATE_HEAD_INFO_S *pstInfo)
{
    // Measured before the loop puts terminators in; afterwards strnlen would stop at the end of
    // the first field.
    std::size_t ulLen = strnlen(szHead, UPDATE_HEAD_TEXT_LEN);
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        if (szHead[ulPos] == '$')
        {
            szHead[ulPos] = '\0';
        }
    }
    std::size_t ulPos = 0;
    // Each call returns the start of the next field, so the order of these calls is the order of
    // the fields in the head.
    ulPos = UPDATE_TakeField(szHead, ulLen, ulPos, pstInfo->szInnerVersion,
                             sizeof(pstInfo->szInnerVersion));
    ulPos = UPDATE_TakeField(szHead, ulLen, ulPos, pstInfo->szField1, sizeof(pstInfo->szField1));
    ulPos = UPDATE_TakeField(szHead, ulLen, ulPos, pstInfo->szPubVersion,
                             sizeof(pstInfo->szPubVersion));
    (void)UPDATE_TakeField(szHead, ulLen, ulPos, pstInfo->szCrcSum, sizeof(pstInfo->szCrcSum));
    pstInfo->uCrcNum = UPDATE_CrcSumToCrc(pstInfo->szCrcSum);
    UPDATE_LOG("crcSum:%s, *puCrcNum:%u", pstInfo->szCrcSum, pstInfo->uCrcNum);
}

void UPDATE_CompatListOpen(char *pszCompatList, UPDATE_COMPAT_CURSOR_S *pstCursor)
{
    // The cursor points into the caller's list, which must stay writable and in place until the
    // walk ends.
    pstCursor->pszList = pszCompatList;
    pstCursor->ulLen = strnlen(pszCompatList, UPDATE_COMPAT_LIST_LEN);
    pstCursor->ulPos = 0;
    pstCursor->ulTaken = 0;
}

bool UPDATE_CompatListNext(UPDATE_COMPAT_CURSOR_S *pstCursor, char *szEntry)
{
    std::size_t ulLen = pstCursor->ulLen;
    std::size_t ulPos = pstCursor->ulPos;
    // A position equal to ulLen still yields an entry. "A$" has length 2: the first call gives "A"
    // and moves to 2, the second gives an empty entry and moves to 3, the third returns false.
    if (pstCursor->ulTaken >= UPDATE_COMPAT_MAX_ENTRIES || ulPos > ulLen)
    {
        return false;
    }
    char *pszList = pstCursor->pszList;
    const char *pszSep =
        static_cast<const char *>(std::memchr(pszList + ulPos, '$', ulLen - ulPos));
    std::size_t ulEnd = pszSep != nullptr ? static_cast<std::size_t>(pszSep - pszList) : ulLen;
    // For the last entry ulEnd equals ulLen and nothing is written, since that byte may lie
    // outside the list.
    if (ulEnd < ulLen)
    {
        pszList[ulEnd] = '\0';
    }
    (void)UPDATE_TakeField(pszList, ulEnd, ulPos, szEntry, UPDATE_COMPAT_ENTRY_LEN + 1);
    pstCursor->ulPos = ulEnd + 1;
    pstCursor->ulTaken++;
    return true;
}

int UPDATE_CheckBoardCompatible(char *pszCompatList, const char *pszBoardType)
{
    UPDATE_COMPAT_CURSOR_S stCursor = {};
    UPDATE_CompatListOpen(pszCompatList, &stCursor);
    char szEntry[UPDATE_COMPAT_ENTRY_LEN + 1] = {0};
    // Stops at the first match, leaving later entries unsplit. The comparison includes the
    // terminator of a short entry, so "KX-21" does not match a board "KX-2101".
    while (UPDATE_CompatListNext(&stCursor, szEntry))
    {
        UPDATE_LOG("Get compatible board type: %s, pszBoardType: %s", szEntry, pszBoardType);
        /* An empty entry names no board: it must not let a device whose
         * board type is empty or unreadable pass. */
        if (szEntry[0] != '\0' && strncmp(pszBoardType, szEntry, UPDATE_COMPAT_ENTRY_LEN) == 0)
        {
            UPDATE_LOG("Board Compatible");
            return 0;
        }
    }
    UPDATE_LOG_ECHO("Board type is not compatible.");
    return -1;
}

int UPDATE_CheckVersionGate(unsigned short usForceFlag, const char *pszBoardType,
                            const char *pszLocalInner, const char *pszImgInner,
                            const char *pszLocalPub, const char *pszImgPub, bool bRepair)
{
    if (usForceFlag == 1)
    {
        return 0;
    }
    // clang-format off
    UPDATE_LOG("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, \nImage PubVersion: %s",
               pszBoardType, pszLocalInner, pszImgInner, pszLocalPub, pszImgPub);
    // clang-format on
    const int iCmp = VER_Compare(pszImgPub, pszLocalPub);
    if (iCmp > 0)
    {
        return 0;
    }
    /* A power cut after the new program was written leaves a device that
     * already names the new version: the same package finishes the update. */
    char szValue[VER_VALUE_LEN + 1] = {};
    char szType[VER_TYPE_LEN + 1] = {};
    int iC = 0;
    // A comparison result of 0 is not enough: the texts must be identical and the version must
    // parse, so two equal but invalid texts are no repair. The values that VER_Parse fills in are
    // not used.
    if (bRepair && iCmp == 0 && strcmp(pszImgPub, pszLocalPub) == 0 &&
        VER_Parse(pszImgPub, szValue, szType, &iC) == 1)
    {
        UPDATE_LOG_ECHO("update to %s of this package began and did not finish: installing it "
                        "again.\n",
                        pszImgPub);
        return 0;
    }
    UPDATE_LOG_ECHO("Local version bigger than or equal as update version, not need update!");
    return UPDATE_RESULT_NOT_NEWER;
}

int UPDATE_CheckUpdateValidFloor(const UPDATE_IDENTITY_SRC_S *pstSrc,
                                 const UPDATE_FLOOR_S *pstFloor, unsigned short usForceFlag,
                                 char *szHead, char *szCompatList, std::uint32_t *puCrcNum,
                                 const UPDATE_BEGUN_S *pstBegun, UPDATE_HEAD_INFO_S *pstImage)
{
    char szLocalPub[UPDATE_VERSION_LEN] = {0};
    char szLocalInner[UPDATE_VERSION_LEN] = {0};
    char szBuildDate[UPDATE_BUILD_DATE_LEN] = {0};
    char szBuildTime[UPDATE_BUILD_TIME_LEN] = {0};
    const int iVersionRead = UPDATE_ReadVersionFileAt(pstSrc->pszVersionFile, szLocalPub,
                                                      szLocalInner, szBuildDate, szBuildTime);
    /* A cut in the program pass can take the version file with it; only the
     * package whose update began (the mark names its bytes and versions) may
     * go on without one. */
    UPDATE_HEAD_INFO_S stImage = {};
    // With neither version file nor mark the call is refused below, and szHead is left unsplit.
    if (iVersionRead == 0 || pstBegun != nullptr)
    {
        UPDATE_SplitHead(szHead, &stImage);
    }
    // Compares versions alone. That the mark also names the package's bytes is for the caller to
    // establish beforehand, as UPDATE_BegunNamesPackage does.
    const bool bRepair = pstBegun != nullptr &&
                         strcmp(pstBegun->szPubVersion, stImage.szPubVersion) == 0 &&
                         strcmp(pstBegun->szInnerVersion, stImage.szInnerVersion) == 0;
    // Returns before *puCrcNum and *pstImage are set; the refusals further down leave them filled.
    if (iVersionRead != 0 && !bRepair)
    {
        UPDATE_LOG("get Currentversion failed!");
        return UPDATE_RESULT_NOT_NEWER;
    }
    *puCrcNum = stImage.uCrcNum;
    if (pstImage != nullptr)
    {
        *pstImage = stImage;
    }

    char szBoardType[UPDATE_VERSION_LEN] = {0};
    (void)UPDATE_ReadCmdFirstLine(pstSrc->pszBoardTypeCmd, szBoardType);
    if (UPDATE_CheckBoardCompatible(szCompatList, szBoardType) != 0)
    {
        return UPDATE_RESULT_OTHER_BOARD;
    }
    /* No option goes below the floor: "-force" skips only the gate below. */
    int iRet = UPDATE_CheckFloor(pstFloor, stImage.szPubVersion);
    if (iRet != 0)
    {
        return iRet;
    }
    // There is no local version to compare, so the gate is passed over. bRepair is true here, as
    // the other case returned above, and board and floor have been checked all the same.
    if (iVersionRead != 0)
    {
        UPDATE_LOG_ECHO("update to %s of this package began and did not finish: installing it "
                        "again.\n",
                        stImage.szPubVersion);
        return 0;
    }
    // A repair whose version file was read still goes through the comparison: without the force
    // flag, a package older than the device is refused despite its mark.
    return UPDATE_CheckVersionGate(usForceFlag, szBoardType, szLocalInner, stImage.szInnerVersion,
                                   szLocalPub, stImage.szPubVersion, bRepair);
}

int UPDATE_CheckUpdateValidFrom(const UPDATE_IDENTITY_SRC_S *pstSrc, unsigned short usForceFlag,
                                char *szHead, char *szCompatList, std::uint32_t *puCrcNum)
{
    // A null floor would refuse every package, so a zero-filled one is passed.
    constexpr UPDATE_FLOOR_S stNoFloor = {};
    return UPDATE_CheckUpdateValidFloor(pstSrc, &stNoFloor, usForceFlag, szHead, szCompatList,
                                        puCrcNum);
}

int UPDATE_CheckUpdateValid(unsigned short usForceFlag, char *szHead, char *szCompatList,
                            std::uint32_t *puCrcNum)
{
    return UPDATE_CheckUpdateValidFrom(&g_stDeviceIdentity, usForceFlag, szHead, szCompatList,
                                       puCrcNum);
}

// The board type is asked for again at each call; no answer is kept here.
int UPDATE_IsBoardListBFrom(const UPDATE_IDENTITY_SRC_S *pstSrc)
{
    return UPDATE_BoardInList(pstSrc, UPDATE_BOARD_LIST_B);
}

int UPDATE_IsBoardListCFrom(const UPDATE_IDENTITY_SRC_S *pstSrc)
{
    return UPDATE_BoardInList(pstSrc, UPDATE_BOARD_LIST_C);
}

int UPDATE_IsBoardListB()
{
    return UPDATE_IsBoardListBFrom(&g_stDeviceIdentity);
}

int UPDATE_IsBoardListC()
{
    return UPDATE_IsBoardListCFrom(&g_stDeviceIdentity);
}
