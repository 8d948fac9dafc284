// Turns the command line into a request record by looking each word up in a constant table, and
// turns parts of such a record back into option words. A parse sets start values, bounds the word
// count by argv[1], then applies the words from left to right, so a later word can override an
// earlier one. Unknown words are collected as extra text, which the encoder can append behind the
// words it writes itself. The address checks, usage report and start log work on the record or on
// argv afterwards. The search for password values shares the parser's word table, so both agree on
// which words are values.
#define UPDATE_LOG_SOURCE "update.cpp"

#include "core/update_request.h"

#include "common/update_log.h"
#include "common/update_text.h"
#include "board/update_mtd.h"
#include "core/update_usage.h"

#include <cstdio>
#include <cstring>

namespace
{

/* A protocol word in argv[1] bounds the number of words after the program
 * name (argc - 1, the protocol word included). */
struct UPDATE_FIRST_WORD_S
{
    const char *pszWord;
    int iMinWords;
    int iMaxWords;
};

// The largest 32-bit int, so the upper comparison holds for every possible word count.
constexpr int UPDATE_NO_MAX = 0x7fffffff;

// clang-format off
constexpr UPDATE_FIRST_WORD_S UPDATE_FIRST_WORDS[] = {
    {"-tftp",   3, 9},
    {"-ftp",    3, 13},
    {"-web",    2, UPDATE_NO_MAX},
    {"-local",  2, UPDATE_NO_MAX},
    {"-nimbus", 3, 9},
    {"-fix",    2, 2},
};
// clang-format on

enum class UPDATE_WORD_ACT_E
{
    Query,    /* usArg: query code */
    Remote,   /* usArg: transfer type; value: server address */
    Local,    /* value: directory */
    Nimbus,   /* value: download address */
    Check,    /* CheckFlag = 1 */
    Reboot,   /* RebootFlag = usArg */
    Force,    /* ForceFlag = 1 */
    Path,     /* value: directory */
    Type,     /* usArg: update-type bits */
    Loop,     /* started by another updater */
    User,     /* value: user name */
    Password, /* value: password */
    Fix,      /* FixFlag = 1 */
    FixValue, /* FixValue = usArg */
};

struct UPDATE_WORD_S
{
    const char *pszWord;
    UPDATE_WORD_ACT_E eAct;
    // What it means depends on eAct; the actions that only copy a value, and Loop, do not read it.
    std::uint16_t usArg;
    // When true, the parser consumes the following argv word as the value, whatever it looks like.
    bool bTakesValue;
};

using ACT = UPDATE_WORD_ACT_E;

// Several spellings may share one action. "-fix" takes no value: in "-fix 1" the "1" is a word of
// its own with its own entry. A new value-taking word needs its action in UPDATE_ValueRoom too, or
// the static_assert below stops the build.
constexpr UPDATE_WORD_S UPDATE_WORDS[] = {
    {"-version", ACT::Query, UPDATE_QUERY_VERSION, false},
    {"-ver", ACT::Query, UPDATE_QUERY_VERSION, false},
    {"-v", ACT::Query, UPDATE_QUERY_VERSION, false},
    {"-i", ACT::Query, UPDATE_QUERY_INNER, false},
    {"-innerversion", ACT::Query, UPDATE_QUERY_INNER, false},
    {"-help", ACT::Query, UPDATE_QUERY_HELP, false},
    {"-h", ACT::Query, UPDATE_QUERY_HELP, false},
    {"-tftp", ACT::Remote, UPDATE_TRANS_TFTP, true},
    {"-ftp", ACT::Remote, UPDATE_TRANS_FTP, true},
    {"-local", ACT::Local, UPDATE_TRANS_LOCAL, true},
    {"-nimbus", ACT::Nimbus, UPDATE_TRANS_NIMBUS, true},
    {"-check", ACT::Check, 1, false},
    {"-c", ACT::Check, 1, false},
    {"-reboot", ACT::Reboot, 1, false},
    {"-r", ACT::Reboot, 1, false},
    {"-wait", ACT::Reboot, 0, false},
    {"-w", ACT::Reboot, 0, false},
    {"-force", ACT::Force, 1, false},
    {"-f", ACT::Force, 1, false},
    {"-path", ACT::Path, 1, true},
    {"-P", ACT::Path, 1, true},
    {"program", ACT::Type, UPDATE_TYPE_PROGRAM, false},
    {"program.img", ACT::Type, UPDATE_TYPE_PROGRAM, false},
    {"u-boot", ACT::Type, UPDATE_TYPE_UBOOT, false},
    {"u-boot.bin", ACT::Type, UPDATE_TYPE_UBOOT, false},
    {"uboot", ACT::Type, UPDATE_TYPE_UBOOT, false},
    {"uImage", ACT::Type, UPDATE_TYPE_UIMAGE, false},
    {"config", ACT::Type, UPDATE_TYPE_CONFIG, false},
    {"config.img", ACT::Type, UPDATE_TYPE_CONFIG, false},
    {"activex", ACT::Type, UPDATE_TYPE_ACTIVEX, false},
    {"activex.img", ACT::Type, UPDATE_TYPE_ACTIVEX, false},
    {"slvaeuboot", ACT::Type, UPDATE_TYPE_SLAVEUBOOT, false},
    {"slavekernel", ACT::Type, UPDATE_TYPE_SLAVEKERNEL, false},
    {"slaveprogram", ACT::Type, UPDATE_TYPE_SLAVEPROGRAM, false},
    {"all", ACT::Type, UPDATE_TYPE_ALL, false},
    {"-loop", ACT::Loop, 0, false},
    {"-u", ACT::User, 0, true},
    {"-username", ACT::User, 0, true},
    {"-p", ACT::Password, 0, true},
    {"-password", ACT::Password, 0, true},
    {"-fix", ACT::Fix, 1, false},
    {"0", ACT::FixValue, 0, false},
    {"1", ACT::FixValue, 1, false},
};

/* The room of the request field that a value-taking word fills; 0 for a word
 * that takes no value. */
constexpr std::size_t UPDATE_ValueRoom(UPDATE_WORD_ACT_E eAct)
{
    switch (eAct)
    {
    case ACT::Remote:
        return sizeof(UPDATE_REQUEST_S::RemoteAddr);
    case ACT::Local:
    case ACT::Path:
        return sizeof(UPDATE_REQUEST_S::FilePath);
    case ACT::Nimbus:
        return sizeof(UPDATE_REQUEST_S::Url);
    case ACT::User:
        return sizeof(UPDATE_REQUEST_S::UserName);
    case ACT::Password:
        return sizeof(UPDATE_REQUEST_S::Password);
    // Room 0 marks an action without a value field; the compile-time check compares this with
    // bTakesValue.
    default:
        return 0;
    }
}

// Evaluated at compile time over the whole table. The parser relies on it twice: a room of 0 would
// make its length test refuse every value, and an action that copies a value would get a null
// pointer from a word that takes none.
constexpr bool UPDATE_EveryValueHasRoom()
{
    for (const UPDATE_WORD_S &stWord : UPDATE_WORDS)
    {
        if (stWord.bTakesValue != (UPDATE_ValueRoom(stWord.eAct) != 0))
        {
            return false;
        }
    }
    return true;
}
static_assert(UPDATE_EveryValueHasRoom(), "a value-taking word without a field, or the reverse");

/* Stores the reason of a usage error when the caller asked for it. */
int UPDATE_UsageError(UPDATE_USAGE_ERROR_S *pstError, UPDATE_USAGE_ERROR_E eKind,
                      const char *pszOption, std::size_t ulLength, std::size_t ulMax)
{
    if (pstError != nullptr)
    {
        *pstError = {.eKind = eKind, .pszOption = pszOption, .ulLength = ulLength, .ulMax = ulMax};
    }
    return UPDATE_PARSE_USAGE;
}

/* The word of each single update type, as the encoder writes it. */
struct UPDATE_TYPE_WORD_S
{
    unsigned int uiType;
    // The trailing blank separates the word from whatever is appended after it.
    const char *pszWord;
};

constexpr UPDATE_TYPE_WORD_S UPDATE_TYPE_WORDS[] = {
    {UPDATE_TYPE_UIMAGE, "uImage "},
    {UPDATE_TYPE_PROGRAM, "program "},
    {UPDATE_TYPE_UBOOT, "uboot "},
    {UPDATE_TYPE_CONFIG, "config "},
    {UPDATE_TYPE_ACTIVEX, "activex "},
    {UPDATE_TYPE_SLAVEUBOOT, "slaveuboot "},
    {UPDATE_TYPE_SLAVEKERNEL, "slavekernel "},
    {UPDATE_TYPE_SLAVEPROGRAM, "slaveprogram "},
    {UPDATE_TYPE_ALL, "all "},
};

// Exact, case-sensitive match, so "-P" (a directory) and "-p" (a password) stay apart. The result
// points into the constant table and is never to be freed; null means an unknown word.
const UPDATE_WORD_S *UPDATE_FindWord(const char *pszWord)
{
    for (const UPDATE_WORD_S &stWord : UPDATE_WORDS)
    {
        if (std::strcmp(stWord.pszWord, pszWord) == 0)
        {
            return &stWord;
        }
    }
    return nullptr;
}

/* 0 when argv[1] is no protocol word or the line has a word count it allows. */
int UPDATE_CheckFirstWord(int argc, char *argv[])
{
    // With the program name alone there is no argv[1] to compare.
    if (argc < 2)
    {
        return 0;
    }
    // Only argv[1] is held against the bounds; a protocol word further along the line is parsed
    // without a count check.
    for (const UPDATE_FIRST_WORD_S &stFirst : UPDATE_FIRST_WORDS)
    {
        if (std::strcmp(stFirst.pszWord, argv[1]) == 0)
        {
            int iWords = argc - 1;
            return (iWords >= stFirst.iMinWords && iWords <= stFirst.iMaxWords) ? 0 : -1;
        }
    }
    return 0;
}

/* Appends pszWord and pszTail to szBuf only when both fit whole. */
template <std::size_t N>
int UPDATE_AppendWhole(char (&szBuf)[N], const char *pszWord, const char *pszTail)
{
    std::size_t ulUsed = strnlen(szBuf, N);
    std::size_t ulAdd = std::strlen(pszWord) + std::strlen(pszTail);
    // Using >= keeps a byte for the terminator: with N = 8 and 3 characters present, 4 more fit
    // and 5 are refused. On refusal szBuf is unchanged, so an option word is never left cut in
    // half. The buffer must already hold terminated text.
    if (ulUsed + ulAdd >= N)
    {
        return -1;
    }
    (void)UPDATE_AppendText(szBuf, pszWord);
    (void)UPDATE_AppendText(szBuf, pszTail);
    return 0;
}

// Sets the values that hold when no word overrides them. ForceFlag, FixFlag, FixValue and Url are
// not touched, so they keep what the caller's record held before.
void UPDATE_SetStartValues(UPDATE_REQUEST_S *pstReq)
{
    pstReq->UpdateType = 0;
    pstReq->QueryType = UPDATE_QUERY_HELP;
    pstReq->TransType = UPDATE_TRANS_TFTP;
    pstReq->PathFlag = 0;
    pstReq->CheckFlag = 0;
    pstReq->RebootFlag = 1;
    (void)UPDATE_CopyText(pstReq->UserName, UPDATE_DEFAULT_FTP_USER);
    (void)UPDATE_CopyText(pstReq->Password, UPDATE_DEFAULT_FTP_PASSWORD);
    // The empty address is what UPDATE_CheckRemoteAddr later recognises as "no server given".
    std::memset(pstReq->RemoteAddr, 0, sizeof(pstReq->RemoteAddr));
    std::memset(pstReq->FilePath, 0, sizeof(pstReq->FilePath));
}

/* Applies one known word; pszValue is its value for a word that takes one. */
void UPDATE_ApplyWord(const UPDATE_WORD_S &stWord, const char *pszValue, std::uint32_t ulTypeMask,
                      UPDATE_REQUEST_S *pstReq, bool *pbQueryLine)
{
    switch (stWord.eAct)
    {
    case ACT::Query:
        // Drops the update types gathered so far; a type word after the query word still adds its
        // bits.
        pstReq->UpdateType = 0;
        pstReq->QueryType = stWord.usArg;
        *pbQueryLine = true;
        break;
    case ACT::Remote:
        pstReq->TransType = stWord.usArg;
        (void)UPDATE_CopyText(pstReq->RemoteAddr, pszValue);
        break;
    case ACT::Local:
        pstReq->TransType = stWord.usArg;
        // Order matters here: "-w -local DIR" ends with RebootFlag 1, while "-local DIR -w" ends
        // with 0.
        pstReq->RebootFlag = 1;
        pstReq->PathFlag = 1;
        (void)UPDATE_CopyText(pstReq->FilePath, pszValue);
        break;
    case ACT::Nimbus:
        pstReq->TransType = stWord.usArg;
        (void)UPDATE_CopyText(pstReq->Url, pszValue);
        break;
    case ACT::Check:
        pstReq->CheckFlag = stWord.usArg;
        break;
    case ACT::Reboot:
        pstReq->RebootFlag = stWord.usArg;
        break;
    case ACT::Force:
        pstReq->ForceFlag = stWord.usArg;
        break;
    case ACT::Path:
        pstReq->PathFlag = stWord.usArg;
        (void)UPDATE_CopyText(pstReq->FilePath, pszValue);
        break;
    case ACT::Type:
        // Types add up across words. Bits outside the mask are dropped silently, so a type the
        // board does not have leaves UpdateType as it was.
        pstReq->UpdateType =
            static_cast<std::uint16_t>(pstReq->UpdateType | (stWord.usArg & ulTypeMask));
        break;
    // Marks the line like a query, which keeps the parser from adding UPDATE_TYPE_UPDATER at the
    // end.
    case ACT::Loop:
        *pbQueryLine = true;
        break;
    case ACT::User:
        (void)UPDATE_CopyText(pstReq->UserName, pszValue);
        break;
    case ACT::Password:
        (void)UPDATE_CopyText(pstReq->Password, pszValue);
        break;
    case ACT::Fix:
        pstReq->FixFlag = stWord.usArg;
        break;
    case ACT::FixValue:
        pstReq->FixValue = stWord.usArg;
        break;
    }
}

} // namespace

