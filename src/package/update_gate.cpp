#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_gate.h"

#include "common/update_log.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "package/update_cover.h"

int UPDATE_GatePackage(const UPDATE_GATE_S *pstGate, const UPDATE_PACKAGE_S *pstPkg,
                       const UPDATE_FILE_STRUCT_S *pstTable, unsigned long ulCount,
                       UPDATE_HEAD_INFO_S *pstHead)
{
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    char szCompatList[UPDATE_COMPAT_LIST_LEN + 1] = {};
    if (UPDATE_ReadHeldHead(pstPkg, szHead, szCompatList) != 0)
    {
        UPDATE_LOG_ECHO("Read version file failed!");
        return UPDATE_RESULT_FAILED;
    }
    UPDATE_LOG("read head:%s, compatlist: %s\n", szHead, szCompatList);

    std::uint32_t uCrcNum = 0;
    /* A mark of other bytes is no mark for this package. */
    const UPDATE_BEGUN_S *pstBegun =
        pstGate->pstBegun != nullptr && UPDATE_BegunNamesPackage(pstGate->pstBegun, pstPkg)
            ? pstGate->pstBegun
            : nullptr;
    UPDATE_HEAD_INFO_S stImage = {};
    int iRet =
        UPDATE_CheckUpdateValidFloor(pstGate->pstIdentity, pstGate->pstFloor, pstGate->usForceFlag,
                                     szHead, szCompatList, &uCrcNum, pstBegun, &stImage);
    /* The check has cut the head text down to the package's inner version. */
    (void)UPDATE_CopyText(pstHead->szInnerVersion, szHead);
    (void)UPDATE_CopyText(pstHead->szPubVersion, stImage.szPubVersion);
    pstHead->uCrcNum = uCrcNum;
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("check update valid failed.\n");
        return iRet;
    }

    /* "-force" or not: a device with trust keys takes only what they signed. */
    iRet = UPDATE_CheckSignature(pstGate->pstTrust, pstPkg->stFd.Get(),
                                 pstPkg->bDigested ? &pstPkg->stSign : nullptr);
    if (iRet != 0)
    {
        return iRet;
    }

    /* The header, the table and the sub-images as the package's cover record
     * covers them, "-force" or not; a package without one is checked as
     * before (with trust keys the signature covers them already). */
    iRet = UPDATE_CheckCover(pstPkg->bMeasured ? pstPkg->iCover
                                               : UPDATE_CoverCheckFd(pstPkg->stFd.Get()));
    if (iRet != 0)
    {
        return iRet;
    }

    /* The CRC of the held bytes was measured when they were read; nothing
     * reads them again to check it. */
    if (pstGate->bCheckCrc && (!pstPkg->bMeasured || pstPkg->uCrcNum != uCrcNum))
    {
        UPDATE_LOG("Read head crc: %u, count file crc: %u.", uCrcNum, pstPkg->uCrcNum);
        UPDATE_LOG_ECHO("update check crc failed.\n");
        return UPDATE_RESULT_BAD_CRC;
    }

    if (pstGate->pfnStructure != nullptr)
    {
        return pstGate->pfnStructure(pstPkg, pstTable, ulCount, pstGate->pStructureArg);
    }
    return 0;
}
