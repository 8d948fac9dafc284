/* pkgtool create: lays out a package from sub-image files, writes it, reads
 * it back with the updater's code and says what it wrote. */
#include "common/update_io.h"
#include "common/update_text.h"
#include "pkgtool_board.h"
#include "pkgtool_core.h"
#include "pkgtool_sign.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <array>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// Builds a package in two stages: options or a manifest are collected and checked in one
// structure, then the sub-images are laid out and written. Role files wait in a list until the
// board key is final, and then become slots like those of --slot. The order of writing matters:
// header and table, sub-images, the CRC over what is in the file, and last the head text that
// carries it. The result is loaded again and compared with the request, and the installer's fit
// check runs on the table read back. A failure after OUT was opened removes OUT.
const char *const PKGTOOL_CREATE_USAGE =
    "usage: pkgtool create OUT --inner TEXT --field1 TEXT --pub VERSION --boards 'A$B$C'\n"
    "                      [--key N] [--count N] [--unchecked]\n"
    "                      --ROLE FILE ... | --slot S=FILE[@FLASHOFFSET] ...\n"
    "       pkgtool create OUT --manifest FILE [--unchecked]\n"
    "  A role option (--kernel, --program, ...; see the roles below) puts FILE into the\n"
    "  role's slot on board key N (default: the key pkgtool was built with) and, on NOR,\n"
    "  gives it its partition's flash offset. --slot is for experts:\n"
    "  S is a slot from 0 to 14; FLASHOFFSET is decimal or 0x-prefixed hexadecimal\n"
    "  (default 0); an '@' not followed by a number belongs to the file name (write\n"
    "  FILE@0 for a file whose name ends in '@' and a number). The descriptor count of\n"
    "  --count is 1 to 65535 and above every slot given (default: the highest slot + 1).\n"
    "  Refused, unless --unchecked: a --pub the updater cannot read, a board list with\n"
    "  blanks or separators other than '$', and a sub-image that the installer of key N\n"
    "  would refuse: larger than its partition, or on NOR outside its partition (exit 1).\n"
    "  --manifest FILE gives the other options as lines 'NAME = VALUE' (inner, field1,\n"
    "  pub, boards, key, count, and a role's option name with its file, relative to the\n"
    "  manifest's folder); '#' starts a comment line; each name once.\n";

