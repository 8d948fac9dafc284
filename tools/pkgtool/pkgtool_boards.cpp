/* pkgtool boards: every board key's map as the board module holds it, for
 * people or in JSON for scripts: each role's slot, its partition and device
 * (or the file it goes to), the partition's size and, on NOR, its offset in
 * the chip, which a role option of create gives the sub-image. */
#include "pkgtool_board.h"
#include "pkgtool_core.h"

#include <nlohmann/json.hpp>

#include <cstring>

const char *const PKGTOOL_BOARDS_USAGE =
    "usage: pkgtool boards [--key N] [--json]\n"
    "  Every board key's map (or key N's): for each role its create option, its slot,\n"
    "  the partition and device it is written to (or the file it goes to), the\n"
    "  partition's size and, on NOR, its offset in the chip. Without a slot (-) the\n"
    "  board has no such role.\n";

namespace
{

using PKGTOOL_JSON = nlohmann::ordered_json;

const char *PKGTOOL_KindName(PKGTOOL_ROLE_KIND_E eKind)
{
    switch (eKind)
    {
    case PKGTOOL_ROLE_FLASH:
        return "flash";
    case PKGTOOL_ROLE_ERASE:
        return "erase";
    case PKGTOOL_ROLE_FILE:
        return "file";
    }
    return "";
}

void PKGTOOL_PrintBoard(std::int32_t iKey)
{
    FILE *pfOut = g_pfPkgOut;
    const bool bNor = UPDATE_FindMtdMap(iKey)->ulFlashType == UPDATE_FLASH_NOR;
    fprintf(pfOut, "board key %d: %s flash (%s)\n", iKey, bNor ? "NOR" : "NAND",
            bNor ? "a role option gives a sub-image its partition's offset in the chip"
                 : "a sub-image is written from the start of its partition");
    fprintf(pfOut, "  %-16s %-22s %4s  %-15s %-14s %10s %10s %10s\n", "option", "role", "slot",
            "device", "partition", "offset", "size", "bytes");
    for (const PKGTOOL_ROLE_DEF_S &stDef : g_astPkgRoles)
    {
        PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iKey, stDef);
        std::string stOption = std::string("--") + stDef.pszOption;
        if (!stRole.bPresent)
        {
            fprintf(pfOut, "  %-16s %-22s %4s  (none on this board)\n", stOption.c_str(),
                    stDef.pszRole, "-");
            continue;
        }
        if (stDef.eKind == PKGTOOL_ROLE_FILE)
        {
            fprintf(pfOut, "  %-16s %-22s %4ld  %s (a file)\n", stOption.c_str(), stDef.pszRole,
                    stRole.lSlot, stRole.pszDest);
            continue;
        }
        const unsigned long long ullSize = stRole.ullEnd - stRole.ullStart;
        char szOffset[32] = "-";
        if (bNor)
        {
            snprintf(szOffset, sizeof(szOffset), "0x%llx",
                     static_cast<unsigned long long>(stRole.ullStart));
        }
        char szSize[32] = {0};
        snprintf(szSize, sizeof(szSize), "0x%llx", ullSize);
        fprintf(pfOut, "  %-16s %-22s %4ld  %-15s %-14s %10s %10s %10llu%s\n", stOption.c_str(),
                stDef.pszRole, stRole.lSlot, stRole.pszDest, stRole.pszPart, szOffset, szSize,
                ullSize, stDef.eKind == PKGTOOL_ROLE_ERASE ? " (erased only)" : "");
    }
}

PKGTOOL_JSON PKGTOOL_BoardJson(std::int32_t iKey)
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
    PKGTOOL_JSON astRoles = PKGTOOL_JSON::array();
    for (const PKGTOOL_ROLE_DEF_S &stDef : g_astPkgRoles)
    {
        PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iKey, stDef);
        const bool bPartition = stRole.bPresent && stDef.eKind != PKGTOOL_ROLE_FILE;
        PKGTOOL_JSON stNull;
        astRoles.push_back(
            {{"option", stDef.pszOption},
             {"role", stDef.pszRole},
             {"kind", PKGTOOL_KindName(stDef.eKind)},
             {"present", stRole.bPresent},
             {"slot", stRole.bPresent ? PKGTOOL_JSON(stRole.lSlot) : stNull},
             {"device", bPartition ? PKGTOOL_JSON(stRole.pszDest) : stNull},
             {"partition", bPartition ? PKGTOOL_JSON(stRole.pszPart) : stNull},
             {"file", stRole.bPresent && !bPartition ? PKGTOOL_JSON(stRole.pszDest) : stNull},
             {"size", bPartition ? PKGTOOL_JSON(stRole.ullEnd - stRole.ullStart) : stNull},
             {"flash_offset",
              stRole.bPresent ? PKGTOOL_JSON(PKGTOOL_RoleOffset(iKey, stRole)) : stNull}});
    }
    return {{"key", iKey}, {"flash", PKGTOOL_FlashName(pstMap->ulFlashType)}, {"roles", astRoles}};
}

constexpr struct option PKGTOOL_BOARDS_OPTIONS[] = {
    {"json", no_argument, nullptr, 'j'},
    {"key", required_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int PKGTOOL_Boards(int argc, char *argv[])
{
    bool bJson = false;
    long lKey = -1; /* every key */
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_BOARDS_OPTIONS, "boards")) != -1;)
    {
        switch (iOpt)
        {
        case 'h':
            fputs(PKGTOOL_BOARDS_USAGE, g_pfPkgOut);
            return PKGTOOL_EXIT_OK;
        case 'j':
            bJson = true;
            break;
        case 'k':
            if (!PKGTOOL_ParseKeyOption("boards", optarg, &lKey))
            {
                return PKGTOOL_EXIT_USAGE;
            }
            break;
        case 1:
            PKGTOOL_Error("boards: unexpected word %s (pkgtool boards --help)", optarg);
            return PKGTOOL_EXIT_USAGE;
        default:
            return PKGTOOL_EXIT_USAGE;
        }
    }
    PKGTOOL_JSON astBoards = PKGTOOL_JSON::array();
    for (std::int32_t iKey = 0; PKGTOOL_IsBoardKey(iKey); iKey++)
    {
        if (lKey >= 0 && iKey != lKey)
        {
            continue;
        }
        if (bJson)
        {
            astBoards.push_back(PKGTOOL_BoardJson(iKey));
            continue;
        }
        if (lKey < 0 && iKey > 0)
        {
            fputc('\n', g_pfPkgOut);
        }
        PKGTOOL_PrintBoard(iKey);
    }
    if (bJson)
    {
        PKGTOOL_JSON stJson = {{"boards", astBoards}};
        fprintf(g_pfPkgOut, "%s\n", stJson.dump(2).c_str());
    }
    return PKGTOOL_EXIT_OK;
}
