/* The signature record and the signed bytes: the record's reader never reads
 * past the tail it is given and takes only a record that covers exactly the
 * bytes before it; a package signed here passes, and a changed byte anywhere
 * in what the signature covers fails it, unless it leaves the covered form
 * as it was (a byte inside the crcSum field that keeps the field's bounds).
 * The one read that measures a held package gives the same verdict from its
 * streamed digest, and the payload CRC of the CRC pass. The cover record
 * likewise: its reader takes only a record at the end or right before a
 * signature record that covers exactly the bytes before it; one made here
 * matches, a changed byte before it (but in the crcSum) makes it wrong, and
 * the one read and a read of the descriptor give the same verdict. */
#include "fuzz_support.h"
#include "package/update_cover.h"
#include "package/update_held.h"
#include "package/update_package.h"
#include "package/update_sign.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

FUZZ_MEMFILE_S g_stPackage;
EVP_PKEY *g_pstKey = nullptr;
UPDATE_TRUST_SET_S g_stSet = {};

void FUZZ_Init()
{
    static const unsigned char aucSeed[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                              12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                              23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    g_pstKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, aucSeed, sizeof(aucSeed));
    std::size_t ulLen = UPDATE_SIGN_KEY_LEN;
    FUZZ_REQUIRE(g_pstKey != nullptr &&
                     EVP_PKEY_get_raw_public_key(g_pstKey, g_stSet.astKey[0].aucKey, &ulLen) == 1,
                 "test key");
    g_stSet.ulCount = 1;
    g_stSet.bEnforce = true;
    g_stPackage = FUZZ_MemFileCreate("package");
}

void FUZZ_WritePackage(const std::vector<unsigned char> &aucBytes)
{
    FUZZ_REQUIRE(ftruncate(g_stPackage.iFd, 0) == 0 &&
                     pwrite(g_stPackage.iFd, aucBytes.data(), aucBytes.size(), 0) ==
                         static_cast<ssize_t>(aucBytes.size()),
                 "memory file write");
}

/* The signature's verdict; *piCover the cover record's. */
int FUZZ_Check(int *piCover)
{
    std::size_t ulKey = 99;
    int iRet = UPDATE_SignCheckFd(g_stPackage.iFd, &g_stSet, &ulKey);
    struct stat stInfo = {};
    FUZZ_REQUIRE(fstat(g_stPackage.iFd, &stInfo) == 0, "memory file size");
    UPDATE_PACKAGE_S stPkg = {};
    FUZZ_REQUIRE(UPDATE_MeasurePackage(g_stPackage.iFd, -1,
                                       static_cast<std::uint64_t>(stInfo.st_size), true,
                                       &stPkg) == 0,
                 "measure");
    std::uint32_t uCrc = 0;
    FUZZ_REQUIRE(UPDATE_CountFileCrc(g_stPackage.iFd, &uCrc) == 0 && uCrc == stPkg.uCrcNum,
                 "measured CRC %08x, CRC pass %08x", stPkg.uCrcNum, uCrc);
    FUZZ_REQUIRE(stPkg.bDigested, "no digest of a signed package's size");
    int iMeasured = UPDATE_SignCheckMeasured(g_stPackage.iFd, &stPkg.stSign, &g_stSet, &ulKey);
    FUZZ_REQUIRE(iMeasured == iRet, "measured digest gives %d, the file's %d", iMeasured, iRet);
    const int iCover = UPDATE_CoverCheckFd(g_stPackage.iFd);
    FUZZ_REQUIRE(iCover == stPkg.iCover, "measured cover %d, the file's %d", stPkg.iCover, iCover);
    *piCover = iCover;
    return iRet;
}

/* The reader on a heap copy of exactly the input's last 128 bytes (or all
 * of a shorter input). */
