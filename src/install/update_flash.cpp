#define UPDATE_LOG_SOURCE "update.cpp"
#include "install/update_flash.h"

#include "common/update_defs.h"
#include "common/update_exec.h"
#include "common/update_log.h"
#include "board/update_mtd.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

/* sleep() itself, which the lab's fast clock replaces. */
void UPDATE_FlashSleep(unsigned int uiSeconds)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's note is on SIGCHLD, which nothing here handles
    (void)sleep(uiSeconds);
}

/* True when pszMtdDev is the device of the selected map's entry at
 * ulEntry; an entry without a device never matches. */
bool UPDATE_IsMapDevice(std::size_t ulEntry, const char *pszMtdDev)
{
    const char *pszEntryDev = g_pstMtdMap->astEntry[ulEntry].pszMtdDev;
    return pszEntryDev != nullptr && strcmp(pszEntryDev, pszMtdDev) == 0;
}

/* The package path goes into the write commands as one word: it must be
 * safe there, must not read as an option, and must fit the word limit of
 * FUNC_RunCmdLine, which would otherwise refuse every write attempt (on NAND
 * after the partition was erased). */
int UPDATE_CheckBinFile(const char *pszBinFile)
{
    if (FUNC_CheckPathArg(pszBinFile, "package path") != 0)
    {
        return -1;
    }
    std::size_t ulLen = strlen(pszBinFile);
    if (ulLen >= FUNC_WORD_LEN)
    {
        UPDATE_LOG_ECHO("Package path too long: %d characters, the flash tools take at most %d\n",
                        static_cast<int>(ulLen), static_cast<int>(FUNC_WORD_LEN - 1));
        return -1;
    }
    return 0;
}

/* The last message of a write that failed for good. */
void UPDATE_EchoFinalFailure(bool bNor)
{
    if (bNor)
    {
        UPDATE_LOG_ECHO("NOR flash write final failed.\n");
    }
    else
    {
        UPDATE_LOG_ECHO("NAND flash write final failed.\n");
    }
}

/* Runs the write command up to ten times with a pause after each failure
 * but the last: 0 as soon as one attempt succeeds, -1 after the tenth. */
int UPDATE_RunWriteAttempts(const char *pszCmd, bool bNor)
{
    for (int iAttempt = 0; iAttempt < UPDATE_FLASH_ATTEMPTS; iAttempt++)
    {
        int iRet = FUNC_RunCmdLine(pszCmd);
        if (iRet == 0)
        {
            return 0;
        }
        if (bNor)
        {
            UPDATE_LOG_ECHO("NOR flash write failed[%d] error [%d]\n", iAttempt, iRet);
        }
        else
        {
            UPDATE_LOG_ECHO("NAND flash write failed[%d].\n", iAttempt);
        }
        if (iAttempt < UPDATE_FLASH_ATTEMPTS - 1)
        {
            g_pfnFlashPause(UPDATE_FLASH_PAUSE_SEC);
        }
    }
    UPDATE_EchoFinalFailure(bNor);
    return -1;
}

/* NOR: every write goes into the whole chip at the descriptor's flash
 * offset; the configuration partition is erased instead. */
int UPDATE_WriteNor(const char *pszMtdDev, const char *pszBinFile, std::uint32_t ulFileOffset,
                    std::uint32_t ulFileLength, std::uint32_t ulFlashOffset)
{
    char szCmd[UPDATE_PATH_LEN] = {0};
    if (UPDATE_IsMapDevice(UPDATE_MTD_CONFIG, pszMtdDev))
    {
        snprintf(szCmd, sizeof(szCmd), "%s flash_eraseall %s", UPDATE_BUSYBOX_PATH, pszMtdDev);
    }
    else
    {
        if (UPDATE_CheckBinFile(pszBinFile) != 0)
        {
            UPDATE_EchoFinalFailure(true);
            return -1;
        }
        snprintf(szCmd, sizeof(szCmd), "%s flashcp -g %lu -l %lu -o %lu %s %s", UPDATE_BUSYBOX_PATH,
                 static_cast<unsigned long>(ulFileOffset), static_cast<unsigned long>(ulFileLength),
                 static_cast<unsigned long>(ulFlashOffset), pszBinFile, UPDATE_NOR_CHIP_DEV);
    }
    UPDATE_LOG_ECHO("%s\n", szCmd);
    return UPDATE_RunWriteAttempts(szCmd, true);
}

/* NAND: erase the partition once, then write the sub-image from the start
 * of the partition; the configuration partition is only erased. */
int UPDATE_WriteNand(const char *pszMtdDev, const char *pszBinFile, std::uint32_t ulFileOffset,
                     std::uint32_t ulFileLength, bool bProgramOrWeb)
{
    bool bConfig = UPDATE_IsMapDevice(UPDATE_MTD_CONFIG, pszMtdDev);
    /* Checked before the erase, so that a path the write cannot take leaves
     * the partition untouched. */
    if (!bConfig && UPDATE_CheckBinFile(pszBinFile) != 0)
    {
        UPDATE_EchoFinalFailure(false);
        return -1;
    }

    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "%s flash_eraseall %s", UPDATE_BUSYBOX_PATH, pszMtdDev);
    UPDATE_LOG_ECHO("%s\n", szCmd);
    int iRet = FUNC_RunCmdLine(szCmd);
    if (iRet != 0)
    {
        UPDATE_LOG("Erase flash failed, err=%d\n", iRet);
        UPDATE_LOG_ECHO("Erase flash failed.\n");
        return iRet;
    }
    if (bConfig)
    {
        return 0;
    }

    snprintf(szCmd, sizeof(szCmd), "%s %s %s -g %lu -l %lu -m %s", UPDATE_NANDWRITE_PATH,
             bProgramOrWeb ? "-o" : "-p", pszMtdDev, static_cast<unsigned long>(ulFileOffset),
             static_cast<unsigned long>(ulFileLength), pszBinFile);
    UPDATE_LOG_ECHO("%s\n", szCmd);
    return UPDATE_RunWriteAttempts(szCmd, false);
}

} // namespace

UPDATE_FLASH_PAUSE_PFN g_pfnFlashPause = UPDATE_FlashSleep;

int UPDATE_WriteFlash(const char *pszMtdDev, const char *pszBinFile, std::uint32_t ulFlashType,
                      std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                      std::uint32_t ulFlashOffset)
{
    bool bProgramOrWeb = UPDATE_IsMapDevice(UPDATE_MTD_PROGRAM, pszMtdDev) ||
                         UPDATE_IsMapDevice(UPDATE_MTD_ACTIVEX, pszMtdDev);
    UPDATE_LOG_ECHO("Begin write flash, mtd:%s\n", pszMtdDev);

    int iRet = 0;
    if (ulFlashType == UPDATE_FLASH_NOR)
    {
        iRet = UPDATE_WriteNor(pszMtdDev, pszBinFile, ulFileOffset, ulFileLength, ulFlashOffset);
    }
    else
    {
        iRet = UPDATE_WriteNand(pszMtdDev, pszBinFile, ulFileOffset, ulFileLength, bProgramOrWeb);
    }
    if (iRet != 0)
    {
        return iRet;
    }
    UPDATE_LOG_ECHO("Write flash over.\n");
    return 0;
}
