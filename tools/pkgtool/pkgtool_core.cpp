/*
 * Puts the updater's own code to work inside a command-line tool and keeps its output apart from
 * the report. PKGTOOL_InitOutput must run first: it keeps the real standard output in g_pfPkgOut
 * and puts a sink stream in its place, whose write callback escapes each message and passes it on
 * to the report. The guard objects mute that console sink or point the updater's log at a second
 * one, flushing so that text lands under the right setting. PKGTOOL_LoadPackage uses the muting
 * while it fills one package record, from which the helpers at the end derive board entries and
 * range checks.
 */
#include "pkgtool_core.h"

#include "common/update_log.h"
#include "board/update_mtd.h"
#include "pkgtool_board.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *g_pfPkgOut = stdout;

namespace
{

/* The updater's messages carry no line end of their own and each one is
 * flushed by itself, so every delivery to a sink is one message: the sink
 * writes it into the report as one line. Its texts from the package are
 * written as they are, so bytes other than printable ASCII and the line
 * ends of the updater's own messages are escaped. */
struct PKGTOOL_SINK_S
{
    bool bMuted;
};

// One state for each stream, so that muting the console leaves log lines visible.
PKGTOOL_SINK_S g_stConsoleSink = {false};
PKGTOOL_SINK_S g_stLogSink = {false};
// Null until PKGTOOL_InitOutput has run, and afterwards too if the stream could not be opened.
FILE *g_pfLogSink = nullptr;

// Muted text is reported as fully written, otherwise stdio would take the drop for a write error.
ssize_t PKGTOOL_SinkWrite(void *pvCookie, const char *pcData, size_t ulLen)
{
    const PKGTOOL_SINK_S *pstSink = static_cast<const PKGTOOL_SINK_S *>(pvCookie);
    if (pstSink->bMuted || ulLen == 0)
    {
        return static_cast<ssize_t>(ulLen);
    }
    std::string stLine;
    for (std::size_t ulStart = 0; ulStart < ulLen;)
    {
        // Cuts the delivery at line ends and closes the last piece with one as well: "a\nb" gives
        // two lines, and "a\n" gives one, since ulStart then equals ulLen and the loop ends.
        const char *pcEnd =
            static_cast<const char *>(memchr(pcData + ulStart, '\n', ulLen - ulStart));
        std::size_t ulEnd = pcEnd != nullptr ? static_cast<std::size_t>(pcEnd - pcData) : ulLen;
        /* Escape stops at a NUL: the updater's texts hold none. */
        stLine +=
            PKGTOOL_Escape(std::string(pcData + ulStart, ulEnd - ulStart).c_str(), ulEnd - ulStart);
        stLine += '\n';
        ulStart = ulEnd + 1;
    }
    if (fwrite(stLine.data(), 1, stLine.size(), g_pfPkgOut) != stLine.size())
    {
        return -1;
    }
    return static_cast<ssize_t>(ulLen);
}

/* Buffered like a line of the updater's longest message and more, so that
 * one message is one delivery. */
constexpr std::size_t PKGTOOL_SINK_BUF = 1 << 16;

FILE *PKGTOOL_OpenSink(PKGTOOL_SINK_S *pstSink)
{
    // Only writing is provided. No close function is needed because the cookie is a static object
    // that the stream does not own.
    cookie_io_functions_t stFuncs = {nullptr, PKGTOOL_SinkWrite, nullptr, nullptr};
    FILE *pfSink = fopencookie(pstSink, "w", stFuncs);
    if (pfSink != nullptr)
    {
        setvbuf(pfSink, nullptr, _IOFBF, PKGTOOL_SINK_BUF);
    }
    return pfSink;
}

/* The count bytes that the file holds, little-endian, the rest zero. */
std::uint32_t PKGTOOL_CountFrom(const unsigned char *pucBytes, ssize_t lRead)
{
    // Bytes 03 01 with lRead 2 give 0x0103, 259. The cast comes before the shift because a byte of
    // 0x80 or more, promoted to int, would overflow when shifted by 24.
    std::uint32_t uCount = 0;
    for (ssize_t lByte = 0; lByte < lRead; lByte++)
    {
        uCount |= static_cast<std::uint32_t>(pucBytes[lByte]) << (8 * lByte);
    }
    return uCount;
}

} // namespace

// The order matters: g_pfPkgOut takes the real stream before stdout is replaced. The other way
// round, or on a second call, the sink would write into itself. If the console sink cannot be
// opened, stdout stays as it was and the updater's lines reach it unescaped.
void PKGTOOL_InitOutput()
{
    FILE *pfConsole = PKGTOOL_OpenSink(&g_stConsoleSink);
    g_pfLogSink = PKGTOOL_OpenSink(&g_stLogSink);
    g_pfPkgOut = stdout;
    if (pfConsole != nullptr)
    {
        stdout = pfConsole;
    }
}

