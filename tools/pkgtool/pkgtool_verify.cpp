/* pkgtool verify: every check the updater makes before and while it reads a
 * package: the descriptor table, every used slot inside the file, the
 * board list and version gate for a given device, and the payload CRC. Each
 * problem is one line on standard error (or an entry of the --json report);
 * the updater's log entries are the report's lines with --verbose. */
#include "common/update_text.h"
#include "core/update_identity.h"
#include "package/update_cover.h"
#include "package/update_floor.h"
#include "package/ver_cmp.h"
#include "pkgtool_board.h"
#include "pkgtool_core.h"
#include "pkgtool_sign.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unistd.h>

// Checks one package file against the updater's rules and turns what it finds into a report and an
// exit status. PKGTOOL_Verify parses the options, loads the package, then runs the checks in a
// row; they share one PKGTOOL_VERIFY_S, into which PKGTOOL_Problem adds a text for each failure. A
// failed check does not stop the later ones, so one run can show several problems, and the package
// passes only if the list stays empty. The board question is put to the updater's identity code
// through scratch files that stand for a device. Usage mistakes, an unloadable package and a
// scratch device that cannot be made end the run without a report.
const char *const PKGTOOL_VERIFY_USAGE =
    "usage: pkgtool verify FILE [--key N] [--board TYPE] [--device-version VERSION] [--force]\n"
    "                      [--trusted DIR] [--floor VERSION | --floor-file FILE]\n"
    "                      [--json | --quiet | --verbose]\n"
    "  Always checks the descriptor table, that every used slot lies in the file, that\n"
    "  every sub-image fits where the installer of board key N (default: the key pkgtool\n"
    "  was built with) would write it, the board list's form, the public version and the\n"
    "  payload CRC and, when the package has one, its cover record (a digest of the\n"
    "  header, the table and the sub-images, --force or not); --board adds the board list, "
    "--device-version the version gate\n"
    "  (skipped with --force, as the updater's forced run does); --trusted the signature\n"
    "  against the public keys in DIR, as a device with trust keys does (--force or not);\n"
    "  --floor the device's version floor (--force or not, a test build taken for the\n"
    "  version it carries), --floor-file the same read from a device's floor file, with\n"
    "  its checks (the user who runs pkgtool standing for root).\n"
    "  --json prints the report as one JSON object, --quiet nothing (the exit status\n"
    "  tells), --verbose adds the updater's log entries.\n";

namespace
{

/* A device version file line holds at most 127 characters, "PUB:" included. */
constexpr std::size_t PKGTOOL_DEVICE_VERSION_LEN = UPDATE_VERSION_LINE_LEN - 1 - 4;

// Options and results of one run. The const char pointers are optarg values, so they point into
// argv and are not freed here; nullptr means that the option was not given, and the checks use
// that to decide whether they apply.
struct PKGTOOL_VERIFY_S
{
    const char *pszFile = nullptr;
    const char *pszBoard = nullptr;
    const char *pszVersion = nullptr;
    const char *pszTrusted = nullptr;
    const char *pszFloor = nullptr;     /* --floor */
    const char *pszFloorFile = nullptr; /* --floor-file */
    // Filled only when PKGTOOL_CheckTrusted gives no reason against the signature; otherwise it
    // stays empty, and the JSON report shows it as an empty string.
    std::string stSigner;               /* the trust key that signed, with --trusted */
    // Kept apart from stSigner so that the JSON report can name the signing key even when DIR does
    // not hold it. Empty when no well-formed record was read.
    std::string stSignerKey;            /* the record's key id, trusted or not */
    int iCover = 0;                     /* the cover record's check (package/update_cover.h) */
    UPDATE_FLOOR_S stFloor = {};        /* with either floor option */
    // Also true when a floor file was named but none exists, since such a device has no floor. It
    // stays false when no floor option was given, which is why the reports look at the options or
    // at this flag, not at stFloor alone.
    bool bFloorPassed = false;
    bool bForce = false;
    bool bJson = false;
    bool bQuiet = false;
    bool bVerbose = false;
    long lKey = UPDATE_BOARD_KEY;
    // The only source of the verdict: whatever is added here makes the run fail, so notes that are
    // not failures must not go in.
    std::vector<std::string> astProblems;
};

// The format attribute lets the compiler check the arguments against pszFmt. Text from the package
// or from another function goes in as an argument of \"%s\", never as the format, because a
// percent sign in it would be read as a conversion.
__attribute__((format(printf, 2, 3))) void PKGTOOL_Problem(PKGTOOL_VERIFY_S *pstVerify,
                                                           const char *pszFmt, ...)
{
    // vsnprintf cuts a longer text to this buffer and still ends it with a null, so an overlong
    // problem is shortened but still counted.
    char szText[UPDATE_PATH_LEN * 2] = {0};
    va_list stArgs;
    va_start(stArgs, pszFmt);
    vsnprintf(szText, sizeof(szText), pszFmt, stArgs);
    va_end(stArgs);
    pstVerify->astProblems.push_back(szText);
}

/* A device identity made of files in a scratch folder, read by the
 * updater's own identity code; the folder goes with the record. */
struct PKGTOOL_DEVICE_S
{
    std::filesystem::path stDir;
    std::string stBoardCmd;
    std::string stVersionFile;
    // Holds plain pointers into the strings above, so it is usable only while this record lives
    // and those strings stay unchanged.
    UPDATE_IDENTITY_SRC_S stSrc = {};