namespace
{

// One entry of the table to be written, indexed by slot number. uLength and uOffset stay 0 until
// PKGTOOL_LayOut has looked at the file; a gap between given slots is an entry with bUsed false.
struct PKGTOOL_SLOT_S
{
    bool bUsed;
    std::string stPath;
    std::string stName;
    std::uint32_t uLength;
    std::uint32_t uOffset;
    std::uint32_t uFlashOffset;
};

// The request, filled by PKGTOOL_ParseCreate. The char pointers own nothing: they point into argv,
// or after a manifest into the strings further down in the same object. Copying or moving a filled
// structure would leave the copy's pointers naming the original's strings, so it is passed by
// pointer or reference.
struct PKGTOOL_CREATE_S
{
    const char *pszOut = nullptr;
    const char *pszInner = nullptr;
    const char *pszField1 = nullptr;
    const char *pszPub = nullptr;
    const char *pszBoards = nullptr;
    bool bCountGiven = false;
    std::uint32_t uCount = 0;
    std::vector<PKGTOOL_SLOT_S> astSlots;
    long lKey = UPDATE_BOARD_KEY;
    bool bUnchecked = false;
    const char *pszManifest = nullptr;
    bool bPackageOption = false; /* an option that --manifest takes the place of */
    /* The manifest's texts, which the pointers above then name. */
    std::string stInner;
    std::string stField1;
    std::string stPub;
    std::string stBoards;
    /* Role options as given: role index and file, resolved once the key is known. */
    std::vector<std::pair<std::size_t, std::string>> astRoleFiles;
};

// The head text joins its fields with '$', so a '$' inside one would shift those after it when the
// text is split. pszValue must not be null. The combined length with the CRC is tested later, in
// PKGTOOL_WritePackage.
int PKGTOOL_CheckHeadField(const char *pszOption, const char *pszValue, std::size_t ulMax)
{
    if (strchr(pszValue, '$') != nullptr)
    {
        PKGTOOL_Error("create: %s must not contain '$'", pszOption);
        return -1;
    }
    if (strlen(pszValue) > ulMax)
    {
        PKGTOOL_Error("create: %s is longer than %zu characters", pszOption, ulMax);
        return -1;
    }
    return 0;
}

/* The board list must read back entry for entry: at most 64 entries, none
 * empty, none longer than the 19 characters that are compared. */
int PKGTOOL_CheckBoards(const char *pszBoards, std::vector<std::string> *pastBoards)
{
    // PKGTOOL_WritePackage copies the list into szCompatList without a further length test and
    // relies on this limit.
    if (strlen(pszBoards) > UPDATE_COMPAT_LIST_LEN)
    {
        PKGTOOL_Error("create: --boards is longer than %zu characters", UPDATE_COMPAT_LIST_LEN);
        return -1;
    }
    std::string stList = pszBoards;
    std::size_t ulStart = 0;
    for (;;)
    {
        std::size_t ulEnd = stList.find('$', ulStart);
        std::string stBoard = stList.substr(ulStart, ulEnd == std::string::npos ? std::string::npos
                                                                                : ulEnd - ulStart);
        // "A$$B" gives "A", then an empty second entry, and is refused. So are an empty list and a
        // trailing '$': for "A$" ulStart becomes 2, the length of the text, where substr still
        // yields an empty string rather than throwing.
        if (stBoard.empty() || stBoard.size() > UPDATE_COMPAT_ENTRY_LEN)
        {
            PKGTOOL_Error("create: board name '%s' must have 1 to %zu characters",
                          PKGTOOL_Escape(stBoard.c_str(), stBoard.size()).c_str(),
                          UPDATE_COMPAT_ENTRY_LEN);
            return -1;
        }
        pastBoards->push_back(stBoard);
        if (ulEnd == std::string::npos)
        {
            break;
        }
        ulStart = ulEnd + 1;
    }
    if (pastBoards->size() > UPDATE_COMPAT_MAX_ENTRIES)
    {
        PKGTOOL_Error("create: --boards names more than %zu boards", UPDATE_COMPAT_MAX_ENTRIES);
        return -1;
    }
    return 0;
}

/* Decimal digits, or "0x" and hexadecimal digits, of any size. */
bool PKGTOOL_IsNumber(const std::string &stText)
{
    // "0x" alone is two characters long and falls through to the decimal test, where the 'x' fails
    // it. The size of the number is left to PKGTOOL_ParseU32, so that PKGTOOL_ParseSlot can tell a
    // number that is too large from a piece of a file name.
    if (stText.size() > 2 && stText[0] == '0' && (stText[1] == 'x' || stText[1] == 'X'))
    {
        return stText.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    }
    return !stText.empty() && stText.find_first_not_of("0123456789") == std::string::npos;
}

/* Puts stFile into slot uSlot with the flash offset uFlashOffset; pszSpec
 * is the option as given, for the messages. */
int PKGTOOL_AddSlot(const char *pszSpec, std::uint32_t uSlot, const std::string &stFile,
                    std::uint32_t uFlashOffset, PKGTOOL_CREATE_S *pstCreate)
{
    // The package stores the base name, not the path: "out/kernel.bin" becomes "kernel.bin", and a
    // path ending in '/' has an empty base name and is refused. One byte of the field stays free
    // for the NUL.
    std::string stName = std::filesystem::path(stFile).filename().string();
    if (stFile.empty() || stName.empty() || stName.size() >= UPDATE_FILE_NAME_LEN)
    {
        PKGTOOL_Error("create: %s: file base name must have 1 to %zu characters", pszSpec,
                      UPDATE_FILE_NAME_LEN - 1);
        return -1;
    }
    // resize value-initializes the new entries, which leaves bUsed false in the gaps. It may also
    // move the vector, so the reference is taken after it. uSlot is not bounded here; for --slot,
    // PKGTOOL_ParseSlot has done that.
    if (pstCreate->astSlots.size() <= uSlot)
    {
        pstCreate->astSlots.resize(uSlot + 1);
    }
    PKGTOOL_SLOT_S &stSlot = pstCreate->astSlots[uSlot];
    if (stSlot.bUsed)
    {
        PKGTOOL_Error("create: slot %u given twice", uSlot);
        return -1;
    }
    stSlot = {true, stFile, stName, 0, 0, uFlashOffset};
    return 0;
}

/* The role options once the board key is known: each takes its role's
 * slot and, on NOR, its partition's offset. */
int PKGTOOL_ResolveRoles(PKGTOOL_CREATE_S *pstCreate)
{
    // Runs after the whole command line and the manifest have been read, because --key may follow
    // the role options it affects. Entries from --slot are in place by then, so in a clash over a
    // slot it is the role option that is refused.
    const std::int32_t iKey = static_cast<std::int32_t>(pstCreate->lKey);
    for (const auto &stGiven : pstCreate->astRoleFiles)
    {
        const PKGTOOL_ROLE_DEF_S &stDef = g_astPkgRoles[stGiven.first];
        PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iKey, stDef);
        if (!stRole.bPresent)
        {
            PKGTOOL_Error("create: --%s: board key %d has no %s (pkgtool --help)", stDef.pszOption,
                          iKey, stDef.pszRole);
            return -1;
        }
        std::string stSpec = std::string("--") + stDef.pszOption + " '" + stGiven.second + "'";
        if (PKGTOOL_AddSlot(stSpec.c_str(), static_cast<std::uint32_t>(stRole.lSlot),
                            stGiven.second, PKGTOOL_RoleOffset(iKey, stRole), pstCreate) != 0)
        {
            return -1;
        }
    }
    return 0;
}

/* S=FILE[@FLASHOFFSET]: the text after the last '@' is the flash offset
 * when it is a number; otherwise the '@' is part of the file name. */
int PKGTOOL_ParseSlot(const char *pszSpec, PKGTOOL_CREATE_S *pstCreate)
{
    // The first '=' ends the slot number, so the file name may contain more of them. The bound on
    // uSlot also limits how far PKGTOOL_AddSlot grows the table.
    const char *pszEq = strchr(pszSpec, '=');
    std::uint32_t uSlot = 0;
    if (pszEq == nullptr || !PKGTOOL_ParseU32(std::string(pszSpec, pszEq).c_str(), &uSlot) ||
        uSlot > PKGTOOL_MAX_SLOT)
    {
        PKGTOOL_Error("create: --slot '%s' is not S=FILE[@FLASHOFFSET] with S from 0 to %lu",
                      pszSpec, PKGTOOL_MAX_SLOT);
        return -1;
    }
    std::string stFile = pszEq + 1;
    std::uint32_t uFlashOffset = 0;
    std::size_t ulAt = stFile.rfind('@');
    // "2=a@b@0x10" splits at the last '@' into file "a@b" and offset 16, while "2=a@b" keeps "a@b"
    // as the name with offset 0. An '@' in first place would leave no name, so "2=@5" means the
    // file "@5".
    if (ulAt != std::string::npos && ulAt > 0)
    {
        std::string stOffset = stFile.substr(ulAt + 1);
        bool bNumeric = PKGTOOL_IsNumber(stOffset);
        if (bNumeric)
        {
            // A number that exceeds 32 bits is an error instead of part of the name; otherwise a
            // mistyped offset would turn into a search for an odd file.
            if (!PKGTOOL_ParseU32(stOffset.c_str(), &uFlashOffset))
            {
                PKGTOOL_Error("create: --slot '%s': flash offset is not a 32-bit number", pszSpec);
                return -1;
            }
            stFile.resize(ulAt);
        }
    }
    return PKGTOOL_AddSlot((std::string("--slot '") + pszSpec + "'").c_str(), uSlot, stFile,
                           uFlashOffset, pstCreate);
}

