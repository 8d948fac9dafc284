#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_package.h"

#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_tmpfile.h"
#include "package/update_check.h"
#include "package/update_crc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int UPDATE_ReadHead(int iFd, char (&szHead)[UPDATE_HEAD_TEXT_LEN + 1],
                    char (*pszCompatList)[UPDATE_COMPAT_LIST_LEN + 1])
{
    // Two plain reads in file order, 256 bytes and then 1792, leave the position at 2048, where
    // the sub-image count stands. Only a negative result is an error; a short read passes and
    // leaves the caller's zeros in the rest.
    if (read(iFd, szHead, UPDATE_HEAD_TEXT_LEN) < 0)
    {
        return -1;
    }
    if (pszCompatList != nullptr && read(iFd, *pszCompatList, UPDATE_COMPAT_LIST_LEN) < 0)
    {
        return -1;
    }
    return 0;
}

int UPDATE_ReadHeadCrc(const char *pszBinFile, std::uint32_t *puCrcNum)
{
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    {
        UPDATE_FdHolder stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
        if (!stFd.IsOpen() || UPDATE_ReadHead(stFd.Get(), szHead, nullptr) != 0)
        {
            return -1;
        }
    }
    UPDATE_HEAD_INFO_S stInfo = {};
    UPDATE_SplitHead(szHead, &stInfo);
    *puCrcNum = stInfo.uCrcNum;
    return 0;
}

