#include "flashtools/flash_eraseall.h"

#include "common/update_raii.h"
#include "flashtools/flash_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* A partition of size 0 (the kernel registers one that lies beyond its chip
 * that way) takes the product without a division, as flashcp's progress
 * does for a total of 0. */
void ERASEALL_ShowProgress(const struct mtd_info_user *pstInfo, std::uint32_t ulStart)
{
    std::uint64_t ullShare = static_cast<std::uint64_t>(ulStart) * 100U;
    if (pstInfo->size != 0)
    {
        ullShare /= pstInfo->size;
    }
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", pstInfo->erasesize >> 10, ulStart,
           static_cast<std::uint32_t>(ullShare));
    fflush(nullptr);
}

int ERASEALL_Main(int argc, char *argv[])
{
    bool bBadBlockTest = true;
    bool bIsNand = false;
    /* A missing argument is the empty path, which fails to open. */
    const char *pszDevice = argc > 1 ? argv[1] : "";

    UPDATE_FdHolder stFd(FLASH_OpenOrExit(pszDevice, O_RDWR));
    struct stat stStat;
    std::memset(&stStat, 0, sizeof(stStat));
    FLASH_StatOrExit(stFd.Get(), pszDevice, &stStat);
    if (!S_ISCHR(stStat.st_mode))
    {
        fprintf(stderr, "update: %s: not a char device\n", pszDevice);
        exit(FLASH_EXIT_FAILURE);
    }

    struct mtd_info_user stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    FLASH_IoctlOrExit(stFd.Get(), MEMGETINFO, &stInfo);
    if (stInfo.type == MTD_NANDFLASH)
    {
        bIsNand = true;
    }

    struct erase_info_user stErase;
    std::memset(&stErase, 0, sizeof(stErase));
    stErase.start = 0;
    stErase.length = stInfo.erasesize;
    for (; stErase.start < stInfo.size; stErase.start += stInfo.erasesize)
    {
        if (bBadBlockTest)
        {
            __kernel_loff_t llOffset = stErase.start;
            int iBad = ioctl(stFd.Get(), MEMGETBADBLOCK, &llOffset);
            if (iBad > 0)
            {
                printf("update: \nSkipping bad block at 0x%08x\n", stErase.start);
                fflush(stdout);
                continue;
            }
            if (iBad < 0)
            {
                if (errno != EOPNOTSUPP)
                {
                    fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                    exit(FLASH_EXIT_FAILURE);
                }
                /* Not asked again in this run. NAND without the query
                 * could not keep its bad blocks: refuse it. */
                bBadBlockTest = false;
                if (bIsNand)
                {
                    fprintf(stderr, "update: bad block check not available\n");
                    exit(FLASH_EXIT_FAILURE);
                }
            }
        }
        ERASEALL_ShowProgress(&stInfo, stErase.start);
        FLASH_IoctlOrExit(stFd.Get(), MEMERASE, &stErase);
    }
    ERASEALL_ShowProgress(&stInfo, stErase.start);
    putchar('\n');
    return 0;
}