// Starts at 256 to stay clear of the character codes 'h' and '?' and of the 1 that
// PKGTOOL_NextOption returns for a plain word. OPT_ROLE must stay last, since the roles take up
// the values after it: --web, role 2, is OPT_ROLE + 2.
enum PKGTOOL_CREATE_OPT_E
{
    OPT_INNER = 256,
    OPT_FIELD1,
    OPT_PUB,
    OPT_BOARDS,
    OPT_COUNT,
    OPT_SLOT,
    OPT_KEY,
    OPT_UNCHECKED,
    OPT_MANIFEST,
    OPT_ROLE, /* OPT_ROLE + index in g_astPkgRoles */
};

constexpr struct option PKGTOOL_CREATE_OPTIONS[] = {
    {"inner", required_argument, nullptr, OPT_INNER},
    {"field1", required_argument, nullptr, OPT_FIELD1},
    {"pub", required_argument, nullptr, OPT_PUB},
    {"boards", required_argument, nullptr, OPT_BOARDS},
    {"count", required_argument, nullptr, OPT_COUNT},
    {"slot", required_argument, nullptr, OPT_SLOT},
    {"key", required_argument, nullptr, OPT_KEY},
    {"unchecked", no_argument, nullptr, OPT_UNCHECKED},
    {"manifest", required_argument, nullptr, OPT_MANIFEST},
    {"kernel", required_argument, nullptr, OPT_ROLE + 0},
    {"program", required_argument, nullptr, OPT_ROLE + 1},
    {"web", required_argument, nullptr, OPT_ROLE + 2},
    {"uboot", required_argument, nullptr, OPT_ROLE + 3},
    {"config", required_argument, nullptr, OPT_ROLE + 4},
    {"updater", required_argument, nullptr, OPT_ROLE + 5},
    {"custom", required_argument, nullptr, OPT_ROLE + 6},
    {"kernel-slave", required_argument, nullptr, OPT_ROLE + 7},
    {"program-slave", required_argument, nullptr, OPT_ROLE + 8},
    {"uboot-slave", required_argument, nullptr, OPT_ROLE + 9},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr bool PKGTOOL_RoleOptionsMatch()
{
    for (std::size_t ulRole = 0; ulRole < PKGTOOL_ROLE_NUM; ulRole++)
    {
        // 9 is the number of entries before "kernel". Adding an option ahead of the roles means
        // raising it, or the assertion below stops the build.
        const struct option &stOpt = PKGTOOL_CREATE_OPTIONS[9 + ulRole];
        if (stOpt.val != OPT_ROLE + static_cast<int>(ulRole) ||
            std::string_view(stOpt.name) != g_astPkgRoles[ulRole].pszOption)
        {
            return false;
        }
    }
    return true;
}
static_assert(PKGTOOL_RoleOptionsMatch(), "one create option per role, in the roles' order");

/* The manifest's names besides the roles' option names, which follow them. */
enum PKGTOOL_MANIFEST_NAME_E
{
    MANIFEST_INNER,
    MANIFEST_FIELD1,
    MANIFEST_PUB,
    MANIFEST_BOARDS,
    MANIFEST_KEY,
    MANIFEST_COUNT,
    MANIFEST_ROLE, /* MANIFEST_ROLE + index in g_astPkgRoles */
};
constexpr const char *PKGTOOL_MANIFEST_NAMES[] = {"inner",  "field1", "pub",
                                                  "boards", "key",    "count"};
// This checks the number of names, not their order: swapping two names without swapping their
// enumerators would compile and store values in the wrong fields.
static_assert(std::size(PKGTOOL_MANIFEST_NAMES) == MANIFEST_ROLE, "one name per manifest value");
/* Longest manifest line, its line end included: a board list of 1792 and a
 * path of 512 characters fit with room to spare. */
constexpr std::size_t PKGTOOL_MANIFEST_LINE_LEN = 4096;

/* The text without blanks, tabs and carriage returns at either end. */
std::string PKGTOOL_Trim(const std::string &stText)
{
    const std::size_t ulFirst = stText.find_first_not_of(" \t\r");
    if (ulFirst == std::string::npos)
    {
        return "";
    }
    // Two blanks, "A B" and a carriage return: the first kept character is at 2 and the last at 4,
    // so 4 - 2 + 1 = 3 characters remain, the inner blank among them. Stripping the carriage
    // return lets files with CR LF line ends through. After the npos return, find_last_not_of is
    // certain to find something.
    return stText.substr(ulFirst, stText.find_last_not_of(" \t\r") - ulFirst + 1);
}

/* Name ulName (a PKGTOOL_MANIFEST_NAME_E) of line uLine takes stValue;
 * files are named from stDir. */
int PKGTOOL_ManifestValue(const char *pszManifest, unsigned uLine, std::size_t ulName,
                          const std::string &stValue, const std::filesystem::path &stDir,
                          PKGTOOL_CREATE_S *pstCreate)
{
    const std::string stShown = PKGTOOL_Escape(stValue.c_str(), stValue.size());
    std::uint32_t uValue = 0;
    switch (ulName)
    {
    case MANIFEST_INNER:
        pstCreate->stInner = stValue;
        pstCreate->pszInner = pstCreate->stInner.c_str();
        return 0;
    case MANIFEST_FIELD1:
        pstCreate->stField1 = stValue;
        pstCreate->pszField1 = pstCreate->stField1.c_str();
        return 0;
    case MANIFEST_PUB:
        pstCreate->stPub = stValue;
        pstCreate->pszPub = pstCreate->stPub.c_str();
        return 0;
    case MANIFEST_BOARDS:
        pstCreate->stBoards = stValue;
        pstCreate->pszBoards = pstCreate->stBoards.c_str();
        return 0;
    case MANIFEST_KEY:
        if (!PKGTOOL_ParseU32(stValue.c_str(), &uValue) || !PKGTOOL_IsBoardKey(uValue))
        {
            PKGTOOL_Error("create: %s:%u: key '%s' is not a board key (0 to %zu)", pszManifest,
                          uLine, stShown.c_str(), UPDATE_BOARD_NUM - 1);
            return -1;
        }
        pstCreate->lKey = uValue;
        return 0;
    case MANIFEST_COUNT:
        if (!PKGTOOL_ParseU32(stValue.c_str(), &uValue) || uValue == 0 ||
            uValue > PKGTOOL_MAX_COUNT)
        {
            PKGTOOL_Error("create: %s:%u: count must be 1 to %lu", pszManifest, uLine,
                          PKGTOOL_MAX_COUNT);
            return -1;
        }
        pstCreate->uCount = uValue;
        pstCreate->bCountGiven = true;
        return 0;
    default:
        break;
    }
    // What is left is a role name, with ulName at or above MANIFEST_ROLE. The file is looked at
    // here, though PKGTOOL_LayOut tests it again, so that the message can name the manifest's
    // line.
    const std::filesystem::path stGiven(stValue);
    const std::string stPath = stGiven.is_absolute() ? stValue : (stDir / stGiven).string();
    struct stat stStat = {};
    // Cleared because a successful stat need not set errno: 0 after the test then means that the
    // path exists but is no regular file.
    errno = 0;
    if (stat(stPath.c_str(), &stStat) != 0 || !S_ISREG(stStat.st_mode))
    {
        PKGTOOL_Error("create: %s:%u: cannot read %s: %s", pszManifest, uLine,
                      PKGTOOL_Escape(stPath.c_str(), stPath.size()).c_str(),
                      errno != 0 ? strerror(errno) : "not a regular file");
        return -1;
    }
    pstCreate->astRoleFiles.emplace_back(ulName - MANIFEST_ROLE, stPath);
    return 0;
}

/* Reads the manifest pszManifest into *pstCreate: lines "NAME = VALUE", blank
 * lines and lines that start with '#'; each name once. */
int PKGTOOL_ReadManifest(const char *pszManifest, PKGTOOL_CREATE_S *pstCreate)
{
    UPDATE_FileHolder stFile(fopen(pszManifest, "re"));
    struct stat stStat = {};
    if (!stFile.IsOpen() || fstat(fileno(stFile.Get()), &stStat) != 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszManifest, strerror(errno));
        return -1;
    }
    if (!S_ISREG(stStat.st_mode))
    {
        PKGTOOL_Error("cannot read %s: not a regular file", pszManifest);
        return -1;
    }
    const std::filesystem::path stDir = std::filesystem::path(pszManifest).parent_path();
    // Holds for each name the line it was first seen on. 0 can mean not seen yet because uLine is
    // at least 1 when it is stored.
    std::array<unsigned, MANIFEST_ROLE + PKGTOOL_ROLE_NUM> auFirstLine = {};
    char szLine[PKGTOOL_MANIFEST_LINE_LEN] = {0};
    unsigned uLine = 0;
    while (fgets(szLine, sizeof(szLine), stFile.Get()) != nullptr)
    {
        uLine++;
        std::size_t ulLen = strlen(szLine);
        // A buffer of 4096 takes at most 4095 characters from fgets, newline included, hence the
        // 4094 in the message. A piece without a newline is accepted at the end of the file, where
        // the last line may lack one, and is otherwise a line cut short.
        if (ulLen > 0 && szLine[ulLen - 1] == '\n')
        {
            szLine[ulLen - 1] = '\0';
        }
        else if (!feof(stFile.Get()))
        {
            PKGTOOL_Error("create: %s:%u: line longer than %zu characters", pszManifest, uLine,
                          PKGTOOL_MANIFEST_LINE_LEN - 2);
            return -1;
        }
        const std::string stLine = PKGTOOL_Trim(szLine);
        if (stLine.empty() || stLine[0] == '#')
        {
            continue;
        }
        const std::size_t ulEq = stLine.find('=');
        if (ulEq == std::string::npos)
        {
            PKGTOOL_Error("create: %s:%u: not NAME = VALUE", pszManifest, uLine);
            return -1;
        }
        const std::string stName = PKGTOOL_Trim(stLine.substr(0, ulEq));
        const std::string stValue = PKGTOOL_Trim(stLine.substr(ulEq + 1));
        std::size_t ulName = 0;
        while (ulName < auFirstLine.size() &&
               stName != (ulName < MANIFEST_ROLE ? PKGTOOL_MANIFEST_NAMES[ulName]
                                                 : g_astPkgRoles[ulName - MANIFEST_ROLE].pszOption))
        {
            ulName++;
        }
        const std::string stShown = PKGTOOL_Escape(stName.c_str(), stName.size());
        if (ulName == auFirstLine.size())
        {
            PKGTOOL_Error("create: %s:%u: unknown name '%s' (pkgtool create --help)", pszManifest,
                          uLine, stShown.c_str());
            return -1;
        }
        if (auFirstLine[ulName] != 0)
        {
            PKGTOOL_Error("create: %s:%u: '%s' given twice (first on line %u)", pszManifest, uLine,
                          stShown.c_str(), auFirstLine[ulName]);
            return -1;
        }
        auFirstLine[ulName] = uLine;
        if (stValue.empty())
        {
            PKGTOOL_Error("create: %s:%u: '%s' has no value", pszManifest, uLine, stShown.c_str());
            return -1;
        }
        if (PKGTOOL_ManifestValue(pszManifest, uLine, ulName, stValue, stDir, pstCreate) != 0)
        {
            return -1;
        }
    }
    // fgets returns null for a read error as well as for the end; without this test a manifest
    // that was read in part would pass as complete.
    if (ferror(stFile.Get()) != 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszManifest, strerror(errno));
        return -1;
    }
    return 0;
}

