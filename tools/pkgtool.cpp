/* pkgtool: builds, inspects, verifies and unpacks update packages on a host,
 * with the updater's own reader, CRC, board check and version gate.
 *   pkgtool create OUT --inner TEXT --field1 TEXT --pub TEXT --boards 'A$B$C'
 *                  [--count N] --slot N=FILE[@FLASHOFFSET] ...
 *   pkgtool inspect FILE
 *   pkgtool verify FILE [--board TYPE] [--device-version VERSION] [--force]
 *   pkgtool extract FILE SLOT OUT
 * Exit status: 0 the asked checks pass, 1 a check fails, 2 a usage error or
 * a file that cannot be read or written. */
#include "common/update_defs.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "install/update_mtd.h"
#include "main/update_identity.h"
#include "package/update_check.h"
#include "package/update_package.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int PKGTOOL_EXIT_OK = 0;
constexpr int PKGTOOL_EXIT_FAILED = 1;
// The create command also ends with this status when the finished package does not read back as
// asked; it does not use PKGTOOL_EXIT_FAILED.
constexpr int PKGTOOL_EXIT_USAGE = 2;

/* Slots a package made here may have; the table of the largest is 9 MiB. */
constexpr unsigned long PKGTOOL_MAX_COUNT = 65535;
/* A device version file line holds at most 127 characters, "PUB:" included. */
constexpr std::size_t PKGTOOL_DEVICE_VERSION_LEN = UPDATE_VERSION_LINE_LEN - 1 - 4;

constexpr const char *PKGTOOL_USAGE =
    "usage: pkgtool create OUT --inner TEXT --field1 TEXT --pub TEXT --boards 'A$B$C'\n"
    "                      [--count N] --slot N=FILE[@FLASHOFFSET] ...\n"
    "       pkgtool inspect FILE\n"
    "       pkgtool verify FILE [--board TYPE] [--device-version VERSION] [--force]\n"
    "       pkgtool extract FILE SLOT OUT\n"
    "FLASHOFFSET is decimal or 0x-prefixed hexadecimal (default 0); N is at most 65535.\n"
    "exit status: 0 checks pass, 1 a check fails, 2 usage error or unreadable file\n";

/* One error line on standard error. */
__attribute__((format(printf, 1, 2))) void PKGTOOL_Error(const char *pszFmt, ...)
{
    // Standard output is a fully buffered stream here, so it is flushed first to keep earlier
    // report lines ahead of the error. While the console sink is muted, this flush drops the
    // buffered text instead.
    fflush(stdout);
    va_list stArgs;
    va_start(stArgs, pszFmt);
    fputs("pkgtool: ", stderr);
    vfprintf(stderr, pszFmt, stArgs);
    fputc('\n', stderr);
    va_end(stArgs);
}

/* Console and log output of the updater's code, made into whole lines: the
 * updater's messages carry no line end of their own, and every message is
 * flushed by itself, so each delivery is one message. */
struct PKGTOOL_SINK_S
{
    // Descriptor that receives the text. The sink borrows it and does not close it.
    int iFd;
    // While set, text is accepted and dropped, so the code that prints sees no error.
    bool bMuted;
};

// Both sinks end at descriptor 1 but are muted separately. This lets verify show the log entries
// while the console lines stay silent.
PKGTOOL_SINK_S g_stConsoleSink = {STDOUT_FILENO, false};
PKGTOOL_SINK_S g_stLogSink = {STDOUT_FILENO, false};

// Write callback of the stdio streams made by PKGTOOL_OpenSink; pvCookie is the sink that was
// given there.
ssize_t PKGTOOL_SinkWrite(void *pvCookie, const char *pcData, size_t ulLen)
{
    const PKGTOOL_SINK_S *pstSink = static_cast<const PKGTOOL_SINK_S *>(pvCookie);
    // A muted delivery reports its full length, as if written, so the stream empties its buffer
    // without an error. The zero-length case must also leave here, because the line end test below
    // reads pcData[ulLen - 1].
    if (pstSink->bMuted || ulLen == 0)
    {
        return static_cast<ssize_t>(ulLen);
    }
    std::size_t ulDone = 0;
    // write may take only part of the data, so the rest is offered again from ulDone on.
    while (ulDone < ulLen)
    {
        ssize_t lWritten = write(pstSink->iFd, pcData + ulDone, ulLen - ulDone);
        if (lWritten <= 0)
        {
            return -1;
        }
        ulDone += static_cast<std::size_t>(lWritten);
    }
    // Completes the line when the message has no line end. A message of "abc" puts four bytes on
    // the descriptor, yet the return value is 3, because stdio counts only the bytes it handed
    // over.
    if (pcData[ulLen - 1] != '\n')
    {
        (void)!write(pstSink->iFd, "\n", 1);
    }
    return static_cast<ssize_t>(ulLen);
}

// Returns a write-only stream over the sink, or null when it cannot be made. The sink must outlive
// the stream, which keeps the pointer as its cookie; both sinks in use are globals.
FILE *PKGTOOL_OpenSink(PKGTOOL_SINK_S *pstSink)
{
    // With no close callback, fclose on the stream leaves the sink's descriptor open. Verify needs
    // this, since it closes the log stream and prints its result to the same descriptor
    // afterwards.
    cookie_io_functions_t stFuncs = {nullptr, PKGTOOL_SinkWrite, nullptr, nullptr};
    FILE *pfSink = fopencookie(pstSink, "w", stFuncs);
    if (pfSink != nullptr)
    {
        // Full buffering collects the pieces of a message until the flush. If they arrived one by
        // one, the sink would end a line after each piece.
        setvbuf(pfSink, nullptr, _IOFBF, 1 << 16);
    }
    return pfSink;
}

/* Console output of the updater's code stays off while it runs for the
 * tool's own report. */
struct PKGTOOL_QUIET_S
{
    // Holders must not be nested: the destructor unmutes without restoring an earlier state, so an
    // inner holder would end the outer one's silence.
    PKGTOOL_QUIET_S()
    {
        // Text printed before the quiet stretch is still in the buffer. It has to go out before
        // the mute is set, or it would be dropped with the rest.
        fflush(stdout);
        g_stConsoleSink.bMuted = true;
    }
    ~PKGTOOL_QUIET_S()
    {
        // The flush comes before unmuting, so that text still buffered from the quiet stretch is
        // dropped and does not appear later.
        fflush(stdout);
        g_stConsoleSink.bMuted = false;
    }
    // A copy's destructor would unmute the console while the first holder is still in scope.
    PKGTOOL_QUIET_S(const PKGTOOL_QUIET_S &) = delete;
    PKGTOOL_QUIET_S &operator=(const PKGTOOL_QUIET_S &) = delete;
};

