// Finds the cover record near the end of a package, hashes the bytes before it and tells whether
// the two agree. The record may be last or be followed by a signature record, and which holds is
// known only when the tail has arrived; measuring therefore keeps a second hash state for the
// earlier end and picks one afterwards. The head text is hashed with its crcSum field cut out.
// Begin, feed in file order and end must follow each other, and the end call uses the state up.
// The descriptor functions drive these same steps.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_cover.h"

#include "common/update_defs.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_result.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int UPDATE_ParseCoverRecord(const unsigned char *pucTail, std::size_t ulTailLen,
                            std::uint64_t ullFileSize, UPDATE_COVER_RECORD_S *pstRec)
{
    // A tail longer than its file is a contradiction; past this test ullEnd cannot fall below
    // ulEnd, so the subtractions below do not wrap.
    if (ulTailLen > ullFileSize)
    {
        return UPDATE_COVER_NONE;
    }
    /* A signature record at the end: the cover lies before it. */
    std::size_t ulEnd = ulTailLen;
    // The same end twice: ulEnd counts within the tail, ullEnd within the file. Both have to move
    // back together.
    std::uint64_t ullEnd = ullFileSize;
    if (ulTailLen >= UPDATE_COVER_SIGN_SIZE &&
        memcmp(pucTail + ulTailLen - UPDATE_COVER_SIGN_MAGIC.size(), UPDATE_COVER_SIGN_MAGIC.data(),
               UPDATE_COVER_SIGN_MAGIC.size()) == 0)
    {
        ulEnd -= UPDATE_COVER_SIGN_SIZE;
        ullEnd -= UPDATE_COVER_SIGN_SIZE;
    }
    if (ulEnd < UPDATE_COVER_RECORD_SIZE)
    {
        return UPDATE_COVER_NONE;
    }
    UPDATE_COVER_RECORD_S stRec = {};
    // Copied out because the tail bytes need not be aligned for the structure. The structure's
    // size must equal UPDATE_COVER_RECORD_SIZE, or the copy would miss the record's end.
    memcpy(&stRec, pucTail + (ulEnd - UPDATE_COVER_RECORD_SIZE), sizeof(stRec));
    // The magic is the dividing line: without it the package counts as having no record, which
    // UPDATE_CheckCover accepts; with it, any wrong field makes the record malformed, which is
    // refused.
    if (memcmp(stRec.acMagic, UPDATE_COVER_MAGIC.data(), UPDATE_COVER_MAGIC.size()) != 0)
    {
        return UPDATE_COVER_NONE;
    }
    bool bReservedZero = true;
    for (std::uint8_t ucByte : stRec.aucReserved)
    {
        bReservedZero = bReservedZero && ucByte == 0;
    }
    // The covered length must reach exactly to the record's own start, so no byte can sit
    // uncovered between them, and it must take in at least the package head.
    if (stRec.uRecordSize != UPDATE_COVER_RECORD_SIZE || stRec.uFlags != 0 || !bReservedZero ||
        stRec.ullCovered != ullEnd - UPDATE_COVER_RECORD_SIZE ||
        stRec.ullCovered < UPDATE_PACKAGE_HEAD_SIZE)
    {
        return UPDATE_COVER_MALFORMED;
    }
    *pstRec = stRec;
    return UPDATE_COVER_PRESENT;
}

// The field begins after the third '$' and ends at the next '$', a zero byte or the array's end.
// "a$b$c$12" gives start 6 and end 8. An empty field is still found, with both positions equal.
bool UPDATE_FindCrcSumField(const unsigned char (&aucHead)[UPDATE_HEAD_TEXT_LEN],
                            std::size_t *pulStart, std::size_t *pulEnd)
{
    std::size_t ulText = strnlen(reinterpret_cast<const char *>(aucHead), sizeof(aucHead));
    std::size_t ulStart = 0;
    unsigned uSeps = 0;
    for (std::size_t ulPos = 0; ulPos < ulText && uSeps < 3; ulPos++)
    {
        if (aucHead[ulPos] == '$')
        {
            uSeps++;
            ulStart = ulPos + 1;
        }
    }
    if (uSeps < 3)
    {
        return false;
    }
    std::size_t ulEnd = ulStart;
    while (ulEnd < sizeof(aucHead) && aucHead[ulEnd] != '$' && aucHead[ulEnd] != '\0')
    {
        ulEnd++;
    }
    *pulStart = ulStart;
    *pulEnd = ulEnd;
    return true;
}

