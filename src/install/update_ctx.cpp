#define UPDATE_LOG_SOURCE "update_comm.cpp"
#include "install/update_ctx.h"

#include "common/update_log.h"
#include "common/update_text.h"
#include "install/update_flash.h"
#include "board/update_mtd.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Both names then refer to the same file data, so nothing is copied; link() needs them on one file
// system and does not replace an existing name. iLinkCreated is not touched here, so recording the
// success is up to the caller.
int UPDATE_CreateHardLink(const UPDATE_LINK_S *pstLink)
{
    if (link(pstLink->szTarget, pstLink->szLink) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("failed to create hard link %s for %s, error %s\n", pstLink->szLink,
                        pstLink->szTarget, UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    UPDATE_LOG("create hard link %s success\n", pstLink->szLink);
    return 0;
}

namespace
{

/* The descriptor that map entry ulEntry writes, or null when the entry
 * writes nothing: an empty descriptor, or no device. */
const UPDATE_FILE_STRUCT_S *UPDATE_EntryFile(const UPDATE_INSTALL_CTX_S *pstCtx,
                                             std::size_t ulEntry)
{
    // The sign test must come first: a negative index cast to unsigned long would become a huge
    // slot number. The index is used on the table only after the slot has proved to be filled.
    const UPDATE_MTD_ENTRY_S &stEntry = g_pstMtdMap->astEntry[ulEntry];
    if (stEntry.iFileIndex < 0 || stEntry.pszMtdDev == nullptr ||
        UPDATE_IsSlotEmpty(pstCtx->pstFileStruct, pstCtx->ulSubImageCount,
                           static_cast<unsigned long>(stEntry.iFileIndex)))
    {
        return nullptr;
    }
    return &pstCtx->pstFileStruct[stEntry.iFileIndex];
}

/* The sub-image's bytes lie inside the held package. */
int UPDATE_CheckInPackage(const UPDATE_FILE_STRUCT_S &stFile, int iSlot,
                          const UPDATE_PACKAGE_S *pstPkg)
{
    const int iNameLen = static_cast<int>(sizeof(stFile.FileName));
    const std::uint64_t ullEnd = static_cast<std::uint64_t>(stFile.FileOffset) + stFile.FileLength;
    const std::uint64_t ullSize = pstPkg->ullSize;
    if (ullEnd > ullSize)
    {
        UPDATE_LOG_ECHO("refused %.*s (package slot %d): %lu bytes at %lu of the package, "
                        "which ends at %llu\n",
                        iNameLen, stFile.FileName, iSlot,
                        static_cast<unsigned long>(stFile.FileLength),
                        static_cast<unsigned long>(stFile.FileOffset),
                        static_cast<unsigned long long>(ullSize));
        return -1;
    }
    return 0;
}

/* The flash bytes that the sub-image covers lie inside its entry's region. */
int UPDATE_CheckInRegion(const UPDATE_FILE_STRUCT_S &stFile, int iSlot, std::size_t ulEntry)
{
    const int iNameLen = static_cast<int>(sizeof(stFile.FileName));
    const char *pszMtdDev = g_pstMtdMap->astEntry[ulEntry].pszMtdDev;
    const bool bNor = g_pstMtdMap->ulFlashType == UPDATE_FLASH_NOR;
    std::uint64_t ullDevSize = 0;
    if (!bNor && g_pfnMtdSize(pszMtdDev, &ullDevSize) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("refused %.*s (package slot %d): size of %s unknown, error %s\n", iNameLen,
                        stFile.FileName, iSlot, pszMtdDev, UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    UPDATE_REGION_S stRegion = {};
    if (UPDATE_GetWriteRegion(g_pstMtdMap, g_pstMtdMap->pstLayout, ulEntry, ullDevSize,
                              &stRegion) != 0)
    {
        UPDATE_LOG_ECHO("refused %.*s (package slot %d): this board has no partition for %s\n",
                        iNameLen, stFile.FileName, iSlot, pszMtdDev);
        return -1;
    }
    /* On NAND the writer skips bad blocks: only the good ones take bytes. */
    UPDATE_BAD_BLOCKS_S stBad = {0, 0};
    if (!bNor && g_pfnMtdBadBlocks(pszMtdDev, &stBad) < 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("refused %.*s (package slot %d): bad blocks of %s unknown, error %s\n",
                        iNameLen, stFile.FileName, iSlot, pszMtdDev,
                        UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    const std::uint64_t ullDevEnd = stRegion.ullEnd;
    if (stBad.ulBadBlocks != 0)
    {
        stRegion.ullEnd = UPDATE_GoodBytes(ullDevEnd, stBad.ulEraseSize, stBad.ulBadBlocks);
    }
    std::uint64_t ullStart = 0;
    std::uint64_t ullEnd = 0;
    UPDATE_GetWriteRange(g_pstMtdMap->ulFlashType, stFile.FlashOffset, stFile.FileLength, &ullStart,
                         &ullEnd);
    if (UPDATE_IsInsideRegion(&stRegion, ullStart, ullEnd))
    {
        return 0;
    }
    if (bNor)
    {
        UPDATE_LOG_ECHO("refused %.*s (package slot %d): 0x%lx bytes at 0x%lx of the chip, "
                        "outside partition %s (%s: 0x%llx bytes at 0x%llx)\n",
                        iNameLen, stFile.FileName, iSlot,
                        static_cast<unsigned long>(stFile.FileLength),
                        static_cast<unsigned long>(stFile.FlashOffset), stRegion.pszName, pszMtdDev,
                        static_cast<unsigned long long>(stRegion.ullEnd - stRegion.ullStart),
                        static_cast<unsigned long long>(stRegion.ullStart));
    }
    else if (stBad.ulBadBlocks != 0)
    {
        UPDATE_LOG_ECHO(
            "refused %.*s (package slot %d): %lu bytes, larger than the good blocks "
            "of partition %s (%s: %llu good bytes of %llu, %lu bad block%s)\n",
            iNameLen, stFile.FileName, iSlot, static_cast<unsigned long>(stFile.FileLength),
            stRegion.pszName, pszMtdDev, static_cast<unsigned long long>(stRegion.ullEnd),
            static_cast<unsigned long long>(ullDevEnd),
            static_cast<unsigned long>(stBad.ulBadBlocks), stBad.ulBadBlocks == 1 ? "" : "s");
    }
    else
    {
        UPDATE_LOG_ECHO("refused %.*s (package slot %d): %lu bytes, larger than partition %s "
                        "(%s: %llu bytes)\n",
                        iNameLen, stFile.FileName, iSlot,
                        static_cast<unsigned long>(stFile.FileLength), stRegion.pszName, pszMtdDev,
                        static_cast<unsigned long long>(stRegion.ullEnd));
    }
    return -1;
}

} // namespace

UPDATE_MTD_SIZE_PFN g_pfnMtdSize = UPDATE_GetMtdSize;
UPDATE_MTD_BAD_BLOCKS_PFN g_pfnMtdBadBlocks = UPDATE_GetMtdBadBlocks;

int UPDATE_CheckEntry(const UPDATE_INSTALL_CTX_S *pstCtx, std::size_t ulEntry)
{
    const UPDATE_FILE_STRUCT_S *pstFile = UPDATE_EntryFile(pstCtx, ulEntry);
    /* The configuration partition is only erased: nothing of the package
     * goes into it. */
    if (pstFile == nullptr || ulEntry == UPDATE_MTD_CONFIG)
    {
        return 0;
    }
    const int iSlot = g_pstMtdMap->astEntry[ulEntry].iFileIndex;
    if (UPDATE_CheckInPackage(*pstFile, iSlot, pstCtx->pstPackage) != 0)
    {
        return -1;
    }
    return UPDATE_CheckInRegion(*pstFile, iSlot, ulEntry);
}

int UPDATE_WriteEntry(const UPDATE_INSTALL_CTX_S *pstCtx, std::size_t ulEntry, bool bEchoDescriptor)
{
    const UPDATE_MTD_ENTRY_S &stEntry = g_pstMtdMap->astEntry[ulEntry];
    if (stEntry.iFileIndex < 0 ||
        UPDATE_IsSlotEmpty(pstCtx->pstFileStruct, pstCtx->ulSubImageCount,
                           static_cast<unsigned long>(stEntry.iFileIndex)))
    {
        UPDATE_LOG_ECHO("package slot %d is empty, nothing written to %s.\n", stEntry.iFileIndex,
                        stEntry.pszMtdDev != nullptr ? stEntry.pszMtdDev : "(none)");
        return 0;
    }
    if (stEntry.pszMtdDev == nullptr)
    {
        UPDATE_LOG_ECHO("board has no device for package slot %d, nothing written.\n",
                        stEntry.iFileIndex);
        return 0;
    }
    const UPDATE_FILE_STRUCT_S &stFile = pstCtx->pstFileStruct[stEntry.iFileIndex];
    /* FileName comes from the package and need not end inside its field. */
    const int iNameLen = static_cast<int>(sizeof(stFile.FileName));
    if (bEchoDescriptor)
    {
        UPDATE_LOG_ECHO("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
                        iNameLen, stFile.FileName, static_cast<int>(stFile.FileLength),
                        static_cast<int>(stFile.FileOffset), static_cast<int>(stFile.FlashOffset));
    }
    else
    {
        UPDATE_LOG("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", iNameLen,
                   stFile.FileName, static_cast<int>(stFile.FileLength),
                   static_cast<int>(stFile.FileOffset), static_cast<int>(stFile.FlashOffset));
    }
    if (UPDATE_CheckEntry(pstCtx, ulEntry) != 0)
    {
        return -1;
    }
    /* The flash tools read the package by its name: before anything is
     * erased, that name must still lead to the held bytes. */
    const UPDATE_PACKAGE_S *pstPkg = pstCtx->pstPackage;
    if (UPDATE_CheckHeldName(pstPkg) != 0)
    {
        return -1;
    }
    return UPDATE_WriteFlash(stEntry.pszMtdDev, pstPkg->szBinFile, g_pstMtdMap->ulFlashType,
                             stFile.FileOffset, stFile.FileLength, stFile.FlashOffset);
}