/* 0 parsed, 1 help shown, -1 refused. */
int PKGTOOL_ParseCreate(int argc, char *argv[], PKGTOOL_CREATE_S *pstCreate)
{
    bool bHelp = false; /* shown once --key, wherever it stands, is known */
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_CREATE_OPTIONS, "create")) != -1;)
    {
        if (iOpt != 'h' && iOpt != 1 && iOpt != OPT_UNCHECKED && iOpt != OPT_MANIFEST)
        {
            pstCreate->bPackageOption = true;
        }
        switch (iOpt)
        {
        case 'h':
            bHelp = true;
            break;
        case 1:
            if (pstCreate->pszOut != nullptr)
            {
                PKGTOOL_Error("create: more than one OUT: %s and %s", pstCreate->pszOut, optarg);
                return -1;
            }
            pstCreate->pszOut = optarg;
            break;
        case OPT_INNER:
            pstCreate->pszInner = optarg;
            break;
        case OPT_FIELD1:
            pstCreate->pszField1 = optarg;
            break;
        case OPT_PUB:
            pstCreate->pszPub = optarg;
            break;
        case OPT_BOARDS:
            pstCreate->pszBoards = optarg;
            break;
        case OPT_COUNT:
            if (!PKGTOOL_ParseU32(optarg, &pstCreate->uCount) || pstCreate->uCount == 0 ||
                pstCreate->uCount > PKGTOOL_MAX_COUNT)
            {
                PKGTOOL_Error("create: --count must be 1 to %lu", PKGTOOL_MAX_COUNT);
                return -1;
            }
            pstCreate->bCountGiven = true;
            break;
        case OPT_SLOT:
            if (PKGTOOL_ParseSlot(optarg, pstCreate) != 0)
            {
                return -1;
            }
            break;
        case OPT_KEY:
            if (!PKGTOOL_ParseKeyOption("create", optarg, &pstCreate->lKey))
            {
                return -1;
            }
            break;
        case OPT_UNCHECKED:
            pstCreate->bUnchecked = true;
            break;
        case OPT_MANIFEST:
            if (pstCreate->pszManifest != nullptr)
            {
                PKGTOOL_Error("create: --manifest given twice");
                return -1;
            }
            pstCreate->pszManifest = optarg;
            break;
        default:
            // Role values map back to an index by subtracting OPT_ROLE. What is left here is the
            // '?' of an option that PKGTOOL_NextOption has already reported, so no second message
            // is printed.
            if (iOpt >= OPT_ROLE && iOpt < OPT_ROLE + static_cast<int>(PKGTOOL_ROLE_NUM))
            {
                pstCreate->astRoleFiles.emplace_back(static_cast<std::size_t>(iOpt - OPT_ROLE),
                                                     optarg);
                break;
            }
            return -1;
        }
    }
    // Reached after the loop has accepted the entire command line, so an invalid option before or
    // after --help wins over it. The role table shown is that of the key given.
    if (bHelp)
    {
        fputs(PKGTOOL_CREATE_USAGE, g_pfPkgOut);
        fputs(PKGTOOL_RoleTable(static_cast<std::int32_t>(pstCreate->lKey)).c_str(), g_pfPkgOut);
        return 1;
    }
    if (pstCreate->pszManifest != nullptr)
    {
        if (pstCreate->bPackageOption)
        {
            PKGTOOL_Error("create: --manifest takes the place of every option but --unchecked");
            return -1;
        }
        if (PKGTOOL_ReadManifest(pstCreate->pszManifest, pstCreate) != 0)
        {
            return -1;
        }
    }
    // Needs the final key, so it follows both the option loop and the manifest. The slot and count
    // tests further down then see role files and --slot entries alike.
    if (PKGTOOL_ResolveRoles(pstCreate) != 0)
    {
        return -1;
    }
    if (pstCreate->pszOut == nullptr)
    {
        PKGTOOL_Error("create: missing OUT (pkgtool create --help)");
        return -1;
    }
    // These tests guarantee non-null pointers, which the checks in PKGTOOL_Create and the strlen
    // in PKGTOOL_WritePackage depend on. An empty text is not refused here.
    if (pstCreate->pszInner == nullptr || pstCreate->pszField1 == nullptr ||
        pstCreate->pszPub == nullptr || pstCreate->pszBoards == nullptr)
    {
        if (pstCreate->pszManifest != nullptr)
        {
            PKGTOOL_Error("create: %s: inner, field1, pub and boards are required",
                          pstCreate->pszManifest);
        }
        else
        {
            PKGTOOL_Error("create: --inner, --field1, --pub and --boards are required");
        }
        return -1;
    }
    if (pstCreate->astSlots.empty())
    {
        PKGTOOL_Error(pstCreate->pszManifest != nullptr
                          ? "create: the manifest names no role's file"
                          : "create: at least one role option or --slot is required");
        return -1;
    }
    // astSlots is as long as the highest slot plus one. With slots 0 and 3 given the size is 4:
    // the default count becomes 4, --count 3 is refused because slot 3 would lie outside, and
    // --count 10 leaves six more zero records in the table.
    if (!pstCreate->bCountGiven)
    {
        pstCreate->uCount = static_cast<std::uint32_t>(pstCreate->astSlots.size());
    }
    else if (pstCreate->uCount < pstCreate->astSlots.size())
    {
        PKGTOOL_Error("create: --count %u leaves slot %zu outside the table", pstCreate->uCount,
                      pstCreate->astSlots.size() - 1);
        return -1;
    }
    return 0;
}

