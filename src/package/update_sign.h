/* Signed packages: the signature record that a maker appends to a package,
 * the SHA-512 digest of what it covers, the Ed25519 check (OpenSSL's
 * libcrypto) against the device's trust keys, and the reading of those keys. */
#ifndef UPDATE_SIGN_H
#define UPDATE_SIGN_H

#include "common/update_defs.h"
#include "common/update_raii.h"
#include "common/update_result.h"
#include "package/update_cover.h"
#include "package/update_package.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

constexpr std::size_t UPDATE_SIGN_KEY_LEN = 32;        /* Ed25519 public key */
constexpr std::size_t UPDATE_SIGN_SIG_LEN = 64;        /* Ed25519 signature */
constexpr std::size_t UPDATE_SIGN_DIGEST_LEN = 64;     /* SHA-512 */
constexpr std::size_t UPDATE_SIGN_RECORD_SIZE = 128;   /* the trailer */
constexpr std::size_t UPDATE_SIGN_MAX_KEYS = 16;       /* trust keys read from the folder */
constexpr std::size_t UPDATE_SIGN_KEY_NAME_LEN = 64;   /* a key file's name, cut */
constexpr std::size_t UPDATE_SIGN_KEY_FILE_MAX = 4096; /* a PEM public key is about 113 bytes */
constexpr std::size_t UPDATE_SIGN_KEY_ID_LEN = 16;     /* hex digits of a key's short id */
constexpr std::array<char, 8> UPDATE_SIGN_MAGIC = {'U', 'P', 'D', 'S', 'I', 'G', '0', '1'};
/* The signed message: this context text, the covered length and the digest. */
constexpr std::array<char, 24> UPDATE_SIGN_CONTEXT = {'u', 'p', 'd', 'a', 't', 'e', ' ', 'p',
                                                      'a', 'c', 'k', 'a', 'g', 'e', ' ', 's',
                                                      'i', 'g', 'n', 'e', 'd', ' ', 'v', '1'};
static_assert(UPDATE_SIGN_MAGIC == UPDATE_COVER_SIGN_MAGIC &&
              UPDATE_SIGN_RECORD_SIZE == UPDATE_COVER_SIGN_SIZE);
constexpr std::size_t UPDATE_SIGN_MESSAGE_LEN =
    UPDATE_SIGN_CONTEXT.size() + sizeof(std::uint64_t) + UPDATE_SIGN_DIGEST_LEN;

constexpr const char *UPDATE_TRUSTED_DIR = "/etc/update/trusted";
/* The lowest version that the device installs (package/update_floor.h). */
constexpr const char *UPDATE_FLOOR_FILE = "/etc/update/minimum-version";
constexpr std::size_t UPDATE_TRUST_PATH_DEPTH = 32; /* names of a trusted path */

/* The last 128 bytes of a signed package. The CRC of the payload covers
 * it (it is computed after signing); the signature covers every byte before
 * it, the head text with its crcSum field taken out. */
struct __attribute__((packed)) UPDATE_SIGN_RECORD_S
{
    std::uint8_t aucKey[UPDATE_SIGN_KEY_LEN];       /* the signer's public key */
    std::uint8_t aucSignature[UPDATE_SIGN_SIG_LEN]; /* over the signed message */
    std::uint64_t ullCovered;                       /* bytes before the record */
    std::uint32_t uRecordSize;                      /* UPDATE_SIGN_RECORD_SIZE */
    std::uint32_t uFlags;                           /* 0 */
    std::uint8_t aucReserved[8];                    /* 0 */
    char acMagic[UPDATE_SIGN_MAGIC.size()];
};
static_assert(sizeof(UPDATE_SIGN_RECORD_S) == UPDATE_SIGN_RECORD_SIZE);

/* What UPDATE_ReadSignRecord found at the end of a package. */
constexpr int UPDATE_SIGN_NONE = 0;       /* no record: an unsigned package */
constexpr int UPDATE_SIGN_PRESENT = 1;    /* a record of the right shape */
constexpr int UPDATE_SIGN_MALFORMED = -1; /* the magic, but fields that do not fit */

