/* The shared core of pkgtool: exit statuses, error lines, the tool's own
 * output stream beside the updater's console, option parsing, escaping of
 * package texts, and one package read the way the updater reads it. */
#ifndef PKGTOOL_CORE_H
#define PKGTOOL_CORE_H

#include "common/update_raii.h"
#include "package/update_check.h"
#include "package/update_package.h"

#include <cstdint>
#include <cstdio>
#include <getopt.h>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr int PKGTOOL_EXIT_OK = 0;
constexpr int PKGTOOL_EXIT_FAILED = 1;
constexpr int PKGTOOL_EXIT_USAGE = 2;

/* The slots a package may fill: those a reader of the updater uses. */
constexpr unsigned long PKGTOOL_MAX_SLOT = UPDATE_SUB_IMAGE_SLOTS - 1;
/* Largest descriptor count create writes; the table of 65535 is 9 MiB. */
constexpr unsigned long PKGTOOL_MAX_COUNT = 65535;

/* The tool's own report. Standard output is handed to the updater's code,
 * whose console lines go through a sink that makes each message a line and
 * can be muted; the report keeps the original stream. */
extern FILE *g_pfPkgOut;

/* Sets up g_pfPkgOut and the updater's console sink; call once in main. */
void PKGTOOL_InitOutput();

/* One line "pkgtool: ..." on standard error, after the report so far. */
void PKGTOOL_Error(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

/* While it lives, the updater's console lines are dropped and its log
 * entries go to the log sink when that is on. */
struct PKGTOOL_QUIET_S
{
    bool bWasMuted; /* they nest: the outer one still holds */
    PKGTOOL_QUIET_S();
    ~PKGTOOL_QUIET_S();
    PKGTOOL_QUIET_S(const PKGTOOL_QUIET_S &) = delete;
    PKGTOOL_QUIET_S &operator=(const PKGTOOL_QUIET_S &) = delete;
};

/* While it lives, the updater's log entries are lines of the report. */
struct PKGTOOL_LOG_TO_REPORT_S
{
    PKGTOOL_LOG_TO_REPORT_S();
    ~PKGTOOL_LOG_TO_REPORT_S();
    PKGTOOL_LOG_TO_REPORT_S(const PKGTOOL_LOG_TO_REPORT_S &) = delete;
    PKGTOOL_LOG_TO_REPORT_S &operator=(const PKGTOOL_LOG_TO_REPORT_S &) = delete;
};

/* Decimal, or hexadecimal after "0x"; the whole text, no sign, 32 bits. */
bool PKGTOOL_ParseU32(const char *pszText, std::uint32_t *puValue);

/* Option parsing of one subcommand with getopt_long (argv[0] is the
 * subcommand's name), "--name value" and "--name=value" alike, and "-h" for
 * "--help". Returns the option's value as getopt_long does, 1 with optarg for
 * each word that is not an option (in order), -1 at the end, or '?' after it
 * reported an unknown option or a missing value. */
int PKGTOOL_NextOption(int argc, char *argv[], const struct option *pstOptions, const char *pszCmd);

/* The bytes as text that shows what is there: printable ASCII as it is,
 * the backslash and the single quote escaped, every other byte as \xNN.
 * Reads at most ulMax bytes and stops at a NUL. */
std::string PKGTOOL_Escape(const char *pcText, std::size_t ulMax);

/* A package as the updater reads it. */
struct PKGTOOL_PACKAGE_S
{
    std::string stPath;
    UPDATE_FdHolder stFd;
    off_t llSize = 0;
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};         /* as read, split in stHead */
    char szCompatList[UPDATE_COMPAT_LIST_LEN + 1] = {0}; /* as read */
    UPDATE_HEAD_INFO_S stHead = {};
    std::uint32_t uAnnounced = 0;                    /* the count at offset 2048 */
    bool bCountComplete = false;                     /* all four bytes of it lie in the file */
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable; /* the updater's reader; unset if null */
    unsigned long ulRead = 0;                        /* records it returned */
    std::uint32_t uComputedCrc = 0;
};

/* Opens pszPath (a regular file: a device or a pipe would never end the CRC
 * pass) and reads it with the updater's own code, quietly. 0, or -1 after
 * an error line when it cannot be read. */
int PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg);

/* True when the descriptor's bytes do not all lie inside the file. */
bool PKGTOOL_RunsPastEnd(const UPDATE_FILE_STRUCT_S &stRec, off_t llSize);

/* The board-list entries as the board check takes them, each escaped. */
std::vector<std::string> PKGTOOL_BoardEntries(const PKGTOOL_PACKAGE_S &stPkg);

/* The roles that the installer gives to slots on board key iKey. */
struct PKGTOOL_ROLE_S
{
    const char *pszRole;
    long lSlot;          /* -1 when the board has no such slot */
    const char *pszDest; /* partition device or file it goes to */
};
std::vector<PKGTOOL_ROLE_S> PKGTOOL_Roles(std::int32_t iKey);

/* Subcommands: argv[0] is the subcommand's name. Each prints its usage
 * for --help; main prints them all. */
extern const char *const PKGTOOL_CREATE_USAGE;
extern const char *const PKGTOOL_INSPECT_USAGE;
extern const char *const PKGTOOL_VERIFY_USAGE;
extern const char *const PKGTOOL_EXTRACT_USAGE;
extern const char *const PKGTOOL_BOARDS_USAGE;
int PKGTOOL_Boards(int argc, char *argv[]);
int PKGTOOL_Create(int argc, char *argv[]);
int PKGTOOL_Inspect(int argc, char *argv[]);
int PKGTOOL_Verify(int argc, char *argv[]);
int PKGTOOL_Extract(int argc, char *argv[]);

#endif