    PKGTOOL_DEVICE_S() = default;
    // A copy would remove the same folder a second time, and its stSrc would still point into the
    // strings of the first record.
    PKGTOOL_DEVICE_S(const PKGTOOL_DEVICE_S &) = delete;
    PKGTOOL_DEVICE_S &operator=(const PKGTOOL_DEVICE_S &) = delete;
    ~PKGTOOL_DEVICE_S()
    {
        // Empty when PKGTOOL_MakeDevice never got a folder, so there is nothing to remove.
        if (!stDir.empty())
        {
            // With an error_code, remove_all reports a file system error through it instead of
            // throwing, which matters in a destructor: an exception leaving it would end the
            // program.
            std::error_code stErr;
            std::filesystem::remove_all(stDir, stErr);
        }
    }
};

// Builds the identity as two files, board_type with the board line and version with a \"PUB:\"
// line, then points stSrc at them. Returns 0, or -1 after a message. The caller must keep
// *pstDevice alive until the updater's code has read the files.
int PKGTOOL_MakeDevice(const char *pszBoard, const char *pszVersion, PKGTOOL_DEVICE_S *pstDevice)
{
    // A writable array, because mkdtemp replaces the six X characters in place.
    char szTemplate[] = "/tmp/pkgtool-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        PKGTOOL_Error("cannot create a scratch folder: %s", strerror(errno));
        return -1;
    }
    // Stored before any file is made, so the destructor also clears the folder when a later step
    // fails.
    pstDevice->stDir = szTemplate;
    std::string stBoardFile = (pstDevice->stDir / "board_type").string();
    pstDevice->stVersionFile = (pstDevice->stDir / "version").string();
    pstDevice->stBoardCmd = "cat " + stBoardFile;
    UPDATE_FileHolder stBoard(fopen(stBoardFile.c_str(), "w"));
    UPDATE_FileHolder stVersion(fopen(pstDevice->stVersionFile.c_str(), "w"));
    // The closes belong to the condition: buffered text may reach the file only then, so a full
    // disk can show up first in Close, and the reader must find complete files. Without pszVersion
    // the version file is left empty.
    if (!stBoard.IsOpen() || !stVersion.IsOpen() || fprintf(stBoard.Get(), "%s\n", pszBoard) < 0 ||
        (pszVersion != nullptr && fprintf(stVersion.Get(), "PUB:%s\n", pszVersion) < 0) ||
        stBoard.Close() != 0 || stVersion.Close() != 0)
    {
        PKGTOOL_Error("cannot write the device identity files: %s", strerror(errno));
        return -1;
    }
    // Both command fields get the same command, so either way of asking for the board gives the
    // same answer.
    pstDevice->stSrc = {pstDevice->stBoardCmd.c_str(), pstDevice->stBoardCmd.c_str(),
                        pstDevice->stVersionFile.c_str()};
    return 0;
}

