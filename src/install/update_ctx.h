/* One installation pass: the context the update worker hands the installer
 * and the slave-chip steps, and the link record in which the installer
 * reports the second name it gave the package before a hand-over. */
#ifndef UPDATE_CTX_H
#define UPDATE_CTX_H

#include "common/update_defs.h"
#include "package/update_held.h"
#include "package/update_package.h"

#include <cstdint>

struct UPDATE_REQUEST_S;
struct UPDATE_BAD_BLOCKS_S;

constexpr std::size_t UPDATE_LINK_LEN = UPDATE_PATH_LEN + 1; /* szLink, szTarget */

/* Filled by the worker before the first pass; only ulUpdateType and
 * pszFileName change from pass to pass. */
struct UPDATE_INSTALL_CTX_S
{
    const UPDATE_REQUEST_S *pstRequest;  /* read only */
    std::uint32_t ulUpdateType;          /* update-type bits of this pass */
    const char *pszFileName;             /* pass name, such as "All.bin" */
    const UPDATE_PACKAGE_S *pstPackage;  /* the held package */
    UPDATE_FILE_STRUCT_S *pstFileStruct; /* descriptor table */
    std::uint32_t ulSubImageCount;       /* descriptors in the table */
    std::uint32_t ulCrcNum;              /* payload CRC announced by the head */
};

/* Cleared by the worker before each pass; when iLinkCreated is 1 the worker
 * renames szLink back to szTarget after the pass. */
struct UPDATE_LINK_S
{
    char szLink[UPDATE_LINK_LEN];   /* "<dir>/ln<pass name>" */
    char szTarget[UPDATE_LINK_LEN]; /* "<dir>/Program.bin" */
    std::int32_t iLinkCreated;
};

/* Checks, before anything is erased, that the sub-image of map entry ulEntry
 * (a UPDATE_MTD_* position of g_pstMtdMap) can be written whole: its bytes
 * [FileOffset, FileOffset + FileLength) lie inside the held package, and the
 * flash bytes it covers (UPDATE_GetWriteRange) lie inside the region of its
 * entry (UPDATE_GetWriteRegion; on NAND the device's size through
 * g_pfnMtdSize). The NAND writer skips bad blocks, so on NAND the sub-image
 * must also fit the partition's good blocks (UPDATE_GoodBytes of what
 * g_pfnMtdBadBlocks counts); a device that cannot report its bad blocks is
 * held to its whole size. An entry that UPDATE_WriteEntry skips (empty
 * descriptor, no device) and the configuration partition, which is only
 * erased, pass. 0, or -1 after a console line that names the sub-image, its
 * bytes and the partition's (with bad blocks: its good bytes and the number
 * of bad blocks). */
int UPDATE_CheckEntry(const UPDATE_INSTALL_CTX_S *pstCtx, std::size_t ulEntry);

/* The size query of a NAND partition device; UPDATE_GetMtdSize unless a unit
 * test answers for devices that the build machine lacks. */
typedef int (*UPDATE_MTD_SIZE_PFN)(const char *pszMtdDev, std::uint64_t *pullSize);
extern UPDATE_MTD_SIZE_PFN g_pfnMtdSize;

/* The bad-block count of a NAND partition device; UPDATE_GetMtdBadBlocks
 * unless a unit test or pkgtool answers for devices that are not there. */
typedef int (*UPDATE_MTD_BAD_BLOCKS_PFN)(const char *pszMtdDev, UPDATE_BAD_BLOCKS_S *pstBad);
extern UPDATE_MTD_BAD_BLOCKS_PFN g_pfnMtdBadBlocks;

/* Writes the sub-image of map entry ulEntry (a UPDATE_MTD_* position of
 * g_pstMtdMap) with UPDATE_WriteFlash from the held package's path, after the
 * descriptor line (echoed when bEchoDescriptor, else logged). An empty
 * descriptor (an index outside the table or a FileLength of 0) or an entry
 * without a device is skipped with a console line and gives 0: a length of 0
 * would make the flash tools copy the whole package. One that
 * UPDATE_CheckEntry refuses, or a path that no longer leads to the held file,
 * is not written and gives -1. Otherwise the writer's result. */
int UPDATE_WriteEntry(const UPDATE_INSTALL_CTX_S *pstCtx, std::size_t ulEntry,
                      bool bEchoDescriptor);

/* Creates szLink as a hard link of the existing file szTarget. 0, or -1 when
 * the link cannot be made (szLink existing included). */
int UPDATE_CreateHardLink(const UPDATE_LINK_S *pstLink);

#endif
