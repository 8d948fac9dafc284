/* pkgtool: builds, inspects, verifies and unpacks update packages on a host,
 * with the updater's own reader, CRC, board check and version gate.
 * Exit status: 0 the asked checks pass, 1 a check fails, 2 a usage error or
 * a file that cannot be read or written. */
#include "pkgtool_board.h"
#include "pkgtool_core.h"
#include "pkgtool_sign.h"

#include <cstring>

namespace
{

constexpr const char *PKGTOOL_EXIT_TEXT =
    "exit status: 0 checks pass, 1 a check fails, 2 usage error or a file that cannot be read "
    "or written\n";

struct PKGTOOL_COMMAND_S
{
    const char *pszName;
    int (*pfnRun)(int argc, char *argv[]);
    const char *const *ppszUsage;
};

constexpr PKGTOOL_COMMAND_S PKGTOOL_COMMANDS[] = {
    {"create", PKGTOOL_Create, &PKGTOOL_CREATE_USAGE},
    {"inspect", PKGTOOL_Inspect, &PKGTOOL_INSPECT_USAGE},
    {"verify", PKGTOOL_Verify, &PKGTOOL_VERIFY_USAGE},
    {"extract", PKGTOOL_Extract, &PKGTOOL_EXTRACT_USAGE},
    {"keygen", PKGTOOL_Keygen, &PKGTOOL_KEYGEN_USAGE},
    {"sign", PKGTOOL_Sign, &PKGTOOL_SIGN_USAGE},
    {"sign-message", PKGTOOL_SignMessageCmd, &PKGTOOL_MESSAGE_USAGE},
    {"attach", PKGTOOL_Attach, &PKGTOOL_ATTACH_USAGE},
    {"uncover", PKGTOOL_Uncover, &PKGTOOL_UNCOVER_USAGE},
};

} // namespace

int main(int argc, char *argv[])
{
    PKGTOOL_InitOutput();
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    {
        for (const PKGTOOL_COMMAND_S &stCmd : PKGTOOL_COMMANDS)
        {
            fputs(*stCmd.ppszUsage, g_pfPkgOut);
        }
        fputs(PKGTOOL_RoleTable(UPDATE_BOARD_KEY).c_str(), g_pfPkgOut);
        fputs(PKGTOOL_EXIT_TEXT, g_pfPkgOut);
        return PKGTOOL_EXIT_OK;
    }
    if (argc < 2)
    {
        PKGTOOL_Error("missing command; usage: pkgtool "
                      "create|inspect|verify|extract|keygen|sign|sign-message|attach|uncover ... "
                      "(pkgtool --help)");
        return PKGTOOL_EXIT_USAGE;
    }
    for (const PKGTOOL_COMMAND_S &stCmd : PKGTOOL_COMMANDS)
    {
        if (strcmp(argv[1], stCmd.pszName) == 0)
        {
            int iExit = stCmd.pfnRun(argc - 1, argv + 1);
            fflush(stdout);
            if (fflush(g_pfPkgOut) != 0 && iExit == PKGTOOL_EXIT_OK)
            {
                PKGTOOL_Error("cannot write the report");
                iExit = PKGTOOL_EXIT_USAGE;
            }
            return iExit;
        }
    }
    PKGTOOL_Error("unknown command %s; usage: pkgtool "
                  "create|inspect|verify|extract|keygen|sign|sign-message|attach|uncover ... "
                  "(pkgtool --help)",
                  argv[1]);
    return PKGTOOL_EXIT_USAGE;
}