/* The value would reach the updater's code unchanged: one line, no blanks
 * (a version is taken up to its first blank), within its line length. */
int PKGTOOL_CheckDeviceValue(const char *pszOption, const char *pszValue, std::size_t ulMax,
                             const char *pszRefused)
{
    // pszRefused sets the rule for each option: --board refuses only line ends, while
    // --device-version also refuses blanks and tabs, as \"A1 B2\" would reach the gate as \"A1\".
    // For the version ulMax is 123, the 127 characters of a line less the four of \"PUB:\".
    if (pszValue[0] == '\0' || strlen(pszValue) > ulMax || strpbrk(pszValue, pszRefused) != nullptr)
    {
        // A blank among the refused characters also selects the longer wording, so the message
        // fits the option.
        PKGTOOL_Error("verify: %s must have 1 to %zu characters and no line end%s", pszOption,
                      ulMax, strchr(pszRefused, ' ') != nullptr ? " or blank" : "");
        return -1;
    }
    return 0;
}

// The last field is the value that PKGTOOL_ParseVerify switches on, so a new option needs an entry
// here and a case there. Case matters: 'v' is the device version and 'V' verbose, 'f' force and
// 'F' the floor. The zero entry ends the table.
constexpr struct option PKGTOOL_VERIFY_OPTIONS[] = {
    {"board", required_argument, nullptr, 'b'},
    {"device-version", required_argument, nullptr, 'v'},
    {"force", no_argument, nullptr, 'f'},
    {"key", required_argument, nullptr, 'k'},
    {"json", no_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"trusted", required_argument, nullptr, 't'},
    {"floor", required_argument, nullptr, 'F'},
    {"floor-file", required_argument, nullptr, 'L'},
    {nullptr, 0, nullptr, 0},
};

/* 0 parsed, 1 help shown, -1 refused. */
int PKGTOOL_ParseVerify(int argc, char *argv[], PKGTOOL_VERIFY_S *pstVerify)
{
    // The loop only stores values, a repeated option replacing the earlier one. Rules that involve
    // several options wait until after it, so the order on the command line does not matter.
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_VERIFY_OPTIONS, "verify")) != -1;)
    {
        switch (iOpt)
        {
        case 'h':
            // Help returns at once, so a missing FILE or clashing options after it are not
            // complained about.
            fputs(PKGTOOL_VERIFY_USAGE, g_pfPkgOut);
            return 1;
        case 'b':
            pstVerify->pszBoard = optarg;
            break;
        case 'v':
            pstVerify->pszVersion = optarg;
            break;
        case 'f':
            pstVerify->bForce = true;
            break;
        case 't':
            pstVerify->pszTrusted = optarg;
            break;
        case 'F':
            pstVerify->pszFloor = optarg;
            break;
        case 'L':
            pstVerify->pszFloorFile = optarg;
            break;
        case 'k':
            if (!PKGTOOL_ParseKeyOption("verify", optarg, &pstVerify->lKey))
            {
                return -1;
            }
            break;
        case 'j':
            pstVerify->bJson = true;
            break;
        case 'q':
            pstVerify->bQuiet = true;
            break;
        case 'V':
            pstVerify->bVerbose = true;
            break;
        // The value 1 stands for an argument that is not an option, with its text in optarg; here
        // that is FILE.
        case 1:
            if (pstVerify->pszFile != nullptr)
            {
                PKGTOOL_Error("verify: more than one FILE (pkgtool verify --help)");
                return -1;
            }
            pstVerify->pszFile = optarg;
            break;
        default:
            return -1;
        }
    }
    if (pstVerify->pszFile == nullptr)
    {
        PKGTOOL_Error("verify: missing FILE (pkgtool verify --help)");
        return -1;
    }
    // Counts the report modes: --json with --quiet gives 1 + 1 + 0 = 2 and is refused, while none
    // at all gives 0 and means the plain text report.
    if ((pstVerify->bJson ? 1 : 0) + (pstVerify->bQuiet ? 1 : 0) + (pstVerify->bVerbose ? 1 : 0) >
        1)
    {
        PKGTOOL_Error("verify: --json, --quiet and --verbose exclude each other");
        return -1;
    }
    if (pstVerify->pszFloor != nullptr && pstVerify->pszFloorFile != nullptr)
    {
        PKGTOOL_Error("verify: --floor and --floor-file exclude each other");
        return -1;
    }
    // Checked while parsing, so a floor of the wrong form ends as a usage error and is not counted
    // against the package.
    if (pstVerify->pszFloor != nullptr && !VER_IsFloor(pstVerify->pszFloor))
    {
        PKGTOOL_Error(
            "verify: --floor '%s' is not a version that a floor can be (the stage letter, "
            "two type and two value characters and the optional parts; no test build)",
            pstVerify->pszFloor);
        return -1;
    }
    if ((pstVerify->pszBoard != nullptr &&
         PKGTOOL_CheckDeviceValue("--board", pstVerify->pszBoard, UPDATE_VERSION_LEN - 1, "\r\n") !=
             0) ||
        (pstVerify->pszVersion != nullptr &&
         PKGTOOL_CheckDeviceValue("--device-version", pstVerify->pszVersion,
                                  PKGTOOL_DEVICE_VERSION_LEN, " \t\r\n") != 0))
    {
        return -1;
    }
    return 0;
}