// Returns 0 when every word was known, -1 for a bad word count or an unknown word, and
// UPDATE_PARSE_USAGE for a missing or overlong value. After a bad count the record holds start
// values only; after an unknown word all known words are still applied; after a usage error only
// those before the faulty option are. szExtra is appended to, so it must come in as terminated
// text.
int UPDATE_ParseArgsWithMask(int argc, char *argv[], UPDATE_REQUEST_S *pstReq,
                             char (&szExtra)[UPDATE_EXTRA_LEN], std::uint32_t ulTypeMask,
                             UPDATE_USAGE_ERROR_S *pstError)
{
    (void)UPDATE_UsageError(pstError, UPDATE_USAGE_ERROR_E::None, nullptr, 0, 0);
    UPDATE_SetStartValues(pstReq);
    if (UPDATE_CheckFirstWord(argc, argv) != 0)
    {
        return -1;
    }

    bool bQueryLine = false;
    bool bExtra = false;
    for (int i = 1; i < argc; i++)
    {
        const UPDATE_WORD_S *pstWord = UPDATE_FindWord(argv[i]);
        if (pstWord == nullptr)
        {
            /* The extra words travel as one text that is split at blanks: a
             * word holding a blank or tab would reach the relaunched updater
             * as several words (an option among them), so it is left out. */
            if (strpbrk(argv[i], " \t") == nullptr)
            {
                (void)UPDATE_AppendWhole(szExtra, argv[i], " ");
            }
            // Set even when the word was left out of szExtra or did not fit, so the result still
            // tells that the line held something unknown.
            bExtra = true;
            continue;
        }
        const char *pszValue = nullptr;
        if (pstWord->bTakesValue)
        {
            if (i + 1 >= argc)
            {
                return UPDATE_UsageError(pstError, UPDATE_USAGE_ERROR_E::NoValue, argv[i], 0, 0);
            }
            // Moving i past the value keeps the loop from reading it as an option.
            pszValue = argv[++i];
            /* A cut value would name another server, file or account. */
            const std::size_t ulRoom = UPDATE_ValueRoom(pstWord->eAct);
            // strnlen stops at the room, so a result equal to it means no space for the
            // terminator: a 16-byte field takes 15 characters at most, the limit reported as
            // ulRoom - 1.
            if (strnlen(pszValue, ulRoom) >= ulRoom)
            {
                return UPDATE_UsageError(pstError, UPDATE_USAGE_ERROR_E::TooLong, argv[i - 1],
                                         std::strlen(pszValue), ulRoom - 1);
            }
        }
        UPDATE_ApplyWord(*pstWord, pszValue, ulTypeMask, pstReq, &bQueryLine);
    }

    if (!bQueryLine)
    {
        // Each line without a query word or "-loop" asks for the updater itself as well, even when
        // it names no image.
        pstReq->UpdateType = static_cast<std::uint16_t>(pstReq->UpdateType | UPDATE_TYPE_UPDATER);
    }
    return bExtra ? -1 : 0;
}

