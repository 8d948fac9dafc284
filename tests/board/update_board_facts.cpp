/* Prints the compiled-in board tables as JSON, for the device lab's check that
 * its own board table (lab/labrun/boards.py) follows them: for every board key
 * the flash type, the device node of each entry of the MTD map and the records
 * of the flash layout, each under the name of its position. */
#include "board/update_mtd.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace
{

/* The names of the positions, as the tables' comments give them: a map entry
 * and a layout record of the same name describe the same partition. */
constexpr std::array<const char *, UPDATE_MTD_ENTRY_NUM> UPDATE_EntryNames()
{
    std::array<const char *, UPDATE_MTD_ENTRY_NUM> apszName = {};
    apszName[UPDATE_MTD_CHIP] = "stChip";
    apszName[UPDATE_MTD_UBOOT] = "stUboot";
    apszName[UPDATE_MTD_LOGO_ZH] = "stLogoZh";
    apszName[UPDATE_MTD_CONFIG] = "stConfig";
    apszName[UPDATE_MTD_KERNEL] = "stKernel";
    apszName[UPDATE_MTD_PROGRAM] = "stProgram";
    apszName[UPDATE_MTD_ACTIVEX] = "stActiveX";
    apszName[UPDATE_MTD_CUSTOM] = "stCustom";
    apszName[UPDATE_MTD_LOGO_EN] = "stLogoEn";
    apszName[UPDATE_MTD_LOGO_NON] = "stLogoNon";
    apszName[UPDATE_MTD_UBOOT_SLAVE] = "stUbootSlave";
    apszName[UPDATE_MTD_KERNEL_SLAVE] = "stKernelSlave";
    apszName[UPDATE_MTD_PROGRAM_SLAVE] = "stProgramSlave";
    apszName[UPDATE_MTD_EXT] = "stExt";
    return apszName;
}

constexpr std::array<const char *, UPDATE_PARTITION_NUM> UPDATE_PartNames()
{
    std::array<const char *, UPDATE_PARTITION_NUM> apszName = {};
    apszName[UPDATE_PART_CHIP] = "stChip";
    apszName[UPDATE_PART_UBOOT] = "stUboot";
    apszName[UPDATE_PART_ENV] = "stEnv";
    apszName[UPDATE_PART_CONFIG] = "stConfig";
    apszName[UPDATE_PART_KERNEL] = "stKernel";
    apszName[UPDATE_PART_PROGRAM] = "stProgram";
    apszName[UPDATE_PART_ACTIVEX] = "stActiveX";
    apszName[UPDATE_PART_BACKENV] = "stBackEnv";
    apszName[UPDATE_PART_CUSTOM] = "stCustom";
    apszName[UPDATE_PART_UBOOT_SLAVE] = "stUbootSlave";
    apszName[UPDATE_PART_KERNEL_SLAVE] = "stKernelSlave";
    apszName[UPDATE_PART_PROGRAM_SLAVE] = "stProgramSlave";
    apszName[UPDATE_PART_LOGO_ZH] = "stLogoZh";
    apszName[UPDATE_PART_LOGO_EN] = "stLogoEn";
    apszName[UPDATE_PART_LOGO_NON] = "stLogoNon";
    apszName[UPDATE_PART_ENV2] = "stEnv2";
    apszName[UPDATE_PART_TVCONFIG] = "stTvConfig";
    return apszName;
}

constexpr std::array<const char *, UPDATE_MTD_ENTRY_NUM> g_apszEntryName = UPDATE_EntryNames();
constexpr std::array<const char *, UPDATE_PARTITION_NUM> g_apszPartName = UPDATE_PartNames();

/* Each position has a name: two position constants of one value would leave
 * a name out. */
template <std::size_t N> constexpr bool UPDATE_AllNamed(const std::array<const char *, N> &apszName)
{
    for (const char *pszName : apszName)
    {
        if (pszName == nullptr)
        {
            return false;
        }
    }
    return true;
}
static_assert(UPDATE_AllNamed(g_apszEntryName), "every map entry has a name");
static_assert(UPDATE_AllNamed(g_apszPartName), "every layout record has a name");

bool UPDATE_IsAbsent(const UPDATE_PARTITION_S &stPart)
{
    return stPart.szName[0] == '\0' && stPart.ulOffset == 0 && stPart.ulSize == 0 &&
           stPart.ulEraseSize == 0 && stPart.ulFlag == 0;
}

const char *UPDATE_FlashName(std::uint32_t ulFlashType)
{
    if (ulFlashType == UPDATE_FLASH_NAND)
    {
        return "nand";
    }
    if (ulFlashType == UPDATE_FLASH_NOR)
    {
        return "nor";
    }
    return "unknown";
}

nlohmann::ordered_json UPDATE_BoardFacts(std::int32_t iKey, const UPDATE_MTD_MAP_S &stMap,
                                         const UPDATE_FLASH_LAYOUT_S &stLayout)
{
    nlohmann::ordered_json stMapFacts = nlohmann::ordered_json::object();
    for (std::size_t ulPos = 0; ulPos < UPDATE_MTD_ENTRY_NUM; ulPos++)
    {
        if (stMap.astEntry[ulPos].pszMtdDev != nullptr)
        {
            stMapFacts[g_apszEntryName[ulPos]] = stMap.astEntry[ulPos].pszMtdDev;
        }
    }
    nlohmann::ordered_json stLayoutFacts = nlohmann::ordered_json::object();
    for (std::size_t ulPos = 0; ulPos < UPDATE_PARTITION_NUM; ulPos++)
    {
        const UPDATE_PARTITION_S &stPart = stLayout.astPart[ulPos];
        if (UPDATE_IsAbsent(stPart))
        {
            continue;
        }
        stLayoutFacts[g_apszPartName[ulPos]] = {
            {"name", std::string(stPart.szName, strnlen(stPart.szName, sizeof(stPart.szName)))},
            {"offset", stPart.ulOffset},
            {"size", stPart.ulSize},
            {"erasesize", stPart.ulEraseSize},
            {"flag", stPart.ulFlag},
        };
    }
    return {
        {"key", iKey},
        {"flash", UPDATE_FlashName(stMap.ulFlashType)},
        {"map", stMapFacts},
        {"layout", stLayoutFacts},
    };
}

int UPDATE_PrintBoardFacts()
{
    nlohmann::ordered_json stBoards = nlohmann::ordered_json::array();
    for (const UPDATE_MAP_KEY_S &stEntry : g_astMtdMapTable)
    {
        const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_FindFlashLayout(stEntry.iKey);
        if (pstLayout == nullptr)
        {
            std::fprintf(stderr, "update_board_facts: no flash layout for key %d\n",
                         static_cast<int>(stEntry.iKey));
            return 1;
        }
        stBoards.push_back(UPDATE_BoardFacts(stEntry.iKey, *stEntry.pstMap, *pstLayout));
    }
    nlohmann::ordered_json stFacts = {{"boards", stBoards}};
    std::string strText =
        stFacts.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (std::fputs(strText.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
    {
        return 1;
    }
    return 0;
}

} // namespace

/* A JSON error or a failed allocation ends the program with its message. */
int main()
{
    try
    {
        return UPDATE_PrintBoardFacts();
    }
    catch (const std::exception &stErr)
    {
        std::fprintf(stderr, "update_board_facts: %s\n", stErr.what());
        return 1;
    }
}
