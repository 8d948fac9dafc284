/*
 * Wraps the system calls of the flash tools so that callers need no error paths: on failure the
 * wrappers print a reason to stderr and end the process with FLASH_EXIT_FAILURE. FLASH_ReadFull is
 * the exception: it hands errors and short counts back, and FLASH_ReadExact builds on it to turn
 * them into an exit.
 */
#include "flashtools/flash_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int FLASH_OpenOrExit(const char *pszPath, int iFlags)
{
    // The mode 0666 matters only when iFlags asks for creation.
    int iFd = open(pszPath, iFlags | O_CLOEXEC, 0666);
    if (iFd < 0)
    {
        fprintf(stderr, "update: can't open '%s' (error %s)\n", pszPath, strerror(errno));
        exit(FLASH_EXIT_FAILURE);
    }
    return iFd;
}

void FLASH_StatOrExit(int iFd, const char *pszPath, struct stat *pstStat)
{
    if (fstat(iFd, pstStat) != 0)
    {
        fprintf(stderr, "update: can't stat '%s' (error %s)\n", pszPath, strerror(errno));
        exit(FLASH_EXIT_FAILURE);
    }
}

off_t FLASH_SeekOrExit(int iFd, off_t lOffset, int iWhence)
{
    off_t lPos = lseek(iFd, lOffset, iWhence);
    if (lPos == static_cast<off_t>(-1))
    {
        // A relative offset may be negative and would print as a huge unsigned number, so only
        // SEEK_SET shows it.
        if (iWhence == SEEK_SET)
        {
            fprintf(stderr, "update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(lOffset),
                    strerror(errno));
        }
        else
        {
            fprintf(stderr, "update: lseek (error %s)\n", strerror(errno));
        }
        exit(FLASH_EXIT_FAILURE);
    }
    return lPos;
}

ssize_t FLASH_ReadFull(int iFd, void *pBuf, std::size_t ulCount)
{
    char *pcBuf = static_cast<char *>(pBuf);
    std::size_t ulDone = 0;
    while (ulDone < ulCount)
    {
        ssize_t lRead = read(iFd, pcBuf + ulDone, ulCount - ulDone);
        if (lRead < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // An error after partial data returns the count: 100 of 512 bytes, then EIO, gives
            // 100, not -1.
            return ulDone > 0 ? static_cast<ssize_t>(ulDone) : lRead;
        }
        if (lRead == 0)
        {
            break;
        }
        ulDone += static_cast<std::size_t>(lRead);
    }
    return static_cast<ssize_t>(ulDone);
}

ssize_t FLASH_ReadExact(int iFd, void *pBuf, std::size_t ulCount)
{
    if (ulCount == 0)
    {
        return 0;
    }
    ssize_t lRead = FLASH_ReadFull(iFd, pBuf, ulCount);
    // A read error (-1) differs from ulCount too, so it also ends as a short read.
    if (lRead != static_cast<ssize_t>(ulCount))
    {
        fprintf(stderr, "update: short read\n");
        exit(FLASH_EXIT_FAILURE);
    }
    return lRead;
}

void *FLASH_MallocOrExit(std::size_t ulSize)
{
    void *pData = malloc(ulSize);
    // malloc(0) may legally return null, which is no failure.
    if (pData == nullptr && ulSize != 0)
    {
        fprintf(stderr, "update: out-of-memory\n");
        exit(FLASH_EXIT_FAILURE);
    }
    return pData;
}

int FLASH_IoctlOrExit(int iFd, unsigned long ulRequest, void *pArg)
{
    int iRet = ioctl(iFd, ulRequest, pArg);
    if (iRet < 0)
    {
        fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest),
                strerror(errno));
        exit(FLASH_EXIT_FAILURE);
    }
    return iRet;
}