int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_REQUEST_S *pstReq,
                     char (&szExtra)[UPDATE_EXTRA_LEN], UPDATE_USAGE_ERROR_S *pstError)
{
    // Without a flash map the mask is 0, so type words are accepted but add no bits.
    std::uint32_t ulTypeMask = (g_pstMtdMap != nullptr) ? g_pstMtdMap->ulTypeMask : 0;
    return UPDATE_ParseArgsWithMask(argc, argv, pstReq, szExtra, ulTypeMask, pstError);
}

// The usage text is printed for any kind, None included; the reason follows only for the two kinds
// below. It gives the option and the lengths but not the value, which could be a password.
void UPDATE_ReportUsageError(const UPDATE_USAGE_ERROR_S *pstError)
{
    UPDATE_Usage();
    if (pstError->eKind == UPDATE_USAGE_ERROR_E::NoValue)
    {
        UPDATE_Console("Option %s needs a value\n", pstError->pszOption);
    }
    else if (pstError->eKind == UPDATE_USAGE_ERROR_E::TooLong)
    {
        UPDATE_Console("Value of %s is too long: %zu characters, at most %zu\n",
                       pstError->pszOption, pstError->ulLength, pstError->ulMax);
    }
    fflush(stdout);
}

bool UPDATE_NamesNoSubImage(const UPDATE_REQUEST_S *pstReq)
{
    // The test is for equality: the updater bit alone remains when no type word was given or the
    // mask removed them all. A query line lacks that bit and so does not match.
    return pstReq->CheckFlag == 0 && pstReq->UpdateType == UPDATE_TYPE_UPDATER;
}

