#define UPDATE_LOG_SOURCE "update.cpp"
#include "custom/update_custom.h"

#include "common/update_defs.h"
#include "common/update_exec.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "custom/update_manu.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
                                         std::size_t *pulCount, off_t *plFirst, std::size_t *pulBad)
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
                                       off_t lFirst, std::size_t *pulBad)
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

} // namespace

int UPDATE_CheckZipMembers(const char *pszZip)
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
    UPDATE_ZIP_VERDICT_E eVerdict =
        UPDATE_CheckCentral(stFd.Get(), stStat.st_size, stBuf.Get(), &ulCount, &lFirst, &ulBad);
    if (eVerdict == UPDATE_ZIP_SAFE)
    {
        eVerdict = UPDATE_CheckLocal(stFd.Get(), stBuf.Get(), ulCount, lFirst, &ulBad);
    }
    unsigned long ulMember = static_cast<unsigned long>(ulBad);
    switch (eVerdict)
    {
    case UPDATE_ZIP_SAFE:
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

    char szCmd[UPDATE_PATH_LEN] = {0};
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

    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "cd %s;tar zcvf %s/%s %s;cd -", pstPaths->pszOemDir,
             pstPaths->pszTmpDir, UPDATE_CUSTOM_RES_PACK, pszResName);
    (void)FUNC_ExecCmd(szCmd);

    snprintf(szCmd, sizeof(szCmd), "flash_tool w %s/%s", pstPaths->pszTmpDir,
             UPDATE_CUSTOM_RES_PACK);
    UPDATE_LOG("%s\n", szCmd);
    return FUNC_ExecCmd(szCmd);
}

int UPDATE_LoadCustom(const char *pszCustomZip)
{
    const UPDATE_CUSTOM_PATHS_S *pstPaths = g_pstCustomPaths;
    /* Member names come from the package: an archive that would write
     * outside the staging folder is not unpacked at all. */
    if (UPDATE_CheckZipMembers(pszCustomZip) != 0)
    {
        UPDATE_LOG("tar file %s failed.", pszCustomZip);
        return -1;
    }

    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "mkdir -p %s;unzip %s -d %s", pstPaths->pszOemDir, pszCustomZip,
             pstPaths->pszTmpDir);
    UPDATE_LOG("%s .", szCmd);
    int iRet = FUNC_ExecCmd(szCmd);
    if (iRet != 0)
    {
        UPDATE_LOG("tar file %s failed.", pszCustomZip);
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
    return 0;
}
