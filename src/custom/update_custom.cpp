#define UPDATE_LOG_SOURCE "update.cpp"
#include "custom/update_custom.h"

#include "common/update_defs.h"
#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "custom/update_manu.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{

/* ZIP record signatures and sizes (all integers little-endian). */
constexpr std::uint32_t UPDATE_ZIP_LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t UPDATE_ZIP_CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t UPDATE_ZIP_END_SIG = 0x06054b50;
constexpr std::uint32_t UPDATE_ZIP_DESC_SIG = 0x08074b50;
constexpr std::size_t UPDATE_ZIP_LOCAL_LEN = 30;
constexpr std::size_t UPDATE_ZIP_CENTRAL_LEN = 46;
constexpr std::size_t UPDATE_ZIP_END_LEN = 22;
constexpr std::size_t UPDATE_ZIP_END_SEARCH =
    UPDATE_ZIP_END_LEN + 0xffff; /* end record + comment */
constexpr std::size_t UPDATE_ZIP_NAME_LEN = 0x10000;
constexpr unsigned UPDATE_ZIP_FLAG_DESC = 0x0008; /* sizes follow the data */

/* The private folder the archive is unpacked into (a mkdtemp template
 * inside the staging folder), and the names in it of what stood at the oem
 * folder's name before and after. */
constexpr const char *UPDATE_CUSTOM_STAGE = "custom.XXXXXX";
constexpr const char *UPDATE_STAGE_OLD = ".old";
constexpr const char *UPDATE_STAGE_DONE = ".done";
constexpr mode_t UPDATE_OEM_DIR_MODE = 0700;
constexpr int UPDATE_OEM_TAKE_TRIES = 3;
constexpr int UPDATE_STAGE_FTW_FDS = 16;
/* What is kept of an unpacked member's mode: no write for group and others,
 * no set-id bits. */
constexpr mode_t UPDATE_UNPACKED_MODE_MASK = 0755;
/* The resource archive that tar fills. */
constexpr mode_t UPDATE_RES_PACK_MODE = 0644;

enum UPDATE_ZIP_VERDICT_E
{
    UPDATE_ZIP_SAFE,
    UPDATE_ZIP_ESCAPES,
    UPDATE_ZIP_LINK,
    UPDATE_ZIP_UNCHECKED,
};

std::uint32_t UPDATE_Le16(const unsigned char *pucData)
{
    return static_cast<std::uint32_t>(pucData[0] | (pucData[1] << 8));
}

std::uint32_t UPDATE_Le32(const unsigned char *pucData)
{
    return UPDATE_Le16(pucData) | (UPDATE_Le16(pucData + 2) << 16);
}

bool UPDATE_ReadAt(int iFd, off_t lOffset, void *pData, std::size_t ulLen)
{
    return pread(iFd, pData, ulLen, lOffset) == static_cast<ssize_t>(ulLen);
}

/* A member name stays below the folder it is unpacked into when it is not
 * absolute and has no ".." step; a NUL inside would hide the rest. */
bool UPDATE_ZipNameSafe(const unsigned char *pucName, std::size_t ulLen)
{
    if (ulLen > 0 && pucName[0] == '/')
    {
        return false;
    }
    std::size_t ulStart = 0;
    for (std::size_t ulPos = 0; ulPos <= ulLen; ulPos++)
    {
        if (ulPos < ulLen && pucName[ulPos] == '\0')
        {
            return false;
        }
        if (ulPos == ulLen || pucName[ulPos] == '/')
        {
            if (ulPos - ulStart == 2 && pucName[ulStart] == '.' && pucName[ulStart + 1] == '.')
            {
                return false;
            }
            ulStart = ulPos + 1;
        }
    }
    return true;
}