void UPDATE_SignCanonHead(const unsigned char (&aucHead)[UPDATE_HEAD_TEXT_LEN],
                          unsigned char (&aucCanon)[UPDATE_HEAD_TEXT_LEN])
{
    std::size_t ulStart = 0;
    std::size_t ulEnd = 0;
    memset(aucCanon, 0, sizeof(aucCanon));
    // A head with fewer than three separators has nothing to cut and is hashed as it stands.
    if (!UPDATE_FindCrcSumField(aucHead, &ulStart, &ulEnd))
    {
        memcpy(aucCanon, aucHead, sizeof(aucCanon));
        return;
    }
    // Keeps the '$' before the field, drops the field and moves the rest forward: "a$b$c$12$d"
    // becomes "a$b$c$$d". The bytes freed at the end stay zero from the memset, so in a
    // zero-padded head the length of crcSum makes no difference.
    memcpy(aucCanon, aucHead, ulStart);
    memcpy(aucCanon + ulStart, aucHead + ulEnd, sizeof(aucHead) - ulEnd);
}

void UPDATE_CoverDigestBegin(UPDATE_COVER_DIGEST_S *pstDigest)
{
    *pstDigest = {};
    UPDATE_Sha256Init(&pstDigest->stSha);
}

void UPDATE_CoverDigestFeed(UPDATE_COVER_DIGEST_S *pstDigest, const unsigned char *pucData,
                            std::size_t ulLen)
{
    // The head can be rewritten only when complete, so it gathers here across calls and nothing is
    // hashed before. With a 256-byte head and calls of 100 and 200 bytes, the second call stores
    // 156, hashes the rewritten head and passes the other 44 on below.
    if (pstDigest->ullFed < UPDATE_HEAD_TEXT_LEN && ulLen > 0)
    {
        const std::size_t ulTake =
            std::min<std::size_t>(ulLen, UPDATE_HEAD_TEXT_LEN - pstDigest->ullFed);
        memcpy(pstDigest->aucHead + pstDigest->ullFed, pucData, ulTake);
        pstDigest->ullFed += ulTake;
        pucData += ulTake;
        ulLen -= ulTake;
        if (pstDigest->ullFed == UPDATE_HEAD_TEXT_LEN)
        {
            unsigned char aucCanon[UPDATE_HEAD_TEXT_LEN] = {};
            UPDATE_SignCanonHead(pstDigest->aucHead, aucCanon);
            UPDATE_Sha256Update(&pstDigest->stSha, aucCanon, sizeof(aucCanon));
        }
    }
    if (ulLen > 0)
    {
        UPDATE_Sha256Update(&pstDigest->stSha, pucData, ulLen);
        pstDigest->ullFed += ulLen;
    }
}

void UPDATE_CoverDigestEnd(UPDATE_COVER_DIGEST_S *pstDigest,
                           std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN])
{
    // Input shorter than the head is filled up with zeros, which triggers the hashing of the head;
    // otherwise those bytes would not enter the digest.
    if (pstDigest->ullFed < UPDATE_HEAD_TEXT_LEN)
    {
        const unsigned char aucZero[UPDATE_HEAD_TEXT_LEN] = {};
        UPDATE_CoverDigestFeed(pstDigest, aucZero,
                               static_cast<std::size_t>(UPDATE_HEAD_TEXT_LEN - pstDigest->ullFed));
    }
    UPDATE_Sha256Final(&pstDigest->stSha, aucDigest);
}

void UPDATE_CoverMeasureBegin(UPDATE_COVER_MEASURE_S *pstMeasure, std::uint64_t ullSize)
{
    *pstMeasure = {};
    pstMeasure->ullSize = ullSize;
    // ullLone and ullFirst are the two lengths at which the digest may have to end; ullFirst is
    // also where the kept tail begins. Small files give 0 instead of a wrapped subtraction.
    pstMeasure->ullLone =
        ullSize > UPDATE_COVER_RECORD_SIZE ? ullSize - UPDATE_COVER_RECORD_SIZE : 0;
    pstMeasure->ullFirst = ullSize > UPDATE_COVER_TAIL_LEN ? ullSize - UPDATE_COVER_TAIL_LEN : 0;
    UPDATE_CoverDigestBegin(&pstMeasure->stDigest);
}