/* Lengths from the files, offsets in slot order after the header and the
 * table; every value must fit its 32-bit field. */
int PKGTOOL_LayOut(PKGTOOL_CREATE_S *pstCreate, std::uint64_t *pullDataStart)
{
    // Data starts behind the table or behind the fixed head size, whichever is further, so a short
    // table still leaves a header of full size. The arithmetic is 64-bit, which lets the range
    // test below see an overshoot instead of a wrapped value.
    std::uint64_t ullTableEnd =
        UPDATE_FILE_TABLE_OFFSET + std::uint64_t{pstCreate->uCount} * sizeof(UPDATE_FILE_STRUCT_S);
    std::uint64_t ullPos =
        ullTableEnd > UPDATE_PACKAGE_HEAD_SIZE ? ullTableEnd : UPDATE_PACKAGE_HEAD_SIZE;
    *pullDataStart = ullPos;
    /* Writing the package must not truncate one of its own sub-images. */
    struct stat stOutStat = {};
    // A missing OUT is no error. The comparison by device and inode also finds a sub-image that
    // reaches the same file through a link or another spelling of the path. It has to happen here,
    // before OUT is opened with truncation.
    bool bOutExists = stat(pstCreate->pszOut, &stOutStat) == 0;
    for (PKGTOOL_SLOT_S &stSlot : pstCreate->astSlots)
    {
        if (!stSlot.bUsed)
        {
            continue;
        }
        struct stat stStat = {};
        errno = 0;
        if (stat(stSlot.stPath.c_str(), &stStat) != 0 || !S_ISREG(stStat.st_mode))
        {
            PKGTOOL_Error("cannot read %s: %s", stSlot.stPath.c_str(),
                          errno != 0 ? strerror(errno) : "not a regular file");
            return -1;
        }
        if (bOutExists && stStat.st_dev == stOutStat.st_dev && stStat.st_ino == stOutStat.st_ino)
        {
            PKGTOOL_Error("create: %s is also a sub-image of the package", pstCreate->pszOut);
            return -1;
        }
        // Length and start are tested apart. With data starting at 10000, files of 100 and 50
        // bytes get the offsets 10000 and 10100, and the next would start at 10150; there is no
        // padding between them.
        if (static_cast<std::uint64_t>(stStat.st_size) > 0xFFFFFFFFULL || ullPos > 0xFFFFFFFFULL)
        {
            PKGTOOL_Error("create: %s does not fit the 32-bit length and offset fields",
                          stSlot.stPath.c_str());
            return -1;
        }
        stSlot.uLength = static_cast<std::uint32_t>(stStat.st_size);
        stSlot.uOffset = static_cast<std::uint32_t>(ullPos);
        ullPos += stSlot.uLength;
    }
    return 0;
}