int UPDATE_CheckIpAddr(const char *pszAddr)
{
    if (pszAddr == nullptr)
    {
        return -1;
    }
    int iDots = 0;
    int iRun = 0;
    for (const char *pc = pszAddr; *pc != '\0'; pc++)
    {
        if (*pc >= '0' && *pc <= '9')
        {
            iRun++;
        }
        else if (*pc == '.')
        {
            // Judges the run that this dot closes, which catches a leading dot, two dots in a row
            // and a run of four digits.
            if (iRun == 0 || iRun > 3)
            {
                UPDATE_LOG_ECHO("ip address  error(j)\n");
                return -1;
            }
            iDots++;
            iRun = 0;
        }
        else
        {
            // Any other character, as in a host name, is refused without a log entry here.
            return -1;
        }
    }
    // The last run has no dot after it, so it is judged here; an empty string also fails at this
    // point, with no dots counted.
    if (iDots == 3 && iRun >= 1 && iRun <= 3)
    {
        return 0;
    }
    UPDATE_LOG_ECHO("ip address  error(i)\n");
    return -1;
}

int UPDATE_CheckRemoteAddr(const UPDATE_REQUEST_S *pstReq)
{
    if (pstReq->TransType == UPDATE_TRANS_LOCAL || pstReq->TransType == UPDATE_TRANS_WEB ||
        pstReq->TransType == UPDATE_TRANS_NIMBUS)
    {
        // These transfers do not use RemoteAddr, so an empty one is no error.
        return 0;
    }
    // TFTP is the start value of TransType, so a line that names no transfer at all also ends here
    // with the usage text.
    if (pstReq->RemoteAddr[0] == '\0')
    {
        UPDATE_Usage();
        fflush(stdout);
        return -1;
    }
    int iRet = UPDATE_CheckIpAddr(pstReq->RemoteAddr);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("invalid remote address: %s\n", pstReq->RemoteAddr);
    }
    return iRet;
}

