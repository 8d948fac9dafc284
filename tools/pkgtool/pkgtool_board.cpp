#include "pkgtool_board.h"

#include "common/update_text.h"
#include "install/update_ctx.h"
#include "package/ver_cmp.h"
#include "pkgtool_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace
{

/* The size that the installer's NAND size query answers while a check runs:
 * the layout's size of the partition being checked. */
std::uint64_t g_ullCheckedSize = 0;

// The device name is ignored, so the answer is right just for the partition whose size was last
// put in g_ullCheckedSize. Set that before each entry check.
int PKGTOOL_LayoutMtdSize(const char *pszMtdDev, std::uint64_t *pullSize)
{
    (void)pszMtdDev;
    *pullSize = g_ullCheckedSize;
    return 0;
}

/* The layout's partitions are no device: they have no bad blocks. */
int PKGTOOL_NoBadBlocks(const char *pszMtdDev, UPDATE_BAD_BLOCKS_S *pstBad)
{
    (void)pszMtdDev;
    *pstBad = {0, 0};
    return 0;
}

/* While it lives, the installer's board is iKey's and its NAND sizes are
 * the layout's, without bad blocks. */
struct PKGTOOL_BOARD_SCOPE_S
{
    const UPDATE_MTD_MAP_S *pstSavedMap;
    UPDATE_MTD_SIZE_PFN pfnSavedSize;
    UPDATE_MTD_BAD_BLOCKS_PFN pfnSavedBadBlocks;

    explicit PKGTOOL_BOARD_SCOPE_S(std::int32_t iKey)
        : pstSavedMap(g_pstMtdMap), pfnSavedSize(g_pfnMtdSize), pfnSavedBadBlocks(g_pfnMtdBadBlocks)
    {
        (void)UPDATE_InitMtdMapOfKey(iKey, &g_pstMtdMap);
        g_pfnMtdSize = PKGTOOL_LayoutMtdSize;
        g_pfnMtdBadBlocks = PKGTOOL_NoBadBlocks;
    }
    ~PKGTOOL_BOARD_SCOPE_S()
    {
        g_pstMtdMap = pstSavedMap;
        g_pfnMtdSize = pfnSavedSize;
        g_pfnMtdBadBlocks = pfnSavedBadBlocks;
    }
    PKGTOOL_BOARD_SCOPE_S(const PKGTOOL_BOARD_SCOPE_S &) = delete;
    PKGTOOL_BOARD_SCOPE_S &operator=(const PKGTOOL_BOARD_SCOPE_S &) = delete;
};

bool PKGTOOL_EndsInT(const char *pszVersion)
{
    std::size_t ulLen = strlen(pszVersion);
    // The length test comes first, since an empty string would otherwise be read one byte before
    // its start. B3102T matches, B3102 does not.
    return ulLen > 0 && pszVersion[ulLen - 1] == 'T';
}

std::string PKGTOOL_Format(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
std::string PKGTOOL_Format(const char *pszFmt, ...)
{
    // Text that does not fit is cut to the buffer size less one, and stays terminated.
    char szText[UPDATE_PATH_LEN * 2] = {0};
    va_list stArgs;
    va_start(stArgs, pszFmt);
    vsnprintf(szText, sizeof(szText), pszFmt, stArgs);
    va_end(stArgs);
    return szText;
}

/* "1 byte (0x1)", "4097 bytes (0x1001)". */
std::string PKGTOOL_Bytes(std::uint64_t ullCount)
{
    return PKGTOOL_Format("%llu byte%s (0x%llx)", static_cast<unsigned long long>(ullCount),
                          ullCount == 1 ? "" : "s", static_cast<unsigned long long>(ullCount));
}

} // namespace

bool PKGTOOL_IsBoardKey(long lKey)
{
    // The range is tested before the casts, so a large value cannot be narrowed into some valid
    // key. A key counts when it has both a partition map and a flash layout.
    return lKey >= 0 && lKey <= INT32_MAX &&
           UPDATE_FindMtdMap(static_cast<std::int32_t>(lKey)) != nullptr &&
           UPDATE_FindFlashLayout(static_cast<std::int32_t>(lKey)) != nullptr;
}

// Writes *plKey just on success; on failure the error is already printed and the caller's value is
// untouched.
bool PKGTOOL_ParseKeyOption(const char *pszCommand, const char *pszArg, long *plKey)
{
    std::uint32_t uKey = 0;
    if (!PKGTOOL_ParseU32(pszArg, &uKey) || !PKGTOOL_IsBoardKey(uKey))
    {
        PKGTOOL_Error("%s: --key '%s' is not a board key (0 to %zu)", pszCommand, pszArg,
                      UPDATE_BOARD_NUM - 1);
        return false;
    }
    *plKey = uKey;
    return true;
}

const char *PKGTOOL_FlashName(std::uint32_t ulFlashType)
{
    return ulFlashType == UPDATE_FLASH_NOR ? "NOR" : "NAND";
}

// The key must already be valid. The result starts as absent with slot -1 and is filled in step by
// step, so an absent role may still carry a slot and a device name: test bPresent, not lSlot.
PKGTOOL_BOARD_ROLE_S PKGTOOL_BoardRole(std::int32_t iKey, const PKGTOOL_ROLE_DEF_S &stDef)
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
    const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_FindFlashLayout(iKey);
    const UPDATE_MTD_ENTRY_S &stEntry = pstMap->astEntry[stDef.ulEntry];
    PKGTOOL_BOARD_ROLE_S stRole = {&stDef, false, -1, "no partition", "", 0, 0};
    if (stDef.eKind == PKGTOOL_ROLE_FILE)
    {
        // A file role has no map entry of its own: its slot is counted from the entry named in the
        // definition. With that entry at slot 5 and iFromWeb at -1, the file is in slot 4.
        stRole.lSlot = stEntry.iFileIndex + stDef.iFromWeb;
        stRole.pszDest = stDef.pszFile;
        stRole.bPresent = stRole.lSlot >= 0 && stRole.lSlot <= static_cast<long>(PKGTOOL_MAX_SLOT);
        return stRole;
    }
    if (stEntry.pszMtdDev == nullptr || stEntry.iFileIndex < 0)
    {
        return stRole;
    }
    stRole.lSlot = stEntry.iFileIndex;
    stRole.pszDest = stEntry.pszMtdDev;
    const std::size_t ulPart = UPDATE_EntryPart(stDef.ulEntry);
    // Some entries have no partition in the layout; their index is out of range and must not be
    // used on astPart.
    const UPDATE_PARTITION_S *pstPart =
        ulPart < UPDATE_PARTITION_NUM ? &pstLayout->astPart[ulPart] : nullptr;
    stRole.pszPart = pstPart != nullptr ? pstPart->szName : "";
    /* The installer skips a slave step whose partition the layout lacks. */
    if (stDef.bSlave && (pstPart == nullptr || pstPart->ulSize == 0))
    {
        return stRole;
    }
    UPDATE_REGION_S stRegion = {};
    if (UPDATE_GetWriteRegion(pstMap, pstLayout, stDef.ulEntry,
                              pstPart != nullptr ? pstPart->ulSize : 0, &stRegion) != 0)
    {
        /* The configuration partition is only erased: it needs no region. */
        stRole.bPresent = stDef.eKind == PKGTOOL_ROLE_ERASE;
        return stRole;
    }
    stRole.bPresent = true;
    stRole.ullStart = stRegion.ullStart;
    stRole.ullEnd = stRegion.ullEnd;
    return stRole;
}