UPDATE_ZIP_VERDICT_E UPDATE_CheckName(int iFd, off_t lOffset, std::size_t ulLen,
                                      unsigned char *pucName)
{
    if (!UPDATE_ReadAt(iFd, lOffset, pucName, ulLen))
    {
        return UPDATE_ZIP_UNCHECKED;
    }
    return UPDATE_ZipNameSafe(pucName, ulLen) ? UPDATE_ZIP_SAFE : UPDATE_ZIP_ESCAPES;
}

/* The fixed part of the central entry at *plEntry into aucHead, and *plEntry
 * moved past the entry's name, extra field and comment to the next entry.
 * false when the fixed part cannot be read. */
bool UPDATE_NextCentral(int iFd, off_t *plEntry,
                        std::array<unsigned char, UPDATE_ZIP_CENTRAL_LEN> &aucHead)
{
    if (!UPDATE_ReadAt(iFd, *plEntry, aucHead.data(), aucHead.size()))
    {
        return false;
    }
    *plEntry += static_cast<off_t>(UPDATE_ZIP_CENTRAL_LEN + UPDATE_Le16(&aucHead[28]) +
                                   UPDATE_Le16(&aucHead[30]) + UPDATE_Le16(&aucHead[32]));
    return true;
}

/* The central directory: every name, and no symbolic link. Stores the entry
 * count and the offset of the first entry; *pulCount stays 0 without one. */
UPDATE_ZIP_VERDICT_E UPDATE_CheckCentral(int iFd, off_t lSize, unsigned char *pucBuf,
                                         std::size_t *pulCount, off_t *plFirst, std::size_t *pulBad,
                                         std::uint64_t *pullUnpacked)
{
    std::size_t ulTail = lSize < static_cast<off_t>(UPDATE_ZIP_END_SEARCH)
                             ? static_cast<std::size_t>(lSize)
                             : UPDATE_ZIP_END_SEARCH;
    if (ulTail < UPDATE_ZIP_END_LEN ||
        !UPDATE_ReadAt(iFd, lSize - static_cast<off_t>(ulTail), pucBuf, ulTail))
    {
        return UPDATE_ZIP_SAFE;
    }
    std::size_t ulEnd = ulTail - UPDATE_ZIP_END_LEN + 1;
    const unsigned char *pucEnd = nullptr;
    while (ulEnd-- > 0)
    {
        if (UPDATE_Le32(pucBuf + ulEnd) == UPDATE_ZIP_END_SIG)
        {
            pucEnd = pucBuf + ulEnd;
            break;
        }
    }
    if (pucEnd == nullptr)
    {
        return UPDATE_ZIP_SAFE;
    }
    /* Read before the buffer takes the names. */
    std::size_t ulCount = UPDATE_Le16(pucEnd + 10);
    off_t lEntry = UPDATE_Le32(pucEnd + 16);
    *plFirst = lEntry;
    for (std::size_t ulIdx = 0; ulIdx < ulCount; ulIdx++)
    {
        *pulBad = ulIdx;
        std::array<unsigned char, UPDATE_ZIP_CENTRAL_LEN> aucHead{};
        off_t lThis = lEntry;
        if (!UPDATE_NextCentral(iFd, &lEntry, aucHead) ||
            UPDATE_Le32(aucHead.data()) != UPDATE_ZIP_CENTRAL_SIG)
        {
            return UPDATE_ZIP_UNCHECKED;
        }
        std::size_t ulNameLen = UPDATE_Le16(&aucHead[28]);
        UPDATE_ZIP_VERDICT_E eVerdict = UPDATE_CheckName(
            iFd, lThis + static_cast<off_t>(UPDATE_ZIP_CENTRAL_LEN), ulNameLen, pucBuf);
        if (eVerdict != UPDATE_ZIP_SAFE)
        {
            return eVerdict;
        }
        *pullUnpacked += UPDATE_Le32(&aucHead[24]);
        std::uint32_t uMode = UPDATE_Le32(&aucHead[38]) >> 16;
        /* The file type in the high half of the external attributes, as Unix
         * zip tools store it; unzip makes a link of such a member. */
        if ((uMode & S_IFMT) == S_IFLNK)
        {
            return UPDATE_ZIP_LINK;
        }
    }
    *pulCount = ulCount;
    return UPDATE_ZIP_SAFE;
}