/* The table as the update worker reads it, then every used slot. */
void PKGTOOL_CheckTable(const PKGTOOL_PACKAGE_S &stPkg, PKGTOOL_VERIFY_S *pstVerify)
{
    unsigned long ulCount = 0;
    // Reads the table afresh through the updater's own reader instead of using stPkg.stTable; the
    // holder owns the returned block. ulCount is used only once the table is known to be set.
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
        UPDATE_GetFileStruct(stPkg.stPath.c_str(), &ulCount));
    if (!stTable.IsSet())
    {
        // The reader gives no reason, so it is worked out here. The comparison is <= because a
        // file of exactly that many bytes ends just before the first byte of the count.
        if (stPkg.llSize <= static_cast<off_t>(UPDATE_SUB_IMAGE_COUNT_OFFSET))
        {
            PKGTOOL_Problem(pstVerify, "the file ends before the descriptor count at offset %zu",
                            UPDATE_SUB_IMAGE_COUNT_OFFSET);
        }
        else if (stPkg.uAnnounced == 0)
        {
            PKGTOOL_Problem(pstVerify, "the descriptor count is 0: the table cannot be read");
        }
        else
        {
            PKGTOOL_Problem(pstVerify, "the descriptor table cannot be read");
        }
        // Without a table there are no slots to walk, and the message about no used slot would
        // only repeat the same failure.
        return;
    }
    unsigned long ulUsed = 0;
    for (unsigned long ulSlot = 0; ulSlot < ulCount; ulSlot++)
    {
        if (UPDATE_IsSlotEmpty(stTable.Get(), ulCount, ulSlot))
        {
            continue;
        }
        // Counted before the slot is judged, so a table whose only used slot is bad gets the
        // message for that slot and not the one about no sub-image.
        ulUsed++;
        const UPDATE_FILE_STRUCT_S &stRec = stTable.Get()[ulSlot];
        // The name comes from the package, so it is escaped within the length of its field before
        // it goes into a message.
        std::string stName = PKGTOOL_Escape(stRec.FileName, UPDATE_FILE_NAME_LEN);
        // Offsets count from the start of the file, so the first one allowed is
        // UPDATE_PACKAGE_HEAD_SIZE itself. This test and the next are independent, and one slot
        // can give both problems.
        if (stRec.FileOffset < UPDATE_PACKAGE_HEAD_SIZE)
        {
            PKGTOOL_Problem(pstVerify, "slot %lu ('%s') starts at offset %u, inside the header",
                            ulSlot, stName.c_str(), stRec.FileOffset);
        }
        if (PKGTOOL_RunsPastEnd(stRec, stPkg.llSize))
        {
            PKGTOOL_Problem(pstVerify,
                            "slot %lu ('%s') runs past the end of the file: offset %u and "
                            "length %u, file of %lld bytes",
                            ulSlot, stName.c_str(), stRec.FileOffset, stRec.FileLength,
                            static_cast<long long>(stPkg.llSize));
        }
    }
    if (ulUsed == 0)
    {
        PKGTOOL_Problem(pstVerify, "no slot holds a sub-image");
    }
}