// Gives the flash offset for a role's record: the start of its region on NOR, and 0 for file roles
// and for other flash types. An absent role also gives 0, as its start was never filled in.
std::uint32_t PKGTOOL_RoleOffset(std::int32_t iKey, const PKGTOOL_BOARD_ROLE_S &stRole)
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
    if (pstMap->ulFlashType != UPDATE_FLASH_NOR || stRole.pstDef->eKind == PKGTOOL_ROLE_FILE)
    {
        return 0;
    }
    return static_cast<std::uint32_t>(stRole.ullStart);
}

std::string PKGTOOL_RoleTable(std::int32_t iKey)
{
    std::string stText = "  roles: slot on each board key (- none), and where it goes on key " +
                         std::to_string(iKey) + " (" +
                         PKGTOOL_FlashName(UPDATE_FindMtdMap(iKey)->ulFlashType) + "):\n";
    stText += PKGTOOL_Format("    %-16s %-22s", "option", "role");
    // The columns stop at the first number that is not a board key, so keys must run from 0
    // without gaps to be listed.
    for (std::int32_t iBoard = 0; PKGTOOL_IsBoardKey(iBoard); iBoard++)
    {
        stText += PKGTOOL_Format(" %3d", iBoard);
    }
    stText += "\n";
    for (const PKGTOOL_ROLE_DEF_S &stDef : g_astPkgRoles)
    {
        stText += PKGTOOL_Format("    --%-14s %-22s", stDef.pszOption, stDef.pszRole);
        for (std::int32_t iBoard = 0; PKGTOOL_IsBoardKey(iBoard); iBoard++)
        {
            PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iBoard, stDef);
            // Both forms are four characters wide, which keeps the columns under the heading's key
            // numbers.
            stText += stRole.bPresent ? PKGTOOL_Format(" %3ld", stRole.lSlot) : "   -";
        }
        PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iKey, stDef);
        if (!stRole.bPresent)
        {
            stText += "   (none)\n";
        }
        else if (stDef.eKind == PKGTOOL_ROLE_FILE)
        {
            stText += PKGTOOL_Format("   %s\n", stRole.pszDest);
        }
        else
        {
            // Prints start and length, not start and end: a region from 0x40000 to 0x100000 shows
            // as 0x40000+0xc0000.
            stText +=
                PKGTOOL_Format("   %s %s 0x%llx+0x%llx%s\n", stRole.pszDest, stRole.pszPart,
                               static_cast<unsigned long long>(stRole.ullStart),
                               static_cast<unsigned long long>(stRole.ullEnd - stRole.ullStart),
                               stDef.eKind == PKGTOOL_ROLE_ERASE ? " (erased only)" : "");
        }
    }
    return stText;
}