void PKGTOOL_Error(const char *pszFmt, ...)
{
    // Pushes out the buffered report, so that the error follows it when both streams go to one
    // terminal.
    fflush(g_pfPkgOut);
    va_list stArgs;
    va_start(stArgs, pszFmt);
    fputs("pkgtool: ", stderr);
    vfprintf(stderr, pszFmt, stArgs);
    fputc('\n', stderr);
    va_end(stArgs);
}

// Flushes before muting, so that lines printed earlier and still buffered are shown.
PKGTOOL_QUIET_S::PKGTOOL_QUIET_S() : bWasMuted(g_stConsoleSink.bMuted)
{
    fflush(stdout);
    g_stConsoleSink.bMuted = true;
}

PKGTOOL_QUIET_S::~PKGTOOL_QUIET_S()
{
    // Flushed while still muted, which drops what was printed during the object's life; restoring
    // first would let it through.
    fflush(stdout);
    g_stConsoleSink.bMuted = bWasMuted;
}

// Entries pass through the log sink, which the console's muting does not touch.
PKGTOOL_LOG_TO_REPORT_S::PKGTOOL_LOG_TO_REPORT_S()
{
    g_pfUpdateLog = g_pfLogSink;
}

PKGTOOL_LOG_TO_REPORT_S::~PKGTOOL_LOG_TO_REPORT_S()
{
    if (g_pfLogSink != nullptr)
    {
        fflush(g_pfLogSink);
    }
    // Set to null and not to the earlier stream, so unlike PKGTOOL_QUIET_S these objects do not
    // nest.
    g_pfUpdateLog = nullptr;
}

// "0x1F" gives 31 and "010" gives 10, as there is no octal form; "0x" alone and "4294967296" are
// refused. *puValue is left alone on failure.
bool PKGTOOL_ParseU32(const char *pszText, std::uint32_t *puValue)
{
    int iBase = 10;
    const char *pszDigits = pszText;
    if (strncmp(pszText, "0x", 2) == 0 || strncmp(pszText, "0X", 2) == 0)
    {
        iBase = 16;
        pszDigits += 2;
    }
    const char *pszAllowed = iBase == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    // Needed before strtoull, which would itself accept leading blanks and a sign.
    if (pszDigits[0] == '\0' || strspn(pszDigits, pszAllowed) != strlen(pszDigits))
    {
        return false;
    }
    // strtoull shows an overflow only through errno, so an old value must be cleared.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszDigits, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0' || ullValue > 0xFFFFFFFFULL)
    {
        return false;
    }
    *puValue = static_cast<std::uint32_t>(ullValue);
    return true;
}

int PKGTOOL_NextOption(int argc, char *argv[], const struct option *pstOptions, const char *pszCmd)
{
    // Silences getopt's own messages in favour of the lines below. In the option string, '-' hands
    // over other words in order as 1, and ':' makes a missing value return ':' instead of '?'.
    opterr = 0;
    int iOpt = getopt_long(argc, argv, "-:h", pstOptions, nullptr);
    if (iOpt == '?' || iOpt == ':')
    {
        /* The word as given, without a "=value" part. */
        std::string stWord = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // For a known long option without its value optopt holds the option's letter, so the "--"
        // test keeps "--key" from being reported as "-k". For an unknown short option the letter
        // is taken, because inside a cluster such as "-xh" optind has not moved past the word yet.
        if (optopt != 0 && stWord.compare(0, 2, "--") != 0)
        {
            stWord = std::string("-") + static_cast<char>(optopt);
        }
        stWord = stWord.substr(0, stWord.find('='));
        if (iOpt == ':')
        {
            PKGTOOL_Error("%s: option %s needs a value (pkgtool %s --help)", pszCmd, stWord.c_str(),
                          pszCmd);
        }
        else
        {
            PKGTOOL_Error("%s: unknown option %s (pkgtool %s --help)", pszCmd, stWord.c_str(),
                          pszCmd);
        }
        return '?';
    }
    return iOpt;
}

std::string PKGTOOL_Escape(const char *pcText, std::size_t ulMax)
{
    std::string stText;
    for (std::size_t ulPos = 0; ulPos < ulMax && pcText[ulPos] != '\0'; ulPos++)
    {
        // Unsigned, as a byte of 0x80 or more in a signed char would be negative and print with
        // leading FFs.
        unsigned char ucByte = static_cast<unsigned char>(pcText[ulPos]);
        // Escaping the backslash keeps a literal "\x0A" in the package distinct from an escaped
        // line feed, and escaping the quote keeps a text from closing the quotes that reports put
        // around it.
        if (ucByte == '\\' || ucByte == '\'')
        {
            stText += '\\';
            stText += static_cast<char>(ucByte);
        }
        else if (ucByte >= 0x20 && ucByte < 0x7F)
        {
            stText += static_cast<char>(ucByte);
        }
        else
        {
            char szHex[8] = {0};
            snprintf(szHex, sizeof(szHex), "\\x%02X", ucByte);
            stText += szHex;
        }
    }
    return stText;
}

int PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg)
{
    pstPkg->stPath = pszPath;
    pstPkg->stFd.Reset(open(pszPath, O_RDONLY));
    struct stat stStat = {};
    if (!pstPkg->stFd.IsOpen() || fstat(pstPkg->stFd.Get(), &stStat) != 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszPath, strerror(errno));
        return -1;
    }
    if (!S_ISREG(stStat.st_mode))
    {
        PKGTOOL_Error("cannot read %s: not a regular file", pszPath);
        return -1;
    }
    pstPkg->llSize = stStat.st_size;
    int iFd = pstPkg->stFd.Get();
    unsigned char aucCount[4] = {0};
    // pread leaves the file offset at 0, where UPDATE_ReadHead is to start. Fewer than four bytes
    // are no error here: bCountComplete records it.
    ssize_t lCount =
        pread(iFd, aucCount, sizeof(aucCount), static_cast<off_t>(UPDATE_SUB_IMAGE_COUNT_OFFSET));
    /* The descriptor is fresh: the head texts are read from the start. */
    if (UPDATE_ReadHead(iFd, pstPkg->szHead, &pstPkg->szCompatList) != 0 || lCount < 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszPath, strerror(errno));
        return -1;
    }
    pstPkg->uAnnounced = PKGTOOL_CountFrom(aucCount, lCount);
    pstPkg->bCountComplete = lCount == static_cast<ssize_t>(sizeof(aucCount));

    /* The updater's code, without its log entries and console lines. */
    PKGTOOL_QUIET_S stQuiet;
    // Saved by hand and put back before the CRC result is tested; a return added in between would
    // leave the updater's log switched off.
    FILE *pfLog = g_pfUpdateLog;
    g_pfUpdateLog = nullptr;
    char szSplit[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    // The split works on a copy, so szHead keeps the text as read.
    std::memcpy(szSplit, pstPkg->szHead, sizeof(szSplit));
    UPDATE_SplitHead(szSplit, &pstPkg->stHead);
    // A missing table is not a failure of the load: the function still returns 0, and callers must
    // test stTable. ulRead is then forced to 0, on which their slot loops rely.
    pstPkg->stTable.Reset(UPDATE_GetFileStruct(pszPath, &pstPkg->ulRead));
    if (!pstPkg->stTable.IsSet())
    {
        pstPkg->ulRead = 0;
    }
    int iCrcRet = UPDATE_CountFileCrc(iFd, &pstPkg->uComputedCrc);
    g_pfUpdateLog = pfLog;
    if (iCrcRet != 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszPath, strerror(errno));
        return -1;
    }
    return 0;
}

bool PKGTOOL_RunsPastEnd(const UPDATE_FILE_STRUCT_S &stRec, off_t llSize)
{
    // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 makes 0x100000010, where 32 bits would
    // wrap to 0x10 and seem to fit. An end equal to the file size is still inside.
    return std::uint64_t{stRec.FileOffset} + stRec.FileLength > static_cast<std::uint64_t>(llSize);
}

std::vector<std::string> PKGTOOL_BoardEntries(const PKGTOOL_PACKAGE_S &stPkg)
{
    // The cursor runs over a copy, which leaves the const package untouched.
    char szList[UPDATE_COMPAT_LIST_LEN + 1] = {0};
    std::memcpy(szList, stPkg.szCompatList, sizeof(szList));
    UPDATE_COMPAT_CURSOR_S stCursor = {};
    UPDATE_CompatListOpen(szList, &stCursor);
    char szEntry[UPDATE_COMPAT_ENTRY_LEN + 1] = {0};
    std::vector<std::string> astEntries;
    while (UPDATE_CompatListNext(&stCursor, szEntry))
    {
        astEntries.push_back(PKGTOOL_Escape(szEntry, UPDATE_COMPAT_ENTRY_LEN));
    }
    return astEntries;
}

std::vector<PKGTOOL_ROLE_S> PKGTOOL_Roles(std::int32_t iKey)
{
    std::vector<PKGTOOL_ROLE_S> astRoles;
    // Must come before the loop, which dereferences UPDATE_FindMtdMap's result without a test.
    if (!PKGTOOL_IsBoardKey(iKey))
    {
        return astRoles;
    }
    for (const PKGTOOL_ROLE_DEF_S &stDef : g_astPkgRoles)
    {
        PKGTOOL_BOARD_ROLE_S stRole = PKGTOOL_BoardRole(iKey, stDef);
        /* A slave chip's roles only where the board has that chip. */
        if (stDef.bSlave && !stRole.bPresent)
        {
            continue;
        }
        const UPDATE_MTD_ENTRY_S &stEntry = UPDATE_FindMtdMap(iKey)->astEntry[stDef.ulEntry];
        // A file role has no slot of its own in the map, so its computed slot is used; flash and
        // erase roles show the map's index even when bPresent is false.
        long lSlot = stDef.eKind == PKGTOOL_ROLE_FILE ? stRole.lSlot : stEntry.iFileIndex;
        astRoles.push_back({stDef.pszRole, lSlot, stRole.pszDest});
    }
    return astRoles;
}