/* Why the version gate refused the package on the device asked about. */
void PKGTOOL_GateRefused(const PKGTOOL_PACKAGE_S &stPkg, PKGTOOL_VERIFY_S *pstVerify)
{
    // Asks for a specific reason first, which needs a device version to compare with. An empty
    // answer leads to the general message below, which shows UPDATE_UNKNOWN when no version was
    // given.
    std::string stWhy = pstVerify->pszVersion != nullptr
                            ? PKGTOOL_GateProblem(stPkg.stHead.szPubVersion, pstVerify->pszVersion)
                            : "";
    if (stWhy.empty())
    {
        PKGTOOL_Problem(pstVerify, "the package is not newer than %s",
                        pstVerify->pszVersion != nullptr ? pstVerify->pszVersion : UPDATE_UNKNOWN);
        return;
    }
    PKGTOOL_Problem(pstVerify, "%s", stWhy.c_str());
}

/* What the device would take otherwise than meant: a board list with
 * blanks or other separators, a public version that it cannot read (the
 * version gate refuses such a package unless forced), and sub-images that
 * the installer of the board would refuse. */
void PKGTOOL_CheckForDevice(const PKGTOOL_PACKAGE_S &stPkg, PKGTOOL_VERIFY_S *pstVerify)
{
    std::string stProblem = PKGTOOL_BoardListProblem(stPkg.szCompatList);
    if (!stProblem.empty())
    {
        PKGTOOL_Problem(pstVerify, "%s", stProblem.c_str());
    }
    stProblem = PKGTOOL_VersionProblem(stPkg.stHead.szPubVersion);
    // Reported here only when no device version was given. With one, PKGTOOL_CheckGate puts the
    // public version to the gate, and a second message would count the same fault twice.
    if (!stProblem.empty() && pstVerify->pszVersion == nullptr)
    {
        PKGTOOL_Problem(pstVerify, "public version %s", stProblem.c_str());
    }
    // The fit check needs the table that was loaded with the package. Its absence is no new
    // problem here, as reading the table is the business of PKGTOOL_CheckTable.
    if (!stPkg.stTable.IsSet())
    {
        return;
    }
    std::vector<std::string> astFit;
    // The fit check fills a list of its own, and each entry then becomes a problem of this run. It
    // depends on the board key from --key, not on the board type from --board.
    PKGTOOL_CheckFit(static_cast<std::int32_t>(pstVerify->lKey), stPkg.stPath.c_str(),
                     stPkg.stTable.Get(), stPkg.ulRead, pstVerify->bVerbose, &astFit);
    for (const std::string &stFit : astFit)
    {
        PKGTOOL_Problem(pstVerify, "%s", stFit.c_str());
    }
}

/* The board list and the version gate as asked; the CRC that the gate (or
 * the head) gives comes back through *puCrc. */