/* Decimal, or hexadecimal after "0x"; the whole text, no sign, 32 bits. */
bool PKGTOOL_ParseU32(const char *pszText, std::uint32_t *puValue)
{
    // The base is fixed by the prefix, so a leading zero does not mean octal: "010" is 10.
    int iBase = 10;
    const char *pszDigits = pszText;
    if (strncmp(pszText, "0x", 2) == 0 || strncmp(pszText, "0X", 2) == 0)
    {
        iBase = 16;
        pszDigits += 2;
    }
    // strtoull would accept blanks, a sign or a second "0x", so these are refused first. A bare
    // "0x" fails as empty.
    if (pszDigits[0] == '\0' || strspn(pszDigits, "0123456789abcdefABCDEF") != strlen(pszDigits))
    {
        return false;
    }
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszDigits, &pszEnd, iBase);
    // The digit test above lets hexadecimal letters through in decimal text too. For "12ab",
    // strtoull stops at the "a" and the end test refuses it. 4294967295 passes and 4294967296 does
    // not; *puValue is unchanged on failure.
    if (errno != 0 || *pszEnd != '\0' || ullValue > 0xFFFFFFFFULL)
    {
        return false;
    }
    *puValue = static_cast<std::uint32_t>(ullValue);
    return true;
}

/* The head text and the board list as the updater reads them: 256 and 1792
 * bytes from the start, into zero-filled buffers one byte longer. */
struct PKGTOOL_REGIONS_S
{
    // The extra byte stays zero, so the text is terminated even when the file fills the whole
    // region.
    char szHead[UPDATE_HEAD_TEXT_LEN + 1];
    char szCompatList[UPDATE_COMPAT_LIST_LEN + 1];
};

int PKGTOOL_ReadRegions(const char *pszFile, PKGTOOL_REGIONS_S *pstRegions)
{
    *pstRegions = {};
    // Only a read error counts as failure. A file shorter than the two regions is accepted, and
    // the missing part stays zero.
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY));
    if (!stFd.IsOpen() || pread(stFd.Get(), pstRegions->szHead, UPDATE_HEAD_TEXT_LEN, 0) < 0 ||
        pread(stFd.Get(), pstRegions->szCompatList, UPDATE_COMPAT_LIST_LEN,
              static_cast<off_t>(UPDATE_HEAD_TEXT_LEN)) < 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszFile, strerror(errno));
        return -1;
    }
    return 0;
}

/* ---- create ---- */

struct PKGTOOL_SLOT_S
{
    // False for the gaps in the vector, that is, slots below the highest one given that had no
    // --slot option.
    bool bUsed;
    std::string stPath;
    std::string stName;
    // Length and offset stay 0 until PKGTOOL_LayOut fills them in. They then serve the table, the
    // copying and the read-back.
    std::uint32_t uLength;
    std::uint32_t uOffset;
    // Taken from the --slot text and stored in the descriptor; it plays no part in where the data
    // lies in the package.
    std::uint32_t uFlashOffset;
};

// The text pointers refer to argv and are not owned. Null marks an option that was not given,
// which differs from an empty value.
struct PKGTOOL_CREATE_S
{
    const char *pszOut = nullptr;
    const char *pszInner = nullptr;
    const char *pszField1 = nullptr;
    const char *pszPub = nullptr;
    const char *pszBoards = nullptr;
    bool bCountGiven = false;
    std::uint32_t uCount = 0;
    // Indexed by slot number, so the size is the highest slot given plus one.
    std::vector<PKGTOOL_SLOT_S> astSlots;
};

