#include "common/update_io.h"

#include <cerrno>
#include <unistd.h>

namespace
{

/* The loop of both writers: plOffset null for write, else pwrite from
 * *plOffset. A write that accepts nothing ends the loop as well: repeating it
 * would not end, and the caller sees the shortfall in the count. */
ssize_t UPDATE_WriteLoop(int iFd, const void *pBuf, std::size_t ulCount, const off_t *plOffset)
{
    const char *pcBuf = static_cast<const char *>(pBuf);
    std::size_t ulDone = 0;
    while (ulDone < ulCount)
    {
        ssize_t lWritten = plOffset == nullptr ? write(iFd, pcBuf + ulDone, ulCount - ulDone)
                                               : pwrite(iFd, pcBuf + ulDone, ulCount - ulDone,
                                                        *plOffset + static_cast<off_t>(ulDone));
        if (lWritten < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return ulDone > 0 ? static_cast<ssize_t>(ulDone) : -1;
        }
        if (lWritten == 0)
        {
            break;
        }
        ulDone += static_cast<std::size_t>(lWritten);
    }
    return static_cast<ssize_t>(ulDone);
}

} // namespace

ssize_t UPDATE_WriteFull(int iFd, const void *pBuf, std::size_t ulCount)
{
    return UPDATE_WriteLoop(iFd, pBuf, ulCount, nullptr);
}

ssize_t UPDATE_PWriteFull(int iFd, const void *pBuf, std::size_t ulCount, off_t lOffset)
{
    return UPDATE_WriteLoop(iFd, pBuf, ulCount, &lOffset);
}

int UPDATE_ReadSmall(int iFd, char *pcBuf, std::size_t ulMax, std::size_t *pulLen)
{
    std::size_t ulLen = 0;
    for (;;)
    {
        /* One byte more than allowed tells a file that is too long. */
        ssize_t lRead = read(iFd, pcBuf + ulLen, ulMax + 1 - ulLen);
        if (lRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (lRead < 0)
        {
            return -1;
        }
        if (lRead == 0)
        {
            break;
        }
        ulLen += static_cast<std::size_t>(lRead);
        if (ulLen > ulMax)
        {
            return -1;
        }
    }
    pcBuf[ulLen] = '\0';
    *pulLen = ulLen;
    return 0;
}