// Copies as many bytes as PKGTOOL_LayOut recorded, to the offset it assigned. If the file has
// grown since, the surplus is left out and the table stays true; if it has shrunk, the copy fails,
// since the bytes would not fill the length in the table.
int PKGTOOL_CopyInto(int iOut, const PKGTOOL_SLOT_S &stSlot, const char *pszOut)
{
    UPDATE_FdHolder stIn(open(stSlot.stPath.c_str(), O_RDONLY));
    if (!stIn.IsOpen())
    {
        PKGTOOL_Error("cannot read %s: %s", stSlot.stPath.c_str(), strerror(errno));
        return -1;
    }
    std::vector<char> acBuf(UPDATE_IO_CHUNK);
    std::uint64_t ullLeft = stSlot.uLength;
    off_t llPos = static_cast<off_t>(stSlot.uOffset);
    while (ullLeft > 0)
    {
        std::size_t ulWant = ullLeft < acBuf.size() ? ullLeft : acBuf.size();
        ssize_t lRead = read(stIn.Get(), acBuf.data(), ulWant);
        if (lRead <= 0)
        {
            PKGTOOL_Error("cannot read %s: %s", stSlot.stPath.c_str(),
                          lRead < 0 ? strerror(errno) : "file became shorter");
            return -1;
        }
        if (UPDATE_PWriteFull(iOut, acBuf.data(), static_cast<std::size_t>(lRead), llPos) != lRead)
        {
            PKGTOOL_Error("cannot write %s: %s", pszOut, strerror(errno));
            return -1;
        }
        llPos += lRead;
        ullLeft -= static_cast<std::uint64_t>(lRead);
    }
    return 0;
}

/* Reads the written package back with the updater's code and compares it
 * with what was asked; the reader returns at most the slots it can use. */