UPDATE_FILE_STRUCT_S *UPDATE_GetFileStruct(const char *pszBinFile, unsigned long *pulSubImageCount)
{
    UPDATE_FdHolder stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        UPDATE_LOG_ECHO("Get patifition failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    return UPDATE_ReadFileStruct(stFd.Get(), pszBinFile, pulSubImageCount);
}

UPDATE_FILE_STRUCT_S *UPDATE_ReadFileStruct(int iFd, const char *pszBinFile,
                                            unsigned long *pulSubImageCount)
{
    /* A count cut by the end of the file keeps the bytes that were read. */
    std::uint32_t uCount = 0;
    ssize_t lRead =
        pread(iFd, &uCount, sizeof(uCount), static_cast<off_t>(UPDATE_SUB_IMAGE_COUNT_OFFSET));
    if (lRead < 0 || uCount == 0)
    {
        UPDATE_LOG_ECHO("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    UPDATE_LOG_ECHO("sub image count %lu", static_cast<unsigned long>(uCount));

    /* No reader looks at a slot past UPDATE_SUB_IMAGE_SLOTS - 1, and a slot
     * beyond the count reads as empty: the table stops there, so that a
     * hostile count cannot make the allocation large. */
    unsigned long ulCount = uCount < UPDATE_SUB_IMAGE_SLOTS ? uCount : UPDATE_SUB_IMAGE_SLOTS;
    std::size_t ulBytes = ulCount * sizeof(UPDATE_FILE_STRUCT_S);
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable =
        UPDATE_CallocArray<UPDATE_FILE_STRUCT_S>(ulCount);
    if (!stTable.IsSet())
    {
        UPDATE_LOG_ECHO("malloc pstFileStruct failed.");
        return nullptr;
    }
    /* One read; a short one leaves the records past the end all zero. */
    if (pread(iFd, stTable.Get(), ulBytes, static_cast<off_t>(UPDATE_FILE_TABLE_OFFSET)) < 0)
    {
        UPDATE_LOG_ECHO("Read image file failed.");
        return nullptr;
    }
    *pulSubImageCount = ulCount;
    return stTable.Release();
}

bool UPDATE_IsSlotEmpty(const UPDATE_FILE_STRUCT_S *pstFileStruct, unsigned long ulSubImageCount,
                        unsigned long ulSlot)
{
    // The count is tested first, so no record is touched for a slot outside the array; with a
    // count of 0 even a null table is not dereferenced.
    return ulSlot >= ulSubImageCount || pstFileStruct[ulSlot].FileLength == 0;
}

int UPDATE_UnpackFile(const char *pszBinFile, unsigned long ulFileOffset,
                      unsigned long ulFileLength, const char *pszUnpackFileName)
{
    UPDATE_FdHolder stBin(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!stBin.IsOpen())
    {
        UPDATE_LOG_ECHO("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    return UPDATE_UnpackFrom(stBin.Get(), ulFileOffset, ulFileLength, pszUnpackFileName);
}

int UPDATE_UnpackFrom(int iBinFd, unsigned long ulFileOffset, unsigned long ulFileLength,
                      const char *pszUnpackFileName)
{
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(UPDATE_IO_CHUNK)));
    if (!stBuf.IsSet())
    {
        UPDATE_Console("malloc head memery failed!\n");
        return -1;
    }
    /* Nothing is created for a package that cannot be read. */
    struct stat stBin = {};
    if (fstat(iBinFd, &stBin) != 0)
    {
        UPDATE_LOG_ECHO("read bin file fail");
        return -1;
    }
    /* The updater's outputs lie in /tmp and one of them is run as root: in
     * a folder that others can write, a new file of our own, never a link,
     * FIFO or file of another user that stood under the name. Elsewhere (the
     * package tool's outputs) the name is opened as it is. */
    UPDATE_FdHolder stOut(
        UPDATE_IsInSharedFolder(pszUnpackFileName)
            ? UPDATE_OpenTmpName(pszUnpackFileName, O_RDWR, UPDATE_UNPACK_MODE, UPDATE_TMP_NEW)
            : open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!stOut.IsOpen())
    {
        UPDATE_LOG_ECHO("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        return -1;
    }
    /* pread: the descriptor may be shared by other readers of the package. */
    std::uint64_t ullPos = ulFileOffset;
    unsigned long ulLeft = ulFileLength;
    while (ulLeft > 0)
    {
        std::size_t ulWant = ulLeft < UPDATE_IO_CHUNK ? ulLeft : UPDATE_IO_CHUNK;
        ssize_t lRead = pread(iBinFd, stBuf.Get(), ulWant, static_cast<off_t>(ullPos));
        if (lRead < 0)
        {
            UPDATE_LOG_ECHO("read bin file fail");
            return -1;
        }
        if (lRead == 0)
        {
            break;
        }
        if (UPDATE_WriteFull(stOut.Get(), stBuf.Get(), static_cast<std::size_t>(lRead)) != lRead)
        {
            UPDATE_LOG_ECHO("write new file fail");
            return -1;
        }
        ulLeft -= static_cast<unsigned long>(lRead);
        ullPos += static_cast<std::uint64_t>(lRead);
    }
    if (stOut.Close() != 0)
    {
        UPDATE_LOG_ECHO("write new file fail");
        return -1;
    }
    return 0;
}

int UPDATE_CheckCrc(std::uint32_t uHeadCrc, const char *pszBinFile)
{
    UPDATE_FdHolder stFd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        UPDATE_LOG("open file %s failed!", pszBinFile);
        return -1;
    }
    std::uint32_t uCrcNum = 0;
    if (UPDATE_CountFileCrc(stFd.Get(), &uCrcNum) != 0)
    {
        stFd.Reset(-1);
        UPDATE_LOG("Count crc failed!");
        return -1;
    }
    stFd.Reset(-1);
    UPDATE_LOG("Read head crc: %u, count file crc: %u.", uHeadCrc, uCrcNum);
    return uHeadCrc == uCrcNum ? 0 : -1;
}

int UPDATE_CountFileCrc(int iFd, std::uint32_t *puCrcNum)
{
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(UPDATE_IO_CHUNK)));
    if (!stBuf.IsSet())
    {
        UPDATE_Console("malloc head memery failed!\n");
        return -1;
    }
    if (lseek(iFd, static_cast<off_t>(UPDATE_PACKAGE_HEAD_SIZE), SEEK_SET) < 0)
    {
        UPDATE_Console("lseek packet file failed!\n");
        return -1;
    }
    // The register is carried from chunk to chunk, so the result does not depend on how the reads
    // split the payload. A package without payload gives the preset 0xFFFFFFFF itself.
    std::uint32_t uCrc = UPDATE_CRC_INIT;
    for (;;)
    {
        ssize_t lRead = read(iFd, stBuf.Get(), UPDATE_IO_CHUNK);
        if (lRead < 0)
        {
            UPDATE_Console("read head file failed!\n");
            return -1;
        }
        if (lRead == 0)
        {
            break;
        }
        uCrc = UPDATE_Crc32(stBuf.Get(), static_cast<std::size_t>(lRead), uCrc);
    }
    *puCrcNum = uCrc;
    return 0;
}
