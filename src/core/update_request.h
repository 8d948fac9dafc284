/* The update request: what one run of the updater is asked to do, filled
 * from the command line; the address checks; the encoding of a request back
 * into command-line words for another updater; the start-of-update lines. */
#ifndef UPDATE_REQUEST_H
#define UPDATE_REQUEST_H

#include "common/update_defs.h"

#include <cstddef>
#include <cstdint>

/* Update-type bits: the sub-images to install. */
constexpr std::uint16_t UPDATE_TYPE_UIMAGE = 0x001;
constexpr std::uint16_t UPDATE_TYPE_PROGRAM = 0x002;
constexpr std::uint16_t UPDATE_TYPE_UBOOT = 0x004;
constexpr std::uint16_t UPDATE_TYPE_CONFIG = 0x008;
constexpr std::uint16_t UPDATE_TYPE_BOOTLOGO = 0x010;
constexpr std::uint16_t UPDATE_TYPE_ACTIVEX = 0x020;
constexpr std::uint16_t UPDATE_TYPE_UPDATER = 0x040; /* the package's own updater, run first */
constexpr std::uint16_t UPDATE_TYPE_OEM = 0x080;
constexpr std::uint16_t UPDATE_TYPE_SLAVEUBOOT = 0x100;
constexpr std::uint16_t UPDATE_TYPE_SLAVEKERNEL = 0x200;
constexpr std::uint16_t UPDATE_TYPE_SLAVEPROGRAM = 0x400;
constexpr std::uint16_t UPDATE_TYPE_ALL =
    UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_OEM;
static_assert(UPDATE_TYPE_ALL == 0x0a3);

/* Transfer types: where the package comes from. */
constexpr std::uint16_t UPDATE_TRANS_TFTP = 0;
constexpr std::uint16_t UPDATE_TRANS_FTP = 1;
constexpr std::uint16_t UPDATE_TRANS_WEB = 2;
constexpr std::uint16_t UPDATE_TRANS_LOCAL = 3;
constexpr std::uint16_t UPDATE_TRANS_TFTP_ALT = 4;
constexpr std::uint16_t UPDATE_TRANS_NIMBUS = 5;

/* Query codes: what a line without update-type bits prints. */
constexpr std::uint16_t UPDATE_QUERY_INNER = 0;
constexpr std::uint16_t UPDATE_QUERY_VERSION = 20;
constexpr std::uint16_t UPDATE_QUERY_HELP = 30;

/* The extra-words text and the encoded parameter string: 512 bytes each. */
constexpr std::size_t UPDATE_EXTRA_LEN = UPDATE_PATH_LEN;
constexpr std::size_t UPDATE_PARA_LEN = UPDATE_PATH_LEN;

/* What the log shows in place of a password. */
constexpr const char *UPDATE_PASSWORD_MASK = "******";

/* One per run, zero-filled by the driver before parsing. */
struct UPDATE_REQUEST_S
{
    std::uint16_t UpdateType; /* UPDATE_TYPE_* bits; 0: only query options */
    std::uint16_t QueryType;  /* UPDATE_QUERY_* when UpdateType is 0 */
    std::uint16_t TransType;  /* UPDATE_TRANS_* */
    std::uint16_t ForceFlag;  /* 1: pass the version gate, skip the CRC check */
    std::uint16_t RebootFlag; /* 1: reboot after a successful update */
    std::uint16_t PathFlag;   /* 1: FilePath holds a directory */
    std::uint16_t CheckFlag;  /* 1: fetch and check only */
    std::uint16_t FixFlag;    /* 1: run the fix action instead of an update */
    std::uint16_t FixValue;   /* 0 or 1, for the fix action */
    char RemoteAddr[UPDATE_ADDR_LEN];
    char UserName[UPDATE_ADDR_LEN];
    char Password[UPDATE_ADDR_LEN];
    char FilePath[UPDATE_PATH_LEN];
    char Url[UPDATE_URL_LEN];
};

/* The parser's result for a line that cannot be run as it stands. */
constexpr int UPDATE_PARSE_USAGE = -2;

/* What made a line a usage error. */
enum class UPDATE_USAGE_ERROR_E
{
    None,
    NoValue, /* an option that takes a value stands last */
    TooLong, /* a value does not fit its field of the request */
};

struct UPDATE_USAGE_ERROR_S
{
    UPDATE_USAGE_ERROR_E eKind;
    const char *pszOption; /* the option word of the line */
    std::size_t ulLength;  /* TooLong: the value's length */
    std::size_t ulMax;     /* TooLong: the most characters its field holds */
};

/* Parses argv[1] to argv[argc - 1] into pstReq, keeping only the type bits of
 * the selected board map (none when no map is selected). Words it does not
 * know go into szExtra, each followed by one blank; a word that does not fit
 * whole is left out. 0 when every word was understood, -1 otherwise or when
 * the first protocol word has a wrong word count. UPDATE_PARSE_USAGE, with
 * the reason in *pstError when given, for an option that takes a value but
 * stands last and for a value longer than its field: nothing of such a line
 * may run, not even the hand-over of its unknown words. */
int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_REQUEST_S *pstReq,
                     char (&szExtra)[UPDATE_EXTRA_LEN], UPDATE_USAGE_ERROR_S *pstError = nullptr);

/* The same with the board's type mask given. */
int UPDATE_ParseArgsWithMask(int argc, char *argv[], UPDATE_REQUEST_S *pstReq,
                             char (&szExtra)[UPDATE_EXTRA_LEN], std::uint32_t ulTypeMask,
                             UPDATE_USAGE_ERROR_S *pstError = nullptr);

/* The index of the first word at iFrom or after it that the parser takes
 * as the value of "-p" or "-password"; argc when there is none. */
int UPDATE_NextPasswordValue(int argc, char *argv[], int iFrom);

/* Prints the usage text, then the line that names the usage error. */
void UPDATE_ReportUsageError(const UPDATE_USAGE_ERROR_S *pstError);

/* True for an update line (no query, no check-only run) that names no
 * sub-image this board has: it would install nothing. */
bool UPDATE_NamesNoSubImage(const UPDATE_REQUEST_S *pstReq);

/* 0 for a dotted IPv4 address (four runs of 1 to 3 digits), else -1. */
int UPDATE_CheckIpAddr(const char *pszAddr);

/* 0 when the request needs no address or has a well-formed one, else -1. */
int UPDATE_CheckRemoteAddr(const UPDATE_REQUEST_S *pstReq);

/* Append command-line words to szUpdatePara. A word that does not fit whole
 * is left out, so the string never carries a cut word. */
void UPDATE_EncodeType(unsigned int uiType, int bNoDefault, char (&szUpdatePara)[UPDATE_PARA_LEN]);
void UPDATE_EncodeFlags(std::uint16_t usForce, std::uint16_t usReboot,
                        char (&szUpdatePara)[UPDATE_PARA_LEN]);
void UPDATE_EncodePara(const UPDATE_REQUEST_S *pstReq, const char *pszExtra,
                       char (&szUpdatePara)[UPDATE_PARA_LEN]);

/* Logs and echoes the command line, then logs the request; passwords are
 * shown as six asterisks. */
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_REQUEST_S *pstReq);

#endif