void UPDATE_EncodeType(unsigned int uiType, int bNoDefault, char (&szUpdatePara)[UPDATE_PARA_LEN])
{
    for (const UPDATE_TYPE_WORD_S &stType : UPDATE_TYPE_WORDS)
    {
        // The whole value must equal one entry; a combination that has no entry of its own falls
        // through to the default, or to nothing when bNoDefault is set.
        if (stType.uiType == uiType)
        {
            (void)UPDATE_AppendWhole(szUpdatePara, stType.pszWord, "");
            return;
        }
    }
    if (bNoDefault == 0)
    {
        (void)UPDATE_AppendWhole(szUpdatePara, "all ", "");
    }
}

// The words carry a leading blank, unlike the trailing ones of UPDATE_EncodePara, so they can
// follow text that does not end in a blank. One of "-r" and "-w" is always chosen: any usReboot
// other than 1 gives "-w".
void UPDATE_EncodeFlags(std::uint16_t usForce, std::uint16_t usReboot,
                        char (&szUpdatePara)[UPDATE_PARA_LEN])
{
    if (usForce == 1)
    {
        (void)UPDATE_AppendWhole(szUpdatePara, " -f", "");
    }
    (void)UPDATE_AppendWhole(szUpdatePara, (usReboot == 1) ? " -r" : " -w", "");
}

