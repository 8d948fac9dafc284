// Turns the identity of a package into a six-line text mark, reads such a mark back and tells
// whether it describes a given package. Formatter and parser share one layout, so tags, order and
// line ends must change in both together. A mark is compared with a package by building a fresh
// one from the package through the same code that makes new marks, then comparing size, CRC and
// cover text. Loading checks the opened descriptor before it reads and parses. On failure the
// output structures are left zero-filled.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_begun.h"

#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_replace.h"
#include "common/update_text.h"
#include "package/update_cover.h"
#include "package/update_sign.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* The mark's lines, in their order. */
enum UPDATE_BEGUN_LINE_E
{
    UPDATE_BEGUN_PUB,
    UPDATE_BEGUN_INN,
    UPDATE_BEGUN_WAS,
    UPDATE_BEGUN_SIZE,
    UPDATE_BEGUN_CRC,
    UPDATE_BEGUN_COVER,
    UPDATE_BEGUN_LINES,
};
// Indexed by UPDATE_BEGUN_LINE_E. The same tags stand in the format string of UPDATE_FormatBegun:
// changed in one place alone, the marks written would no longer parse.
constexpr std::array<const char *, UPDATE_BEGUN_LINES> UPDATE_BEGUN_TAGS = {
    "PUB:", "INN:", "WAS:", "SIZE:", "CRC:", "COVER:",
};

/* A decimal number of at most ullMax, digits only. */
bool UPDATE_ParseDecimal(const char *pszText, std::uint64_t ullMax, std::uint64_t *pullValue)
{
    std::uint64_t ullValue = 0;
    if (pszText[0] == '\0')
    {
        return false;
    }
    for (const char *pcPos = pszText; *pcPos != '\0'; pcPos++)
    {
        if (*pcPos < '0' || *pcPos > '9')
        {
            return false;
        }
        const std::uint64_t ullDigit = static_cast<std::uint64_t>(*pcPos - '0');
        // Tested before multiplying, so nothing wraps. With ullMax 4294967295 and 429496729 read
        // so far, a digit 5 gives a limit of 429496729 and passes, a digit 6 gives 429496728 and
        // is refused. ullMax must be at least 9, or the subtraction itself would wrap.
        if (ullValue > (ullMax - ullDigit) / 10)
        {
            return false;
        }
        ullValue = ullValue * 10 + ullDigit;
    }
    *pullValue = ullValue;
    return true;
}

// Accepts the two forms that UPDATE_CoverText produces. Upper-case digits are refused because
// marks are compared as text, where "AB" and "ab" differ.
bool UPDATE_IsCoverText(const char *pszText)
{
    if (strcmp(pszText, UPDATE_BEGUN_NO_COVER) == 0)
    {
        return true;
    }
    if (strlen(pszText) != 2 * UPDATE_SHA256_LEN)
    {
        return false;
    }
    for (const char *pcPos = pszText; *pcPos != '\0'; pcPos++)
    {
        if ((*pcPos < '0' || *pcPos > '9') && (*pcPos < 'a' || *pcPos > 'f'))
        {
            return false;
        }
    }
    return true;
}

/* The cover digest of the held package as text: its record's digest when
 * the one read found it matching the bytes, else "none". 0, or -1. */
int UPDATE_CoverText(const UPDATE_PACKAGE_S *pstPkg, char (&szCover)[2 * UPDATE_SHA256_LEN + 1])
{
    (void)UPDATE_CopyText(szCover, UPDATE_BEGUN_NO_COVER);
    // A wrong or malformed record also ends here as "none"; that is not an error.
    if (pstPkg->iCover != UPDATE_COVER_MATCHES)
    {
        return 0;
    }
    std::array<unsigned char, UPDATE_COVER_TAIL_LEN> aucTail = {};
    const std::size_t ulTail = pstPkg->ullSize < aucTail.size()
                                   ? static_cast<std::size_t>(pstPkg->ullSize)
                                   : aucTail.size();
    const off_t lTail = static_cast<off_t>(pstPkg->ullSize - ulTail);
    UPDATE_COVER_RECORD_S stRec = {};
    // Parses the record without hashing again. A short read fails, and so does a tail without a
    // well-formed record, since iCover said that one matched.
    if (pread(pstPkg->stFd.Get(), aucTail.data(), ulTail, lTail) != static_cast<ssize_t>(ulTail) ||
        UPDATE_ParseCoverRecord(aucTail.data(), ulTail, pstPkg->ullSize, &stRec) !=
            UPDATE_COVER_PRESENT)
    {
        return -1;
    }
    for (std::size_t ulByte = 0; ulByte < UPDATE_SHA256_LEN; ulByte++)
    {
        (void)snprintf(szCover + 2 * ulByte, sizeof(szCover) - 2 * ulByte, "%02x",
                       stRec.aucDigest[ulByte]);
    }
    return 0;
}

} // namespace

