/* Writing a whole buffer to a descriptor: the one loop that the updater, its
 * flash tools and the package tool write through, so that an interrupted, a
 * partial and an empty write mean the same everywhere; and reading a small
 * file whole. */
#ifndef UPDATE_IO_H
#define UPDATE_IO_H

#include <cstddef>
#include <sys/types.h>

/* Writes until ulCount bytes are out, write fails with an error other than
 * EINTR (an interrupted write is repeated), or a write accepts nothing.
 * Returns the bytes written, ulCount when all went out; after a failure the
 * bytes written so far if there are any, else -1. errno tells why a write
 * failed; a write that accepted nothing leaves it as it was. */
ssize_t UPDATE_WriteFull(int iFd, const void *pBuf, std::size_t ulCount);

/* The same with pwrite, the buffer going to lOffset onwards; the
 * descriptor's position stays where it was. */
ssize_t UPDATE_PWriteFull(int iFd, const void *pBuf, std::size_t ulCount, off_t lOffset);

/* Reads the file on iFd to its end into pcBuf, which holds ulMax + 1 bytes:
 * *pulLen the bytes read, followed by a NUL. 0, or -1 when a read fails
 * (EINTR repeated) or the file holds more than ulMax bytes. */
int UPDATE_ReadSmall(int iFd, char *pcBuf, std::size_t ulMax, std::size_t *pulLen);

#endif