/* Compressed size of central entry ulIdx, for local records whose sizes
 * follow their data. */
bool UPDATE_CentralSize(int iFd, off_t lFirst, std::size_t ulIdx, std::uint32_t *puSize)
{
    off_t lEntry = lFirst;
    std::array<unsigned char, UPDATE_ZIP_CENTRAL_LEN> aucHead{};
    for (std::size_t ulPos = 0; ulPos <= ulIdx; ulPos++)
    {
        if (!UPDATE_NextCentral(iFd, &lEntry, aucHead))
        {
            return false;
        }
    }
    *puSize = UPDATE_Le32(&aucHead[20]);
    return true;
}

/* The local records from the start of the file, one after the other, as a
 * reader that streams the archive meets them: every name. */
UPDATE_ZIP_VERDICT_E UPDATE_CheckLocal(int iFd, unsigned char *pucName, std::size_t ulCount,
                                       off_t lFirst, std::size_t *pulBad,
                                       std::uint64_t *pullUnpacked)
{
    off_t lPos = 0;
    for (std::size_t ulIdx = 0;; ulIdx++)
    {
        *pulBad = ulIdx;
        std::array<unsigned char, UPDATE_ZIP_LOCAL_LEN> aucHead{};
        if (!UPDATE_ReadAt(iFd, lPos, aucHead.data(), aucHead.size()) ||
            UPDATE_Le32(aucHead.data()) != UPDATE_ZIP_LOCAL_SIG)
        {
            /* The central directory, the end of the file, or no ZIP: unzip
             * stops here as well. */
            return UPDATE_ZIP_SAFE;
        }
        std::size_t ulNameLen = UPDATE_Le16(&aucHead[26]);
        UPDATE_ZIP_VERDICT_E eVerdict = UPDATE_CheckName(
            iFd, lPos + static_cast<off_t>(UPDATE_ZIP_LOCAL_LEN), ulNameLen, pucName);
        if (eVerdict != UPDATE_ZIP_SAFE)
        {
            return eVerdict;
        }
        *pullUnpacked += UPDATE_Le32(&aucHead[22]);
        std::uint32_t uDataLen = UPDATE_Le32(&aucHead[18]);
        bool bDesc = (UPDATE_Le16(&aucHead[6]) & UPDATE_ZIP_FLAG_DESC) != 0;
        if (bDesc && (ulIdx >= ulCount || !UPDATE_CentralSize(iFd, lFirst, ulIdx, &uDataLen)))
        {
            return UPDATE_ZIP_UNCHECKED;
        }
        lPos += static_cast<off_t>(UPDATE_ZIP_LOCAL_LEN + ulNameLen + UPDATE_Le16(&aucHead[28]) +
                                   uDataLen);
        if (bDesc)
        {
            unsigned char aucSig[4] = {0};
            bool bSig = UPDATE_ReadAt(iFd, lPos, aucSig, sizeof(aucSig)) &&
                        UPDATE_Le32(aucSig) == UPDATE_ZIP_DESC_SIG;
            lPos += bSig ? 16 : 12;
        }
    }
}

/* The archive is unpacked only when what it announces fits into the free
 * space of the staging folder. */