int PKGTOOL_CheckGate(const PKGTOOL_PACKAGE_S &stPkg, PKGTOOL_VERIFY_S *pstVerify,
                      std::uint32_t *puCrc)
{
    /* The gate splits its copy of the texts in place. */
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    char szList[UPDATE_COMPAT_LIST_LEN + 1] = {0};
    // Copies the whole buffers, terminators included, and leaves stPkg untouched, because later
    // messages and checks still read its texts.
    std::memcpy(szHead, stPkg.szHead, sizeof(szHead));
    std::memcpy(szList, stPkg.szCompatList, sizeof(szList));
    *puCrc = stPkg.stHead.uCrcNum;
    if (pstVerify->pszBoard != nullptr)
    {
        /* The whole gate on a device of that board and version; without a
         * version only the board check is asked, as in a forced run. */
        PKGTOOL_DEVICE_S stDevice;
        // Returns -1 only for this failure, which says nothing about the package. A refusal by the
        // gate is recorded as a problem, and the function still returns 0.
        if (PKGTOOL_MakeDevice(pstVerify->pszBoard, pstVerify->pszVersion, &stDevice) != 0)
        {
            return -1;
        }
        // Without a device version the version file is empty and an unforced gate would have
        // nothing to compare with, so --board alone runs as if forced and leaves just the board
        // list to decide.
        unsigned short usForce = (pstVerify->bForce || pstVerify->pszVersion == nullptr) ? 1 : 0;
        // Reads the board and version through stDevice.stSrc, so stDevice must outlive this call.
        // The CRC preset from the head stands unless the gate writes its own.
        int iRet = UPDATE_CheckUpdateValidFrom(&stDevice.stSrc, usForce, szHead, szList, puCrc);
        // -3 is the code for a board outside the list; other nonzero results are explained as a
        // version refusal.
        if (iRet == -3)
        {
            PKGTOOL_Problem(pstVerify, "board %s is not in the compatible list",
                            pstVerify->pszBoard);
        }
        else if (iRet != 0)
        {
            PKGTOOL_GateRefused(stPkg, pstVerify);
        }
    }
    else if (pstVerify->pszVersion != nullptr)
    {
        /* The version gate alone: no board was asked about. */
        UPDATE_HEAD_INFO_S stInfo = {};
        UPDATE_SplitHead(szHead, &stInfo);
        // The inner and public versions come from the head just split, the device version from the
        // option, and --force is passed on as 1. *puCrc keeps the value from the head on this
        // path.
        if (UPDATE_CheckVersionGate(pstVerify->bForce ? 1 : 0, UPDATE_UNKNOWN, "",
                                    stInfo.szInnerVersion, pstVerify->pszVersion,
                                    stInfo.szPubVersion) != 0)
        {
            PKGTOOL_GateRefused(stPkg, pstVerify);
        }
    }
    return 0;
}

/* The device's version floor, "--force" or not: the package's public
 * version at or above it, as the gate checks it. */
void PKGTOOL_CheckFloor(const PKGTOOL_PACKAGE_S &stPkg, PKGTOOL_VERIFY_S *pstVerify)
{
    UPDATE_FLOOR_S &stFloor = pstVerify->stFloor;
    if (pstVerify->pszFloor != nullptr)
    {
        // UPDATE_CopyText returns 0 when the text fitted, and bBroken is set to the opposite, so
        // exactly one of the two flags is true for --floor.
        stFloor.bSet = UPDATE_CopyText(stFloor.szVersion, pstVerify->pszFloor) == 0;
        stFloor.bBroken = !stFloor.bSet;
    }
    else if (pstVerify->pszFloorFile != nullptr)
    {
        // The effective user id is handed over as the owner to expect, so a user can check a copy
        // of a floor file without being root.
        UPDATE_LoadFloor(pstVerify->pszFloorFile, geteuid(), &stFloor);
    }
    else
    {
        return;
    }
    // Must come before the bSet test: a broken floor file that is also not set would otherwise be
    // taken for a missing one and pass.
    if (stFloor.bBroken)
    {
        PKGTOOL_Problem(pstVerify,
                        "floor: %s cannot be trusted or read: the device refuses every package",
                        pstVerify->pszFloorFile);
        return;
    }
    if (!stFloor.bSet)
    {
        /* No floor file: the device has no floor. */
        pstVerify->bFloorPassed = true;
        return;
    }
    // Nonzero means below, so a package whose version equals the floor passes.
    if (VER_BelowFloor(stPkg.stHead.szPubVersion, stFloor.szVersion) != 0)
    {
        PKGTOOL_Problem(pstVerify,
                        "floor: public version '%s' is below the device's floor %s (--force or "
                        "not)",
                        PKGTOOL_Escape(stPkg.stHead.szPubVersion, UPDATE_VERSION_LEN).c_str(),
                        stFloor.szVersion);
        return;
    }
    pstVerify->bFloorPassed = true;
}

} // namespace

