// Measures a package in one pass over an open descriptor, and keeps the descriptor as the
// package's identity for later steps. Each chunk read goes from one buffer to the optional copy,
// the signature digest, the cover check and the payload CRC, so that all of them describe the same
// bytes. The results land in UPDATE_PACKAGE_S, where bMeasured and bDigested tell later checks
// what they may use. The remaining functions read the head texts through the held descriptor and
// check that the package's path still leads to the held file.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_held.h"

#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_text.h"
#include "package/update_cover.h"
#include "package/update_crc.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* Reads exactly ulLen bytes at ullPos, or fails (EIO when the file ends
 * first). */
int UPDATE_ReadExactly(int iFd, unsigned char *pucBuf, std::size_t ulLen, std::uint64_t ullPos)
{
    // pread may return fewer bytes than asked, so ulGot collects them until the chunk is whole;
    // the callers' position arithmetic relies on full chunks.
    std::size_t ulGot = 0;
    while (ulGot < ulLen)
    {
        ssize_t lRead =
            pread(iFd, pucBuf + ulGot, ulLen - ulGot, static_cast<off_t>(ullPos + ulGot));
        if (lRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (lRead <= 0)
        {
            if (lRead == 0)
            {
                // A pread that returns 0 leaves errno alone, so the end of the file needs a value
                // of its own for the caller.
                errno = EIO;
            }
            return -1;
        }
        ulGot += static_cast<std::size_t>(lRead);
    }
    return 0;
}

} // namespace

// Reads exactly ullSize bytes: a file that has grown is not read further, and one that ends
// earlier gives EIO. Failed allocations and digest errors also return UPDATE_MEASURE_READ_FAILED.
// After any failure, iOut keeps the chunks written so far.
int UPDATE_MeasurePackage(int iIn, int iOut, std::uint64_t ullSize, bool bDigest,
                          UPDATE_PACKAGE_S *pstPkg)
{
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(UPDATE_IO_CHUNK)));
    if (!stBuf.IsSet())
    {
        return UPDATE_MEASURE_READ_FAILED;
    }
    /* A signature covers every byte before its record; a package too short
     * to hold one carries none, and its digest is never asked for. */
    const std::uint64_t ullCovered = ullSize >= UPDATE_PACKAGE_HEAD_SIZE + UPDATE_SIGN_RECORD_SIZE
                                         ? ullSize - UPDATE_SIGN_RECORD_SIZE
                                         : 0;
#if UPDATE_SIGNATURES
    UPDATE_SignDigestHolder stDigest;
    if (bDigest && ullCovered > 0)
    {
        // The covered length is given up front, because the loop below feeds whole chunks, the
        // bytes of the trailing record included.
        stDigest = UPDATE_SignDigestBegin(ullCovered);
        if (!stDigest)
        {
            return UPDATE_MEASURE_READ_FAILED;
        }
    }
#else
    /* Nothing checks a signature here: no digest, and no libcrypto. */
    (void)bDigest;
    (void)ullCovered;
#endif
    /* The cover record is checked on every device, in the same read. */
    UPDATE_HeapHolder<UPDATE_COVER_MEASURE_S> stCover =
        UPDATE_CallocArray<UPDATE_COVER_MEASURE_S>(1);
    if (!stCover.IsSet())
    {
        return UPDATE_MEASURE_READ_FAILED;
    }
    UPDATE_CoverMeasureBegin(stCover.Get(), ullSize);
    std::uint32_t uCrc = UPDATE_CRC_INIT;
    for (std::uint64_t ullPos = 0; ullPos < ullSize;)
    {
        // The last chunk is cut to what is left: 300000 bytes are read as 262144 and then 37856.
        const std::uint64_t ullLeft = ullSize - ullPos;
        const std::size_t ulLen =
            ullLeft < UPDATE_IO_CHUNK ? static_cast<std::size_t>(ullLeft) : UPDATE_IO_CHUNK;
        unsigned char *pucBuf = stBuf.Get();
        if (UPDATE_ReadExactly(iIn, pucBuf, ulLen, ullPos) != 0)
        {
            return UPDATE_MEASURE_READ_FAILED;
        }
        if (iOut >= 0 && UPDATE_WriteFull(iOut, pucBuf, ulLen) != static_cast<ssize_t>(ulLen))
        {
            if (errno == 0)
            {
                errno = ENOSPC;
            }
            return UPDATE_MEASURE_WRITE_FAILED;
        }
#if UPDATE_SIGNATURES
        if (stDigest && UPDATE_SignDigestFeed(stDigest.get(), pucBuf, ulLen) != 0)
        {
            return UPDATE_MEASURE_READ_FAILED;
        }
#endif
        UPDATE_CoverMeasureFeed(stCover.Get(), pucBuf, ulLen);
        /* The payload CRC starts behind the header. */
        if (ullPos + ulLen > UPDATE_PACKAGE_HEAD_SIZE)
        {
            // In a first full chunk of 262144 bytes, 4096 are skipped and 258048 enter the CRC;
            // later chunks skip nothing.
            const std::size_t ulSkip =
                ullPos < UPDATE_PACKAGE_HEAD_SIZE
                    ? static_cast<std::size_t>(UPDATE_PACKAGE_HEAD_SIZE - ullPos)
                    : 0;
            uCrc = UPDATE_Crc32(pucBuf + ulSkip, ulLen - ulSkip, uCrc);
        }
        ullPos += ulLen;
    }
    // Cleared first, so that a digest from an earlier measurement is not taken for this one.
    // bMeasured is set last, after every return that can fail.
    pstPkg->bDigested = false;
