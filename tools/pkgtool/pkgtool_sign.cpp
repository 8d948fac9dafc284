/* pkgtool keygen and sign: a maker's Ed25519 key pair (the private key at mode
 * 0600), and the signature record appended to a package, after which the
 * crcSum of the head is written anew, since the CRC covers the record. */
#include "pkgtool_sign.h"

#include "common/update_io.h"
#include "package/update_cover.h"
#include "package/update_crc.h"
#include "package/update_crypto.h"
#include "package/update_sign.h"
#include "pkgtool_core.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Makes Ed25519 key pairs and rewrites the tail of a package: cover record, then signature record,
// then a fresh crcSum in the head. The sign and attach commands share two steps: PKGTOOL_PlanSign
// only reads, checking the records present and building the message, and PKGTOOL_WriteSigned then
// writes what the plan holds. The sign-message command stops after the plan and outputs the
// message, so the private key can stay elsewhere. Both PKGTOOL_WriteSigned and uncover finish in
// PKGTOOL_EndAt, which must come last because the CRC is counted over the final bytes. The last
// functions put a cover record on a package and report who signed one.
const char *const PKGTOOL_KEYGEN_USAGE =
    "usage: pkgtool keygen PRIVATE PUBLIC [--passphrase-file FILE | --passphrase-env NAME]\n"
    "  Writes a new Ed25519 key pair in PEM: PRIVATE at mode 0600, PUBLIC (the device's\n"
    "  trust key, for /etc/update/trusted/) at 0644. Neither file may exist. With a\n"
    "  passphrase (the first line of FILE, or the variable NAME) PRIVATE is PKCS#8,\n"
    "  encrypted with AES-256.\n";
const char *const PKGTOOL_SIGN_USAGE =
    "usage: pkgtool sign FILE --key PRIVATE [--passphrase-file FILE | --passphrase-env NAME]\n"
    "  Appends the signature record (or replaces it), with a cover record before it when\n"
    "  the package has none, and writes the crcSum anew. An encrypted key's passphrase\n"
    "  comes from the first line of a file or from an environment variable.\n";
const char *const PKGTOOL_MESSAGE_USAGE =
    "usage: pkgtool sign-message FILE OUT\n"
    "  Writes to OUT (\"-\": standard output) the 96 bytes that the signature of FILE signs:\n"
    "  the context \"update package signed v1\", the covered length (64 bits, little end\n"
    "  first) and the SHA-512 digest of the covered bytes (with the cover record that\n"
    "  attach adds when FILE has none). FILE is not changed. Sign them elsewhere with the\n"
    "  Ed25519 key (openssl pkeyutl -sign -rawin), then attach the signature.\n";
const char *const PKGTOOL_ATTACH_USAGE =
    "usage: pkgtool attach FILE --signature SIG --public PUBLIC\n"
    "  Checks that SIG (the 64 bytes of an Ed25519 signature) is PUBLIC's (a PEM public\n"
    "  key) over FILE's signed message, then appends the signature record (or replaces\n"
    "  it) and writes the crcSum anew. A signature that does not verify writes nothing.\n";
const char *const PKGTOOL_UNCOVER_USAGE =
    "usage: pkgtool uncover FILE\n"
    "  Removes the cover record from the end of an unsigned FILE and writes the crcSum\n"
    "  anew: the package as pkgtool made it before it had one (to try what a device does\n"
    "  with such a package; the updater then checks the header by nothing).\n";

namespace
{

// Counted in bytes without the line end. PKGTOOL_ReadPassphrase sizes its buffer from this, and
// the limit also keeps the casts of the length to int in range.
constexpr std::size_t PKGTOOL_PASSPHRASE_MAX = 1023;

/* Writes the PEM text held by stBio into a new file of mode uMode. */
int PKGTOOL_WritePem(BIO *pstBio, const char *pszPath, mode_t uMode)
{
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, not a copy, so stBio must
    // stay alive and unchanged until the write below is done.
    char *pcData = nullptr;
    long lLen = BIO_get_mem_data(pstBio, &pcData);
    // O_EXCL makes an existing file an error, so a key that is already there is never overwritten.
    // The file is created with uMode at once, so a private key has no moment with wider
    // permissions.
    UPDATE_FdHolder stFd(
        open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uMode));
    if (!stFd.IsOpen())
    {
        PKGTOOL_Error("keygen: cannot create %s: %s", pszPath, strerror(errno));
        return -1;
    }
    /* The mode asked for, whatever the umask. */
    if (lLen <= 0 || fchmod(stFd.Get(), uMode) != 0 ||
        write(stFd.Get(), pcData, static_cast<std::size_t>(lLen)) != lLen || stFd.Close() != 0)
    {
        PKGTOOL_Error("keygen: cannot write %s: %s", pszPath, strerror(errno));
        return -1;
    }
    return 0;
}

/* Where a private key's passphrase comes from: never the command line. */
struct PKGTOOL_PASS_SRC_S
{
    // At most one of the two may be set; PKGTOOL_ReadPassphrase refuses both. With both null the
    // key is handled without a passphrase.
    const char *pszFile = nullptr;
    const char *pszEnv = nullptr;
};

/* The passphrase: the first line of the file (without its line end), or
 * the variable's value. *pbSet false when none is asked for. 0, or -1 after
 * a message. */
