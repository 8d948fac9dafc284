/* The flash writer: puts one sub-image of the package into flash by running
 * a flash tool that reads it straight out of the package file, with retries.
 * NOR boards use the flashcp and flash_eraseall applets of /tmp/busybox, NAND
 * boards flash_eraseall and the platform's /usr/sbin/nandwrite. */
#ifndef UPDATE_FLASH_H
#define UPDATE_FLASH_H

#include "common/update_defs.h"

#include <cstdint>

constexpr const char *UPDATE_NANDWRITE_PATH = "/usr/sbin/nandwrite";
constexpr const char *UPDATE_NOR_CHIP_DEV = "/dev/mtd0"; /* target of every NOR write */
constexpr int UPDATE_FLASH_ATTEMPTS = 10;                /* attempts of one write */
constexpr unsigned int UPDATE_FLASH_PAUSE_SEC = 1;       /* pause after a failed attempt */

/* Writes ulFileLength bytes at ulFileOffset of the package pszBinFile into
 * pszMtdDev (NAND: from the start of the partition) or into the whole chip
 * at ulFlashOffset (NOR); the configuration partition of the selected map is
 * only erased. Needs g_pstMtdMap. 0 when done; -1 after ten failed attempts
 * or for a refused package path; on NAND the erase's result when it failed. */
int UPDATE_WriteFlash(const char *pszMtdDev, const char *pszBinFile, std::uint32_t ulFlashType,
                      std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                      std::uint32_t ulFlashOffset);

/* The pause between two attempts; sleep() unless a unit test counts them. */
typedef void (*UPDATE_FLASH_PAUSE_PFN)(unsigned int uiSeconds);
extern UPDATE_FLASH_PAUSE_PFN g_pfnFlashPause;

#endif