#if UPDATE_SIGNATURES
    if (stDigest)
    {
        if (UPDATE_SignDigestEnd(stDigest.get(), pstPkg->stSign.aucDigest) != 0)
        {
            return UPDATE_MEASURE_READ_FAILED;
        }
        // UPDATE_SignCheckMeasured compares this length with the record's before it uses the
        // digest.
        pstPkg->stSign.ullCovered = ullCovered;
        pstPkg->bDigested = true;
    }
#endif
    pstPkg->iCover = UPDATE_CoverMeasureEnd(stCover.Get());
    pstPkg->uCrcNum = uCrc;
    pstPkg->ullSize = ullSize;
    pstPkg->bMeasured = true;
    return 0;
}

int UPDATE_HoldPackage(int iFd, const char *pszBinFile, UPDATE_PACKAGE_S *pstPkg)
{
    // Ownership passes before anything can fail, so the caller must not close iFd even after -1.
    pstPkg->stFd.Reset(iFd);
    struct stat stInfo = {};
    if (fstat(iFd, &stInfo) != 0 || stInfo.st_size < 0)
    {
        return -1;
    }
    (void)UPDATE_CopyText(pstPkg->szBinFile, pszBinFile);
    pstPkg->ulDev = stInfo.st_dev;
    pstPkg->ulIno = stInfo.st_ino;
    // Holding does not set bMeasured; a gate that checks the CRC refuses the package until
    // UPDATE_MeasurePackage has run.
    pstPkg->ullSize = static_cast<std::uint64_t>(stInfo.st_size);
    return 0;
}

bool UPDATE_IsHeldAtItsName(const UPDATE_PACKAGE_S *pstPkg)
{
    struct stat stInfo = {};
    // Device and inode together identify the file, and the open descriptor keeps the inode number
    // from being reused. lstat makes a link under the name fail the S_ISREG test.
    return pstPkg->stFd.IsOpen() && lstat(pstPkg->szBinFile, &stInfo) == 0 &&
           S_ISREG(stInfo.st_mode) && stInfo.st_dev == pstPkg->ulDev &&
           stInfo.st_ino == pstPkg->ulIno;
}

int UPDATE_CheckHeldName(const UPDATE_PACKAGE_S *pstPkg)
{
    if (UPDATE_IsHeldAtItsName(pstPkg))
    {
        return 0;
    }
    UPDATE_LOG_ECHO("update refused: %s is no longer the package that was checked.\n",
                    pstPkg->szBinFile);
    return -1;
}

int UPDATE_ReadHeldHead(const UPDATE_PACKAGE_S *pstPkg, char (&szHead)[UPDATE_HEAD_TEXT_LEN + 1],
                        char (&szCompatList)[UPDATE_COMPAT_LIST_LEN + 1])
{
    // pread leaves the shared position alone. A short read is no error, so the caller must
    // zero-fill both buffers; their last byte then stays NUL.
    const int iFd = pstPkg->stFd.Get();
    if (pread(iFd, szHead, UPDATE_HEAD_TEXT_LEN, 0) < 0 ||
        pread(iFd, szCompatList, UPDATE_COMPAT_LIST_LEN, UPDATE_HEAD_TEXT_LEN) < 0)
    {
        return -1;
    }
    return 0;
}