// The head text joins its fields with '$', so a '$' inside a value would shift the fields after
// it. An empty value is accepted.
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
    // A list that fills the region exactly is allowed. The reader supplies its own terminator.
    if (strlen(pszBoards) > UPDATE_COMPAT_LIST_LEN)
    {
        PKGTOOL_Error("create: --boards is longer than %zu characters", UPDATE_COMPAT_LIST_LEN);
        return -1;
    }
    std::string stList = pszBoards;
    std::size_t ulStart = 0;
    for (;;)
    {
        // 'A$B$C' is cut into A, B and C. An empty list, a doubled '$' or a '$' at the end gives
        // an empty entry, which the check below refuses.
        std::size_t ulEnd = stList.find('$', ulStart);
        std::string stBoard = stList.substr(ulStart, ulEnd == std::string::npos ? std::string::npos
                                                                                : ulEnd - ulStart);
        if (stBoard.empty() || stBoard.size() > UPDATE_COMPAT_ENTRY_LEN)
        {
            PKGTOOL_Error("create: board name '%s' must have 1 to %zu characters", stBoard.c_str(),
                          UPDATE_COMPAT_ENTRY_LEN);
            return -1;
        }
        // The entries are kept in list order, because PKGTOOL_ReadBack compares them by position.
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

/* N=FILE[@FLASHOFFSET]; the flash offset follows the last '@'. */
int PKGTOOL_ParseSlot(const char *pszSpec, PKGTOOL_CREATE_S *pstCreate)
{
    // The first '=' ends the slot number, so the file path may contain further ones.
    const char *pszEq = strchr(pszSpec, '=');
    std::uint32_t uSlot = 0;
    // The limit is checked before the number is used to size the slot vector. The largest slot is
    // 65534, which gives a table of 65535.
    if (pszEq == nullptr || !PKGTOOL_ParseU32(std::string(pszSpec, pszEq).c_str(), &uSlot) ||
        uSlot >= PKGTOOL_MAX_COUNT)
    {
        PKGTOOL_Error("create: --slot '%s' is not N=FILE[@FLASHOFFSET] with N below %lu", pszSpec,
                      PKGTOOL_MAX_COUNT);
        return -1;
    }
    std::string stFile = pszEq + 1;
    std::uint32_t uFlashOffset = 0;
    std::size_t ulAt = stFile.rfind('@');
    if (ulAt != std::string::npos)
    {
        if (!PKGTOOL_ParseU32(stFile.c_str() + ulAt + 1, &uFlashOffset))
        {
            PKGTOOL_Error("create: --slot '%s': flash offset is not a 32-bit number", pszSpec);
            return -1;
        }
        stFile.resize(ulAt);
    }
    // Only the base name goes into the table; the full path is kept for reading. A path that ends
    // in '/' has no base name and is refused. The limit leaves room for a terminator in the
    // record.
    std::string stName = std::filesystem::path(stFile).filename().string();
    if (stFile.empty() || stName.empty() || stName.size() >= UPDATE_FILE_NAME_LEN)
    {
        PKGTOOL_Error("create: --slot '%s': file base name must have 1 to %zu characters", pszSpec,
                      UPDATE_FILE_NAME_LEN - 1);
        return -1;
    }
    // The vector only grows, so options may name slots in any order. New elements are
    // value-initialised, which leaves bUsed false in the gaps.
    if (pstCreate->astSlots.size() <= uSlot)
    {
        pstCreate->astSlots.resize(uSlot + 1);
    }
    // The reference is taken after the resize, since growing the vector may move its elements.
    PKGTOOL_SLOT_S &stSlot = pstCreate->astSlots[uSlot];
    if (stSlot.bUsed)
    {
        PKGTOOL_Error("create: slot %u given twice", uSlot);
        return -1;
    }
    stSlot = {true, stFile, stName, 0, 0, uFlashOffset};
    return 0;
}

// OUT has to come first, and each option takes one value. A repeated option replaces the earlier
// value, apart from --slot, which adds an entry. The rules between options are checked after the
// loop, so their order does not matter.
int PKGTOOL_ParseCreate(int argc, char *argv[], PKGTOOL_CREATE_S *pstCreate)
{
    if (argc < 1 || argv[0][0] == '-')
    {
        PKGTOOL_Error("create: missing OUT; usage: pkgtool create OUT --inner TEXT ...");
        return -1;
    }
    pstCreate->pszOut = argv[0];
    for (int iArg = 1; iArg < argc; iArg++)
    {
        const char *pszOpt = argv[iArg];
        if (iArg + 1 >= argc)
        {
            PKGTOOL_Error("create: %s needs a value", pszOpt);
            return -1;
        }
        // The value is consumed here, so the loop's own increment moves on to the next option. A
        // value may begin with '-'.
        const char *pszValue = argv[++iArg];
        if (strcmp(pszOpt, "--inner") == 0)
        {
            pstCreate->pszInner = pszValue;
        }
        else if (strcmp(pszOpt, "--field1") == 0)
        {
            pstCreate->pszField1 = pszValue;
        }
        else if (strcmp(pszOpt, "--pub") == 0)
        {
            pstCreate->pszPub = pszValue;
        }
        else if (strcmp(pszOpt, "--boards") == 0)
        {
            pstCreate->pszBoards = pszValue;
        }
        else if (strcmp(pszOpt, "--count") == 0)
        {
            if (!PKGTOOL_ParseU32(pszValue, &pstCreate->uCount) || pstCreate->uCount == 0 ||
                pstCreate->uCount > PKGTOOL_MAX_COUNT)
            {
                PKGTOOL_Error("create: --count must be 1 to %lu", PKGTOOL_MAX_COUNT);
                return -1;
            }
            pstCreate->bCountGiven = true;
        }
        else if (strcmp(pszOpt, "--slot") == 0)
        {
            if (PKGTOOL_ParseSlot(pszValue, pstCreate) != 0)
            {
                return -1;
            }
        }
        else
        {
            PKGTOOL_Error("create: unknown option %s", pszOpt);
            return -1;
        }
    }
    // The checks in PKGTOOL_Create that follow parsing use these pointers without a null test.
    if (pstCreate->pszInner == nullptr || pstCreate->pszField1 == nullptr ||
        pstCreate->pszPub == nullptr || pstCreate->pszBoards == nullptr)
    {
        PKGTOOL_Error("create: --inner, --field1, --pub and --boards are required");
        return -1;
    }
    if (pstCreate->astSlots.empty())
    {
        PKGTOOL_Error("create: at least one --slot is required");
        return -1;
    }
    if (!pstCreate->bCountGiven)
    {
        // Slots 0 and 4 alone give a count of 5, with slots 1 to 3 left empty.
        pstCreate->uCount = static_cast<std::uint32_t>(pstCreate->astSlots.size());
    }
    else if (pstCreate->uCount < pstCreate->astSlots.size())
    {
        // A larger --count is accepted and adds empty slots at the end of the table.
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
    // The count is widened to 64 bits before the multiplication, so the product cannot wrap.
    std::uint64_t ullTableEnd =
        UPDATE_FILE_TABLE_OFFSET + std::uint64_t{pstCreate->uCount} * sizeof(UPDATE_FILE_STRUCT_S);
    // Data starts after the fixed head or after the table, whichever ends later, so a long table
    // pushes the sub-images back.
    std::uint64_t ullPos =
        ullTableEnd > UPDATE_PACKAGE_HEAD_SIZE ? ullTableEnd : UPDATE_PACKAGE_HEAD_SIZE;
    *pullDataStart = ullPos;
    /* Writing the package must not truncate one of its own sub-images. */
    struct stat stOutStat = {};
    // OUT need not exist yet; in that case no sub-image can be the same file.
    bool bOutExists = stat(pstCreate->pszOut, &stOutStat) == 0;
    for (PKGTOOL_SLOT_S &stSlot : pstCreate->astSlots)
    {
        if (!stSlot.bUsed)
        {
            continue;
        }
        struct stat stStat = {};
        // A folder or device makes stat succeed, so errno stays 0 and selects the "not a regular
        // file" message.
        errno = 0;
        if (stat(stSlot.stPath.c_str(), &stStat) != 0 || !S_ISREG(stStat.st_mode))
        {
            PKGTOOL_Error("cannot read %s: %s", stSlot.stPath.c_str(),
                          errno != 0 ? strerror(errno) : "not a regular file");
            return -1;
        }
        // Device and inode numbers identify the file itself, so a different path or a hard link to
        // OUT is caught as well.
        if (bOutExists && stStat.st_dev == stOutStat.st_dev && stStat.st_ino == stOutStat.st_ino)
        {
            PKGTOOL_Error("create: %s is also a sub-image of the package", pstCreate->pszOut);
            return -1;
        }
        // The length and the start are tested, not the end, so the last sub-image may run past the
        // 4 GiB mark.
        if (static_cast<std::uint64_t>(stStat.st_size) > 0xFFFFFFFFULL || ullPos > 0xFFFFFFFFULL)
        {
            PKGTOOL_Error("create: %s does not fit the 32-bit length and offset fields",
                          stSlot.stPath.c_str());
            return -1;
        }
        // Sub-images lie back to back without padding. With data starting at S, lengths 100 and 50
        // give offsets S and S+100.
        stSlot.uLength = static_cast<std::uint32_t>(stStat.st_size);
        stSlot.uOffset = static_cast<std::uint32_t>(ullPos);
        ullPos += stSlot.uLength;
    }
    return 0;
}

// Writes at an explicit offset, so the descriptor's file position is neither used nor moved. It
// continues after partial writes and treats a write of 0 bytes as a failure, which keeps the loop
// from spinning.
int PKGTOOL_WriteAll(int iFd, const void *pvData, std::size_t ulLen, off_t llOffset)
{
    const char *pcData = static_cast<const char *>(pvData);
    while (ulLen > 0)
    {
        ssize_t lWritten = pwrite(iFd, pcData, ulLen, llOffset);
        if (lWritten <= 0)
        {
            return -1;
        }
        pcData += lWritten;
        ulLen -= static_cast<std::size_t>(lWritten);
        llOffset += lWritten;
    }
    return 0;
}

// Copies exactly the length recorded by PKGTOOL_LayOut, because the table with that length is
// already written. A file that has grown since is cut at the recorded length, and one that has
// shrunk is an error.
int PKGTOOL_CopyInto(int iOut, const PKGTOOL_SLOT_S &stSlot)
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
        // End of file inside the loop means that bytes promised by the table are missing.
        if (lRead <= 0)
        {
            PKGTOOL_Error("cannot read %s: %s", stSlot.stPath.c_str(),
                          lRead < 0 ? strerror(errno) : "file became shorter");
            return -1;
        }
        if (PKGTOOL_WriteAll(iOut, acBuf.data(), static_cast<std::size_t>(lRead), llPos) != 0)
        {
            PKGTOOL_Error("cannot write package: %s", strerror(errno));
            return -1;
        }
        // Source and target advance by what was actually read, which may be less than the amount
        // asked for.
        llPos += lRead;
        ullLeft -= static_cast<std::uint64_t>(lRead);
    }
    return 0;
}

