#include "flashtools/flashcp.h"

#include "common/update_io.h"
#include "common/update_raii.h"
#include "flashtools/flash_io.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

/* Progress labels, indexed by stage number. */
constexpr std::array<const char *, 3> FLASHCP_STAGE_LABELS = {
    "Erasing block", /* FLASHCP_STAGE_ERASE */
    "Writing kb",    /* FLASHCP_STAGE_WRITE */
    "Verifying kb",  /* FLASHCP_STAGE_VERIFY */
};

/* An option value in C notation, kept to its low 32 bits. strtoll reads it
 * with the 64-bit range on every target: a 32-bit long would saturate values
 * from 0x80000000 up at 0x7fffffff instead of keeping them. */
std::uint32_t FLASHCP_ParseValue(const char *pszText)
{
    return static_cast<std::uint32_t>(strtoll(pszText, nullptr, 0));
}

/* What the write and verify stages work on. */
struct FLASHCP_COPY_S
{
    int iFileFd;
    int iDevFd;
    const char *pszDevice;
    std::uint32_t ulFileOffset;
    std::uint32_t ulFileLength;
    std::uint32_t ulFlashOffset;
    unsigned char *pucSrcBuf;    /* data read from the file */
    unsigned char *pucVerifyBuf; /* data read back from the flash */
};

/* A positional argument that is not there is taken as the empty path, which
 * fails to open. */
const char *FLASHCP_Positional(int argc, char *argv[], int iIndex)
{
    return iIndex < argc ? argv[iIndex] : "";
}

/* Erases ulBlocks erase blocks from ulFlashOffset; the offset goes to the
 * device as it is. */
void FLASHCP_Erase(int iDevFd, const char *pszDevice, std::uint32_t ulFlashOffset,
                   std::uint32_t ulEraseSize, std::uint32_t ulBlocks)
{
    struct erase_info_user stErase;
    std::memset(&stErase, 0, sizeof(stErase));
    stErase.start = ulFlashOffset;
    stErase.length = ulEraseSize;
    for (std::uint64_t ullBlock = 1; ullBlock <= ulBlocks; ullBlock++)
    {
        FLASHCP_ShowProgress(FLASHCP_STAGE_ERASE, static_cast<std::uint32_t>(ullBlock), ulBlocks);
        errno = 0;
        if (ioctl(iDevFd, MEMERASE, &stErase) < 0)
        {
            fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                    static_cast<unsigned long long>(stErase.start), pszDevice, strerror(errno));
            exit(FLASH_EXIT_FAILURE);
        }
        stErase.start += ulEraseSize;
    }
}

/* The write stage (FLASHCP_STAGE_WRITE) or the verify stage
 * (FLASHCP_STAGE_VERIFY): both read the range from the file again, chunk by
 * chunk, and either write each chunk or compare it with the flash. */
void FLASHCP_CopyStage(const FLASHCP_COPY_S *pstCopy, int iStage)
{
    FLASH_SeekOrExit(pstCopy->iFileFd, pstCopy->ulFileOffset, SEEK_SET);
    FLASH_SeekOrExit(pstCopy->iDevFd, pstCopy->ulFlashOffset, SEEK_SET);

    std::uint32_t ulDone = 0;
    std::size_t ulChunk = FLASHCP_BUF_SIZE;
    while (pstCopy->ulFileLength - ulDone != 0)
    {
        std::uint32_t ulRemaining = pstCopy->ulFileLength - ulDone;
        if (ulRemaining <= FLASHCP_BUF_SIZE - 1)
        {
            ulChunk = ulRemaining;
        }
        FLASHCP_ShowProgress(iStage, ulDone >> 10, pstCopy->ulFileLength >> 10);
        FLASH_ReadExact(pstCopy->iFileFd, pstCopy->pucSrcBuf, ulChunk);
        if (iStage == FLASHCP_STAGE_WRITE)
        {
            /* A write that is merely short leaves errno 0: "Success". */
            errno = 0;
            ssize_t lWritten = UPDATE_WriteFull(pstCopy->iDevFd, pstCopy->pucSrcBuf, ulChunk);
            if (lWritten != static_cast<ssize_t>(ulChunk))
            {
                fprintf(stderr,
                        "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                        static_cast<unsigned long>(ulDone), pstCopy->pszDevice,
                        static_cast<int>(lWritten), strerror(errno));
                exit(FLASH_EXIT_FAILURE);
            }
        }
        else
        {
            FLASH_ReadExact(pstCopy->iDevFd, pstCopy->pucVerifyBuf, ulChunk);
            if (memcmp(pstCopy->pucSrcBuf, pstCopy->pucVerifyBuf, ulChunk) != 0)
            {
                fprintf(stderr, "update: verification mismatch at 0x%lx\n",
                        static_cast<unsigned long>(ulDone));
                exit(FLASH_EXIT_FAILURE);
            }
        }
        ulDone += static_cast<std::uint32_t>(ulChunk);
    }
    FLASHCP_EndProgress();
}

} // namespace

