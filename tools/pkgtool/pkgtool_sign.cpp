/* pkgtool keygen and sign: a maker's Ed25519 key pair (the private key at mode
 * 0600), and the signature record appended to a package, after which the
 * crcSum of the head is written anew, since the CRC covers the record. */
#include "pkgtool_sign.h"

#include "package/update_crc.h"
#include "package/update_crypto.h"
#include "package/update_sign.h"
#include "pkgtool_core.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Makes Ed25519 key pairs, signs packages in place, and tells verify and inspect who signed one.
// Keygen builds both PEM texts in memory and then creates the two files. Sign reads the key and
// opens the package, and the signing step works on that open descriptor: old record, digest,
// signature, new record, CRC, head text, in that order. The two readers at the end open the
// package read-only; one reports the record's key id, the other checks the signature against a
// folder of trust keys.
const char *const PKGTOOL_KEYGEN_USAGE =
    "usage: pkgtool keygen PRIVATE PUBLIC\n"
    "  Writes a new Ed25519 key pair in PEM: PRIVATE at mode 0600, PUBLIC (the device's\n"
    "  trust key, for /etc/update/trusted/) at 0644. Neither file may exist.\n";
// The extern declarations in pkgtool_sign.h give both usage texts external linkage; without that
// include a const at namespace scope would be local to this file.
const char *const PKGTOOL_SIGN_USAGE =
    "usage: pkgtool sign FILE --key PRIVATE\n"
    "  Appends the signature record (or replaces it) and writes the crcSum anew.\n";