void UPDATE_CoverMeasureFeed(UPDATE_COVER_MEASURE_S *pstMeasure, const unsigned char *pucData,
                             std::size_t ulLen)
{
    // Bytes beyond the announced size are ignored, which also keeps the copy below inside aucTail.
    ulLen = static_cast<std::size_t>(
        std::min<std::uint64_t>(ulLen, pstMeasure->ullSize - pstMeasure->ullFed));
    /* The last bytes, to find the record in. */
    const std::uint64_t ullEnd = pstMeasure->ullFed + ulLen;
    if (ullEnd > pstMeasure->ullFirst)
    {
        // Copies the part of this piece that overlaps the tail. With ullFirst 1000, 900 bytes fed
        // and a piece of 300, ullFrom is 1000: 200 bytes go from offset 100 of the piece to the
        // start of aucTail.
        const std::uint64_t ullFrom = std::max(pstMeasure->ullFed, pstMeasure->ullFirst);
        memcpy(pstMeasure->aucTail + (ullFrom - pstMeasure->ullFirst),
               pucData + (ullFrom - pstMeasure->ullFed),
               static_cast<std::size_t>(ullEnd - ullFrom));
    }
    std::size_t ulDone = 0;
    while (ulDone < ulLen)
    {
        const std::uint64_t ullAt = pstMeasure->ullFed + ulDone;
        // The state is copied when exactly ullFirst bytes are hashed, before the next one goes in;
        // stDigest then runs on while stFirst stays.
        if (!pstMeasure->bFirstTaken && ullAt == pstMeasure->ullFirst)
        {
            pstMeasure->stFirst = pstMeasure->stDigest;
            pstMeasure->bFirstTaken = true;
        }
        // Cuts the piece at both lengths. With ullFirst 1000 and ullLone 1100, a piece from 900 to
        // 1200 hashes 100 bytes, copies the state, hashes 100 more and leaves the last 100 out.
        std::uint64_t ullStop = pstMeasure->bFirstTaken || ullAt > pstMeasure->ullFirst
                                    ? pstMeasure->ullLone
                                    : pstMeasure->ullFirst;
        if (ullAt >= ullStop)
        {
            break;
        }
        const std::size_t ulTake =
            static_cast<std::size_t>(std::min<std::uint64_t>(ullStop - ullAt, ulLen - ulDone));
        UPDATE_CoverDigestFeed(&pstMeasure->stDigest, pucData + ulDone, ulTake);
        ulDone += ulTake;
    }
    // Counts the unhashed bytes too, since UPDATE_CoverMeasureEnd compares this with the file
    // size.
    pstMeasure->ullFed += ulLen;
}

int UPDATE_CoverMeasureEnd(UPDATE_COVER_MEASURE_S *pstMeasure)
{
    if (pstMeasure->ullFed != pstMeasure->ullSize)
    {
        return UPDATE_COVER_UNREADABLE;
    }
    UPDATE_COVER_RECORD_S stRec = {};
    const std::size_t ulTailLen =
        static_cast<std::size_t>(pstMeasure->ullSize - pstMeasure->ullFirst);
    int iRec = UPDATE_ParseCoverRecord(pstMeasure->aucTail, ulTailLen, pstMeasure->ullSize, &stRec);
    if (iRec != UPDATE_COVER_PRESENT)
    {
        return iRec;
    }
    UPDATE_COVER_DIGEST_S *pstDigest = nullptr;
    // The record's own length tells which state stopped at the right byte.
    if (stRec.ullCovered == pstMeasure->ullLone)
    {
        pstDigest = &pstMeasure->stDigest;
    }
    else if (stRec.ullCovered == pstMeasure->ullFirst && pstMeasure->bFirstTaken)
    {
        pstDigest = &pstMeasure->stFirst;
    }
    if (pstDigest == nullptr)
    {
        return UPDATE_COVER_MALFORMED;
    }
    std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {};
    // Finishes the chosen state in place, so a measurement cannot be ended twice.
    UPDATE_CoverDigestEnd(pstDigest, aucDigest);
    return memcmp(aucDigest, stRec.aucDigest, sizeof(aucDigest)) == 0 ? UPDATE_COVER_MATCHES
                                                                      : UPDATE_COVER_WRONG;
}