int PKGTOOL_ReadBack(const PKGTOOL_CREATE_S &stCreate, const std::vector<std::string> &astBoards,
                     std::uint32_t uCrc, PKGTOOL_PACKAGE_S *pstPkg)
{
    if (PKGTOOL_LoadPackage(stCreate.pszOut, pstPkg) != 0)
    {
        return -1;
    }
    const UPDATE_HEAD_INFO_S &stInfo = pstPkg->stHead;
    // The two CRC comparisons differ: one proves that the head text gives the number back, the
    // other that the payload on disk still sums to it.
    bool bSame = strcmp(stInfo.szInnerVersion, stCreate.pszInner) == 0 &&
                 strcmp(stInfo.szField1, stCreate.pszField1) == 0 &&
                 strcmp(stInfo.szPubVersion, stCreate.pszPub) == 0 && stInfo.uCrcNum == uCrc &&
                 pstPkg->uComputedCrc == uCrc && pstPkg->uAnnounced == stCreate.uCount;
    std::vector<std::string> astRead = PKGTOOL_BoardEntries(*pstPkg);
    bSame = bSame && astRead == astBoards;

    // With the 15 slots that the reader can use, a count of 20 has to read back as 15 records and
    // a count of 3 as 3.
    unsigned long ulWant =
        stCreate.uCount < UPDATE_SUB_IMAGE_SLOTS ? stCreate.uCount : UPDATE_SUB_IMAGE_SLOTS;
    bSame = bSame && pstPkg->stTable.IsSet() && pstPkg->ulRead == ulWant;
    // bSame in the condition keeps a mismatch from being overwritten by a later slot that agrees,
    // and keeps the loop from touching a table that is not set.
    for (unsigned long ulSlot = 0; bSame && ulSlot < pstPkg->ulRead; ulSlot++)
    {
        const UPDATE_FILE_STRUCT_S &stRec = pstPkg->stTable.Get()[ulSlot];
        if (ulSlot < stCreate.astSlots.size() && stCreate.astSlots[ulSlot].bUsed)
        {
            const PKGTOOL_SLOT_S &stSlot = stCreate.astSlots[ulSlot];
            bSame = stSlot.stName == std::string(stRec.FileName,
                                                 strnlen(stRec.FileName, UPDATE_FILE_NAME_LEN)) &&
                    stRec.FileLength == stSlot.uLength && stRec.FileOffset == stSlot.uOffset &&
                    stRec.FlashOffset == stSlot.uFlashOffset;
        }
        else
        {
            bSame = stRec.FileLength == 0;
        }
    }
    if (!bSame)
    {
        PKGTOOL_Error("create: %s does not read back as asked", stCreate.pszOut);
        return -1;
    }
    return 0;
}

/* *pbOpened tells whether OUT was created or truncated, so that a failure
 * removes only a package of its own making. */