namespace
{

/* Writes the PEM text held by stBio into a new file of mode uMode. */
int PKGTOOL_WritePem(BIO *pstBio, const char *pszPath, mode_t uMode)
{
    char *pcData = nullptr;
    // pcData points into the BIO's own buffer, nothing is copied, so the BIO must stay alive until
    // the write below is done.
    long lLen = BIO_get_mem_data(pstBio, &pcData);
    // O_EXCL makes the call fail when the path exists, so an existing key is never overwritten;
    // uMode at creation means a private key is at no moment open to others.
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

/* The private key of the PEM file pszPath, an Ed25519 key, or null. */
UPDATE_PkeyHolder PKGTOOL_ReadPrivateKey(const char *pszPath)
{
    UPDATE_FileHolder stFile(fopen(pszPath, "re"));
    if (!stFile.IsOpen())
    {
        PKGTOOL_Error("sign: cannot open %s: %s", pszPath, strerror(errno));
        return nullptr;
    }
    // With no callback given, OpenSSL asks for the passphrase on the terminal if the key is
    // encrypted.
    UPDATE_PkeyHolder stKey(PEM_read_PrivateKey(stFile.Get(), nullptr, nullptr, nullptr));
    // PEM_read_PrivateKey takes any key type, RSA for instance, while the record's key and
    // signature fields have fixed sizes, so the type is checked here.
    if (!stKey || EVP_PKEY_id(stKey.get()) != EVP_PKEY_ED25519)
    {
        PKGTOOL_Error("sign: %s is not a PEM Ed25519 private key", pszPath);
        return nullptr;
    }
    return stKey;
}

/* The head text with its crcSum field (after the third '$') replaced by
 * uCrc in decimal, as create writes it. -1 when the text has no such field
 * or the new text would push non-zero bytes out of the 256. */
int PKGTOOL_PutCrcSum(unsigned char (&aucHead)[UPDATE_HEAD_TEXT_LEN], std::uint32_t uCrc)
{
    std::size_t ulStart = 0;
    std::size_t ulEnd = 0;
    if (!UPDATE_FindCrcSumField(aucHead, &ulStart, &ulEnd))
    {
        return -1;
    }
    // The longest text is "-2147483648", 11 characters and the NUL, so 16 bytes cannot be overrun.
    char szCrc[16] = {0};
    // The CRC is printed as a signed number: 0xFFFFFFFF becomes "-1", and 0x80000000 becomes
    // "-2147483648".
    int iLen = snprintf(szCrc, sizeof(szCrc), "%d", static_cast<std::int32_t>(uCrc));
    // The text is rebuilt as the part before the field, the new number, and the part from ulEnd
    // on, so the later fields move when the number's length changes.
    std::vector<unsigned char> aucNew(aucHead, aucHead + ulStart);
    aucNew.insert(aucNew.end(), szCrc, szCrc + iLen);
    aucNew.insert(aucNew.end(), aucHead + ulEnd, aucHead + sizeof(aucHead));
    // If the field grows from "7" to "-2147483648", the text is 10 bytes longer and its last 10
    // bytes must be zero padding; anything else there would be lost text.
    for (std::size_t ulPos = sizeof(aucHead); ulPos < aucNew.size(); ulPos++)
    {
        if (aucNew[ulPos] != 0)
        {
            return -1;
        }
    }
    // Cuts the checked zero bytes off a longer text, or fills a shorter one with zeros, so the
    // copy below always has the full head length.
    aucNew.resize(sizeof(aucHead), 0);
    memcpy(aucHead, aucNew.data(), sizeof(aucHead));
    return 0;
}

// Signs the package open at iFd, which must be readable and writable, and returns a PKGTOOL_EXIT_
// value. Trouble reading or writing the file gives the usage status; a package or key that cannot
// be signed gives the failed status. pszFile serves the messages alone.
int PKGTOOL_SignFd(int iFd, EVP_PKEY *pstKey, const char *pszFile)
{
    struct stat stSt = {};
    UPDATE_SIGN_RECORD_S stOld = {};
    int iOld = UPDATE_ReadSignRecord(iFd, &stOld);
    if (fstat(iFd, &stSt) != 0 || iOld == -2)
    {
        PKGTOOL_Error("sign: cannot read %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    // Refused before anything is written: with a malformed record there is no reliable covered
    // length at which to put a new one.
    if (iOld == UPDATE_SIGN_MALFORMED)
    {
        PKGTOOL_Error("sign: %s ends in a malformed signature record", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    /* A signed package is signed anew over the same bytes. */
    std::uint64_t ullCovered =
        iOld == UPDATE_SIGN_PRESENT ? stOld.ullCovered : static_cast<std::uint64_t>(stSt.st_size);
    if (ullCovered < UPDATE_PACKAGE_HEAD_SIZE)
    {
        PKGTOOL_Error("sign: %s is shorter than the %zu-byte header", pszFile,
                      UPDATE_PACKAGE_HEAD_SIZE);
        return PKGTOOL_EXIT_FAILED;
    }
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
    unsigned char aucMsg[UPDATE_SIGN_MESSAGE_LEN] = {};
    if (UPDATE_SignDigest(iFd, ullCovered, aucDigest) != 0)
    {
        PKGTOOL_Error("sign: cannot read %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    // The signed message is built from the covered length as well as the digest, not from the
    // package bytes themselves.
    UPDATE_SignMessage(ullCovered, aucDigest, aucMsg);

    UPDATE_SIGN_RECORD_S stRec = {};
    // Both lengths go in as the room available and come back as the bytes written.
    std::size_t ulKeyLen = sizeof(stRec.aucKey);
    std::size_t ulSigLen = sizeof(stRec.aucSignature);
    UPDATE_MdCtxHolder stCtx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL signs with it
    // in one EVP_DigestSign call, not in update steps.
    if (EVP_PKEY_get_raw_public_key(pstKey, stRec.aucKey, &ulKeyLen) != 1 || !stCtx ||
        EVP_DigestSignInit(stCtx.get(), nullptr, nullptr, nullptr, pstKey) != 1 ||
        EVP_DigestSign(stCtx.get(), stRec.aucSignature, &ulSigLen, aucMsg, sizeof(aucMsg)) != 1 ||
        ulSigLen != sizeof(stRec.aucSignature))
    {
        PKGTOOL_Error("sign: the signature cannot be made");
        return PKGTOOL_EXIT_FAILED;
    }
    stRec.ullCovered = ullCovered;
    stRec.uRecordSize = UPDATE_SIGN_RECORD_SIZE;
    memcpy(stRec.acMagic, UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size());

    /* The head's crcSum is outside what the signature covers: the CRC of
     * the payload with the record is written last. */
    unsigned char aucHead[UPDATE_HEAD_TEXT_LEN] = {};
    std::uint32_t uCrc = 0;
    // The order matters. The record goes in at ullCovered, over an old one if present, and
    // ftruncate ends the file right behind it, so signing again does not stack records. The CRC is
    // counted after that because it includes the record, and the head is then read for the edit.
    if (pwrite(iFd, &stRec, sizeof(stRec), static_cast<off_t>(ullCovered)) !=
            static_cast<ssize_t>(sizeof(stRec)) ||
        ftruncate(iFd, static_cast<off_t>(ullCovered + sizeof(stRec))) != 0 ||
        UPDATE_CountFileCrc(iFd, &uCrc) != 0 ||
        pread(iFd, aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead)))
    {
        PKGTOOL_Error("sign: cannot write %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    if (PKGTOOL_PutCrcSum(aucHead, uCrc) != 0)
    {
        PKGTOOL_Error("sign: the head text of %s has no room for its crcSum", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    // fsync comes before the success line, so a late write error is still reported as a failure.
    if (pwrite(iFd, aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead)) ||
        fsync(iFd) != 0)
    {
        PKGTOOL_Error("sign: cannot write %s: %s", pszFile, strerror(errno));
        return PKGTOOL_EXIT_USAGE;
    }
    char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
    UPDATE_SignKeyId(stRec.aucKey, szId);
    fprintf(g_pfPkgOut, "%s: signed by ed25519 %s, %llu bytes covered, crc 0x%08X\n", pszFile, szId,
            static_cast<unsigned long long>(ullCovered), uCrc);
    return PKGTOOL_EXIT_OK;
}

// The last member is what PKGTOOL_NextOption hands back for the option; the all-zero entry ends
// the table, as getopt_long requires.
constexpr struct option PKGTOOL_KEYGEN_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
constexpr struct option PKGTOOL_SIGN_OPTIONS[] = {
    {"key", required_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// Takes exactly two plain arguments, the private path first. Options and paths are all parsed
// before a key is made.
int PKGTOOL_Keygen(int argc, char *argv[])
{
    std::vector<const char *> apszArgs;
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_KEYGEN_OPTIONS, "keygen")) != -1;)
    {
        if (iOpt == 'h')
        {
            fputs(PKGTOOL_KEYGEN_USAGE, g_pfPkgOut);
            return PKGTOOL_EXIT_OK;
        }
        // 1 stands for a plain argument, with its text in optarg; any other value left here is a
        // refused option.
        if (iOpt != 1)
        {
            return PKGTOOL_EXIT_USAGE;
        }
        apszArgs.push_back(optarg);
    }
    if (apszArgs.size() != 2)
    {
        PKGTOOL_Error("keygen: usage: pkgtool keygen PRIVATE PUBLIC");
        return PKGTOOL_EXIT_USAGE;
    }
    UPDATE_PkeyHolder stKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    UPDATE_BioHolder stPriv(BIO_new(BIO_s_mem()));
    UPDATE_BioHolder stPub(BIO_new(BIO_s_mem()));
    // Both texts are complete before a file is created, so a failure here leaves nothing on disk.
    // The private key is written with no cipher, so the file mode is what protects it.
    if (!stKey || !stPriv || !stPub ||
        PEM_write_bio_PrivateKey(stPriv.get(), stKey.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(stPub.get(), stKey.get()) != 1)
    {
        PKGTOOL_Error("keygen: the key pair cannot be made");
        return PKGTOOL_EXIT_FAILED;
    }
    if (PKGTOOL_WritePem(stPriv.get(), apszArgs[0], 0600) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    // If the public file fails, the private one made just above is removed; left behind, it would
    // make the next run with the same paths fail at O_EXCL.
    if (PKGTOOL_WritePem(stPub.get(), apszArgs[1], 0644) != 0)
    {
        (void)unlink(apszArgs[0]);
        return PKGTOOL_EXIT_USAGE;
    }
    std::uint8_t aucRaw[UPDATE_SIGN_KEY_LEN] = {};
    std::size_t ulLen = sizeof(aucRaw);
    char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
    // The key files already exist by now, so a failure here is no error: szId stays empty and the
    // line is printed without an id.
    if (EVP_PKEY_get_raw_public_key(stKey.get(), aucRaw, &ulLen) == 1)
    {
        UPDATE_SignKeyId(aucRaw, szId);
    }
    fprintf(g_pfPkgOut, "key pair ed25519 %s: private %s (0600), public %s\n", szId, apszArgs[0],
            apszArgs[1]);
    return PKGTOOL_EXIT_OK;
}

int PKGTOOL_Sign(int argc, char *argv[])
{
    std::vector<const char *> apszArgs;
    const char *pszKey = nullptr;
    for (int iOpt = 0; (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_SIGN_OPTIONS, "sign")) != -1;)
    {
        if (iOpt == 'h')
        {
            fputs(PKGTOOL_SIGN_USAGE, g_pfPkgOut);
            return PKGTOOL_EXIT_OK;
        }
        if (iOpt == 'k')
        {
            // A repeated --key replaces the earlier one.
            pszKey = optarg;
            continue;
        }
        if (iOpt != 1)
        {
            return PKGTOOL_EXIT_USAGE;
        }
        apszArgs.push_back(optarg);
    }
    if (apszArgs.size() != 1 || pszKey == nullptr)
    {
        PKGTOOL_Error("sign: usage: pkgtool sign FILE --key PRIVATE");
        return PKGTOOL_EXIT_USAGE;
    }
    // The key is read before the package is opened, so a wrong key file leaves the package
    // untouched.
    UPDATE_PkeyHolder stKey = PKGTOOL_ReadPrivateKey(pszKey);
    if (!stKey)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    // The file type is checked on the open descriptor, not the path, so the file checked is the
    // file signed. O_NOFOLLOW refuses a symbolic link as the last part of the path.
    UPDATE_FdHolder stFd(open(apszArgs[0], O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat stSt = {};
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stSt) != 0 || !S_ISREG(stSt.st_mode))
    {
        PKGTOOL_Error("sign: %s is no regular file that can be written", apszArgs[0]);
        return PKGTOOL_EXIT_USAGE;
    }
    return PKGTOOL_SignFd(stFd.Get(), stKey.get(), apszArgs[0]);
}

int PKGTOOL_ReadSigner(const char *pszFile, PKGTOOL_SIGNER_S *pstSigner)
{
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    UPDATE_SIGN_RECORD_S stRec = {};
    // A file that cannot be opened takes the same value as a read failure, and both return -1 with
    // *pstSigner unchanged.
    int iRec = stFd.IsOpen() ? UPDATE_ReadSignRecord(stFd.Get(), &stRec) : -2;
    if (iRec == -2)
    {
        return -1;
    }
    *pstSigner = {};
    // Both flags stay false for an unsigned package, which still returns 0. This reads the record
    // and does not check the signature; PKGTOOL_CheckTrusted does that.
    pstSigner->bSigned = iRec == UPDATE_SIGN_PRESENT;
    pstSigner->bMalformed = iRec == UPDATE_SIGN_MALFORMED;
    if (pstSigner->bSigned)
    {
        char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
        UPDATE_SignKeyId(stRec.aucKey, szId);
        pstSigner->stKeyId = szId;
    }
    return 0;
}

std::string PKGTOOL_CheckTrusted(const char *pszFile, const char *pszDir, std::string *pstKeyName)
{
    auto pstSet = std::make_unique<UPDATE_TRUST_SET_S>();
    UPDATE_LoadTrustKeys(pszDir, geteuid(), pstSet.get());
    // An empty set ends the check before the package is opened, so the reason names the folder and
    // not the signature.
    if (pstSet->ulCount == 0)
    {
        return std::string("no valid trust key in ") + pszDir;
    }
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    // Used as an index into astKey on UPDATE_SIGN_OK alone; in the other cases *pstKeyName is left
    // as it was.
    std::size_t ulKey = 0;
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
        return std::string("the package is signed by a key not in ") + pszDir;
    case UPDATE_SIGN_INVALID:
        return "the signature does not match the package's contents";
    // Takes in UPDATE_SIGN_UNREADABLE, set above when the open fails, and any result not listed,
    // so an unknown value never counts as trusted.
    default:
        return "the package cannot be read";
    }
}
