/* The flash_eraseall applet: erases a whole MTD partition block by block and
 * leaves the blocks that the driver reports as bad alone. Any failure ends
 * the process with status 1. */
#ifndef FLASH_ERASEALL_H
#define FLASH_ERASEALL_H

#include <cstdint>
#include <mtd/mtd-user.h>

/* The applet: "flash_eraseall DEVICE"; the first argument is the device even
 * when it begins with "-", further arguments are ignored. Returns 0 once
 * every good block is erased; never returns on failure. */
int ERASEALL_Main(int argc, char *argv[]);

/* Prints "\rErasing <block KiB> Kibyte @ <start hex> - <percent>% complete."
 * on standard output, without a newline, and flushes every output stream.
 * The percentage is the share of the partition before ulStart. */
void ERASEALL_ShowProgress(const struct mtd_info_user *pstInfo, std::uint32_t ulStart);

#endif