void FUZZ_CheckReader(const std::uint8_t *pucData, std::size_t ulSize)
{
    std::size_t ulTail = std::min(ulSize, UPDATE_SIGN_RECORD_SIZE);
    std::unique_ptr<unsigned char[]> pucTail(new unsigned char[ulTail == 0 ? 1 : ulTail]);
    memcpy(pucTail.get(), pucData + (ulSize - ulTail), ulTail);
    UPDATE_SIGN_RECORD_S stRec = {};
    stRec.uFlags = 0xA5A5A5A5U;
    int iRet = UPDATE_ParseSignRecord(pucTail.get(), ulTail, ulSize, &stRec);
    FUZZ_REQUIRE(iRet == UPDATE_SIGN_NONE || iRet == UPDATE_SIGN_PRESENT ||
                     iRet == UPDATE_SIGN_MALFORMED,
                 "result %d", iRet);
    if (iRet == UPDATE_SIGN_PRESENT)
    {
        FUZZ_REQUIRE(stRec.ullCovered + UPDATE_SIGN_RECORD_SIZE == ulSize &&
                         stRec.ullCovered >= UPDATE_PACKAGE_HEAD_SIZE && stRec.uFlags == 0 &&
                         memcmp(stRec.acMagic, UPDATE_SIGN_MAGIC.data(), 8) == 0,
                     "record taken: covered %llu of %zu",
                     static_cast<unsigned long long>(stRec.ullCovered), ulSize);
    }
    else
    {
        FUZZ_REQUIRE(stRec.uFlags == 0xA5A5A5A5U, "output written for result %d", iRet);
    }
    if (ulSize >= UPDATE_SIGN_RECORD_SIZE && iRet != UPDATE_SIGN_NONE)
    {
        FUZZ_REQUIRE(memcmp(pucData + ulSize - 8, UPDATE_SIGN_MAGIC.data(), 8) == 0,
                     "a record without the magic");
    }
}

/* The cover reader on a heap copy of exactly the input's last 192 bytes
 * (or all of a shorter input). */
void FUZZ_CheckCoverReader(const std::uint8_t *pucData, std::size_t ulSize)
{
    std::size_t ulTail = std::min(ulSize, UPDATE_COVER_TAIL_LEN);
    std::unique_ptr<unsigned char[]> pucTail(new unsigned char[ulTail == 0 ? 1 : ulTail]);
    memcpy(pucTail.get(), pucData + (ulSize - ulTail), ulTail);
    UPDATE_COVER_RECORD_S stRec = {};
    stRec.uFlags = 0xA5A5A5A5U;
    int iRet = UPDATE_ParseCoverRecord(pucTail.get(), ulTail, ulSize, &stRec);
    FUZZ_REQUIRE(iRet == UPDATE_COVER_NONE || iRet == UPDATE_COVER_PRESENT ||
                     iRet == UPDATE_COVER_MALFORMED,
                 "cover result %d", iRet);
    if (iRet != UPDATE_COVER_PRESENT)
    {
        FUZZ_REQUIRE(stRec.uFlags == 0xA5A5A5A5U, "cover output written for result %d", iRet);
        return;
    }
    const bool bSigned = ulSize >= UPDATE_SIGN_RECORD_SIZE &&
                         memcmp(pucData + ulSize - 8, UPDATE_SIGN_MAGIC.data(), 8) == 0;
    const std::size_t ulEnd = ulSize - (bSigned ? UPDATE_SIGN_RECORD_SIZE : 0);
    FUZZ_REQUIRE(stRec.ullCovered + UPDATE_COVER_RECORD_SIZE == ulEnd &&
                     stRec.ullCovered >= UPDATE_PACKAGE_HEAD_SIZE && stRec.uFlags == 0 &&
                     memcmp(pucData + ulEnd - 8, UPDATE_COVER_MAGIC.data(), 8) == 0,
                 "cover record taken: covered %llu of %zu",
                 static_cast<unsigned long long>(stRec.ullCovered), ulSize);
}

/* The input as the covered bytes of a package (zero-padded to its header),
 * with a cover record when bCover, signed with the test key the way pkgtool
 * signs. */