/* Reads the record from pucTail, the last ulTailLen bytes of a package of
 * ullFileSize bytes (ulTailLen is at most the file size). A record lies in
 * the last 128 bytes, ends with the magic, covers exactly the bytes before
 * it and at least the 4096-byte header, and has its size, flags and reserved
 * bytes as written. *pstRec is written only for UPDATE_SIGN_PRESENT. */
int UPDATE_ParseSignRecord(const unsigned char *pucTail, std::size_t ulTailLen,
                           std::uint64_t ullFileSize, UPDATE_SIGN_RECORD_S *pstRec);

/* The same for the package open on iFd. -2 when it cannot be read. */
int UPDATE_ReadSignRecord(int iFd, UPDATE_SIGN_RECORD_S *pstRec);

/* The Ed25519 public key of a PEM text of ulLen bytes into aucKey; 0, or
 * -1. This, the digest and UPDATE_SignVerifyMessage are the libcrypto calls
 * (package/update_crypto.cpp). */
int UPDATE_SignKeyFromPem(const char *pcText, std::size_t ulLen,
                          std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN]);

/* The SHA-512 digest of what a signature covers, taken while the package's
 * bytes stream past from its first byte on: the first ullCovered of them,
 * the head text canonical. */
struct UPDATE_SIGN_DIGEST_S;
struct UPDATE_SignDigestFree
{
    void operator()(UPDATE_SIGN_DIGEST_S *pstDigest) const;
};
using UPDATE_SignDigestHolder = std::unique_ptr<UPDATE_SIGN_DIGEST_S, UPDATE_SignDigestFree>;

/* A digest of the first ullCovered bytes (at least the head text); empty
 * when libcrypto cannot start one. */
UPDATE_SignDigestHolder UPDATE_SignDigestBegin(std::uint64_t ullCovered);

/* Takes the next ulLen bytes of the package; bytes past ullCovered are not
 * part of the digest. 0, or -1. */
int UPDATE_SignDigestFeed(UPDATE_SIGN_DIGEST_S *pstDigest, const unsigned char *pucData,
                          std::size_t ulLen);

/* The digest, once every covered byte was fed. 0, or -1 (also when bytes are
 * missing). */
int UPDATE_SignDigestEnd(UPDATE_SIGN_DIGEST_S *pstDigest,
                         unsigned char (&aucDigest)[UPDATE_SIGN_DIGEST_LEN]);

/* The SHA-512 digest of the first ullCovered bytes of the package on iFd
 * (at least the head text), the head text canonical. 0, or -1. */
int UPDATE_SignDigest(int iFd, std::uint64_t ullCovered,
                      unsigned char (&aucDigest)[UPDATE_SIGN_DIGEST_LEN]);

/* The message that the Ed25519 key signs: context, covered length, digest. */
void UPDATE_SignMessage(std::uint64_t ullCovered,
                        const unsigned char (&aucDigest)[UPDATE_SIGN_DIGEST_LEN],
                        unsigned char (&aucMsg)[UPDATE_SIGN_MESSAGE_LEN]);

/* 0 when aucSignature is aucKey's Ed25519 signature of the message. */
int UPDATE_SignVerifyMessage(const std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN],
                             const std::uint8_t (&aucSignature)[UPDATE_SIGN_SIG_LEN],
                             const unsigned char (&aucMsg)[UPDATE_SIGN_MESSAGE_LEN]);

/* A key's short id in logs and pkgtool: its first 8 bytes in hex. */
void UPDATE_SignKeyId(const std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN],
                      char (&szId)[UPDATE_SIGN_KEY_ID_LEN + 1]);

struct UPDATE_TRUST_KEY_S
{
    std::uint8_t aucKey[UPDATE_SIGN_KEY_LEN];
    char szName[UPDATE_SIGN_KEY_NAME_LEN]; /* its file's name */
};

/* The device's trust keys. bEnforce: the folder exists and holds a file
 * (or cannot be trusted itself); a package then needs a signature by one
 * of astKey, and with no valid key nothing is accepted. */
struct UPDATE_TRUST_SET_S
{
    std::array<UPDATE_TRUST_KEY_S, UPDATE_SIGN_MAX_KEYS> astKey;
    std::size_t ulCount;
    bool bEnforce;
};