int PKGTOOL_ReadPassphrase(const char *pszCmd, const PKGTOOL_PASS_SRC_S &stSrc,
                           std::string *pstPass, bool *pbSet)
{
    *pbSet = false;
    // Checked before either source is read, so neither one silently wins over the other.
    if (stSrc.pszFile != nullptr && stSrc.pszEnv != nullptr)
    {
        PKGTOOL_Error("%s: --passphrase-file and --passphrase-env exclude each other", pszCmd);
        return -1;
    }
    if (stSrc.pszEnv != nullptr)
    {
        // An unset variable is an error of its own here; a variable that is set but empty gets
        // past this and is refused by the length check at the end.
        const char *pszValue = getenv(stSrc.pszEnv);
        if (pszValue == nullptr)
        {
            PKGTOOL_Error("%s: the variable %s of --passphrase-env is not set", pszCmd,
                          stSrc.pszEnv);
            return -1;
        }
        *pstPass = pszValue;
    }
    else if (stSrc.pszFile != nullptr)
    {
        UPDATE_FdHolder stFd(open(stSrc.pszFile, O_RDONLY | O_CLOEXEC));
        // Two bytes above the limit: the read may fill 1024, and the last one stays zero. A first
        // line of 1024 or more bytes therefore yields 1024, which is over 1023 and refused rather
        // than cut short unnoticed.
        char acText[PKGTOOL_PASSPHRASE_MAX + 2] = {};
        ssize_t lRead = stFd.IsOpen() ? read(stFd.Get(), acText, sizeof(acText) - 1) : -1;
        if (lRead < 0)
        {
            PKGTOOL_Error("%s: cannot read the passphrase file %s: %s", pszCmd, stSrc.pszFile,
                          strerror(errno));
            return -1;
        }
        // The cut is at the first CR or LF, so "abc\r\n" gives "abc". Without a line end
        // find_first_of returns npos, and substr then keeps the whole text.
        std::string stText(acText, static_cast<std::size_t>(lRead));
        *pstPass = stText.substr(0, stText.find_first_of("\r\n"));
    }
    else
    {
        // No source was named: success, with *pbSet still false and *pstPass untouched. Callers
        // must look at *pbSet, not at the string, to tell whether to encrypt or decrypt.
        return 0;
    }
    // Both sources meet here. An empty passphrase is refused rather than taken as "none", since
    // the user did ask for one.
    if (pstPass->empty() || pstPass->size() > PKGTOOL_PASSPHRASE_MAX)
    {
        PKGTOOL_Error("%s: the passphrase is empty or longer than %zu bytes", pszCmd,
                      PKGTOOL_PASSPHRASE_MAX);
        return -1;
    }
    *pbSet = true;
    return 0;
}

/* libcrypto asks for the passphrase here: the one given, or none (never a
 * prompt on the terminal). */
int PKGTOOL_PassphraseCb(char *pcBuf, int iSize, int /*iWrite*/, void *pUser)
{
    // pUser is the string that PKGTOOL_ReadPrivateKey passes as the last argument of
    // PEM_read_PrivateKey, or null when no passphrase was given.
    const auto *pstPass = static_cast<const std::string *>(pUser);
    if (pstPass == nullptr || pstPass->empty() || static_cast<int>(pstPass->size()) > iSize)
    {
        // A negative result tells libcrypto that there is no passphrase, so decryption fails. A
        // passphrase longer than iSize is refused too, as a shortened one would only look like a
        // wrong one.
        return -1;
    }
    /* libcrypto takes the length returned, no NUL. */
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(pcBuf, pstPass->data(), pstPass->size());
    return static_cast<int>(pstPass->size());
}

/* The private key of the PEM file pszPath, an Ed25519 key (encrypted with
 * pstPass, when given), or null. */
UPDATE_PkeyHolder PKGTOOL_ReadPrivateKey(const char *pszPath, const std::string *pstPass)
{
    UPDATE_FileHolder stFile(fopen(pszPath, "re"));
    if (!stFile.IsOpen())
    {
        PKGTOOL_Error("sign: cannot open %s: %s", pszPath, strerror(errno));
        return nullptr;
    }
    // The callback is asked only when the PEM is encrypted, so a plain key loads with or without
    // pstPass. The const_cast is needed for the void pointer of the libcrypto interface; the
    // callback reads the string and does not change it.
    UPDATE_PkeyHolder stKey(PEM_read_PrivateKey(stFile.Get(), nullptr, PKGTOOL_PassphraseCb,
                                                const_cast<std::string *>(pstPass)));
    // A missing file type, a wrong passphrase and a key of another algorithm such as RSA all end
    // here. The message can tell only whether a passphrase was supplied.
    if (!stKey || EVP_PKEY_id(stKey.get()) != EVP_PKEY_ED25519)
    {
        PKGTOOL_Error("sign: %s is not a PEM Ed25519 private key, or its passphrase is %s", pszPath,
                      pstPass != nullptr ? "wrong" : "missing");
        return nullptr;
    }
    return stKey;
}

/* The raw Ed25519 key of the PEM public key file pszPath. 0, or -1 after a
 * message. */