void PKGTOOL_CheckFitFaults(std::int32_t iKey, const char *pszPackage,
                            UPDATE_FILE_STRUCT_S *pstTable, unsigned long ulCount, bool bEcho,
                            std::vector<PKGTOOL_FIT_FAULT_S> *pastFaults)
{
    struct stat stStat = {};
    const std::uint64_t ullPackageSize =
        stat(pszPackage, &stStat) == 0 ? static_cast<std::uint64_t>(stStat.st_size) : 0;
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
    PKGTOOL_BOARD_SCOPE_S stBoard(iKey);
    /* The fit check needs the package's size and name, not its bytes. */
    UPDATE_PACKAGE_S stPkg = {};
    (void)UPDATE_CopyText(stPkg.szBinFile, pszPackage);
    stPkg.ullSize = ullPackageSize;
    UPDATE_INSTALL_CTX_S stCtx = {
        nullptr, 0, "", &stPkg, pstTable, static_cast<std::uint32_t>(ulCount), 0};
    for (const PKGTOOL_ROLE_DEF_S &stDef : g_astPkgRoles)
    {
        if (stDef.eKind != PKGTOOL_ROLE_FLASH)
        {
            continue;
        }
        const UPDATE_MTD_ENTRY_S &stEntry = pstMap->astEntry[stDef.ulEntry];
        PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iKey, stDef);
        if (stEntry.pszMtdDev == nullptr || stEntry.iFileIndex < 0 ||
            UPDATE_IsSlotEmpty(pstTable, ulCount, static_cast<unsigned long>(stEntry.iFileIndex)) ||
            (stDef.bSlave && !stRole.bPresent))
        {
            continue;
        }
        const UPDATE_FILE_STRUCT_S &stRec = pstTable[stEntry.iFileIndex];
        /* Bytes outside the package are a problem of the package itself. */
        if (std::uint64_t{stRec.FileOffset} + stRec.FileLength > ullPackageSize)
        {
            continue;
        }
        const std::size_t ulPart = UPDATE_EntryPart(stDef.ulEntry);
        g_ullCheckedSize =
            ulPart < UPDATE_PARTITION_NUM ? g_pstMtdMap->pstLayout->astPart[ulPart].ulSize : 0;
        int iRet = 0;
        if (bEcho)
        {
            iRet = UPDATE_CheckEntry(&stCtx, stDef.ulEntry);
        }
        else
        {
            PKGTOOL_QUIET_S stQuiet;
            iRet = UPDATE_CheckEntry(&stCtx, stDef.ulEntry);
        }
        if (iRet == 0)
        {
            continue;
        }
        std::string stHead =
            PKGTOOL_Format("slot %d (%s, '%s')", stEntry.iFileIndex, stDef.pszRole,
                           PKGTOOL_Escape(stRec.FileName, UPDATE_FILE_NAME_LEN).c_str());
        if (!stRole.bPresent)
        {
            pastFaults->push_back({PKGTOOL_FIT_NO_PARTITION,
                                   PKGTOOL_Format("%s: board key %d has no partition for it (%s)",
                                                  stHead.c_str(), iKey, stEntry.pszMtdDev),
                                   ""});
            continue;
        }
        /* The excess, measured on the descriptor and the region that the
         * installer's check took: the sub-image's bytes in the chip (NOR) or
         * from the partition's start (NAND), and the role's region. */
        std::uint64_t ullStart = 0;
        std::uint64_t ullEnd = 0;
        UPDATE_GetWriteRange(pstMap->ulFlashType, stRec.FlashOffset, stRec.FileLength, &ullStart,
                             &ullEnd);
        const std::uint64_t ullPartSize = stRole.ullEnd - stRole.ullStart;
        PKGTOOL_FIT_FAULT_S stFault = {PKGTOOL_FIT_TOO_LONG, "", ""};
        std::string stShort = PKGTOOL_Format("slot %d (%s)", stEntry.iFileIndex, stDef.pszRole);
        if (ullEnd - ullStart > ullPartSize)
        {
            stFault.stExcess = PKGTOOL_Format(
                "%s: %s too long for partition %s", stShort.c_str(),
                PKGTOOL_Bytes(ullEnd - ullStart - ullPartSize).c_str(), stRole.pszPart);
        }
        else if (ullStart < stRole.ullStart)
        {
            stFault.eKind = PKGTOOL_FIT_MISPLACED;
            stFault.stExcess =
                PKGTOOL_Format("%s: starts %s before partition %s", stShort.c_str(),
                               PKGTOOL_Bytes(stRole.ullStart - ullStart).c_str(), stRole.pszPart);
        }
        else if (ullEnd > stRole.ullEnd)
        {
            stFault.eKind = PKGTOOL_FIT_MISPLACED;
            stFault.stExcess =
                PKGTOOL_Format("%s: ends %s past partition %s", stShort.c_str(),
                               PKGTOOL_Bytes(ullEnd - stRole.ullEnd).c_str(), stRole.pszPart);
        }
        if (pstMap->ulFlashType == UPDATE_FLASH_NOR)
        {
            stFault.stText = PKGTOOL_Format(
                "%s: 0x%llx bytes at 0x%llx of the chip, outside partition %s (%s: 0x%llx bytes "
                "at 0x%llx) on board key %d",
                stHead.c_str(), static_cast<unsigned long long>(ullEnd - ullStart),
                static_cast<unsigned long long>(ullStart), stRole.pszPart, stRole.pszDest,
                static_cast<unsigned long long>(ullPartSize),
                static_cast<unsigned long long>(stRole.ullStart), iKey);
        }
        else
        {
            stFault.stText = PKGTOOL_Format(
                "%s: %u bytes, larger than partition %s (%s: %llu bytes) on board key %d",
                stHead.c_str(), stRec.FileLength, stRole.pszPart, stRole.pszDest,
                static_cast<unsigned long long>(stRole.ullEnd), iKey);
        }
        pastFaults->push_back(stFault);
    }
}

