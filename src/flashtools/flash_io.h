/* The checking wrappers around the system calls of the flash tools, and the
 * MTD records and requests they use. A wrapper that ends in "OrExit" prints
 * its "update: " message on standard error and ends the process with status 1
 * on failure; the read loop returns what it moved (the write loop is
 * UPDATE_WriteFull of common/update_io.h). */
#ifndef FLASH_IO_H
#define FLASH_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <mtd/mtd-user.h>

/* The records and requests of the kernel's MTD interface, as the tools rely on them. */
static_assert(sizeof(struct mtd_info_user) == 32, "type, flags, size, erasesize, writesize, "
                                                  "oobsize and 8 reserved bytes");
static_assert(sizeof(struct erase_info_user) == 8, "start and length");
static_assert(sizeof(__kernel_loff_t) == 8, "the bad-block query takes a 64-bit offset");
static_assert(MEMGETINFO == 0x80204d01UL, "MEMGETINFO");
static_assert(MEMERASE == 0x40084d02UL, "MEMERASE");
static_assert(MEMGETBADBLOCK == 0x40084d0bUL, "MEMGETBADBLOCK");
static_assert(MTD_NANDFLASH == 4, "SLC NAND type");
static_assert(EOPNOTSUPP == 95, "the bad-block query's 'not supported' answer");
static_assert(S_IFCHR == 0x2000 && S_IFMT == 0xF000, "character device file type");
/* File and device offsets up to 4 GiB (the options take 32 bits) on 32-bit
 * targets as well: the build sets _FILE_OFFSET_BITS=64. */
static_assert(sizeof(off_t) == 8, "64-bit file offsets");
/* Older C libraries gave O_SYNC the value 0x1000, so O_RDWR | O_SYNC read
 * 0x1002; current ones keep that bit as O_DSYNC and add a second one to
 * O_SYNC. Either way the device's writes return only once they are done. */
static_assert((O_RDWR | O_DSYNC) == 0x1002, "read-write with synchronous data writes");
static_assert((O_SYNC & O_DSYNC) == O_DSYNC, "O_SYNC includes synchronous data writes");

/* Status of a flash tool that failed. */
constexpr int FLASH_EXIT_FAILURE = 1;

/* open(pszPath, iFlags, 0666); returns the descriptor. */
int FLASH_OpenOrExit(const char *pszPath, int iFlags);

/* fstat of iFd, opened from pszPath, into *pstStat. */
void FLASH_StatOrExit(int iFd, const char *pszPath, struct stat *pstStat);

/* lseek; returns the new position. */
off_t FLASH_SeekOrExit(int iFd, off_t lOffset, int iWhence);

/* Reads until ulCount bytes are in, the end of the file, or a failure other
 * than EINTR. Returns the bytes read; after a failure the bytes read so far
 * if there are any, else -1. */
ssize_t FLASH_ReadFull(int iFd, void *pBuf, std::size_t ulCount);

/* Reads exactly ulCount bytes (nothing for 0); anything less is "short
 * read". Returns ulCount. */
ssize_t FLASH_ReadExact(int iFd, void *pBuf, std::size_t ulCount);

/* malloc(ulSize); a null result for a non-zero size is "out-of-memory". */
void *FLASH_MallocOrExit(std::size_t ulSize);

/* ioctl(iFd, ulRequest, pArg); returns its result. */
int FLASH_IoctlOrExit(int iFd, unsigned long ulRequest, void *pArg);

#endif