int PKGTOOL_WritePackage(PKGTOOL_CREATE_S *pstCreate, const std::vector<std::string> &astBoards,
                         bool *pbOpened, PKGTOOL_PACKAGE_S *pstPkg)
{
    std::uint64_t ullDataStart = 0;
    if (PKGTOOL_LayOut(pstCreate, &ullDataStart) != 0)
    {
        return -1;
    }
    UPDATE_FdHolder stOut(open(pstCreate->pszOut, O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (!stOut.IsOpen())
    {
        PKGTOOL_Error("cannot write %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    *pbOpened = true;

    /* Header and table; the head text follows once the payload CRC is known. */
    std::vector<char> acHeader(ullDataStart, '\0');
    // The buffer reaches at least to the end of the table for uCount records, and
    // PKGTOOL_ParseCreate made uCount no smaller than astSlots, so the slot index below stays
    // inside it. Unused records, padding and the still missing head text are zero from the start.
    UPDATE_IMAGE_HEAD_S *pstHead = reinterpret_cast<UPDATE_IMAGE_HEAD_S *>(acHeader.data());
    // Copied without a terminator: a list that fills the field has no room for one, and a shorter
    // one is followed by zeros.
    std::memcpy(pstHead->szCompatList, pstCreate->pszBoards, strlen(pstCreate->pszBoards));
    pstHead->ulSubImageCount = pstCreate->uCount;
    for (std::size_t ulSlot = 0; ulSlot < pstCreate->astSlots.size(); ulSlot++)
    {
        const PKGTOOL_SLOT_S &stSlot = pstCreate->astSlots[ulSlot];
        if (!stSlot.bUsed)
        {
            continue;
        }
        UPDATE_FILE_STRUCT_S &stRec = pstHead->astFileStruct[ulSlot];
        UPDATE_CopyText(stRec.FileName, stSlot.stName.c_str());
        stRec.FileLength = stSlot.uLength;
        stRec.FileOffset = stSlot.uOffset;
        stRec.FlashOffset = stSlot.uFlashOffset;
    }
    if (UPDATE_PWriteFull(stOut.Get(), acHeader.data(), acHeader.size(), 0) !=
        static_cast<ssize_t>(acHeader.size()))
    {
        PKGTOOL_Error("cannot write %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    for (const PKGTOOL_SLOT_S &stSlot : pstCreate->astSlots)
    {
        if (stSlot.bUsed && PKGTOOL_CopyInto(stOut.Get(), stSlot, pstCreate->pszOut) != 0)
        {
            return -1;
        }
    }

    // Has its place after the sub-images and before the CRC, so that whatever it changes in the
    // payload is part of the sum.
    if (PKGTOOL_FinishCover(stOut.Get(), pstCreate->pszOut, pstCreate->pszInner,
                            pstCreate->pszField1, pstCreate->pszPub) != 0)
    {
        return -1;
    }
    // Reads the file as it now stands, before the head text is written. That text must not alter
    // the sum, which PKGTOOL_ReadBack checks by having it computed again.
    std::uint32_t uCrc = 0;
    int iCrcRet = 0;
    {
        PKGTOOL_QUIET_S stQuiet;
        iCrcRet = UPDATE_CountFileCrc(stOut.Get(), &uCrc);
    }
    if (iCrcRet != 0)
    {
        PKGTOOL_Error("cannot read back %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    /* The signed decimal form that the device's saturating conversion reads
     * back as the same 32 bits. */
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    // CRC 0xFFFFFFFF is written as -1 and 0x7FFFFFFF as 2147483647; the longest form, -2147483648,
    // takes 11 characters. snprintf returns the length the text would need, so the test below sees
    // one that was cut.
    int iLen = snprintf(szHead, sizeof(szHead), "%s$%s$%s$%d", pstCreate->pszInner,
                        pstCreate->pszField1, pstCreate->pszPub, static_cast<std::int32_t>(uCrc));
    if (iLen < 0 || static_cast<std::size_t>(iLen) > UPDATE_HEAD_TEXT_LEN)
    {
        PKGTOOL_Error("create: the head text with its CRC has %d characters, more than %zu", iLen,
                      UPDATE_HEAD_TEXT_LEN);
        return -1;
    }
    // Writes the field at full length, its unused tail being zeros. fsync and Close are tested
    // because a write error may first show up there, and the file is closed before it is opened
    // again by name for the comparison.
    if (UPDATE_PWriteFull(stOut.Get(), szHead, UPDATE_HEAD_TEXT_LEN, 0) !=
            static_cast<ssize_t>(UPDATE_HEAD_TEXT_LEN) ||
        fsync(stOut.Get()) != 0 || stOut.Close() != 0)
    {
        PKGTOOL_Error("cannot write %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    return PKGTOOL_ReadBack(*pstCreate, astBoards, uCrc, pstPkg);
}

/* What the updater would refuse in the head: a version it cannot read, a
 * board list that its board check would take as other names. */
int PKGTOOL_CheckForDevice(const PKGTOOL_CREATE_S &stCreate)
{
    std::string stProblem = PKGTOOL_VersionProblem(stCreate.pszPub);
    if (!stProblem.empty())
    {
        PKGTOOL_Error("create: --pub %s", stProblem.c_str());
        return -1;
    }
    stProblem = PKGTOOL_BoardListProblem(stCreate.pszBoards);
    if (!stProblem.empty())
    {
        PKGTOOL_Error("create: --boards: %s", stProblem.c_str());
        return -1;
    }
    return 0;
}

/* The sub-images as written, through the installer's own check. */
int PKGTOOL_CheckFitOf(const PKGTOOL_CREATE_S &stCreate, PKGTOOL_PACKAGE_S *pstPkg)
{
    std::vector<PKGTOOL_FIT_FAULT_S> astFaults;
    // Takes the table as read back, so it must run after PKGTOOL_WritePackage has succeeded;
    // PKGTOOL_ReadBack has then made sure that the table is set.
    PKGTOOL_CheckFitFaults(static_cast<std::int32_t>(stCreate.lKey), stCreate.pszOut,
                           pstPkg->stTable.Get(), pstPkg->ulRead, false, &astFaults);
    bool bMisplaced = false;
    for (const PKGTOOL_FIT_FAULT_S &stFault : astFaults)
    {
        PKGTOOL_Error("create: %s", stFault.stText.c_str());
        if (!stFault.stExcess.empty())
        {
            PKGTOOL_Error("create: %s", stFault.stExcess.c_str());
        }
        bMisplaced = bMisplaced || stFault.eKind == PKGTOOL_FIT_MISPLACED;
    }
    if (astFaults.empty())
    {
        return 0;
    }
    /* The offset hint helps only a sub-image that would fit elsewhere. */
    PKGTOOL_Error("create: %s not written (%s--unchecked builds it anyway)", stCreate.pszOut,
                  bMisplaced ? "a role option gives a sub-image its partition's offset on NOR; "
                             : "");
    return -1;
}

} // namespace

int PKGTOOL_Create(int argc, char *argv[])
{
    PKGTOOL_CREATE_S stCreate;
    std::vector<std::string> astBoards;
    int iParsed = PKGTOOL_ParseCreate(argc, argv, &stCreate);
    // Help is sorted out first: the request may be incomplete then, and the field checks below
    // would be handed null pointers.
    if (iParsed == 1)
    {
        return PKGTOOL_EXIT_OK;
    }
    /* A usage error, a value that the package cannot hold, a file that
     * cannot be read or written: 2. What the device would refuse (the checks
     * that --unchecked skips): 1. */
    if (iParsed != 0 ||
        PKGTOOL_CheckHeadField("--inner", stCreate.pszInner, UPDATE_VERSION_LEN) != 0 ||
        PKGTOOL_CheckHeadField("--field1", stCreate.pszField1, UPDATE_HEAD_SKIP_LEN) != 0 ||
        PKGTOOL_CheckHeadField("--pub", stCreate.pszPub, UPDATE_VERSION_LEN) != 0 ||
        PKGTOOL_CheckBoards(stCreate.pszBoards, &astBoards) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    if (!stCreate.bUnchecked && PKGTOOL_CheckForDevice(stCreate) != 0)
    {
        return PKGTOOL_EXIT_FAILED;
    }
    bool bOpened = false;
    PKGTOOL_PACKAGE_S stPkg;
    int iExit = PKGTOOL_EXIT_OK;
    // astBoards, filled by PKGTOOL_CheckBoards, serves as the expected list for the read-back. The
    // fit check needs the finished file, so a refusal there comes after OUT was written.
    if (PKGTOOL_WritePackage(&stCreate, astBoards, &bOpened, &stPkg) != 0)
    {
        iExit = PKGTOOL_EXIT_USAGE;
    }
    else if (!stCreate.bUnchecked && PKGTOOL_CheckFitOf(stCreate, &stPkg) != 0)
    {
        iExit = PKGTOOL_EXIT_FAILED;
    }
    if (iExit != PKGTOOL_EXIT_OK)
    {
        // bOpened stays false when the layout or the open failed; an OUT that existed before is
        // then left alone. Once it is true the old content is gone and the file is removed, which
        // also keeps a half-written package from being taken for a finished one.
        if (bOpened)
        {
            (void)unlink(stCreate.pszOut);
        }
        return iExit;
    }
    std::size_t ulImages = 0;
    for (const PKGTOOL_SLOT_S &stSlot : stCreate.astSlots)
    {
        ulImages += stSlot.bUsed ? 1 : 0;
    }
    fprintf(g_pfPkgOut, "wrote %s: %lld bytes, %zu sub-image%s in %u slots, payload CRC 0x%08X\n",
            stCreate.pszOut, static_cast<long long>(stPkg.llSize), ulImages,
            ulImages == 1 ? "" : "s", stCreate.uCount, stPkg.uComputedCrc);
    return PKGTOOL_EXIT_OK;
}
