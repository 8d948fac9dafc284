/*
 * Maps the word after the program name to an entry function and calls it with the line shifted by
 * one. An option or an unknown word gives false, and the caller goes on with the unshifted line.
 */
#include "main/update_applet.h"

#include "flashtools/flash_eraseall.h"
#include "flashtools/flashcp.h"
#include "main/update.h"

#include <array>
#include <cstring>

namespace
{

/* Searched in this order. */
constexpr std::array<UPDATE_APPLET_S, 3> g_astApplets = {{
    {"update", UPDATE_Main},
    {"flashcp", FLASHCP_Main},
    {"flash_eraseall", ERASEALL_Main},
}};

} // namespace

UPDATE_APPLET_MAIN_PFN UPDATE_FindApplet(const char *pszName)
{
    for (const UPDATE_APPLET_S &stApplet : g_astApplets)
    {
        if (strcmp(stApplet.pszName, pszName) == 0)
        {
            return stApplet.pfnMain;
        }
    }
    return nullptr;
}

bool UPDATE_DispatchApplet(int argc, char *argv[], int *piResult)
{
    if (argc < 2 || argv[1][0] == '-')
    {
        return false;
    }
    // Each match drops one word, so the re-entry through "update" ends.
    UPDATE_APPLET_MAIN_PFN pfnMain = UPDATE_FindApplet(argv[1]);
    if (pfnMain == nullptr)
    {
        return false;
    }
    *piResult = pfnMain(argc - 1, argv + 1);
    return true;
}