void PKGTOOL_CheckFit(std::int32_t iKey, const char *pszPackage, UPDATE_FILE_STRUCT_S *pstTable,
                      unsigned long ulCount, bool bEcho, std::vector<std::string> *pastProblems)
{
    std::vector<PKGTOOL_FIT_FAULT_S> astFaults;
    PKGTOOL_CheckFitFaults(iKey, pszPackage, pstTable, ulCount, bEcho, &astFaults);
    for (const PKGTOOL_FIT_FAULT_S &stFault : astFaults)
    {
        pastProblems->push_back(stFault.stText);
    }
}

std::string PKGTOOL_VersionProblem(const char *pszVersion)
{
    char szValue[VER_VALUE_LEN + 1] = {0};
    char szType[VER_TYPE_LEN + 1] = {0};
    int iC = 0;
    // A version ending in T is accepted without being parsed; any other must make VER_Parse return
    // 1.
    if (PKGTOOL_EndsInT(pszVersion) || VER_Parse(pszVersion, szValue, szType, &iC) == 1)
    {
        return "";
    }
    return PKGTOOL_Format("'%s' is not the expected letter and digits (such as B3102 or "
                          "B3102P01; see README, \"Version format\")",
                          PKGTOOL_Escape(pszVersion, UPDATE_VERSION_LEN).c_str());
}

