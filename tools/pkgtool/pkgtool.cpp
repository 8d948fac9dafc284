/* pkgtool: builds, inspects, verifies and unpacks update packages on a host,
 * with the updater's own reader, CRC, board check and version gate, and shows
 * the boards' maps. Exit status: 0 the asked checks pass, 1 a check fails
 * (create: what the device would refuse, so nothing is written), 2 a usage
 * error, a value that a package cannot hold, or a file that cannot be read
 * or written. */
#include "pkgtool_board.h"
#include "pkgtool_core.h"
#include "pkgtool_sign.h"

#include <cstring>

namespace
{

constexpr const char *PKGTOOL_EXIT_TEXT =
    "exit status: 0 checks pass, 1 a check fails (create: what the device would refuse, nothing\n"
    "  written), 2 usage error, a value that a package cannot hold, or a file that cannot be\n"
    "  read or written\n";

constexpr const char *PKGTOOL_COMMAND_LIST =
    "create|inspect|verify|extract|boards|keygen|sign|sign-message|attach|uncover";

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
    {"boards", PKGTOOL_Boards, &PKGTOOL_BOARDS_USAGE},
    {"keygen", PKGTOOL_Keygen, &PKGTOOL_KEYGEN_USAGE},
    {"sign", PKGTOOL_Sign, &PKGTOOL_SIGN_USAGE},
    {"sign-message", PKGTOOL_SignMessageCmd, &PKGTOOL_MESSAGE_USAGE},
    {"attach", PKGTOOL_Attach, &PKGTOOL_ATTACH_USAGE},
    {"uncover", PKGTOOL_Uncover, &PKGTOOL_UNCOVER_USAGE},
};

constexpr struct option PKGTOOL_HELP_OPTIONS[] = {
    {"key", required_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

/* pkgtool --help [--key N]: every command, then the roles with where they
 * go on key N (default: the build's key). */
int PKGTOOL_Help(int argc, char *argv[])
{
    long lKey = UPDATE_BOARD_KEY;
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_HELP_OPTIONS, "--help")) != -1;)
    {
        switch (iOpt)
        {
        case 'h':
            break;
        case 'k':
            if (!PKGTOOL_ParseKeyOption("--help", optarg, &lKey))
            {
                return PKGTOOL_EXIT_USAGE;
            }
            break;
        case 1:
            PKGTOOL_Error("--help: unexpected word %s (pkgtool --help [--key N])", optarg);
            return PKGTOOL_EXIT_USAGE;
        default:
            return PKGTOOL_EXIT_USAGE;
        }
    }
    for (const PKGTOOL_COMMAND_S &stCmd : PKGTOOL_COMMANDS)
    {
        fputs(*stCmd.ppszUsage, g_pfPkgOut);
    }
    fputs(PKGTOOL_RoleTable(static_cast<std::int32_t>(lKey)).c_str(), g_pfPkgOut);
    fprintf(g_pfPkgOut, "  key %ld's whole map, with sizes in bytes: pkgtool boards --key %ld\n",
            lKey, lKey);
    fputs(PKGTOOL_EXIT_TEXT, g_pfPkgOut);
    return PKGTOOL_EXIT_OK;
}

} // namespace

int main(int argc, char *argv[])
{
    PKGTOOL_InitOutput();
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    {
        return PKGTOOL_Help(argc - 1, argv + 1);
    }
    if (argc < 2)
    {
        PKGTOOL_Error("missing command; usage: pkgtool %s ... (pkgtool --help)",
                      PKGTOOL_COMMAND_LIST);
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
    PKGTOOL_Error("unknown command %s; usage: pkgtool %s ... (pkgtool --help)", argv[1],
                  PKGTOOL_COMMAND_LIST);
    return PKGTOOL_EXIT_USAGE;
}