/* Reads the written package back with the updater's code and compares it
 * with what was asked. */
int PKGTOOL_ReadBack(const PKGTOOL_CREATE_S &stCreate, const std::vector<std::string> &astBoards,
                     std::uint32_t uCrc)
{
    // The package is opened again by name, so the comparison is made against the file and not
    // against the buffers that built it.
    PKGTOOL_REGIONS_S stRegions;
    if (PKGTOOL_ReadRegions(stCreate.pszOut, &stRegions) != 0)
    {
        return -1;
    }
    UPDATE_HEAD_INFO_S stInfo = {};
    UPDATE_SplitHead(stRegions.szHead, &stInfo);
    // The CRC is checked twice: the number parsed from the head must equal the one computed while
    // writing, and UPDATE_CheckCrc must accept it for the finished file.
    bool bSame = strcmp(stInfo.szInnerVersion, stCreate.pszInner) == 0 &&
                 strcmp(stInfo.szField1, stCreate.pszField1) == 0 &&
                 strcmp(stInfo.szPubVersion, stCreate.pszPub) == 0 && stInfo.uCrcNum == uCrc &&
                 UPDATE_CheckCrc(stInfo.uCrcNum, stCreate.pszOut) == 0;

    UPDATE_COMPAT_CURSOR_S stCursor = {};
    UPDATE_CompatListOpen(stRegions.szCompatList, &stCursor);
    char szEntry[UPDATE_COMPAT_ENTRY_LEN + 1] = {0};
    std::size_t ulBoard = 0;
    // The loop stops at the first difference. An entry beyond the expected ones also counts as a
    // difference, and the bound is tested before astBoards is indexed.
    while (bSame && UPDATE_CompatListNext(&stCursor, szEntry))
    {
        bSame = ulBoard < astBoards.size() && astBoards[ulBoard] == szEntry;
        ulBoard++;
    }
    // Catches a list that ends too early: if two of three boards were read, each matched but
    // ulBoard is 2.
    bSame = bSame && ulBoard == astBoards.size();

    unsigned long ulCount = 0;
    // The holder owns the table, which may be null; the slots are looked at only when it is set.
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
        UPDATE_GetFileStruct(stCreate.pszOut, &ulCount));
    bSame = bSame && stTable.IsSet() && ulCount == stCreate.uCount;
    for (unsigned long ulSlot = 0; bSame && ulSlot < ulCount; ulSlot++)
    {
        const UPDATE_FILE_STRUCT_S &stRec = stTable.Get()[ulSlot];
        // uCount may exceed the vector's size, so the index is tested first. Gaps and slots past
        // the vector must read back with length 0.
        if (ulSlot < stCreate.astSlots.size() && stCreate.astSlots[ulSlot].bUsed)
        {
            const PKGTOOL_SLOT_S &stSlot = stCreate.astSlots[ulSlot];
            // The name is measured with a bound, because the record's field need not hold a
            // terminator.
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
                         bool *pbOpened)
{
    // The layout comes before the open, because it checks that OUT is not one of the sub-images
    // and O_TRUNC would already have emptied that file.
    std::uint64_t ullDataStart = 0;
    if (PKGTOOL_LayOut(pstCreate, &ullDataStart) != 0)
    {
        return -1;
    }
    // Opened for reading too, since the CRC is counted through this same descriptor.
    UPDATE_FdHolder stOut(open(pstCreate->pszOut, O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (!stOut.IsOpen())
    {
        PKGTOOL_Error("cannot write %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    *pbOpened = true;

    /* Header and table; the head text follows once the payload CRC is known. */
    std::vector<char> acHeader(ullDataStart, '\0');
    // The buffer is at least the fixed head size and reaches past the last descriptor, so the
    // accesses below stay inside it.
    UPDATE_IMAGE_HEAD_S *pstHead = reinterpret_cast<UPDATE_IMAGE_HEAD_S *>(acHeader.data());
    // The terminator is not copied. The zero-filled buffer ends a shorter list, and a list of full
    // length has none.
    std::memcpy(pstHead->szCompatList, pstCreate->pszBoards, strlen(pstCreate->pszBoards));
    pstHead->ulSubImageCount = pstCreate->uCount;
    // Records of unused slots keep their zero length, which PKGTOOL_ReadBack expects of them.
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
    if (PKGTOOL_WriteAll(stOut.Get(), acHeader.data(), acHeader.size(), 0) != 0)
    {
        PKGTOOL_Error("cannot write %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    for (const PKGTOOL_SLOT_S &stSlot : pstCreate->astSlots)
    {
        if (stSlot.bUsed && PKGTOOL_CopyInto(stOut.Get(), stSlot) != 0)
        {
            return -1;
        }
    }

    std::uint32_t uCrc = 0;
    // Counted once the header, the table and all sub-images are in place. The result is then
    // written into the head text.
    if (UPDATE_CountFileCrc(stOut.Get(), &uCrc) != 0)
    {
        PKGTOOL_Error("cannot read back %s", pstCreate->pszOut);
        return -1;
    }
    /* The signed decimal form that the device's saturating conversion reads
     * back as the same 32 bits. */
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    // A CRC of 0xFFFFFFFE is written as -2 and one of 0x00000010 as 16.
    int iLen = snprintf(szHead, sizeof(szHead), "%s$%s$%s$%d", pstCreate->pszInner,
                        pstCreate->pszField1, pstCreate->pszPub, static_cast<std::int32_t>(uCrc));
    // snprintf returns the length the full text would need, so a text cut to fit the buffer is
    // noticed here. Exactly 256 characters still fit, without a terminator in the file.
    if (iLen < 0 || static_cast<std::size_t>(iLen) > UPDATE_HEAD_TEXT_LEN)
    {
        PKGTOOL_Error("create: the head text with its CRC has %d characters, more than %zu", iLen,
                      UPDATE_HEAD_TEXT_LEN);
        return -1;
    }
    // The whole region is written, zeros included. The file is closed here and not by the holder,
    // so that an error reported at close fails the command.
    if (PKGTOOL_WriteAll(stOut.Get(), szHead, UPDATE_HEAD_TEXT_LEN, 0) != 0 ||
        fsync(stOut.Get()) != 0 || stOut.Close() != 0)
    {
        PKGTOOL_Error("cannot write %s: %s", pstCreate->pszOut, strerror(errno));
        return -1;
    }
    return PKGTOOL_ReadBack(*pstCreate, astBoards, uCrc);
}

int PKGTOOL_Create(int argc, char *argv[])
{
    PKGTOOL_CREATE_S stCreate;
    std::vector<std::string> astBoards;
    // Parsing has to succeed first, as it guarantees that the pointers used by the later checks
    // are set. None of these checks touches OUT, so a usage error leaves an existing file as it
    // was.
    if (PKGTOOL_ParseCreate(argc, argv, &stCreate) != 0 ||
        PKGTOOL_CheckHeadField("--inner", stCreate.pszInner, UPDATE_VERSION_LEN) != 0 ||
        PKGTOOL_CheckHeadField("--field1", stCreate.pszField1, UPDATE_HEAD_SKIP_LEN) != 0 ||
        PKGTOOL_CheckHeadField("--pub", stCreate.pszPub, UPDATE_VERSION_LEN) != 0 ||
        PKGTOOL_CheckBoards(stCreate.pszBoards, &astBoards) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    // Silences what the updater's code prints. PKGTOOL_Error writes to standard error and stays
    // visible.
    PKGTOOL_QUIET_S stQuiet;
    bool bOpened = false;
    if (PKGTOOL_WritePackage(&stCreate, astBoards, &bOpened) != 0)
    {
        // Also reached when the read-back fails. A file that stood at OUT before was truncated at
        // the open and is not brought back.
        if (bOpened)
        {
            (void)unlink(stCreate.pszOut);
        }
        return PKGTOOL_EXIT_USAGE;
    }
    return PKGTOOL_EXIT_OK;
}

/* ---- inspect ---- */

struct PKGTOOL_ROLE_S
{
    const char *pszRole;
    std::size_t ulEntry; /* position in the MTD map's entries */
    int iFromWeb;        /* slot relative to the web resources' slot, or -1 */
};

/* The roles that the installer gives to slots, from the MTD map of the
 * build's board key. */
constexpr PKGTOOL_ROLE_S PKGTOOL_ROLES[] = {
    {"kernel", UPDATE_MTD_KERNEL, -1},
    {"program", UPDATE_MTD_PROGRAM, -1},
    {"web resources", UPDATE_MTD_ACTIVEX, -1},
    {"boot loader", UPDATE_MTD_UBOOT, -1},
    {"configuration", UPDATE_MTD_CONFIG, -1},
    {"package updater", UPDATE_MTD_ACTIVEX, 3},
    {"customization archive", UPDATE_MTD_ACTIVEX, 5},
};

void PKGTOOL_PrintRoles(const UPDATE_FILE_STRUCT_S *pstTable, unsigned long ulCount)
{
    // The roles follow the board key this tool was built with, not the boards named in the
    // package.
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(UPDATE_BOARD_KEY);
    if (pstMap == nullptr)
    {
        printf("board key %d: no MTD map\n", UPDATE_BOARD_KEY);
        return;
    }
    printf("board key %d:\n", UPDATE_BOARD_KEY);
    for (const PKGTOOL_ROLE_S &stRole : PKGTOOL_ROLES)
    {
        // The entry supplies the slot number and the partition. A role with iFromWeb set replaces
        // the partition and counts from the web resources' slot.
        const UPDATE_MTD_ENTRY_S &stEntry = pstMap->astEntry[stRole.ulEntry];
        long lSlot = stEntry.iFileIndex;
        const char *pszDev = stEntry.pszMtdDev != nullptr ? stEntry.pszMtdDev : "no partition";
        if (stRole.iFromWeb >= 0)
        {
            // If the web resources are in slot 2, the package updater is in slot 5 and the
            // customization archive in slot 7.
            lSlot += stRole.iFromWeb;
            // This choice knows just the offsets 3 and 5 of the role table; a role added with
            // another offset needs its own target here.
            pszDev = stRole.iFromWeb == 3 ? "/tmp/busybox" : "/tmp/custom.zip";
        }
        // A negative index is treated as empty before the cast, which would turn it into a huge
        // slot number. The table is indexed only for a slot found to be in use.
        bool bEmpty =
            lSlot < 0 || UPDATE_IsSlotEmpty(pstTable, ulCount, static_cast<unsigned long>(lSlot));
        const char *pszName = bEmpty ? "empty" : pstTable[lSlot].FileName;
        // The length limits the "%.*s" below, as a stored name may fill its field without a
        // terminator.
        int iNameLen = static_cast<int>(strnlen(pszName, UPDATE_FILE_NAME_LEN));
        printf("  %-22s slot %ld (%s): %.*s\n", stRole.pszRole, lSlot, pszDev, iNameLen, pszName);
    }
}

int PKGTOOL_Inspect(int argc, char *argv[])
{
    if (argc != 1)
    {
        PKGTOOL_Error("inspect: usage: pkgtool inspect FILE");
        return PKGTOOL_EXIT_USAGE;
    }
    const char *pszFile = argv[0];
    PKGTOOL_REGIONS_S stRegions;
    if (PKGTOOL_ReadRegions(pszFile, &stRegions) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    // This descriptor serves for the file size and the CRC; the head regions were read through one
    // of their own.
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY));
    struct stat stStat = {};
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stStat) != 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }

    UPDATE_HEAD_INFO_S stInfo = {};
    std::uint32_t uComputed = 0;
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable;
    unsigned long ulCount = 0;
    int iCrcRet = 0;
    {
        // The updater's calls run inside this scope. The report has to be printed after it,
        // because output made here is dropped.
        PKGTOOL_QUIET_S stQuiet;
        UPDATE_SplitHead(stRegions.szHead, &stInfo);
        iCrcRet = UPDATE_CountFileCrc(stFd.Get(), &uComputed);
        // The holder takes over the table. A null result is not handled yet, so that the head and
        // CRC lines are still printed for such a file.
        stTable.Reset(UPDATE_GetFileStruct(pszFile, &ulCount));
    }
    if (iCrcRet != 0)
    {
        PKGTOOL_Error("cannot read %s", pszFile);
        return PKGTOOL_EXIT_USAGE;
    }

    printf("file: %s (%lld bytes)\n", pszFile, static_cast<long long>(stStat.st_size));
    printf("inner version: %s\n", stInfo.szInnerVersion);
    printf("field 1: %s\n", stInfo.szField1);
    printf("public version: %s\n", stInfo.szPubVersion);
    printf("crcSum: %s\n", stInfo.szCrcSum);
    printf("boards:");
    UPDATE_COMPAT_CURSOR_S stCursor = {};
    UPDATE_CompatListOpen(stRegions.szCompatList, &stCursor);
    char szEntry[UPDATE_COMPAT_ENTRY_LEN + 1] = {0};
    while (UPDATE_CompatListNext(&stCursor, szEntry))
    {
        printf(" '%s'", szEntry);
    }
    printf("\n");
    // A mismatch is only reported here. It does not change the exit status, which remains 0 if the
    // table is readable.
    printf("crc: announced 0x%08X, computed 0x%08X, %s\n", stInfo.uCrcNum, uComputed,
           stInfo.uCrcNum == uComputed ? "match" : "MISMATCH");
    if (!stTable.IsSet())
    {
        printf("descriptors: none (the table cannot be read)\n");
        PKGTOOL_Error("inspect: %s has no readable descriptor table", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    // True when the announced count needs more bytes than the file has after the start of the
    // table.
    bool bCut = UPDATE_FILE_TABLE_OFFSET + ulCount * sizeof(UPDATE_FILE_STRUCT_S) >
                static_cast<unsigned long long>(stStat.st_size);
    printf("descriptors: %lu%s\n", ulCount, bCut ? " (the table runs to the end of the file)" : "");
    for (unsigned long ulSlot = 0; ulSlot < ulCount; ulSlot++)
    {
        // Every slot is listed with its raw numbers, empty ones too, so odd values in unused
        // records can be seen.
        const UPDATE_FILE_STRUCT_S &stRec = stTable.Get()[ulSlot];
        int iNameLen = static_cast<int>(strnlen(stRec.FileName, UPDATE_FILE_NAME_LEN));
        printf("  slot %lu: name '%.*s' length %u offset %u flash offset 0x%X %s\n", ulSlot,
               iNameLen, stRec.FileName, stRec.FileLength, stRec.FileOffset, stRec.FlashOffset,
               UPDATE_IsSlotEmpty(stTable.Get(), ulCount, ulSlot) ? "empty" : "used");
    }
    PKGTOOL_PrintRoles(stTable.Get(), ulCount);
    return PKGTOOL_EXIT_OK;
}

/* ---- verify ---- */

/* A device identity made of files in a scratch folder, read by the
 * updater's own identity code. */
struct PKGTOOL_DEVICE_S
{
    // Empty until the folder exists. Verify uses this to decide whether there is something to
    // remove.
    std::filesystem::path stDir;
    std::string stBoardCmd;
    std::string stVersionFile;
    // Its pointers refer to the strings above, so the struct must stay in place, with those
    // strings unchanged, while the source is in use.
    UPDATE_IDENTITY_SRC_S stSrc;
};

int PKGTOOL_MakeDevice(const char *pszBoard, const char *pszVersion, PKGTOOL_DEVICE_S *pstDevice)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char szTemplate[] = "/tmp/pkgtool-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        PKGTOOL_Error("cannot create a scratch folder: %s", strerror(errno));
        return -1;
    }
    // Stored at once, so the caller can remove the folder even when writing the files fails.
    pstDevice->stDir = szTemplate;
    std::string stBoardFile = (pstDevice->stDir / "board_type").string();
    pstDevice->stVersionFile = (pstDevice->stDir / "version").string();
    // The identity source takes a command, not a path, for the board type; printing the file
    // stands in for the device's own command.
    pstDevice->stBoardCmd = "cat " + stBoardFile;
    UPDATE_FileHolder stBoard(fopen(stBoardFile.c_str(), "w"));
    UPDATE_FileHolder stVersion(fopen(pstDevice->stVersionFile.c_str(), "w"));
    // The version file is created in either case and stays empty without a version. Closing is
    // part of the test because buffered text may fail to reach the file only then.
    if (!stBoard.IsOpen() || !stVersion.IsOpen() || fprintf(stBoard.Get(), "%s\n", pszBoard) < 0 ||
        (pszVersion != nullptr && fprintf(stVersion.Get(), "PUB:%s\n", pszVersion) < 0) ||
        stBoard.Close() != 0 || stVersion.Close() != 0)
    {
        PKGTOOL_Error("cannot write the device identity files: %s", strerror(errno));
        return -1;
    }
    // Set last, when the strings have their final contents; a later change could leave these
    // pointers dangling. One command serves for the first two sources.
    pstDevice->stSrc = {pstDevice->stBoardCmd.c_str(), pstDevice->stBoardCmd.c_str(),
                        pstDevice->stVersionFile.c_str()};
    return 0;
}

/* The value would reach the updater's code unchanged: one line, no blanks
 * (a version is taken up to its first blank), within its line length. */
int PKGTOOL_CheckDeviceValue(const char *pszOption, const char *pszValue, std::size_t ulMax,
                             const char *pszRefused)
{
    if (pszValue[0] == '\0' || strlen(pszValue) > ulMax || strpbrk(pszValue, pszRefused) != nullptr)
    {
        // A blank in pszRefused adds the words "or blank", so the message agrees with the set that
        // was tested.
        PKGTOOL_Error("verify: %s must have 1 to %zu characters and no line end%s", pszOption,
                      ulMax, strchr(pszRefused, ' ') != nullptr ? " or blank" : "");
        return -1;
    }
    return 0;
}

int PKGTOOL_Verify(int argc, char *argv[])
{
    const char *pszFile = nullptr;
    const char *pszBoard = nullptr;
    const char *pszVersion = nullptr;
    bool bForce = false;
    // Options and FILE may come in any order. The third character tells the two value options
    // apart, 'b' or 'd'. A value option at the very end, an unknown option or a second FILE falls
    // through to the usage error.
    for (int iArg = 0; iArg < argc; iArg++)
    {
        if (strcmp(argv[iArg], "--force") == 0)
        {
            bForce = true;
        }
        else if ((strcmp(argv[iArg], "--board") == 0 ||
                  strcmp(argv[iArg], "--device-version") == 0) &&
                 iArg + 1 < argc)
        {
            (argv[iArg][2] == 'b' ? pszBoard : pszVersion) = argv[iArg + 1];
            iArg++;
        }
        else if (argv[iArg][0] != '-' && pszFile == nullptr)
        {
            pszFile = argv[iArg];
        }
        else
        {
            PKGTOOL_Error("verify: usage: pkgtool verify FILE [--board TYPE] "
                          "[--device-version VERSION] [--force]");
            return PKGTOOL_EXIT_USAGE;
        }
    }
    if (pszFile == nullptr)
    {
        PKGTOOL_Error("verify: missing FILE");
        return PKGTOOL_EXIT_USAGE;
    }
    // The version also refuses blanks and tabs, while a board type may contain them.
    if ((pszBoard != nullptr &&
         PKGTOOL_CheckDeviceValue("--board", pszBoard, UPDATE_VERSION_LEN - 1, "\r\n") != 0) ||
        (pszVersion != nullptr &&
         PKGTOOL_CheckDeviceValue("--device-version", pszVersion, PKGTOOL_DEVICE_VERSION_LEN,
                                  " \t\r\n") != 0))
    {
        return PKGTOOL_EXIT_USAGE;
    }
    PKGTOOL_REGIONS_S stRegions;
    if (PKGTOOL_ReadRegions(pszFile, &stRegions) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    /* The gate splits its copy of the texts in place. */
    PKGTOOL_REGIONS_S stGateRegions = stRegions;

    /* The updater's log entries go to standard output, one a line; its
     * console lines repeat them and stay off. */
    FILE *pfLog = PKGTOOL_OpenSink(&g_stLogSink);
    // The sink may be null if it could not be opened. The checks still run then and decide the
    // exit status.
    g_pfUpdateLog = pfLog;
    int iExit = PKGTOOL_EXIT_OK;
    {
        PKGTOOL_QUIET_S stQuiet;
        std::uint32_t uCrc = 0;
        // Records whether one of the two branches below splits the head and supplies uCrc.
        bool bSplit = pszBoard != nullptr || pszVersion != nullptr;
        if (pszBoard != nullptr)
        {
            /* The whole gate on a device of that board and version; without
             * a version only the board check is asked, as in a forced run. */
            PKGTOOL_DEVICE_S stDevice;
            int iMade = PKGTOOL_MakeDevice(pszBoard, pszVersion, &stDevice);
            // 1 asks for the forced run, in which the version does not decide; giving --board
            // without --device-version has the same effect as adding --force.
            unsigned short usForce = (bForce || pszVersion == nullptr) ? 1 : 0;
            // When the identity files could not be made, the gate is not called and -1 is only a
            // filler; iMade is tested before iRet below.
            int iRet = iMade != 0 ? -1
                                  : UPDATE_CheckUpdateValidFrom(&stDevice.stSrc, usForce,
                                                                stGateRegions.szHead,
                                                                stGateRegions.szCompatList, &uCrc);
            // Removal waits until the gate has read the files, and also covers a device that was
            // only partly made. The error code form does not throw, and a failed removal does not
            // affect the result.
            if (!stDevice.stDir.empty())
            {
                std::error_code stErr;
                std::filesystem::remove_all(stDevice.stDir, stErr);
            }
            if (iMade != 0)
            {
                iExit = PKGTOOL_EXIT_USAGE;
            }
            else if (iRet == -3)
            {
                // -3 is the gate's answer for a board that is not listed; other failures are
                // reported as a version that is not newer.
                PKGTOOL_Error("verify: board %s is not in the compatible list", pszBoard);
                iExit = PKGTOOL_EXIT_FAILED;
            }
            else if (iRet != 0)
            {
                PKGTOOL_Error("verify: the package is not newer than %s", pszVersion);
                iExit = PKGTOOL_EXIT_FAILED;
            }
        }
        else if (pszVersion != nullptr)
        {
            /* The version gate alone: no board was asked about. */
            UPDATE_HEAD_INFO_S stInfo = {};
            UPDATE_SplitHead(stGateRegions.szHead, &stInfo);
            // Taken from the copy that was just split, for the CRC check below.
            uCrc = stInfo.uCrcNum;
            if (UPDATE_CheckVersionGate(bForce ? 1 : 0, UPDATE_UNKNOWN, "", stInfo.szInnerVersion,
                                        pszVersion, stInfo.szPubVersion) != 0)
            {
                PKGTOOL_Error("verify: the package is not newer than %s", pszVersion);
                iExit = PKGTOOL_EXIT_FAILED;
            }
        }

        /* The CRC that the gate took from the head, as the update worker
         * hands it on to the CRC check. */
        if (iExit != PKGTOOL_EXIT_USAGE)
        {
            // Without a board or version no gate ran, so the CRC is taken from the regions that
            // were kept unsplit.
            if (!bSplit)
            {
                UPDATE_HEAD_INFO_S stInfo = {};
                UPDATE_SplitHead(stRegions.szHead, &stInfo);
                uCrc = stInfo.uCrcNum;
            }
            // Runs after a failed board or version check as well, so one call reports both
            // problems. It is skipped only when the device files could not be made.
            if (UPDATE_CheckCrc(uCrc, pszFile) != 0)
            {
                PKGTOOL_Error("verify: payload CRC does not match the head's crcSum");
                iExit = PKGTOOL_EXIT_FAILED;
            }
        }
    }
    // The global is cleared before the stream is closed, so the updater's code is not left with a
    // closed log.
    g_pfUpdateLog = nullptr;
    if (pfLog != nullptr)
    {
        fclose(pfLog);
    }
    if (iExit == PKGTOOL_EXIT_OK)
    {
        // Printed after the quiet scope has ended; inside it the line would be dropped.
        printf("%s: passed\n", pszFile);
    }
    return iExit;
}

/* ---- extract ---- */

int PKGTOOL_Extract(int argc, char *argv[])
{
    std::uint32_t uSlot = 0;
    if (argc != 3 || !PKGTOOL_ParseU32(argv[1], &uSlot))
    {
        PKGTOOL_Error("extract: usage: pkgtool extract FILE SLOT OUT");
        return PKGTOOL_EXIT_USAGE;
    }
    const char *pszFile = argv[0];
    const char *pszOut = argv[2];
    // Separates a package that cannot be opened for reading, status 2, from one whose table is
    // unreadable, status 1.
    if (access(pszFile, R_OK) != 0)
    {
        PKGTOOL_Error("cannot read %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    // Stays in force until the function returns. Success prints nothing, and errors go to standard
    // error.
    PKGTOOL_QUIET_S stQuiet;
    unsigned long ulCount = 0;
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(UPDATE_GetFileStruct(pszFile, &ulCount));
    if (!stTable.IsSet())
    {
        PKGTOOL_Error("extract: %s has no readable descriptor table", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    // Must come before the record is taken, because uSlot is the user's number and may lie outside
    // the table.
    if (UPDATE_IsSlotEmpty(stTable.Get(), ulCount, uSlot))
    {
        PKGTOOL_Error("extract: slot %u is empty", uSlot);
        return PKGTOOL_EXIT_FAILED;
    }
    const UPDATE_FILE_STRUCT_S &stRec = stTable.Get()[uSlot];
    if (UPDATE_UnpackFile(pszFile, stRec.FileOffset, stRec.FileLength, pszOut) != 0)
    {
        PKGTOOL_Error("extract: cannot write %s", pszOut);
        return PKGTOOL_EXIT_USAGE;
    }
    // The size of OUT is compared because the copy can end early without an error. A record of
    // 1000 bytes with 600 left in the package gives "600 of 1000", and the partial OUT is left in
    // place.
    struct stat stStat = {};
    if (stat(pszOut, &stStat) != 0 ||
        static_cast<std::uint64_t>(stStat.st_size) != stRec.FileLength)
    {
        PKGTOOL_Error("extract: slot %u runs past the end of the package: %lld of %u bytes copied",
                      uSlot, static_cast<long long>(stStat.st_size), stRec.FileLength);
        return PKGTOOL_EXIT_FAILED;
    }
    return PKGTOOL_EXIT_OK;
}

} // namespace

int main(int argc, char *argv[])
{
    // Puts the console sink under stdout for the whole process, so printf in the tool and in the
    // updater's code both pass through it. If that fails, the normal stdout stays and muting has
    // no effect.
    FILE *pfConsole = PKGTOOL_OpenSink(&g_stConsoleSink);
    if (pfConsole != nullptr)
    {
        stdout = pfConsole;
    }
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    {
        fputs(PKGTOOL_USAGE, stdout);
        return PKGTOOL_EXIT_OK;
    }
    if (argc < 2)
    {
        PKGTOOL_Error("missing command; usage: pkgtool create|inspect|verify|extract ... "
                      "(pkgtool --help)");
        return PKGTOOL_EXIT_USAGE;
    }
    const char *pszCmd = argv[1];
    if (strcmp(pszCmd, "create") == 0)
    {
        // The program and command names are dropped, so argv[0] in each handler is its first own
        // argument, such as OUT or FILE.
        return PKGTOOL_Create(argc - 2, argv + 2);
    }
    if (strcmp(pszCmd, "inspect") == 0)
    {
        return PKGTOOL_Inspect(argc - 2, argv + 2);
    }
    if (strcmp(pszCmd, "verify") == 0)
    {
        return PKGTOOL_Verify(argc - 2, argv + 2);
    }
    if (strcmp(pszCmd, "extract") == 0)
    {
        return PKGTOOL_Extract(argc - 2, argv + 2);
    }
    PKGTOOL_Error("unknown command %s; usage: pkgtool create|inspect|verify|extract ... "
                  "(pkgtool --help)",
                  pszCmd);
    return PKGTOOL_EXIT_USAGE;
}