void FLASHCP_Usage(const char *pszName)
{
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    exit(FLASH_EXIT_FAILURE);
}

void FLASHCP_ParseArgs(int argc, char *argv[], std::uint32_t *pulFileOffset,
                       std::uint32_t *pulFileLength, std::uint32_t *pulFlashOffset)
{
    *pulFileOffset = 0;
    *pulFileLength = 0;
    *pulFlashOffset = 0;
    for (int iOpt; (iOpt = getopt(argc, argv, ":hg:l:o:")) != -1;)
    {
        switch (iOpt)
        {
        case 'g':
            *pulFileOffset = FLASHCP_ParseValue(optarg);
            break;
        case 'l':
            *pulFileLength = FLASHCP_ParseValue(optarg);
            break;
        case 'o':
            *pulFlashOffset = FLASHCP_ParseValue(optarg);
            break;
        default: /* 'h', '?' for an unknown option, ':' for a missing value */
            FLASHCP_Usage(argv[0]);
        }
    }
}

void FLASHCP_ShowProgress(int iStage, std::uint32_t ulCurrent, std::uint32_t ulTotal)
{
    std::uint32_t ulPercent = ulTotal == 0 ? ulCurrent * 100U : ulCurrent * 100U / ulTotal;
    printf("\r%s: %lu/%lu (%u%%) ", FLASHCP_STAGE_LABELS[static_cast<std::size_t>(iStage)],
           static_cast<unsigned long>(ulCurrent), static_cast<unsigned long>(ulTotal),
           static_cast<unsigned>(ulPercent));
    fflush(nullptr);
}

void FLASHCP_EndProgress()
{
    putchar('\n');
}

int FLASHCP_Main(int argc, char *argv[])
{
    /* Both buffers are allocated once and kept until the applet returns. */
    UPDATE_HeapHolder<unsigned char> stSrcBuf(
        static_cast<unsigned char *>(FLASH_MallocOrExit(FLASHCP_BUF_SIZE)));
    UPDATE_HeapHolder<unsigned char> stVerifyBuf(
        static_cast<unsigned char *>(FLASH_MallocOrExit(FLASHCP_BUF_SIZE)));

    FLASHCP_COPY_S stCopy;
    std::memset(&stCopy, 0, sizeof(stCopy));
    FLASHCP_ParseArgs(argc, argv, &stCopy.ulFileOffset, &stCopy.ulFileLength,
                      &stCopy.ulFlashOffset);
    const char *pszFile = FLASHCP_Positional(argc, argv, optind);
    const char *pszDevice = FLASHCP_Positional(argc, argv, optind + 1);

    UPDATE_FdHolder stFileFd(FLASH_OpenOrExit(pszFile, O_RDONLY));
    struct stat stFileStat;
    std::memset(&stFileStat, 0, sizeof(stFileStat));
    FLASH_StatOrExit(stFileFd.Get(), pszFile, &stFileStat);

    UPDATE_FdHolder stDevFd(FLASH_OpenOrExit(pszDevice, O_RDWR | O_SYNC));
    struct mtd_info_user stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(stDevFd.Get(), MEMGETINFO, &stInfo) < 0)
    {
        fprintf(stderr, "update: %s is not a MTD flash device\n", pszDevice);
        exit(FLASH_EXIT_FAILURE);
    }

    if (stCopy.ulFileLength == 0)
    {
        stCopy.ulFileLength = static_cast<std::uint32_t>(stFileStat.st_size);
    }

    /* The length rounded up to whole erase blocks, in 64 bits so that a
     * length near 4 GiB does not wrap to a few blocks. */
    std::uint32_t ulBlocks = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(stInfo.erasesize) + stCopy.ulFileLength - 1) /
        stInfo.erasesize);
    FLASHCP_Erase(stDevFd.Get(), pszDevice, stCopy.ulFlashOffset, stInfo.erasesize, ulBlocks);
    FLASHCP_EndProgress();

    stCopy.iFileFd = stFileFd.Get();
    stCopy.iDevFd = stDevFd.Get();
    stCopy.pszDevice = pszDevice;
    stCopy.pucSrcBuf = stSrcBuf.Get();
    stCopy.pucVerifyBuf = stVerifyBuf.Get();
    FLASHCP_CopyStage(&stCopy, FLASHCP_STAGE_WRITE);
    FLASHCP_CopyStage(&stCopy, FLASHCP_STAGE_VERIFY);
    return 0;
}
