#define UPDATE_LOG_SOURCE "update_comm.cpp"
#include "install/update_ctx.h"

#include "common/update_log.h"
#include "common/update_text.h"
#include "install/update_flash.h"
#include "board/update_mtd.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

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
    return UPDATE_WriteFlash(stEntry.pszMtdDev, pstCtx->pszBinFile, g_pstMtdMap->ulFlashType,
                             stFile.FileOffset, stFile.FileLength, stFile.FlashOffset);
}