int PKGTOOL_Verify(int argc, char *argv[])
{
    PKGTOOL_VERIFY_S stVerify;
    int iParsed = PKGTOOL_ParseVerify(argc, argv, &stVerify);
    if (iParsed != 0)
    {
        // Help is a success, not a failed parse: 1 gives PKGTOOL_EXIT_OK and -1 the usage status.
        return iParsed == 1 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_USAGE;
    }
    PKGTOOL_PACKAGE_S stPkg;
    if (PKGTOOL_LoadPackage(stVerify.pszFile, &stPkg) != 0)
    {
        // A file that cannot be loaded gives the usage status, so scripts can tell it from a
        // package that was checked and failed.
        return PKGTOOL_EXIT_USAGE;
    }

    /* With --verbose the updater's log entries are the report's lines; its
     * console lines repeat them and stay off. */
    {
        // Holds the log redirection only with --verbose. It is declared before stQuiet and so ends
        // after it; both end with this block, before the report is written.
        std::optional<PKGTOOL_LOG_TO_REPORT_S> stLog;
        if (stVerify.bVerbose)
        {
            stLog.emplace();
        }
        PKGTOOL_QUIET_S stQuiet;
        PKGTOOL_CheckTable(stPkg, &stVerify);
        PKGTOOL_CheckForDevice(stPkg, &stVerify);
        std::uint32_t uCrc = 0;
        if (PKGTOOL_CheckGate(stPkg, &stVerify, &uCrc) != 0)
        {
            // Problems found so far are dropped, and no report is printed, not even with --json,
            // because the checks that were asked for could not all be made.
            return PKGTOOL_EXIT_USAGE;
        }
        /* The CRC that the gate took from the head, as the update worker
         * hands it on to the CRC check. */
        if (UPDATE_CheckCrc(uCrc, stVerify.pszFile) != 0)
        {
            // The message shows three values: the CRC computed over the payload, the text in the
            // head, and the number that text was read as. An unreadable crcSum can thus be told
            // from a wrong one.
            PKGTOOL_Problem(&stVerify,
                            "payload CRC 0x%08X does not match the head's crcSum '%s' (0x%08X)",
                            stPkg.uComputedCrc,
                            PKGTOOL_Escape(stPkg.stHead.szCrcSum, UPDATE_CRCSUM_LEN).c_str(), uCrc);
        }
        /* The updater checks the cover record first, "-force" or not. */
        stVerify.iCover = UPDATE_CoverCheckFd(stPkg.stFd.Get());
        // A package without a cover record is no problem, so both NONE and MATCHES pass. Results
        // with no name in the chain below fall to its last text.
        if (stVerify.iCover != UPDATE_COVER_NONE && stVerify.iCover != UPDATE_COVER_MATCHES)
        {
            PKGTOOL_Problem(&stVerify, "cover: %s",
                            stVerify.iCover == UPDATE_COVER_WRONG
                                ? "the header or contents do not match the cover record"
                            : stVerify.iCover == UPDATE_COVER_MALFORMED
                                ? "the cover record is malformed"
                                : "the package cannot be read");
        }
        PKGTOOL_CheckFloor(stPkg, &stVerify);
        if (stVerify.pszTrusted != nullptr)
        {
            PKGTOOL_SIGNER_S stRecSigner;
            // The key id is taken before trust is decided and whatever the outcome. A failure to
            // read it is not reported here, as PKGTOOL_CheckTrusted gives the reason.
            if (PKGTOOL_ReadSigner(stVerify.pszFile, &stRecSigner) == 0 && stRecSigner.bSigned)
            {
                stVerify.stSignerKey = stRecSigner.stKeyId;
            }
            std::string stKeyName;
            std::string stWhy =
                PKGTOOL_CheckTrusted(stVerify.pszFile, stVerify.pszTrusted, &stKeyName);
            // An empty text means success here: only then does stKeyName count as the trusted
            // signer.
            if (!stWhy.empty())
            {
                PKGTOOL_Problem(&stVerify, "signature: %s", stWhy.c_str());
            }
            else
            {
                stVerify.stSigner = stKeyName;
            }
        }
    }
    // Taken after the last check; both report forms and the exit status use this one count, so
    // they cannot disagree.
    const std::size_t ulProblems = stVerify.astProblems.size();
    if (stVerify.bJson)
    {
        // ordered_json keeps the keys in the order they are added, so the output stays stable for
        // readers and comparisons.
        nlohmann::ordered_json stJson;
        stJson["file"] = PKGTOOL_Escape(stVerify.pszFile, strlen(stVerify.pszFile));
        stJson["board_key"] = stVerify.lKey;
        stJson["passed"] = ulProblems == 0;
        stJson["problems"] = stVerify.astProblems;
        stJson["cover"] = stVerify.iCover == UPDATE_COVER_NONE        ? "none"
                          : stVerify.iCover == UPDATE_COVER_MATCHES   ? "matches"
                          : stVerify.iCover == UPDATE_COVER_WRONG     ? "wrong"
                          : stVerify.iCover == UPDATE_COVER_MALFORMED ? "malformed"
                                                                      : "unreadable";
        // signed_by and signer_key appear only with --trusted, and floor only with a floor option,
        // so a missing key means that the check was not asked for.
        if (stVerify.pszTrusted != nullptr)
        {
            stJson["signed_by"] = stVerify.stSigner;
            /* The key of the record, trusted or not (null: not signed). */
            stJson["signer_key"] = stVerify.stSignerKey.empty()
                                       ? nlohmann::ordered_json()
                                       : nlohmann::ordered_json(stVerify.stSignerKey);
        }
        if (stVerify.pszFloor != nullptr || stVerify.pszFloorFile != nullptr)
        {
            /* version null: no floor file, or one that cannot be read. */
            nlohmann::ordered_json stFloor;
            stFloor["version"] = stVerify.stFloor.bSet
                                     ? nlohmann::ordered_json(stVerify.stFloor.szVersion)
                                     : nlohmann::ordered_json();
            stFloor["passed"] = stVerify.bFloorPassed;
            stJson["floor"] = stFloor;
        }
        // dump without an indent puts the whole object on one line.
        fprintf(g_pfPkgOut, "%s\n", stJson.dump().c_str());
    }
    else if (!stVerify.bQuiet)
    {
        // Problems go out through PKGTOOL_Error, the results below to g_pfPkgOut, so the two can
        // be separated.
        for (const std::string &stProblem : stVerify.astProblems)
        {
            PKGTOOL_Error("verify: %s", stProblem.c_str());
        }
        // Printed even if other checks failed: a good signature or floor does not mean that the
        // package passed, which only the last line tells.
        if (!stVerify.stSigner.empty())
        {
            fprintf(g_pfPkgOut, "signed by trust key %s\n", stVerify.stSigner.c_str());
        }
        if (stVerify.bFloorPassed)
        {
            fprintf(g_pfPkgOut, "%s\n",
                    stVerify.stFloor.bSet
                        ? (std::string("at or above floor ") + stVerify.stFloor.szVersion).c_str()
                        : "no floor file: no floor");
        }
        if (ulProblems == 0)
        {
            fprintf(g_pfPkgOut, "%s: passed\n", stVerify.pszFile);
        }
        else
        {
            fprintf(g_pfPkgOut, "%s: failed, %zu problem%s\n", stVerify.pszFile, ulProblems,
                    ulProblems == 1 ? "" : "s");
        }
    }
    // With --quiet this status is the whole answer.
    return ulProblems == 0 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_FAILED;
}