/* Opens the folder that holds the last name of pszPath (taken from the
 * current folder when relative; "." and ".." read as names of the path, so
 * that no link is followed), for an openat of szName, the last name: from
 * "/" down, every folder opened without following links, owned by root or
 * by uiOwner, and written by no one else unless it is a sticky folder of
 * theirs (as "/tmp": no one else can rename or remove what is theirs in it).
 * 0 with *pstDir and szName set; 1 when a folder on the way does not exist
 * (the path names nothing); -1 when one is a link, is not a folder or cannot
 * be trusted, or when the path is too long or names "/". Logs nothing. */
int UPDATE_OpenTrustedParent(const char *pszPath, uid_t uiOwner, UPDATE_FdHolder *pstDir,
                             char (&szName)[UPDATE_PATH_LEN]);

/* Reads the trust keys of pszDir: each file a PEM Ed25519 public key, the
 * folder and each file opened without following links, the folder owned by
 * uiOwner and written by no one else, each folder above it as
 * UPDATE_OpenTrustedParent checks it, each file a regular file of uiOwner's
 * of at most 4096 bytes that its group and others cannot write. A file that
 * fails is ignored with a log line; a folder that fails (the trust folder or
 * one above it) gives no keys and bEnforce true, after a log line. A missing
 * folder, or one without files, gives no keys and bEnforce false. Writes
 * *pstSet always. */
void UPDATE_LoadTrustKeys(const char *pszDir, uid_t uiOwner, UPDATE_TRUST_SET_S *pstSet);

/* The result of a package's signature against a trust set. */
constexpr int UPDATE_SIGN_OK = 0;
constexpr int UPDATE_SIGN_UNSIGNED = 1;
constexpr int UPDATE_SIGN_BAD_RECORD = 2;
constexpr int UPDATE_SIGN_UNTRUSTED = 3; /* signed by a key not in the set */
constexpr int UPDATE_SIGN_INVALID = 4;   /* by a trusted key, but not over these bytes */
constexpr int UPDATE_SIGN_UNREADABLE = 5;

/* Checks the signature of the package on iFd against pstSet; on
 * UPDATE_SIGN_OK *pulKey is the index of the key that signed. Logs nothing. */
int UPDATE_SignCheckFd(int iFd, const UPDATE_TRUST_SET_S *pstSet, std::size_t *pulKey);

/* What a reader of the package already measured of the bytes on iFd: the
 * digest of their first ullCovered bytes (canonical head). */
struct UPDATE_SIGN_MEASURED_S
{
    std::uint64_t ullCovered;
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN];
};

/* The same, with the digest that pstMeasured holds when it covers what the
 * record says it does (the package is then not read again); without one, or
 * for another length, the digest is taken from iFd. */
int UPDATE_SignCheckMeasured(int iFd, const UPDATE_SIGN_MEASURED_S *pstMeasured,
                             const UPDATE_TRUST_SET_S *pstSet, std::size_t *pulKey);

/* Where the gate reads the device's trust keys and its version floor
 * (package/update_floor.h; null: none) and whose they must be; tests point
 * it elsewhere. */
struct UPDATE_SIGN_ENV_S
{
    const char *pszTrustedDir;
    const char *pszFloorFile;
    uid_t uiOwner;
};
extern UPDATE_SIGN_ENV_S g_stSignEnv;

/* The device's trust keys, read from g_stSignEnv (a build without the
 * signature check holds none); an empty holder when there is no memory for
 * them. */
UPDATE_HeapHolder<UPDATE_TRUST_SET_S> UPDATE_LoadDeviceTrust();

/* The gate's check, before any code of the package runs and before anything
 * is erased, "-force" or not: 0 when pstSet enforces nothing (in a build
 * without the signature check, whatever it holds), or when the
 * package on iFd (whose digest pstMeasured may hold) is signed by one of its
 * keys (the log names the key); else UPDATE_RESULT_UNSIGNED after a log line
 * that says why, also for a null pstSet (no memory for the keys). */
int UPDATE_CheckSignature(const UPDATE_TRUST_SET_S *pstSet, int iFd,
                          const UPDATE_SIGN_MEASURED_S *pstMeasured);

#endif