int UPDATE_CheckZipRoom(const char *pszZip, std::uint64_t ullUnpacked)
{
    struct statvfs stFs = {};
    if (statvfs(g_pstCustomPaths->pszTmpDir, &stFs) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("Refused archive %s: free space of %s unknown, error: %s.\n", pszZip,
                        g_pstCustomPaths->pszTmpDir, UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    std::uint64_t ullFree = static_cast<std::uint64_t>(stFs.f_bavail) * stFs.f_frsize;
    if (ullUnpacked > ullFree)
    {
        UPDATE_LOG_ECHO("Refused archive %s: it unpacks to %llu bytes, %s has %llu free.\n", pszZip,
                        static_cast<unsigned long long>(ullUnpacked), g_pstCustomPaths->pszTmpDir,
                        static_cast<unsigned long long>(ullFree));
        return -1;
    }
    return 0;
}

/* Moves whatever stands at pszPath (a link, a file, a folder of anyone's)
 * into the private folder pszStage as pszAs, where it can be removed safely
 * with the rest. 0 when the name is free afterwards. */
int UPDATE_MoveAside(const char *pszPath, const char *pszStage, const char *pszAs)
{
    char szAside[UPDATE_PATH_LEN] = {0};
    snprintf(szAside, sizeof(szAside), "%s/%s", pszStage, pszAs);
    if (rename(pszPath, szAside) == 0 || errno == ENOENT)
    {
        return 0;
    }
    return -1;
}

/* Takes the write bits for group and others from what unzip made: the
 * archive's modes would let another user change a member in the oem folder
 * or the logo moved out of it before it is applied. Links are refused by the
 * member check; one here is left as it is. */
int UPDATE_RestrictMode(const char *pszPath, const struct stat *pstInfo, int iType, FTW *)
{
    if (iType != FTW_SL && iType != FTW_SLN)
    {
        (void)chmod(pszPath, pstInfo->st_mode & UPDATE_UNPACKED_MODE_MASK);
    }
    return 0;
}

/* The unpacked "oem" folder of pszStage takes the oem folder's name; what
 * stood there goes into the stage. An archive without one leaves an empty
 * folder of our own, so that nothing another user put there is applied. */
int UPDATE_TakeOemDir(const char *pszStage)
{
    const char *pszOemDir = g_pstCustomPaths->pszOemDir;
    (void)nftw(pszStage, UPDATE_RestrictMode, UPDATE_STAGE_FTW_FDS, FTW_PHYS);
    char szUnpacked[UPDATE_PATH_LEN] = {0};
    snprintf(szUnpacked, sizeof(szUnpacked), "%s/oem", pszStage);
    struct stat stInfo = {};
    if (lstat(szUnpacked, &stInfo) != 0 && mkdir(szUnpacked, UPDATE_OEM_DIR_MODE) != 0)
    {
        return -1;
    }
    for (int iTry = 0; iTry < UPDATE_OEM_TAKE_TRIES; iTry++)
    {
        char szAs[UPDATE_PATH_LEN] = {0};
        snprintf(szAs, sizeof(szAs), "%s%d", UPDATE_STAGE_OLD, iTry);
        if (UPDATE_MoveAside(pszOemDir, pszStage, szAs) != 0)
        {
            break;
        }
        if (rename(szUnpacked, pszOemDir) == 0)
        {
            return 0;
        }
    }
    char szErr[UPDATE_ERROR_TEXT_LEN] = {};
    UPDATE_LOG_ECHO("move %s to %s failed, error: %s\n", szUnpacked, pszOemDir,
                    UPDATE_ErrorText(errno, szErr));
    return -1;
}

} // namespace

int UPDATE_CheckZipMembers(const char *pszZip, std::uint64_t *pullUnpacked)
{
    UPDATE_FdHolder stFd(open(pszZip, O_RDONLY | O_CLOEXEC));
    struct stat stStat;
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stStat) != 0)
    {
        /* unzip reports what it cannot open. */
        return 0;
    }
    UPDATE_HeapHolder<unsigned char> stBuf = UPDATE_CallocArray<unsigned char>(
        UPDATE_ZIP_END_SEARCH > UPDATE_ZIP_NAME_LEN ? UPDATE_ZIP_END_SEARCH : UPDATE_ZIP_NAME_LEN);
    if (!stBuf.IsSet())
    {
        UPDATE_LOG_ECHO("Refused archive %s: member %lu cannot be checked.\n", pszZip, 0UL);
        return -1;
    }

    std::size_t ulCount = 0;
    std::size_t ulBad = 0;
    off_t lFirst = 0;
    /* What unzip may write: the larger of the two lists' sums, since a
     * reader that streams the archive goes by the local records. */
    std::uint64_t ullCentral = 0;
    std::uint64_t ullLocal = 0;
    UPDATE_ZIP_VERDICT_E eVerdict = UPDATE_CheckCentral(stFd.Get(), stStat.st_size, stBuf.Get(),
                                                        &ulCount, &lFirst, &ulBad, &ullCentral);
    if (eVerdict == UPDATE_ZIP_SAFE)
    {
        eVerdict = UPDATE_CheckLocal(stFd.Get(), stBuf.Get(), ulCount, lFirst, &ulBad, &ullLocal);
    }
    unsigned long ulMember = static_cast<unsigned long>(ulBad);
    switch (eVerdict)
    {
    case UPDATE_ZIP_SAFE:
        if (pullUnpacked != nullptr)
        {
            *pullUnpacked = ullCentral > ullLocal ? ullCentral : ullLocal;
        }
        return 0;
    case UPDATE_ZIP_ESCAPES:
        UPDATE_LOG_ECHO("Refused archive %s: member %lu has an unsafe name.\n", pszZip, ulMember);
        break;
    case UPDATE_ZIP_LINK:
        UPDATE_LOG_ECHO("Refused archive %s: member %lu is a symbolic link.\n", pszZip, ulMember);
        break;
    case UPDATE_ZIP_UNCHECKED:
        UPDATE_LOG_ECHO("Refused archive %s: member %lu cannot be checked.\n", pszZip, ulMember);
        break;
    }
    return -1;
}