std::size_t UPDATE_FormatBegun(const UPDATE_BEGUN_S *pstBegun,
                               char (&acText)[UPDATE_BEGUN_FILE_MAX + 1])
{
    int iLen = snprintf(acText, sizeof(acText),
                        "PUB:%s\nINN:%s\nWAS:%s\nSIZE:%" PRIu64 "\nCRC:%" PRIu32 "\nCOVER:%s\n",
                        pstBegun->szPubVersion, pstBegun->szInnerVersion, pstBegun->szPrevInner,
                        pstBegun->ullSize, pstBegun->uCrcNum, pstBegun->szCover);
    // snprintf returns the length it needed, so a result equal to the buffer size already means a
    // lost character. A cut mark is dropped whole.
    if (iLen < 0 || static_cast<std::size_t>(iLen) >= sizeof(acText))
    {
        acText[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(iLen);
}

int UPDATE_ParseBegun(const char *pcText, std::size_t ulLen, UPDATE_BEGUN_S *pstBegun)
{
    *pstBegun = {};
    // Filled on the side and handed over at the end, so a failure in a later line leaves no
    // half-read mark behind.
    UPDATE_BEGUN_S stBegun = {};
    std::size_t ulPos = 0;
    for (std::size_t ulLine = 0; ulLine < UPDATE_BEGUN_TAGS.size(); ulLine++)
    {
        const std::size_t ulTag = strlen(UPDATE_BEGUN_TAGS[ulLine]);
        // The length test comes first and keeps memcmp inside the text, which needs no terminator.
        if (ulLen - ulPos < ulTag || memcmp(pcText + ulPos, UPDATE_BEGUN_TAGS[ulLine], ulTag) != 0)
        {
            return -1;
        }
        ulPos += ulTag;
        /* The value: printable, no blank, up to the line end. */
        char szValue[UPDATE_VERSION_LEN + 1] = {};
        std::size_t ulValue = 0;
        for (; ulPos < ulLen && pcText[ulPos] != '\n'; ulPos++)
        {
            // One byte stays free for the terminator: 128 characters pass, the next one fails.
            // Bytes above '~' are refused whether char is signed or not, because as negative
            // values they fall under the first test.
            if (pcText[ulPos] <= ' ' || pcText[ulPos] > '~' || ulValue + 1 >= sizeof(szValue))
            {
                return -1;
            }
            szValue[ulValue++] = pcText[ulPos];
        }
        // The text ran out before a line end, so a mark cut short is refused even when just its
        // last line end is gone.
        if (ulPos == ulLen)
        {
            return -1;
        }
        ulPos++;
        std::uint64_t ullNumber = 0;
        switch (ulLine)
        {
        case UPDATE_BEGUN_PUB:
            (void)UPDATE_CopyText(stBegun.szPubVersion, szValue);
            break;
        case UPDATE_BEGUN_INN:
            (void)UPDATE_CopyText(stBegun.szInnerVersion, szValue);
            break;
        case UPDATE_BEGUN_WAS:
            (void)UPDATE_CopyText(stBegun.szPrevInner, szValue);
            break;
        case UPDATE_BEGUN_SIZE:
            if (!UPDATE_ParseDecimal(szValue, UINT64_MAX, &stBegun.ullSize))
            {
                return -1;
            }
            break;
        case UPDATE_BEGUN_CRC:
            if (!UPDATE_ParseDecimal(szValue, UINT32_MAX, &ullNumber))
            {
                return -1;
            }
            stBegun.uCrcNum = static_cast<std::uint32_t>(ullNumber);
            break;
        default:
            if (!UPDATE_IsCoverText(szValue))
            {
                return -1;
            }
            (void)UPDATE_CopyText(stBegun.szCover, szValue);
            break;
        }
    }
    // An empty inner version is let through, as in UPDATE_BegunOfPackage; the other two versions
    // must be there.
    if (ulPos != ulLen || stBegun.szPubVersion[0] == '\0' || stBegun.szPrevInner[0] == '\0')
    {
        return -1;
    }
    *pstBegun = stBegun;
    return 0;
}

int UPDATE_BegunOfPackage(const UPDATE_PACKAGE_S *pstPkg, const char *pszPubVersion,
                          const char *pszInnerVersion, const char *pszPrevInner,
                          UPDATE_BEGUN_S *pstBegun)
{
    *pstBegun = {};
    // Size and CRC count only after the package was measured, hence that test first. The chain
    // stops at the first failure, and the reset below clears what was already copied.
    if (!pstPkg->bMeasured || pszPubVersion[0] == '\0' || pszPrevInner[0] == '\0' ||
        UPDATE_CopyText(pstBegun->szPubVersion, pszPubVersion) != 0 ||
        UPDATE_CopyText(pstBegun->szInnerVersion, pszInnerVersion) != 0 ||
        UPDATE_CopyText(pstBegun->szPrevInner, pszPrevInner) != 0 ||
        UPDATE_CoverText(pstPkg, pstBegun->szCover) != 0)
    {
        *pstBegun = {};
        return -1;
    }
    pstBegun->ullSize = pstPkg->ullSize;
    pstBegun->uCrcNum = pstPkg->uCrcNum;
    return 0;
}

// Lends the mark's own versions to the package, so they agree by construction and the rest
// decides. The builder refuses an empty public version, so a zero-filled mark names no package.
bool UPDATE_BegunNamesPackage(const UPDATE_BEGUN_S *pstBegun, const UPDATE_PACKAGE_S *pstPkg)
{
    UPDATE_BEGUN_S stThis = {};
    return UPDATE_BegunOfPackage(pstPkg, pstBegun->szPubVersion, pstBegun->szInnerVersion,
                                 pstBegun->szPrevInner, &stThis) == 0 &&
           stThis.ullSize == pstBegun->ullSize && stThis.uCrcNum == pstBegun->uCrcNum &&
           strcmp(stThis.szCover, pstBegun->szCover) == 0;
}

bool UPDATE_BegunIsPackage(const UPDATE_BEGUN_S *pstBegun, const UPDATE_PACKAGE_S *pstPkg,
                           const char *pszPubVersion, const char *pszInnerVersion)
{
    return pstBegun != nullptr && strcmp(pstBegun->szPubVersion, pszPubVersion) == 0 &&
           strcmp(pstBegun->szInnerVersion, pszInnerVersion) == 0 &&
           UPDATE_BegunNamesPackage(pstBegun, pstPkg);
}

int UPDATE_LoadBegun(const char *pszFile, uid_t uiOwner, UPDATE_BEGUN_S *pstBegun)
{
    *pstBegun = {};
    if (pszFile == nullptr)
    {
        return 0;
    }
    UPDATE_FdHolder stParent;
    char szName[UPDATE_PATH_LEN] = {};
    int iParent = UPDATE_OpenTrustedParent(pszFile, uiOwner, &stParent, szName);
    if (iParent == 1)
    {
        return 0;
    }
    UPDATE_FdHolder stFd;
    // Any result other than 0 or 1 leaves stFd closed and ends in the refusal below.
    if (iParent == 0)
    {
        // Opened relative to the folder just checked, so the path is not walked a second time.
        // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses.
        stFd.Reset(openat(stParent.Get(), szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!stFd.IsOpen() && errno == ENOENT)
        {
            return 0;
        }
    }
    struct stat stSt = {};
    char acText[UPDATE_BEGUN_FILE_MAX + 1] = {};
    std::size_t ulLen = 0;
    // The tests look at the descriptor, not the name, so the file examined is the file read.
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stSt) != 0 || !S_ISREG(stSt.st_mode) ||
        stSt.st_uid != uiOwner || stSt.st_nlink != 1 || (stSt.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        UPDATE_ReadSmall(stFd.Get(), acText, UPDATE_BEGUN_FILE_MAX, &ulLen) != 0 ||
        UPDATE_ParseBegun(acText, ulLen, pstBegun) != 0)
    {
        UPDATE_LOG("update mark %s cannot be trusted or read: ignored.\n", pszFile);
        *pstBegun = {};
        return -1;
    }
    return 1;
}

int UPDATE_SaveBegun(const char *pszFile, const UPDATE_BEGUN_S *pstBegun)
{
    char acText[UPDATE_BEGUN_FILE_MAX + 1] = {};
    const std::size_t ulLen = UPDATE_FormatBegun(pstBegun, acText);
    if (ulLen == 0)
    {
        // No file has been touched yet, so an earlier mark stays as it was.
        errno = ENAMETOOLONG;
        return -1;
    }
    return UPDATE_ReplaceFile(pszFile, acText, ulLen, UPDATE_BEGUN_MODE);
}