int PKGTOOL_ReadPublicKey(const char *pszCmd, const char *pszPath,
                          std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN])
{
    UPDATE_FileHolder stFile(fopen(pszPath, "re"));
    if (!stFile.IsOpen())
    {
        PKGTOOL_Error("%s: cannot open %s: %s", pszCmd, pszPath, strerror(errno));
        return -1;
    }
    UPDATE_PkeyHolder stKey(PEM_read_PUBKEY(stFile.Get(), nullptr, nullptr, nullptr));
    // ulLen goes in as the room in aucKey and comes back as the bytes written, so it is compared
    // again afterwards: the whole array must have been filled.
    std::size_t ulLen = sizeof(aucKey);
    if (!stKey || EVP_PKEY_id(stKey.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(stKey.get(), aucKey, &ulLen) != 1 || ulLen != sizeof(aucKey))
    {
        PKGTOOL_Error("%s: %s is not a PEM Ed25519 public key", pszCmd, pszPath);
        return -1;
    }
    return 0;
}

/* The head text with its crcSum field (after the third '$') replaced by
 * uCrc in decimal, as create writes it. -1 when the text has no such field
 * or the new text would push non-zero bytes out of the 256. */
int PKGTOOL_PutCrcSum(unsigned char (&aucHead)[UPDATE_HEAD_TEXT_LEN], std::uint32_t uCrc)
{
    std::size_t ulStart = 0;
    std::size_t ulEnd = 0;
    // ulStart and ulEnd bound the old field, ulEnd being the first byte behind it. They are equal
    // when the field is still empty, and the new number is then simply inserted.
    if (!UPDATE_FindCrcSumField(aucHead, &ulStart, &ulEnd))
    {
        return -1;
    }
    char szCrc[16] = {0};
    // The CRC is written as a signed number: 0xFFFFFFFF becomes "-1" and 0x80000000 becomes
    // "-2147483648", whose 11 characters and NUL are the longest case and fit the 16 bytes.
    int iLen = snprintf(szCrc, sizeof(szCrc), "%d", static_cast<std::int32_t>(uCrc));
    // The new text is the part before the field, the number, and the part behind it, so it may be
    // longer or shorter than the head. A 2-character field replaced by 11 characters gives 256 + 9
    // = 265 bytes.
    std::vector<unsigned char> aucNew(aucHead, aucHead + ulStart);
    aucNew.insert(aucNew.end(), szCrc, szCrc + iLen);
    aucNew.insert(aucNew.end(), aucHead + ulEnd, aucHead + sizeof(aucHead));
    // Looks only at the bytes that no longer fit, in that example the last 9. Zeros there are
    // padding and may go; anything else is text that would be lost, so the head is left as it was.
    for (std::size_t ulPos = sizeof(aucHead); ulPos < aucNew.size(); ulPos++)
    {
        if (aucNew[ulPos] != 0)
        {
            return -1;
        }
    }
    // Cuts off the checked padding when the text grew, or fills up with zeros when it shrank, so
    // the copy below has exactly the length of the head.
    aucNew.resize(sizeof(aucHead), 0);
    memcpy(aucHead, aucNew.data(), sizeof(aucHead));
    return 0;
}

/* Cuts the package on iFd to ullSize bytes and writes its crcSum anew.
 * An exit status. */
int PKGTOOL_EndAt(int iFd, std::uint64_t ullSize, const char *pszCmd, const char *pszFile,
                  std::uint32_t *puCrc)
{
    unsigned char aucHead[UPDATE_HEAD_TEXT_LEN] = {};
    // The order matters: the CRC is counted over the file at its new length, so the cut comes
    // first and any record must already be in place. The head is read afterwards to have its field
    // replaced.
    if (ftruncate(iFd, static_cast<off_t>(ullSize)) != 0 || UPDATE_CountFileCrc(iFd, puCrc) != 0 ||
        pread(iFd, aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead)))
    {
        PKGTOOL_Error("%s: cannot write %s: %s", pszCmd, pszFile, strerror(errno));
        // PKGTOOL_EXIT_USAGE also stands for files that cannot be read or written in these
        // commands, while PKGTOOL_EXIT_FAILED reports something wrong with the package's contents.
        // Scripts can tell the two apart by the exit status.
        return PKGTOOL_EXIT_USAGE;
    }
    if (PKGTOOL_PutCrcSum(aucHead, *puCrc) != 0)
    {
        PKGTOOL_Error("%s: the head text of %s has no room for its crcSum", pszCmd, pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    // The whole head text goes back in one write, and fsync makes a storage error show up here,
    // before the caller prints success.
    if (pwrite(iFd, aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead)) ||
        fsync(iFd) != 0)
    {
        PKGTOOL_Error("%s: cannot write %s: %s", pszCmd, pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    return PKGTOOL_EXIT_OK;
}

/* What a signature of the package on iFd will cover, and the message it
 * signs: the package without its signature record (ullBase bytes), with its
 * cover record, or one that is added (bAddCover). */
struct PKGTOOL_SIGN_PLAN_S
{
    // Length of the package without its old signature record, and the offset at which an added
    // cover record goes.
    std::uint64_t ullBase = 0;
    bool bAddCover = false;
    // Filled only when bAddCover is true. The digest is taken over these very bytes, so
    // PKGTOOL_WriteSigned must write them unchanged.
    UPDATE_COVER_RECORD_S stCover = {};
    // Equals ullBase, plus the size of the cover record when one is added. It is also the offset
    // of the signature record.
    std::uint64_t ullCovered = 0;
    // Binds both ullCovered and the digest, so it is valid only for the bytes as they stood when
    // the plan was made.
    unsigned char aucMsg[UPDATE_SIGN_MESSAGE_LEN] = {};
};

/* 0 with *pstPlan set, or an exit status after a message. A package whose
 * cover record does not match its bytes is not signed. */
int PKGTOOL_PlanSign(int iFd, const char *pszCmd, const char *pszFile, PKGTOOL_SIGN_PLAN_S *pstPlan)
{
    struct stat stSt = {};
    UPDATE_SIGN_RECORD_S stOld = {};
    // The result is tested in steps: -2 for a file that cannot be read, then malformed, then
    // present or none. stOld is used only in the present case.
    int iOld = UPDATE_ReadSignRecord(iFd, &stOld);
    if (fstat(iFd, &stSt) != 0 || iOld == -2)
    {
        PKGTOOL_Error("%s: cannot read %s: %s", pszCmd, pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    // A damaged record is not taken for package data: signing over it would leave it inside the
    // covered bytes for good.
    if (iOld == UPDATE_SIGN_MALFORMED)
    {
        PKGTOOL_Error("%s: %s ends in a malformed signature record", pszCmd, pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    /* A signed package is signed anew over the same bytes. */
    pstPlan->ullBase =
        iOld == UPDATE_SIGN_PRESENT ? stOld.ullCovered : static_cast<std::uint64_t>(stSt.st_size);
    // Also guards against an old signature record that claims fewer covered bytes than a header
    // has.
    if (pstPlan->ullBase < UPDATE_PACKAGE_HEAD_SIZE)
    {
        PKGTOOL_Error("%s: %s is shorter than the %zu-byte header", pszCmd, pszFile,
                      UPDATE_PACKAGE_HEAD_SIZE);
        return PKGTOOL_EXIT_FAILED;
    }
    unsigned char aucTail[UPDATE_COVER_RECORD_SIZE] = {};
    UPDATE_COVER_RECORD_S stCover = {};
    // Stays at none when the package is too short to hold a record behind its header, which leads
    // to one being added.
    int iCover = UPDATE_COVER_NONE;
    // The header is counted in, so header bytes are never parsed as a cover record and the
    // subtraction in the offset below cannot go under zero.
    if (pstPlan->ullBase >= UPDATE_PACKAGE_HEAD_SIZE + UPDATE_COVER_RECORD_SIZE)
    {
        if (pread(iFd, aucTail, sizeof(aucTail),
                  static_cast<off_t>(pstPlan->ullBase - sizeof(aucTail))) !=
            static_cast<ssize_t>(sizeof(aucTail)))
        {
            PKGTOOL_Error("%s: cannot read %s: %s", pszCmd, pszFile, strerror(errno));
            return PKGTOOL_EXIT_USAGE;
        }
        // The record is looked for directly before ullBase, the end of the package without its
        // signature, and is given that length to be checked against.
        iCover = UPDATE_ParseCoverRecord(aucTail, sizeof(aucTail), pstPlan->ullBase, &stCover);
    }
    std::uint8_t aucCover[UPDATE_SHA256_LEN] = {};
    const std::uint64_t ullCoverAt =
        iCover == UPDATE_COVER_PRESENT ? stCover.ullCovered : pstPlan->ullBase;
    // One digest serves two purposes. With a record present it runs over the bytes which that
    // record claims and is compared with it below; without one it runs over all of ullBase and
    // goes into the new record.
    if (iCover == UPDATE_COVER_MALFORMED || UPDATE_CoverDigestFd(iFd, ullCoverAt, aucCover) != 0)
    {
        PKGTOOL_Error("%s: %s", pszCmd,
                      iCover == UPDATE_COVER_MALFORMED ? "the cover record is malformed"
                                                       : strerror(errno));
        return iCover == UPDATE_COVER_MALFORMED ? PKGTOOL_EXIT_FAILED : PKGTOOL_EXIT_USAGE;
    }
    // Without this test a package altered after its cover record was made would get a valid
    // signature over contents that contradict the record.
    if (iCover == UPDATE_COVER_PRESENT &&
        memcmp(aucCover, stCover.aucDigest, sizeof(aucCover)) != 0)
    {
        PKGTOOL_Error("%s: %s does not match its cover record (changed after it was made): not "
                      "signed",
                      pszCmd, pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    pstPlan->bAddCover = iCover == UPDATE_COVER_NONE;
    pstPlan->ullCovered = pstPlan->ullBase;
    if (pstPlan->bAddCover)
    {
        // For a package of 100000 bytes without a record, the new one goes at offset 100000 and
        // ullCovered becomes 100000 plus its size, which is where the signature record will start.
        UPDATE_CoverMakeRecord(pstPlan->ullBase, aucCover, &pstPlan->stCover);
        pstPlan->ullCovered += sizeof(pstPlan->stCover);
    }

    /* The digest of the bytes as they will stand before the signature. */
    UPDATE_SignDigestHolder stDigest = UPDATE_SignDigestBegin(pstPlan->ullCovered);
    std::vector<unsigned char> aucBuf(UPDATE_IO_CHUNK);
    // False from the start when the digest could not be set up, which skips the loop and goes
    // straight to the error return.
    bool bRead = static_cast<bool>(stDigest);
    // Goes on from wherever a short read stopped. A read of 0 before ullBase, as when the file
    // shrinks meanwhile, counts as a failure, so the loop cannot spin and no digest of half a
    // package is used.
    for (std::uint64_t ullPos = 0; bRead && ullPos < pstPlan->ullBase;)
    {
        const std::size_t ulWant = static_cast<std::size_t>(
            std::min<std::uint64_t>(aucBuf.size(), pstPlan->ullBase - ullPos));
        ssize_t lRead = pread(iFd, aucBuf.data(), ulWant, static_cast<off_t>(ullPos));
        bRead = lRead > 0 && UPDATE_SignDigestFeed(stDigest.get(), aucBuf.data(),
                                                   static_cast<std::size_t>(lRead)) == 0;
        ullPos += lRead > 0 ? static_cast<std::uint64_t>(lRead) : 0;
    }
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
    // The added cover record is not in the file yet, so it is fed from memory behind the file's
    // bytes. That keeps the plan free of writes, and sign-message can work on a file opened for
    // reading only.
    if (!bRead ||
        (pstPlan->bAddCover &&
         UPDATE_SignDigestFeed(stDigest.get(),
                               reinterpret_cast<const unsigned char *>(&pstPlan->stCover),
                               sizeof(pstPlan->stCover)) != 0) ||
        UPDATE_SignDigestEnd(stDigest.get(), aucDigest) != 0)
    {
        PKGTOOL_Error("%s: cannot read %s: %s", pszCmd, pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    UPDATE_SignMessage(pstPlan->ullCovered, aucDigest, pstPlan->aucMsg);
    return PKGTOOL_EXIT_OK;
}

/* Writes the cover record that the plan adds, the signature record behind
 * it and the crcSum anew. An exit status. */
int PKGTOOL_WriteSigned(int iFd, const char *pszCmd, const char *pszFile,
                        const PKGTOOL_SIGN_PLAN_S &stPlan, UPDATE_SIGN_RECORD_S *pstRec)
{
    // The caller has already set aucKey and aucSignature; the fields filled here are the ones that
    // follow from the plan.
    pstRec->ullCovered = stPlan.ullCovered;
    pstRec->uRecordSize = UPDATE_SIGN_RECORD_SIZE;
    memcpy(pstRec->acMagic, UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size());

    /* The head's crcSum is outside what the signature covers: the CRC of
     * the payload with the records is written last. */
    if ((stPlan.bAddCover &&
         pwrite(iFd, &stPlan.stCover, sizeof(stPlan.stCover), static_cast<off_t>(stPlan.ullBase)) !=
             static_cast<ssize_t>(sizeof(stPlan.stCover))) ||
        pwrite(iFd, pstRec, sizeof(*pstRec), static_cast<off_t>(stPlan.ullCovered)) !=
            static_cast<ssize_t>(sizeof(*pstRec)))
    {
        PKGTOOL_Error("%s: cannot write %s: %s", pszCmd, pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    std::uint32_t uCrc = 0;
    // The new length makes the signature record the last thing in the file, so nothing of an
    // older, longer tail is left behind it.
    int iRet = PKGTOOL_EndAt(iFd, stPlan.ullCovered + sizeof(*pstRec), pszCmd, pszFile, &uCrc);
    if (iRet != PKGTOOL_EXIT_OK)
    {
        return iRet;
    }
    // One byte more than the id, so the text stays terminated for the fprintf.
    char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
    UPDATE_SignKeyId(pstRec->aucKey, szId);
    fprintf(g_pfPkgOut, "%s: signed by ed25519 %s, %llu bytes covered, crc 0x%08X\n", pszFile, szId,
            static_cast<unsigned long long>(stPlan.ullCovered), uCrc);
    return PKGTOOL_EXIT_OK;
}

// Plans, signs the planned message in memory and only then writes, so a failure to plan or to sign
// leaves the package unchanged. The key remains the caller's.
int PKGTOOL_SignFd(int iFd, EVP_PKEY *pstKey, const char *pszFile)
{
    PKGTOOL_SIGN_PLAN_S stPlan;
    int iRet = PKGTOOL_PlanSign(iFd, "sign", pszFile, &stPlan);
    if (iRet != PKGTOOL_EXIT_OK)
    {
        return iRet;
    }
    UPDATE_SIGN_RECORD_S stRec = {};
    std::size_t ulKeyLen = sizeof(stRec.aucKey);
    std::size_t ulSigLen = sizeof(stRec.aucSignature);
    UPDATE_MdCtxHolder stCtx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 hashes the message itself, and EVP_DigestSign is
    // used in one call because the algorithm has no piecewise form. The public half of the key
    // goes into the record to name the signer.
    if (EVP_PKEY_get_raw_public_key(pstKey, stRec.aucKey, &ulKeyLen) != 1 || !stCtx ||
        EVP_DigestSignInit(stCtx.get(), nullptr, nullptr, nullptr, pstKey) != 1 ||
        EVP_DigestSign(stCtx.get(), stRec.aucSignature, &ulSigLen, stPlan.aucMsg,
                       sizeof(stPlan.aucMsg)) != 1 ||
        ulSigLen != sizeof(stRec.aucSignature))
    {
        PKGTOOL_Error("sign: the signature cannot be made");
        return PKGTOOL_EXIT_FAILED;
    }
    return PKGTOOL_WriteSigned(iFd, "sign", pszFile, stPlan, &stRec);
}

/* Opens FILE for a command that rewrites its end. */
UPDATE_FdHolder PKGTOOL_OpenPackageRw(const char *pszCmd, const char *pszFile)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, so the file changed is the
    // one named. The check for a regular file follows because the callers cut the file and write
    // at offsets, which a pipe or device does not support.
    UPDATE_FdHolder stFd(open(pszFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat stSt = {};
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stSt) != 0 || !S_ISREG(stSt.st_mode))
    {
        PKGTOOL_Error("%s: %s is no regular file that can be written", pszCmd, pszFile);
        // An empty holder is the failure result, with the message already printed; callers test
        // IsOpen() and return.
        return UPDATE_FdHolder();
    }
    return stFd;
}

// The tables differ in which options a command accepts, but they share one set of letters, since
// PKGTOOL_ParseSignArgs handles them all in a single switch. A letter must keep its meaning across
// the tables.
constexpr struct option PKGTOOL_KEYGEN_OPTIONS[] = {
    {"passphrase-file", required_argument, nullptr, 'f'},
    {"passphrase-env", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
constexpr struct option PKGTOOL_SIGN_OPTIONS[] = {
    {"key", required_argument, nullptr, 'k'},
    {"passphrase-file", required_argument, nullptr, 'f'},
    {"passphrase-env", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// Also used by uncover, which likewise takes no option but --help.
constexpr struct option PKGTOOL_MESSAGE_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
constexpr struct option PKGTOOL_ATTACH_OPTIONS[] = {
    {"signature", required_argument, nullptr, 's'},
    {"public", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

/* The words and options of a signing command; 1 after --help, 0, or -1. */
struct PKGTOOL_SIGN_ARGS_S
{
    // Words that are not options, in the order given. These and the pointers below refer to the
    // argv strings and are not copies.
    std::vector<const char *> apszArgs;
    const char *pszKey = nullptr;
    const char *pszSignature = nullptr;
    const char *pszPublic = nullptr;
    PKGTOOL_PASS_SRC_S stPass;
};
// Collects without judging: whether the number of words is right or a needed option is absent is
// left to each command. An option given twice keeps its last value.
int PKGTOOL_ParseSignArgs(int argc, char *argv[], const struct option *pstOptions,
                          const char *pszCmd, const char *pszUsage, PKGTOOL_SIGN_ARGS_S *pstArgs)
{
    for (int iOpt = 0; (iOpt = PKGTOOL_NextOption(argc, argv, pstOptions, pszCmd)) != -1;)
    {
        switch (iOpt)
        {
        case 'h':
            fputs(pszUsage, g_pfPkgOut);
            return 1;
        case 'k':
            pstArgs->pszKey = optarg;
            break;
        case 'f':
            pstArgs->stPass.pszFile = optarg;
            break;
        case 'e':
            pstArgs->stPass.pszEnv = optarg;
            break;
        case 's':
            pstArgs->pszSignature = optarg;
            break;
        case 'p':
            pstArgs->pszPublic = optarg;
            break;
        // PKGTOOL_NextOption returns 1 for a plain word and leaves it in optarg, so words and
        // options may be mixed on the command line.
        case 1:
            pstArgs->apszArgs.push_back(optarg);
            break;
        default:
            return -1;
        }
    }
    return 0;
}

} // namespace

// Both keys are built as PEM text in memory before the first file is created, so a failure in
// libcrypto leaves nothing on disk. The files are then written private key first.
int PKGTOOL_Keygen(int argc, char *argv[])
{
    PKGTOOL_SIGN_ARGS_S stArgs;
    int iParsed = PKGTOOL_ParseSignArgs(argc, argv, PKGTOOL_KEYGEN_OPTIONS, "keygen",
                                        PKGTOOL_KEYGEN_USAGE, &stArgs);
    if (iParsed != 0)
    {
        // A nonzero result is either 1, help was printed and the command succeeded, or -1, a bad
        // option. The other commands here map it the same way.
        return iParsed == 1 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_USAGE;
    }
    if (stArgs.apszArgs.size() != 2)
    {
        PKGTOOL_Error("keygen: usage: pkgtool keygen PRIVATE PUBLIC");
        return PKGTOOL_EXIT_USAGE;
    }
    std::string stPass;
    bool bPass = false;
    if (PKGTOOL_ReadPassphrase("keygen", stArgs.stPass, &stPass, &bPass) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    UPDATE_PkeyHolder stKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    UPDATE_BioHolder stPriv(BIO_new(BIO_s_mem()));
    UPDATE_BioHolder stPub(BIO_new(BIO_s_mem()));
    // Stays 0 when the key or its BIO could not be made, so the one test below covers those cases
    // as well. With a passphrase the key is written as encrypted PKCS#8; otherwise a null cipher
    // leaves the PEM in clear.
    const int iPrivOk = !stKey || !stPriv ? 0
                        : bPass           ? PEM_write_bio_PKCS8PrivateKey(
                                                stPriv.get(), stKey.get(), EVP_aes_256_cbc(), stPass.data(),
                                                static_cast<int>(stPass.size()), nullptr, nullptr)
                                : PEM_write_bio_PrivateKey(stPriv.get(), stKey.get(), nullptr,
                                                           nullptr, 0, nullptr, nullptr);
    if (iPrivOk != 1 || !stPub || PEM_write_bio_PUBKEY(stPub.get(), stKey.get()) != 1)
    {
        PKGTOOL_Error("keygen: the key pair cannot be made");
        return PKGTOOL_EXIT_FAILED;
    }
    if (PKGTOOL_WritePem(stPriv.get(), stArgs.apszArgs[0], 0600) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    // When the public file cannot be made, for instance because it exists, the private file just
    // created is removed again. Otherwise a second try would fail on the leftover, as neither file
    // may exist.
    if (PKGTOOL_WritePem(stPub.get(), stArgs.apszArgs[1], 0644) != 0)
    {
        (void)unlink(stArgs.apszArgs[0]);
        return PKGTOOL_EXIT_USAGE;
    }
    std::uint8_t aucRaw[UPDATE_SIGN_KEY_LEN] = {};
    std::size_t ulLen = sizeof(aucRaw);
    char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
    // The id is only for the line printed below; both files are complete by now, so a failure here
    // does not fail the command.
    if (EVP_PKEY_get_raw_public_key(stKey.get(), aucRaw, &ulLen) == 1)
    {
        UPDATE_SignKeyId(aucRaw, szId);
    }
    fprintf(g_pfPkgOut, "key pair ed25519 %s: private %s (0600%s), public %s\n", szId,
            stArgs.apszArgs[0], bPass ? ", encrypted" : "", stArgs.apszArgs[1]);
    return PKGTOOL_EXIT_OK;
}

// The passphrase and the key are read before the package is opened for writing, so mistakes in
// them never touch the package.
int PKGTOOL_Sign(int argc, char *argv[])
{
    PKGTOOL_SIGN_ARGS_S stArgs;
    int iParsed = PKGTOOL_ParseSignArgs(argc, argv, PKGTOOL_SIGN_OPTIONS, "sign",
                                        PKGTOOL_SIGN_USAGE, &stArgs);
    if (iParsed != 0)
    {
        return iParsed == 1 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_USAGE;
    }
    if (stArgs.apszArgs.size() != 1 || stArgs.pszKey == nullptr)
    {
        PKGTOOL_Error("sign: usage: pkgtool sign FILE --key PRIVATE");
        return PKGTOOL_EXIT_USAGE;
    }
    std::string stPass;
    bool bPass = false;
    if (PKGTOOL_ReadPassphrase("sign", stArgs.stPass, &stPass, &bPass) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    // Null rather than an empty string when no passphrase was asked for: it selects "missing"
    // instead of "wrong" in the error message.
    UPDATE_PkeyHolder stKey = PKGTOOL_ReadPrivateKey(stArgs.pszKey, bPass ? &stPass : nullptr);
    if (!stKey)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    UPDATE_FdHolder stFd = PKGTOOL_OpenPackageRw("sign", stArgs.apszArgs[0]);
    if (!stFd.IsOpen())
    {
        return PKGTOOL_EXIT_USAGE;
    }
    return PKGTOOL_SignFd(stFd.Get(), stKey.get(), stArgs.apszArgs[0]);
}

int PKGTOOL_SignMessageCmd(int argc, char *argv[])
{
    PKGTOOL_SIGN_ARGS_S stArgs;
    int iParsed = PKGTOOL_ParseSignArgs(argc, argv, PKGTOOL_MESSAGE_OPTIONS, "sign-message",
                                        PKGTOOL_MESSAGE_USAGE, &stArgs);
    if (iParsed != 0)
    {
        return iParsed == 1 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_USAGE;
    }
    if (stArgs.apszArgs.size() != 2)
    {
        PKGTOOL_Error("sign-message: usage: pkgtool sign-message FILE OUT");
        return PKGTOOL_EXIT_USAGE;
    }
    // Reading is enough, because PKGTOOL_PlanSign keeps an added cover record in memory. The
    // attach command later builds the same record again and writes it.
    UPDATE_FdHolder stFd(open(stArgs.apszArgs[0], O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        PKGTOOL_Error("sign-message: cannot open %s: %s", stArgs.apszArgs[0], strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    PKGTOOL_SIGN_PLAN_S stPlan;
    int iRet = PKGTOOL_PlanSign(stFd.Get(), "sign-message", stArgs.apszArgs[0], &stPlan);
    if (iRet != PKGTOOL_EXIT_OK)
    {
        return iRet;
    }
    const bool bStdout = strcmp(stArgs.apszArgs[1], "-") == 0;
    // OUT is opened, and so truncated, only after the plan has succeeded. Standard output is
    // duplicated so that Close() below can report a late write error without closing the process's
    // own descriptor.
    UPDATE_FdHolder stOut(bStdout
                              ? dup(STDOUT_FILENO)
                              : open(stArgs.apszArgs[1],
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!stOut.IsOpen() ||
        UPDATE_WriteFull(stOut.Get(), stPlan.aucMsg, sizeof(stPlan.aucMsg)) !=
            static_cast<ssize_t>(sizeof(stPlan.aucMsg)) ||
        stOut.Close() != 0)
    {
        PKGTOOL_Error("sign-message: cannot write %s: %s", stArgs.apszArgs[1], strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    return PKGTOOL_EXIT_OK;
}

// Counterpart of sign-message: it makes the plan anew from FILE, checks the foreign signature
// against it and writes only when it verifies. No private key is involved.
int PKGTOOL_Attach(int argc, char *argv[])
{
    PKGTOOL_SIGN_ARGS_S stArgs;
    int iParsed = PKGTOOL_ParseSignArgs(argc, argv, PKGTOOL_ATTACH_OPTIONS, "attach",
                                        PKGTOOL_ATTACH_USAGE, &stArgs);
    if (iParsed != 0)
    {
        return iParsed == 1 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_USAGE;
    }
    if (stArgs.apszArgs.size() != 1 || stArgs.pszSignature == nullptr ||
        stArgs.pszPublic == nullptr)
    {
        PKGTOOL_Error("attach: usage: pkgtool attach FILE --signature SIG --public PUBLIC");
        return PKGTOOL_EXIT_USAGE;
    }
    UPDATE_SIGN_RECORD_S stRec = {};
    // The raw key goes straight into the record, so the key that is checked below is also the one
    // that gets written.
    if (PKGTOOL_ReadPublicKey("attach", stArgs.pszPublic, stRec.aucKey) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    /* Exactly the 64 bytes of a signature. */
    UPDATE_FdHolder stSig(open(stArgs.pszSignature, O_RDONLY | O_CLOEXEC));
    // One byte of extra room shows a file that is too long: 65 or more bytes give lSig 65, which
    // is refused, where a 64-byte buffer would have accepted the first 64.
    unsigned char aucSig[UPDATE_SIGN_SIG_LEN + 1] = {};
    ssize_t lSig = stSig.IsOpen() ? 0 : -1;
    // Collects short reads, as from a pipe, until end of file or a full buffer. lSig turns to -1
    // on an open or read error, and the length test below rejects that too.
    while (lSig >= 0 && static_cast<std::size_t>(lSig) < sizeof(aucSig))
    {
        ssize_t lRead =
            read(stSig.Get(), aucSig + lSig, sizeof(aucSig) - static_cast<std::size_t>(lSig));
        if (lRead <= 0)
        {
            lSig = lRead < 0 ? -1 : lSig;
            break;
        }
        lSig += lRead;
    }
    if (lSig != static_cast<ssize_t>(UPDATE_SIGN_SIG_LEN))
    {
        PKGTOOL_Error("attach: %s is not the %zu bytes of an Ed25519 signature",
                      stArgs.pszSignature, UPDATE_SIGN_SIG_LEN);
        return PKGTOOL_EXIT_USAGE;
    }
    memcpy(stRec.aucSignature, aucSig, sizeof(stRec.aucSignature));
    UPDATE_FdHolder stFd = PKGTOOL_OpenPackageRw("attach", stArgs.apszArgs[0]);
    if (!stFd.IsOpen())
    {
        return PKGTOOL_EXIT_USAGE;
    }
    PKGTOOL_SIGN_PLAN_S stPlan;
    int iRet = PKGTOOL_PlanSign(stFd.Get(), "attach", stArgs.apszArgs[0], &stPlan);
    if (iRet != PKGTOOL_EXIT_OK)
    {
        return iRet;
    }
    // The message comes from FILE as it is now. If its covered bytes changed after sign-message
    // ran, the digest differs and a signature that was good then fails here.
    if (UPDATE_SignVerifyMessage(stRec.aucKey, stRec.aucSignature, stPlan.aucMsg) != 0)
    {
        char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
        UPDATE_SignKeyId(stRec.aucKey, szId);
        PKGTOOL_Error("attach: %s is not the signature of %s's signed message by %s (ed25519 %s): "
                      "nothing written",
                      stArgs.pszSignature, stArgs.apszArgs[0], stArgs.pszPublic, szId);
        return PKGTOOL_EXIT_FAILED;
    }
    // Uses the plan that was just verified, so the cover record written is the one that went into
    // the signed digest.
    return PKGTOOL_WriteSigned(stFd.Get(), "attach", stArgs.apszArgs[0], stPlan, &stRec);
}

// Cuts the file back to the length that the cover record covers, which drops the record, and
// renews the crcSum. It refuses signed packages.
int PKGTOOL_Uncover(int argc, char *argv[])
{
    PKGTOOL_SIGN_ARGS_S stArgs;
    int iParsed = PKGTOOL_ParseSignArgs(argc, argv, PKGTOOL_MESSAGE_OPTIONS, "uncover",
                                        PKGTOOL_UNCOVER_USAGE, &stArgs);
    if (iParsed != 0)
    {
        return iParsed == 1 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_USAGE;
    }
    if (stArgs.apszArgs.size() != 1)
    {
        PKGTOOL_Error("uncover: usage: pkgtool uncover FILE");
        return PKGTOOL_EXIT_USAGE;
    }
    const char *pszFile = stArgs.apszArgs[0];
    UPDATE_FdHolder stFd = PKGTOOL_OpenPackageRw("uncover", pszFile);
    if (!stFd.IsOpen())
    {
        return PKGTOOL_EXIT_USAGE;
    }
    struct stat stSt = {};
    UPDATE_SIGN_RECORD_S stSign = {};
    unsigned char aucTail[UPDATE_COVER_RECORD_SIZE] = {};
    const int iSigned = UPDATE_ReadSignRecord(stFd.Get(), &stSign);
    if (fstat(stFd.Get(), &stSt) != 0 || iSigned == -2)
    {
        PKGTOOL_Error("uncover: cannot read %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    // Anything other than "none" stops here, a malformed signature record included. Removing bytes
    // that a signature covers would make that signature invalid.
    if (iSigned != UPDATE_SIGN_NONE)
    {
        PKGTOOL_Error("uncover: %s is signed: its signature covers the cover record", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    const auto ullSize = static_cast<std::uint64_t>(stSt.st_size);
    UPDATE_COVER_RECORD_S stCover = {};
    // The size test comes first because the offset is an unsigned subtraction: a 10-byte file
    // would otherwise wrap round to a huge number. A tail that parses as malformed is refused as
    // well, since its length field cannot be relied on for the cut.
    if (ullSize < sizeof(aucTail) ||
        pread(stFd.Get(), aucTail, sizeof(aucTail),
              static_cast<off_t>(ullSize - sizeof(aucTail))) !=
            static_cast<ssize_t>(sizeof(aucTail)) ||
        UPDATE_ParseCoverRecord(aucTail, sizeof(aucTail), ullSize, &stCover) !=
            UPDATE_COVER_PRESENT)
    {
        PKGTOOL_Error("uncover: %s ends in no cover record", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    std::uint32_t uCrc = 0;
    // ullCovered is where the record's covered bytes end, so cutting there takes the record off.
    int iRet = PKGTOOL_EndAt(stFd.Get(), stCover.ullCovered, "uncover", pszFile, &uCrc);
    if (iRet == PKGTOOL_EXIT_OK)
    {
        fprintf(g_pfPkgOut, "%s: cover record removed, %llu bytes, crc 0x%08X\n", pszFile,
                static_cast<unsigned long long>(stCover.ullCovered), uCrc);
    }
    return iRet;
}

// Writes the head text, digests the file as it then stands and appends the record at its end.
// Returns 0, or -1 after a message.
int PKGTOOL_FinishCover(int iFd, const char *pszFile, const char *pszInner, const char *pszField1,
                        const char *pszPub)
{
    /* The head text without its crcSum, as the record covers it. */
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
    // With "a", "b" and "c" the text is "a$b$c$" and the other 250 of the 256 bytes stay zero. The
    // crcSum belongs behind the third '$', where PKGTOOL_PutCrcSum looks for it; it is left empty
    // here.
    int iLen = snprintf(szHead, sizeof(szHead), "%s$%s$%s$", pszInner, pszField1, pszPub);
    struct stat stSt = {};
    std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {};
    // snprintf returns the length it wanted, so more than 256 means the text was cut and is
    // refused; exactly 256 still fits, as the buffer has a byte for the NUL. The head is written
    // before the digest is taken because the digest is read back from the file.
    if (iLen < 0 || static_cast<std::size_t>(iLen) > UPDATE_HEAD_TEXT_LEN ||
        UPDATE_PWriteFull(iFd, szHead, UPDATE_HEAD_TEXT_LEN, 0) !=
            static_cast<ssize_t>(UPDATE_HEAD_TEXT_LEN) ||
        fstat(iFd, &stSt) != 0 ||
        UPDATE_CoverDigestFd(iFd, static_cast<std::uint64_t>(stSt.st_size), aucDigest) != 0)
    {
        PKGTOOL_Error("cannot write %s: %s", pszFile, strerror(errno));
        return -1;
    }
    UPDATE_COVER_RECORD_S stRec = {};
    UPDATE_CoverMakeRecord(static_cast<std::uint64_t>(stSt.st_size), aucDigest, &stRec);
    // Written at the size that was digested, so the record follows its covered bytes without a
    // gap, the place where PKGTOOL_PlanSign and uncover look for it.
    if (UPDATE_PWriteFull(iFd, &stRec, sizeof(stRec), stSt.st_size) !=
        static_cast<ssize_t>(sizeof(stRec)))
    {
        PKGTOOL_Error("cannot write %s: %s", pszFile, strerror(errno));
        return -1;
    }
    return 0;
}

// Tells what the signature record says, without checking the signature. Returns -1, with
// *pstSigner untouched, when the file cannot be read; otherwise 0, and both flags false mean an
// unsigned package.
int PKGTOOL_ReadSigner(const char *pszFile, PKGTOOL_SIGNER_S *pstSigner)
{
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    UPDATE_SIGN_RECORD_S stRec = {};
    int iRec = stFd.IsOpen() ? UPDATE_ReadSignRecord(stFd.Get(), &stRec) : -2;
    if (iRec == -2)
    {
        return -1;
    }
    *pstSigner = {};
    pstSigner->bSigned = iRec == UPDATE_SIGN_PRESENT;
    pstSigner->bMalformed = iRec == UPDATE_SIGN_MALFORMED;
    // The key id is taken only from a well-formed record; for unsigned or malformed packages
    // stKeyId stays empty.
    if (pstSigner->bSigned)
    {
        char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
        UPDATE_SignKeyId(stRec.aucKey, szId);
        pstSigner->stKeyId = szId;
    }
    return 0;
}

// Returns an empty string when a key from pszDir verifies the package, and otherwise the reason as
// text for the user. *pstKeyName is set only in the good case.
std::string PKGTOOL_CheckTrusted(const char *pszFile, const char *pszDir, std::string *pstKeyName)
{
    auto pstSet = std::make_unique<UPDATE_TRUST_SET_S>();
    UPDATE_LoadTrustKeys(pszDir, geteuid(), pstSet.get());
    // Without a single usable key no package could pass, so the directory is reported as the cause
    // before the package is even opened.
    if (pstSet->ulCount == 0)
    {
        return std::string("no valid trust key in ") + pszDir;
    }
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    std::size_t ulKey = 0;
    // ulKey receives the index of the matching key in the set and is meaningful only together with
    // UPDATE_SIGN_OK. A package that cannot be opened takes the unreadable path in the switch.
    int iRet = stFd.IsOpen() ? UPDATE_SignCheckFd(stFd.Get(), pstSet.get(), &ulKey)
                             : UPDATE_SIGN_UNREADABLE;
    switch (iRet)
    {
    case UPDATE_SIGN_OK:
        *pstKeyName = pstSet->astKey[ulKey].szName;
        return "";
    case UPDATE_SIGN_UNSIGNED:
        return "the package is not signed";
    case UPDATE_SIGN_BAD_RECORD:
        return "the signature record is malformed";
    case UPDATE_SIGN_UNTRUSTED:
    {
        // The record is read a second time to name the unknown key. The result may be ignored: if
        // this read fails, the id in the text is just empty and the verdict stays the same.
        PKGTOOL_SIGNER_S stSigner;
        (void)PKGTOOL_ReadSigner(pszFile, &stSigner);
        return std::string("the package is signed by a key not in ") + pszDir + " (ed25519 " +
               stSigner.stKeyId + ")";
    }
    case UPDATE_SIGN_INVALID:
        return "the signature does not match the package's contents";
    // Takes UPDATE_SIGN_UNREADABLE and any other result, so an unexpected value is reported as a
    // failure and never as trusted.
    default:
        return "the package cannot be read";
    }
}