void UPDATE_EncodePara(const UPDATE_REQUEST_S *pstReq, const char *pszExtra,
                       char (&szUpdatePara)[UPDATE_PARA_LEN])
{
    // The updater bit has no word in the table and would prevent a match, so it is masked out:
    // program plus updater becomes "program ". The 1 suppresses the "all " default, so a type
    // without a word adds nothing.
    UPDATE_EncodeType(pstReq->UpdateType & ~static_cast<unsigned int>(UPDATE_TYPE_UPDATER), 1,
                      szUpdatePara);
    if (pstReq->ForceFlag == 1)
    {
        (void)UPDATE_AppendWhole(szUpdatePara, "-f ", "");
    }
    // Only "-w" is written, because a parse starts with RebootFlag 1 and needs no "-r" to get
    // there.
    if (pstReq->RebootFlag == 0)
    {
        (void)UPDATE_AppendWhole(szUpdatePara, "-w ", "");
    }
    // Comes last and is added whole or not at all; the parser ends each extra word with a blank,
    // so the words stay separable.
    if (pszExtra != nullptr)
    {
        (void)UPDATE_AppendWhole(szUpdatePara, pszExtra, "");
    }
}

void UPDATE_LogStart(int argc, char *argv[], const UPDATE_REQUEST_S *pstReq)
{
    char szLine[UPDATE_PATH_LEN] = {0};
    bool bPasswordNext = false;
    for (int i = 0; i < argc; i++)
    {
        const char *pszWord = bPasswordNext ? UPDATE_PASSWORD_MASK : argv[i];
        // Looks at the real word, not the masked one, and without regard to its role: in "-u -p x"
        // the "x" is masked too, though "-p" is a user name there. The log thus hides a word too
        // many rather than a password too few.
        bPasswordNext = (std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "-password") == 0);
        (void)UPDATE_AppendText(szLine, pszWord);
        (void)UPDATE_AppendText(szLine, " ");
    }
    UPDATE_LOG_ECHO("Start update process: %s\n", szLine);
    UPDATE_LOG("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
               pstReq->TransType, pstReq->UpdateType, pstReq->ForceFlag, pstReq->RemoteAddr,
               pstReq->UserName, UPDATE_PASSWORD_MASK);
}

// Returns the index of the first password value at or after iFrom, or argc when there is none. For
// "-p a -p b" (argc 5), iFrom 1 gives 2, iFrom 3 gives 4 and iFrom 5 gives 5, so a caller can step
// through them by passing the last result plus one.
int UPDATE_NextPasswordValue(int argc, char *argv[], int iFrom)
{
    /* The words are walked as the parser walks them: a value is never taken
     * for an option, so "-u -p" names the user "-p". */
    for (int i = 1; i + 1 < argc; i++)
    {
        const UPDATE_WORD_S *pstWord = UPDATE_FindWord(argv[i]);
        if (pstWord == nullptr || !pstWord->bTakesValue)
        {
            continue;
        }
        // Steps onto the value even when it lies before iFrom: the walk must start at word 1 each
        // time, since only the words before it show whether a word is an option or a value.
        i++;
        if (pstWord->eAct == ACT::Password && i >= iFrom)
        {
            return i;
        }
    }
    return argc;
}