std::vector<unsigned char> FUZZ_Sign(const std::uint8_t *pucData, std::size_t ulSize, bool bCover)
{
    std::vector<unsigned char> aucPkg(pucData, pucData + ulSize);
    if (aucPkg.size() < UPDATE_PACKAGE_HEAD_SIZE)
    {
        aucPkg.resize(UPDATE_PACKAGE_HEAD_SIZE, 0);
    }
    FUZZ_WritePackage(aucPkg);
    if (bCover)
    {
        std::uint8_t aucCover[UPDATE_SHA256_LEN] = {};
        FUZZ_REQUIRE(UPDATE_CoverDigestFd(g_stPackage.iFd, aucPkg.size(), aucCover) == 0,
                     "cover digest");
        UPDATE_COVER_RECORD_S stCover = {};
        UPDATE_CoverMakeRecord(aucPkg.size(), aucCover, &stCover);
        const auto *pucCover = reinterpret_cast<const unsigned char *>(&stCover);
        aucPkg.insert(aucPkg.end(), pucCover, pucCover + sizeof(stCover));
        FUZZ_WritePackage(aucPkg);
    }
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
    unsigned char aucMsg[UPDATE_SIGN_MESSAGE_LEN] = {};
    FUZZ_REQUIRE(UPDATE_SignDigest(g_stPackage.iFd, aucPkg.size(), aucDigest) == 0, "digest");
    UPDATE_SignMessage(aucPkg.size(), aucDigest, aucMsg);
    UPDATE_SIGN_RECORD_S stRec = {};
    memcpy(stRec.aucKey, g_stSet.astKey[0].aucKey, sizeof(stRec.aucKey));
    std::size_t ulSigLen = sizeof(stRec.aucSignature);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> pstCtx(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
    FUZZ_REQUIRE(pstCtx &&
                     EVP_DigestSignInit(pstCtx.get(), nullptr, nullptr, nullptr, g_pstKey) == 1 &&
                     EVP_DigestSign(pstCtx.get(), stRec.aucSignature, &ulSigLen, aucMsg,
                                    sizeof(aucMsg)) == 1,
                 "sign");
    stRec.ullCovered = aucPkg.size();
    stRec.uRecordSize = UPDATE_SIGN_RECORD_SIZE;
    memcpy(stRec.acMagic, UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size());
    const auto *pucRec = reinterpret_cast<const unsigned char *>(&stRec);
    aucPkg.insert(aucPkg.end(), pucRec, pucRec + sizeof(stRec));
    return aucPkg;
}

std::vector<unsigned char> FUZZ_Canon(const std::vector<unsigned char> &aucPkg)
{
    unsigned char aucHead[UPDATE_HEAD_TEXT_LEN] = {};
    unsigned char aucCanon[UPDATE_HEAD_TEXT_LEN] = {};
    memcpy(aucHead, aucPkg.data(), sizeof(aucHead));
    UPDATE_SignCanonHead(aucHead, aucCanon);
    return {aucCanon, aucCanon + sizeof(aucCanon)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    static bool bInit = false;
    if (!bInit)
    {
        FUZZ_SilenceStdout();
        FUZZ_Init();
        bInit = true;
    }
    FUZZ_CheckReader(pucData, ulSize);
    FUZZ_CheckCoverReader(pucData, ulSize);

    const bool bCover = ulSize > 5 && (pucData[5] & 1) != 0;
    std::vector<unsigned char> aucSigned = FUZZ_Sign(pucData, ulSize, bCover);
    FUZZ_WritePackage(aucSigned);
    int iCover = 0;
    FUZZ_REQUIRE(FUZZ_Check(&iCover) == UPDATE_SIGN_OK, "a package signed here does not pass");
    FUZZ_REQUIRE(!bCover || iCover == UPDATE_COVER_MATCHES, "a cover made here does not match: %d",
                 iCover);

    /* One changed byte, its place and change taken from the input. */
    std::size_t ulCovered = aucSigned.size() - UPDATE_SIGN_RECORD_SIZE;
    std::uint32_t uPick = 0;
    memcpy(&uPick, pucData, std::min<std::size_t>(ulSize, sizeof(uPick)));
    std::size_t ulPos = uPick % ulCovered;
    unsigned char ucMask = ulSize > 4 && pucData[4] != 0 ? pucData[4] : 0x01;
    std::vector<unsigned char> aucChanged = aucSigned;
    aucChanged[ulPos] ^= ucMask;
    bool bSameCovered =
        ulPos < UPDATE_HEAD_TEXT_LEN && FUZZ_Canon(aucChanged) == FUZZ_Canon(aucSigned);
    FUZZ_WritePackage(aucChanged);
    int iRet = FUZZ_Check(&iCover);
    FUZZ_REQUIRE(bSameCovered ? iRet == UPDATE_SIGN_OK : iRet == UPDATE_SIGN_INVALID,
                 "byte %zu changed by 0x%02x: result %d", ulPos, ucMask, iRet);
    if (bCover)
    {
        /* Before the record: its digest sees the change; in it: it no
         * longer matches either. */
        const std::size_t ulCoverAt = ulCovered - UPDATE_COVER_RECORD_SIZE;
        FUZZ_REQUIRE(bSameCovered        ? iCover == UPDATE_COVER_MATCHES
                     : ulPos < ulCoverAt ? iCover == UPDATE_COVER_WRONG
                                         : iCover != UPDATE_COVER_MATCHES,
                     "byte %zu changed by 0x%02x: cover %d", ulPos, ucMask, iCover);
    }
    return 0;
}