int UPDATE_LoadLogoFile(const char *pszResName)
{
    const UPDATE_CUSTOM_PATHS_S *pstPaths = g_pstCustomPaths;
    char szPath[UPDATE_PATH_LEN] = {0};
    snprintf(szPath, sizeof(szPath), "%s/%s", pstPaths->pszOemDir, pszResName);
    if (!UPDATE_FileExists(szPath))
    {
        return 0;
    }

    /* A link, file or empty folder that another user put under the name
     * goes first, so that the logo takes the name itself. */
    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "%s/%s", pstPaths->pszTmpDir, pszResName);
    (void)UPDATE_RemoveTmpName(szCmd);
    snprintf(szCmd, sizeof(szCmd), "mv %s/%s %s/", pstPaths->pszOemDir, pszResName,
             pstPaths->pszTmpDir);
    (void)FUNC_ExecCmd(szCmd);

    snprintf(szCmd, sizeof(szCmd), "flash_tool w %s/%s", pstPaths->pszTmpDir, pszResName);
    UPDATE_LOG("%s\n", szCmd);
    return FUNC_ExecCmd(szCmd);
}

int UPDATE_LoadResFile(const char *pszResName)
{
    const UPDATE_CUSTOM_PATHS_S *pstPaths = g_pstCustomPaths;
    char szPath[UPDATE_PATH_LEN] = {0};
    snprintf(szPath, sizeof(szPath), "%s/%s", pstPaths->pszOemDir, pszResName);
    if (!UPDATE_FileExists(szPath))
    {
        return 0;
    }

    /* tar fills a new file of our own, never what stood under the name. */
    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "%s/%s", pstPaths->pszTmpDir, UPDATE_CUSTOM_RES_PACK);
    UPDATE_FdHolder stPack(
        UPDATE_OpenTmpName(szCmd, O_WRONLY, UPDATE_RES_PACK_MODE, UPDATE_TMP_NEW));
    if (!stPack.IsOpen())
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("open %s failed, error: %s\n", szCmd, UPDATE_ErrorText(errno, szErr));
        return -1;
    }
    (void)stPack.Close();
    snprintf(szCmd, sizeof(szCmd), "cd %s;tar zcvf %s/%s %s;cd -", pstPaths->pszOemDir,
             pstPaths->pszTmpDir, UPDATE_CUSTOM_RES_PACK, pszResName);
    (void)FUNC_ExecCmd(szCmd);

    snprintf(szCmd, sizeof(szCmd), "flash_tool w %s/%s", pstPaths->pszTmpDir,
             UPDATE_CUSTOM_RES_PACK);
    UPDATE_LOG("%s\n", szCmd);
    return FUNC_ExecCmd(szCmd);
}