// The order matters: a T ending on either side passes at once, then both formats, then the type
// digits, then age. Each step may rely on the ones before it.
std::string PKGTOOL_GateProblem(const char *pszImg, const char *pszDevice)
{
    if (PKGTOOL_EndsInT(pszImg) || PKGTOOL_EndsInT(pszDevice))
    {
        return "";
    }
    std::string stImgProblem = PKGTOOL_VersionProblem(pszImg);
    if (!stImgProblem.empty())
    {
        return "package version " + stImgProblem;
    }
    std::string stDevProblem = PKGTOOL_VersionProblem(pszDevice);
    if (!stDevProblem.empty())
    {
        return "device version " + stDevProblem;
    }
    // Both strings have parsed once already in PKGTOOL_VersionProblem, so the results of the
    // second parse need no test.
    char szImgValue[VER_VALUE_LEN + 1] = {0};
    char szImgType[VER_TYPE_LEN + 1] = {0};
    char szDevValue[VER_VALUE_LEN + 1] = {0};
    char szDevType[VER_TYPE_LEN + 1] = {0};
    int iImgC = 0;
    int iDevC = 0;
    (void)VER_Parse(pszImg, szImgValue, szImgType, &iImgC);
    (void)VER_Parse(pszDevice, szDevValue, szDevType, &iDevC);
    /* The comparison's own choice of the short form (VER_Compare). */
    const bool bShort = strcmp(VER_OLD_BOARD_VALUE, szDevValue) > 0 || (iDevC == 1 && iImgC == 0);
    const int iTypeLen = static_cast<int>(bShort ? VER_SHORT_TYPE_LEN : VER_TYPE_LEN);
    // Compares just the leading digits in use, and the message prints the same number of them. If
    // the length were 1, types 12 and 13 would match.
    if (strncmp(szImgType, szDevType, static_cast<std::size_t>(iTypeLen)) != 0)
    {
        return PKGTOOL_Format("the type digits differ from the device's: package %s has %.*s, "
                              "device %s has %.*s",
                              pszImg, iTypeLen, szImgType, pszDevice, iTypeLen, szDevType);
    }
    int iCmp = 0;
    {
        PKGTOOL_QUIET_S stQuiet;
        iCmp = VER_Compare(pszImg, pszDevice);
    }
    // The type digits agree by now, so a refusal is put down to age. Equal versions compare as 0
    // and are refused too.
    return iCmp > 0 ? "" : PKGTOOL_Format("the package is not newer than %s", pszDevice);
}

// Reports the first bad character only: A$B, C is refused for the comma, not for the blank after
// it. An empty list has none and passes.
std::string PKGTOOL_BoardListProblem(const char *pszList)
{
    const char *pszBad = strpbrk(pszList, " \t\r\n,;|:");
    if (pszBad == nullptr)
    {
        return "";
    }
    // Blanks are named in words because a quoted tab or line break would be unreadable in the
    // message.
    const std::string stWhat = strchr(" \t\r\n", *pszBad) != nullptr
                                   ? std::string("a blank")
                                   : std::string("'") + *pszBad + "'";
    return PKGTOOL_Format("board list '%s' holds %s: boards are separated by '$' only and "
                          "hold no blanks",
                          PKGTOOL_Escape(pszList, UPDATE_COMPAT_LIST_LEN).c_str(), stWhat.c_str());
}