namespace
{

/* Feeds the first ullLen bytes of iFd to pfnFeed(pArg, data, len). */
template <typename FEED> int UPDATE_CoverReadFd(int iFd, std::uint64_t ullLen, FEED fnFeed)
{
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(UPDATE_IO_CHUNK)));
    if (!stBuf.IsSet())
    {
        return -1;
    }
    for (std::uint64_t ullPos = 0; ullPos < ullLen;)
    {
        const std::uint64_t ullLeft = ullLen - ullPos;
        const std::size_t ulWant =
            ullLeft < UPDATE_IO_CHUNK ? static_cast<std::size_t>(ullLeft) : UPDATE_IO_CHUNK;
        ssize_t lRead = pread(iFd, stBuf.Get(), ulWant, static_cast<off_t>(ullPos));
        // An end of file before ullLen counts as failure like a read error; going on would loop
        // without progress. Short reads are fine, as the position advances by what arrived.
        if (lRead <= 0)
        {
            return -1;
        }
        fnFeed(stBuf.Get(), static_cast<std::size_t>(lRead));
        ullPos += static_cast<std::uint64_t>(lRead);
    }
    return 0;
}

} // namespace

int UPDATE_CoverCheckFd(int iFd)
{
    struct stat stSt = {};
    if (fstat(iFd, &stSt) != 0 || stSt.st_size < 0)
    {
        return UPDATE_COVER_UNREADABLE;
    }
    UPDATE_COVER_MEASURE_S stMeasure = {};
    UPDATE_CoverMeasureBegin(&stMeasure, static_cast<std::uint64_t>(stSt.st_size));
    if (UPDATE_CoverReadFd(iFd, stMeasure.ullSize,
                           [&stMeasure](const unsigned char *pucData, std::size_t ulLen)
                           { UPDATE_CoverMeasureFeed(&stMeasure, pucData, ulLen); }) != 0)
    {
        return UPDATE_COVER_UNREADABLE;
    }
    return UPDATE_CoverMeasureEnd(&stMeasure);
}

// Gives the digest that UPDATE_CoverMakeRecord takes for the same ullCovered. On failure aucDigest
// is left untouched.
int UPDATE_CoverDigestFd(int iFd, std::uint64_t ullCovered,
                         std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN])
{
    UPDATE_COVER_DIGEST_S stDigest = {};
    UPDATE_CoverDigestBegin(&stDigest);
    if (UPDATE_CoverReadFd(iFd, ullCovered,
                           [&stDigest](const unsigned char *pucData, std::size_t ulLen)
                           { UPDATE_CoverDigestFeed(&stDigest, pucData, ulLen); }) != 0)
    {
        return -1;
    }
    UPDATE_CoverDigestEnd(&stDigest, aucDigest);
    return 0;
}

void UPDATE_CoverMakeRecord(std::uint64_t ullCovered,
                            const std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN],
                            UPDATE_COVER_RECORD_S *pstRec)
{
    *pstRec = {};
    // Flags and reserved bytes stay zero from the reset above, as UPDATE_ParseCoverRecord demands.
    // The record is accepted only when placed directly after ullCovered bytes.
    memcpy(pstRec->aucDigest, aucDigest, sizeof(pstRec->aucDigest));
    pstRec->ullCovered = ullCovered;
    pstRec->uRecordSize = UPDATE_COVER_RECORD_SIZE;
    memcpy(pstRec->acMagic, UPDATE_COVER_MAGIC.data(), UPDATE_COVER_MAGIC.size());
}

int UPDATE_CheckCover(int iState)
{
    switch (iState)
    {
    case UPDATE_COVER_NONE:
        return 0;
    case UPDATE_COVER_MATCHES:
        UPDATE_LOG("package cover record matches its header and contents.\n");
        return 0;
    case UPDATE_COVER_WRONG:
        UPDATE_LOG_ECHO("update refused, nothing written: the package's header or contents do "
                        "not match its cover record.\n");
        break;
    case UPDATE_COVER_MALFORMED:
        UPDATE_LOG_ECHO("update refused, nothing written: its cover record is malformed.\n");
        break;
    // Also catches UPDATE_COVER_PRESENT: a record that was found but not compared does not let a
    // package pass.
    default:
        UPDATE_LOG_ECHO("update refused, nothing written: its cover record cannot be read.\n");
        break;
    }
    // The refusals share this one code; the printed line alone tells them apart.
    return UPDATE_RESULT_BAD_CRC;
}