int UPDATE_UnpackCustom(const char *pszCustomZip, char (&szStage)[UPDATE_PATH_LEN])
{
    const UPDATE_CUSTOM_PATHS_S *pstPaths = g_pstCustomPaths;
    /* Member names come from the package: an archive that would write
     * outside the staging folder is not unpacked at all. */
    std::uint64_t ullUnpacked = 0;
    if (UPDATE_CheckZipMembers(pszCustomZip, &ullUnpacked) != 0 ||
        UPDATE_CheckZipRoom(pszCustomZip, ullUnpacked) != 0)
    {
        UPDATE_LOG("tar file %s failed.", pszCustomZip);
        return -1;
    }

    /* A folder of our own that no one else can enter: nothing that another
     * user leaves in /tmp is unpacked into or through, and every member,
     * inside "oem" or not, goes with the folder afterwards. */
    snprintf(szStage, sizeof(szStage), "%s/%s", pstPaths->pszTmpDir, UPDATE_CUSTOM_STAGE);
    if (mkdtemp(szStage) == nullptr)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("create %s failed, error: %s\n", szStage, UPDATE_ErrorText(errno, szErr));
        szStage[0] = '\0';
        return -1;
    }

    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "unzip -o %s -d %s </dev/null", pszCustomZip, szStage);
    UPDATE_LOG("%s .", szCmd);
    int iRet = FUNC_CheckShellArg(pszCustomZip, "archive path") == 0 ? FUNC_ExecCmd(szCmd) : -1;
    if (iRet == 0 && UPDATE_TakeOemDir(szStage) != 0)
    {
        iRet = -1;
    }
    if (iRet != 0)
    {
        UPDATE_LOG("tar file %s failed.", pszCustomZip);
        UPDATE_RemoveCustom(szStage);
        szStage[0] = '\0';
    }
    return iRet;
}

void UPDATE_RemoveCustom(const char *pszStage)
{
    if (pszStage[0] == '\0')
    {
        return;
    }
    (void)UPDATE_MoveAside(g_pstCustomPaths->pszOemDir, pszStage, UPDATE_STAGE_DONE);
    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pszStage);
    (void)FUNC_ExecCmd(szCmd);
}

int UPDATE_LoadCustom(const char *pszCustomZip)
{
    const UPDATE_CUSTOM_PATHS_S *pstPaths = g_pstCustomPaths;
    char szStage[UPDATE_PATH_LEN] = {0};
    int iRet = UPDATE_UnpackCustom(pszCustomZip, szStage);
    if (iRet != 0)
    {
        return iRet;
    }

    char szPath[UPDATE_PATH_LEN] = {0};
    snprintf(szPath, sizeof(szPath), "%s/%s", pstPaths->pszOemDir, UPDATE_CUSTOM_MANUINFO);
    if (UPDATE_LoadManuInfo(szPath) != 0)
    {
        UPDATE_LOG("UPDATE_LoadManuInfo failed.");
    }
    snprintf(szPath, sizeof(szPath), "%s/%s", pstPaths->pszOemDir, UPDATE_CUSTOM_CFGINFO);
    if (UPDATE_LoadCfgInfo(szPath) != 0)
    {
        UPDATE_LOG("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile(UPDATE_CUSTOM_LOGO) != 0)
    {
        UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", UPDATE_CUSTOM_LOGO);
    }
    if (UPDATE_LoadResFile(UPDATE_CUSTOM_RES) != 0)
    {
        UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", UPDATE_CUSTOM_RES);
    }
    UPDATE_RemoveCustom(szStage);
    return 0;
}
