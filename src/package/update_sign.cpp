// Decides whether a package's Ed25519 signature satisfies the device's trust keys. The keys are
// loaded first, from a folder whose whole path is checked, into a set whose bEnforce flag says
// whether a signature is needed at all. The check then reads the record at the package's end,
// looks up its key in the set, takes an already measured digest or computes one, and verifies a
// message built from the covered length and that digest. g_stSignEnv supplies the folder and
// owner, so it must be right before UPDATE_LoadDeviceTrust runs. With UPDATE_SIGNATURES at 0 no
// keys are loaded, and any set that is not null passes.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "package/update_sign.h"

#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "common/update_tmpfile.h"
#include "update_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Owner 0 is root. The values are read at each load, so a change affects only sets that are loaded
// afterwards.
UPDATE_SIGN_ENV_S g_stSignEnv = {
    .pszTrustedDir = UPDATE_TRUSTED_DIR, .pszFloorFile = UPDATE_FLOOR_FILE, .uiOwner = 0};

namespace
{

struct UPDATE_DirFree
{
    void operator()(DIR *pstDir) const
    {
        (void)closedir(pstDir);
    }
};
using UPDATE_DirHolder = std::unique_ptr<DIR, UPDATE_DirFree>;

// Mode 0644 has neither bit and passes; 0664 keeps 0020 under this mask and is refused.
constexpr mode_t UPDATE_SIGN_WRITE_BY_OTHERS = S_IWGRP | S_IWOTH;

/* A folder on the way to a trusted file: root's or uiOwner's, and written by
 * no one else unless sticky (its owner's entries are then theirs alone). */
bool UPDATE_FolderOnWayIsSafe(int iDirFd, uid_t uiOwner)
{
    // The folder is judged through its descriptor, so the one examined is the one that the next
    // openat starts from.
    struct stat stSt = {};
    return fstat(iDirFd, &stSt) == 0 && S_ISDIR(stSt.st_mode) &&
           UPDATE_IsGuardedFolder(stSt, uiOwner);
}

/* Reads the whole key file on iFd (at most UPDATE_SIGN_KEY_FILE_MAX bytes)
 * and takes the Ed25519 public key out of its PEM text. 0, or -1. */
int UPDATE_ParseKeyFile(int iFd, std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN])
{
    // One byte more than the read may fill, so the text stays NUL-terminated.
    char acText[UPDATE_SIGN_KEY_FILE_MAX + 1] = {};
    std::size_t ulLen = 0;
    if (UPDATE_ReadSmall(iFd, acText, UPDATE_SIGN_KEY_FILE_MAX, &ulLen) != 0)
    {
        return -1;
    }
    return UPDATE_SignKeyFromPem(acText, ulLen, aucKey);
}

/* Opens and checks one entry of the folder; logs why it is ignored. */
int UPDATE_LoadOneKey(int iDirFd, const char *pszName, uid_t uiOwner, UPDATE_TRUST_KEY_S *pstKey)
{
    // O_NOFOLLOW refuses a link under the name, and O_NONBLOCK keeps a FIFO there from stalling
    // the open until a writer comes; the type check below then rejects it.
    UPDATE_FdHolder stFd(openat(iDirFd, pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        UPDATE_LOG_ECHO("trust key %s ignored: cannot open it (a link?).\n", pszName);
        return -1;
    }
    struct stat stSt = {};
    // The checks use the open descriptor, not the name, so the file cannot be exchanged between
    // check and read.
    if (fstat(stFd.Get(), &stSt) != 0 || !S_ISREG(stSt.st_mode) || stSt.st_uid != uiOwner ||
        (stSt.st_mode & UPDATE_SIGN_WRITE_BY_OTHERS) != 0 ||
        stSt.st_size > static_cast<off_t>(UPDATE_SIGN_KEY_FILE_MAX))
    {
        UPDATE_LOG_ECHO("trust key %s ignored: not a root-owned regular file that only root can "
                        "write.\n",
                        pszName);
        return -1;
    }
    if (UPDATE_ParseKeyFile(stFd.Get(), pstKey->aucKey) != 0)
    {
        UPDATE_LOG_ECHO("trust key %s ignored: not a PEM Ed25519 public key.\n", pszName);
        return -1;
    }
    (void)snprintf(pstKey->szName, sizeof(pstKey->szName), "%s", pszName);
    return 0;
}

// Writes the lowest byte first whatever the host's order: 0x1234 becomes 34 12 and six zero bytes.
void UPDATE_PutLe64(unsigned char *pucOut, std::uint64_t ullValue)
{
    for (std::size_t ulByte = 0; ulByte < sizeof(ullValue); ulByte++)
    {
        pucOut[ulByte] = static_cast<unsigned char>(ullValue >> (8 * ulByte));
    }
}

} // namespace

// Looks for the record in the last UPDATE_SIGN_RECORD_SIZE bytes of pucTail, which may hold more
// of the file than that. Without the magic the package counts as unsigned; with the magic but
// inconsistent fields it is malformed. *pstRec is written only for UPDATE_SIGN_PRESENT.
int UPDATE_ParseSignRecord(const unsigned char *pucTail, std::size_t ulTailLen,
                           std::uint64_t ullFileSize, UPDATE_SIGN_RECORD_S *pstRec)
{
    if (ulTailLen < UPDATE_SIGN_RECORD_SIZE || ullFileSize < UPDATE_SIGN_RECORD_SIZE)
    {
        return UPDATE_SIGN_NONE;
    }
    UPDATE_SIGN_RECORD_S stRec = {};
    // Copied rather than read in place, since the tail need not be aligned for the record.
    memcpy(&stRec, pucTail + (ulTailLen - UPDATE_SIGN_RECORD_SIZE), sizeof(stRec));
    if (memcmp(stRec.acMagic, UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size()) != 0)
    {
        return UPDATE_SIGN_NONE;
    }
    bool bReservedZero = true;
    for (std::uint8_t ucByte : stRec.aucReserved)
    {
        bReservedZero = bReservedZero && ucByte == 0;
    }
    // The record must cover everything before itself: behind 10000 bytes of package it has to say
    // 10000. The size test at the top keeps the subtraction from wrapping. Unknown flags or
    // nonzero reserved bytes are refused rather than ignored.
    if (stRec.uRecordSize != UPDATE_SIGN_RECORD_SIZE || stRec.uFlags != 0 || !bReservedZero ||
        stRec.ullCovered != ullFileSize - UPDATE_SIGN_RECORD_SIZE ||
        stRec.ullCovered < UPDATE_PACKAGE_HEAD_SIZE)
    {
        return UPDATE_SIGN_MALFORMED;
    }
    *pstRec = stRec;
    return UPDATE_SIGN_PRESENT;
}

// Adds one result to those of UPDATE_ParseSignRecord: -2 when the file cannot be examined or its
// tail not read in full. UPDATE_SignCheckMeasured turns that into UPDATE_SIGN_UNREADABLE.
int UPDATE_ReadSignRecord(int iFd, UPDATE_SIGN_RECORD_S *pstRec)
{
    struct stat stSt = {};
    if (fstat(iFd, &stSt) != 0 || stSt.st_size < 0)
    {
        return -2;
    }
    auto ullSize = static_cast<std::uint64_t>(stSt.st_size);
    if (ullSize < UPDATE_SIGN_RECORD_SIZE)
    {
        return UPDATE_SIGN_NONE;
    }
    unsigned char aucTail[UPDATE_SIGN_RECORD_SIZE] = {};
    ssize_t lRead =
        pread(iFd, aucTail, sizeof(aucTail), static_cast<off_t>(ullSize - UPDATE_SIGN_RECORD_SIZE));
    if (lRead != static_cast<ssize_t>(sizeof(aucTail)))
    {
        return -2;
    }
    return UPDATE_ParseSignRecord(aucTail, sizeof(aucTail), ullSize, pstRec);
}

// Computes the digest by reading the package again, for callers that have no measured digest of
// this length. pread keeps the descriptor's position unchanged.
int UPDATE_SignDigest(int iFd, std::uint64_t ullCovered,
                      unsigned char (&aucDigest)[UPDATE_SIGN_DIGEST_LEN])
{
    UPDATE_SignDigestHolder stDigest = UPDATE_SignDigestBegin(ullCovered);
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(UPDATE_IO_CHUNK)));
    if (!stDigest || !stBuf.IsSet())
    {
        return -1;
    }
    std::uint64_t ullPos = 0;
    while (ullPos < ullCovered)
    {
        std::uint64_t ullLeft = ullCovered - ullPos;
        std::size_t ulWant =
            ullLeft < UPDATE_IO_CHUNK ? static_cast<std::size_t>(ullLeft) : UPDATE_IO_CHUNK;
        ssize_t lRead = pread(iFd, stBuf.Get(), ulWant, static_cast<off_t>(ullPos));
        // A read of 0 means that the file ends before ullCovered, which fails like a read error.
        // Short reads are fine, as the position advances by what arrived.
        if (lRead <= 0 || UPDATE_SignDigestFeed(stDigest.get(), stBuf.Get(),
                                                static_cast<std::size_t>(lRead)) != 0)
        {
            return -1;
        }
        ullPos += static_cast<std::uint64_t>(lRead);
    }
    return UPDATE_SignDigestEnd(stDigest.get(), aucDigest);
}

// The signed message is the context text, the covered length as 8 little-endian bytes, then the
// digest. The signing side must build the same bytes, so any change of order or width makes
// existing signatures fail.
void UPDATE_SignMessage(std::uint64_t ullCovered,
                        const unsigned char (&aucDigest)[UPDATE_SIGN_DIGEST_LEN],
                        unsigned char (&aucMsg)[UPDATE_SIGN_MESSAGE_LEN])
{
    memcpy(aucMsg, UPDATE_SIGN_CONTEXT.data(), UPDATE_SIGN_CONTEXT.size());
    UPDATE_PutLe64(aucMsg + UPDATE_SIGN_CONTEXT.size(), ullCovered);
    memcpy(aucMsg + UPDATE_SIGN_CONTEXT.size() + sizeof(std::uint64_t), aucDigest,
           sizeof(aucDigest));
}

// A short name for log lines: the key's first bytes as two hex digits each, 0x0a giving "0a". Each
// pair overwrites the NUL of the one before. Trust decisions compare the whole key instead.
void UPDATE_SignKeyId(const std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN],
                      char (&szId)[UPDATE_SIGN_KEY_ID_LEN + 1])
{
    for (std::size_t ulByte = 0; ulByte < UPDATE_SIGN_KEY_ID_LEN / 2; ulByte++)
    {
        (void)snprintf(szId + 2 * ulByte, sizeof(szId) - 2 * ulByte, "%02x", aucKey[ulByte]);
    }
}

// Walks from "/" to the folder above the last name, opening each folder relative to the one before
// and checking it before going on. The last name is returned in szName without being opened. 0 on
// success, 1 when a folder on the way does not exist, -1 otherwise; only success writes the
// outputs. For /etc/keys/../trust the names left are etc and trust, so *pstDir is /etc and szName
// is "trust".
int UPDATE_OpenTrustedParent(const char *pszPath, uid_t uiOwner, UPDATE_FdHolder *pstDir,
                             char (&szName)[UPDATE_PATH_LEN])
{
    char szFull[UPDATE_PATH_LEN] = {};
    if (pszPath[0] != '/' && getcwd(szFull, sizeof(szFull)) == nullptr)
    {
        return -1;
    }
    // An absolute path gets a second slash here, and strtok_r skips the empty name between them.
    if (UPDATE_AppendText(szFull, "/") != 0 || UPDATE_AppendText(szFull, pszPath) != 0)
    {
        return -1;
    }
    /* No link is followed, so ".." is the folder above the one before it. */
    std::array<const char *, UPDATE_TRUST_PATH_DEPTH> apszName = {};
    std::size_t ulNames = 0;
    char *pszSave = nullptr;
    for (char *pszName = strtok_r(szFull, "/", &pszSave); pszName != nullptr;
         pszName = strtok_r(nullptr, "/", &pszSave))
    {
        if (strcmp(pszName, ".") == 0)
        {
            continue;
        }
        if (strcmp(pszName, "..") == 0)
        {
            // At the root, ".." stays at the root, so the count must not drop below zero.
            ulNames -= ulNames > 0 ? 1 : 0;
            continue;
        }
        if (ulNames == apszName.size())
        {
            return -1;
        }
        apszName[ulNames++] = pszName;
    }
    // A path that comes down to "/" has no last name to return.
    if (ulNames == 0)
    {
        return -1;
    }
    // O_PATH suffices for fstat and openat and needs no read permission on the folder.
    UPDATE_FdHolder stDir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!stDir.IsOpen() || !UPDATE_FolderOnWayIsSafe(stDir.Get(), uiOwner))
    {
        return -1;
    }
    for (std::size_t ulName = 0; ulName + 1 < ulNames; ulName++)
    {
        UPDATE_FdHolder stNext(
            openat(stDir.Get(), apszName[ulName], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!stNext.IsOpen())
        {
            // A missing folder is told apart from a link or another fault, because
            // UPDATE_LoadTrustKeys treats the first as a device without keys and the rest as a
            // reason to refuse.
            return errno == ENOENT ? 1 : -1;
        }
        if (!UPDATE_FolderOnWayIsSafe(stNext.Get(), uiOwner))
        {
            return -1;
        }
        stDir = std::move(stNext);
    }
    (void)UPDATE_CopyText(szName, apszName[ulNames - 1]);
    *pstDir = std::move(stDir);
    return 0;
}

// Fills the set so that faults refuse and absence does not. A missing or empty folder leaves
// bEnforce false, and no signature is asked for; a folder that cannot be trusted or read sets
// bEnforce with no keys, which no package can satisfy.
void UPDATE_LoadTrustKeys(const char *pszDir, uid_t uiOwner, UPDATE_TRUST_SET_S *pstSet)
{
    *pstSet = {};
    UPDATE_FdHolder stParent;
    char szName[UPDATE_PATH_LEN] = {};
    int iParent = UPDATE_OpenTrustedParent(pszDir, uiOwner, &stParent, szName);
    if (iParent == 1)
    {
        return;
    }
    if (iParent != 0)
    {
        /* Whoever can change a folder above the keys can take them away. */
        UPDATE_LOG_ECHO("trust keys %s: a folder on its way is not root's alone: every package "
                        "is refused.\n",
                        pszDir);
        pstSet->bEnforce = true;
        return;
    }
    // Opened relative to the checked parent, so the path is not resolved a second time.
    UPDATE_FdHolder stDirFd(
        openat(stParent.Get(), szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stDirFd.IsOpen())
    {
        if (errno != ENOENT)
        {
            /* A link or something else stands where the keys belong. */
            UPDATE_LOG_ECHO("trust keys %s cannot be read: every package is refused.\n", pszDir);
            pstSet->bEnforce = true;
        }
        return;
    }
    struct stat stSt = {};
    // Stricter than for the folders above: the owner must be uiOwner itself, and a sticky bit does
    // not excuse write access by others.
    if (fstat(stDirFd.Get(), &stSt) != 0 || stSt.st_uid != uiOwner ||
        (stSt.st_mode & UPDATE_SIGN_WRITE_BY_OTHERS) != 0)
    {
        UPDATE_LOG_ECHO(
            "trust keys %s: the folder is not root's alone: every package is refused.\n", pszDir);
        pstSet->bEnforce = true;
        return;
    }
    // fdopendir takes the descriptor over and closedir closes it, while stDirFd is still needed to
    // open the entries; hence the duplicate.
    int iListFd = dup(stDirFd.Get());
    UPDATE_DirHolder stDir(iListFd >= 0 ? fdopendir(iListFd) : nullptr);
    if (!stDir)
    {
        // When fdopendir fails, the duplicate still belongs to this function.
        if (iListFd >= 0)
        {
            (void)close(iListFd);
        }
        UPDATE_LOG_ECHO("trust keys %s cannot be read: every package is refused.\n", pszDir);
        pstSet->bEnforce = true;
        return;
    }
    for (const struct dirent *pstEnt = readdir(stDir.get()); pstEnt != nullptr;
         pstEnt = readdir(stDir.get()))
    {
        if (strcmp(pstEnt->d_name, ".") == 0 || strcmp(pstEnt->d_name, "..") == 0)
        {
            continue;
        }
        // Set before the entry is examined: a folder holding a single broken key file still
        // enforces signatures, and with ulCount at 0 every package is refused.
        pstSet->bEnforce = true;
        if (pstSet->ulCount == pstSet->astKey.size())
        {
            UPDATE_LOG_ECHO("trust key %s ignored: more than %u keys.\n", pstEnt->d_name,
                            static_cast<unsigned>(UPDATE_SIGN_MAX_KEYS));
            continue;
        }
        // The slot is counted only on success, so the next entry reuses the slot of an ignored
        // one.
        if (UPDATE_LoadOneKey(stDirFd.Get(), pstEnt->d_name, uiOwner,
                              &pstSet->astKey[pstSet->ulCount]) == 0)
        {
            pstSet->ulCount++;
        }
    }
}

// Runs the cheap tests first: the record and the key lookup come before any digest, so an unsigned
// package or an unknown key costs no full read. pstMeasured may be null; otherwise it must come
// from the bytes behind iFd, as only its length is compared here. *pulKey is written only for
// UPDATE_SIGN_OK.
int UPDATE_SignCheckMeasured(int iFd, const UPDATE_SIGN_MEASURED_S *pstMeasured,
                             const UPDATE_TRUST_SET_S *pstSet, std::size_t *pulKey)
{
    UPDATE_SIGN_RECORD_S stRec = {};
    int iRec = UPDATE_ReadSignRecord(iFd, &stRec);
    if (iRec == UPDATE_SIGN_NONE)
    {
        return UPDATE_SIGN_UNSIGNED;
    }
    if (iRec != UPDATE_SIGN_PRESENT)
    {
        return iRec == UPDATE_SIGN_MALFORMED ? UPDATE_SIGN_BAD_RECORD : UPDATE_SIGN_UNREADABLE;
    }
    std::size_t ulKey = 0;
    while (ulKey < pstSet->ulCount &&
           memcmp(pstSet->astKey[ulKey].aucKey, stRec.aucKey, UPDATE_SIGN_KEY_LEN) != 0)
    {
        ulKey++;
    }
    // Reaching the count means that no key matched, which is also the outcome for an empty set.
    if (ulKey == pstSet->ulCount)
    {
        return UPDATE_SIGN_UNTRUSTED;
    }
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
    if (pstMeasured != nullptr && pstMeasured->ullCovered == stRec.ullCovered)
    {
        memcpy(aucDigest, pstMeasured->aucDigest, sizeof(aucDigest));
    }
    else if (UPDATE_SignDigest(iFd, stRec.ullCovered, aucDigest) != 0)
    {
        return UPDATE_SIGN_UNREADABLE;
    }
    unsigned char aucMsg[UPDATE_SIGN_MESSAGE_LEN] = {};
    UPDATE_SignMessage(stRec.ullCovered, aucDigest, aucMsg);
    if (UPDATE_SignVerifyMessage(pstSet->astKey[ulKey].aucKey, stRec.aucSignature, aucMsg) != 0)
    {
        return UPDATE_SIGN_INVALID;
    }
    *pulKey = ulKey;
    return UPDATE_SIGN_OK;
}

int UPDATE_SignCheckFd(int iFd, const UPDATE_TRUST_SET_S *pstSet, std::size_t *pulKey)
{
    return UPDATE_SignCheckMeasured(iFd, nullptr, pstSet, pulKey);
}

// Without memory the holder is unset, and UPDATE_CheckSignature refuses the null set. The
// allocation is zeroed, so a set that is not filled enforces nothing.
UPDATE_HeapHolder<UPDATE_TRUST_SET_S> UPDATE_LoadDeviceTrust()
{
    UPDATE_HeapHolder<UPDATE_TRUST_SET_S> stSet = UPDATE_CallocArray<UPDATE_TRUST_SET_S>(1);
#if UPDATE_SIGNATURES
    if (stSet.IsSet())
    {
        UPDATE_LoadTrustKeys(g_stSignEnv.pszTrustedDir, g_stSignEnv.uiOwner, stSet.Get());
    }
#endif
    return stSet;
}

int UPDATE_CheckSignature(const UPDATE_TRUST_SET_S *pstSet, int iFd,
                          const UPDATE_SIGN_MEASURED_S *pstMeasured)
{
    // Tested ahead of the build switch, so a null set is refused in either build.
    if (pstSet == nullptr)
    {
        UPDATE_LOG_ECHO("update refused: signature not checked.\n");
        return UPDATE_RESULT_UNSIGNED;
    }
#if !UPDATE_SIGNATURES
    /* Built without the check: the device's keys are never read
     * (UPDATE_LoadDeviceTrust), and the device's program holds none of the
     * code that checks. */
    (void)iFd;
    (void)pstMeasured;
    return 0;
#else
    if (!pstSet->bEnforce)
    {
        return 0;
    }
    std::size_t ulKey = 0;
    int iRet = UPDATE_SignCheckMeasured(iFd, pstMeasured, pstSet, &ulKey);
    if (iRet == UPDATE_SIGN_OK)
    {
        const UPDATE_TRUST_KEY_S &stKey = pstSet->astKey[ulKey];
        char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
        UPDATE_SignKeyId(stKey.aucKey, szId);
        UPDATE_LOG_ECHO("package signed by trust key %s (ed25519 %s).\n", stKey.szName, szId);
        return 0;
    }
    constexpr std::array<const char *, 6> apszWhy = {
        "",
        "the package is not signed",
        "its signature record is malformed",
        "it is signed by a key that this device does not trust",
        "its signature does not match its contents",
        "it cannot be read"};
    // The result code is the index, so the table must keep the order of the UPDATE_SIGN_ results,
    // and a new result needs its own text.
    const char *pszWhy = apszWhy[static_cast<std::size_t>(iRet)];
    // With no key loaded, even a well signed package comes back as untrusted; the real cause lies
    // on the device, so that is what the message names.
    if (pstSet->ulCount == 0)
    {
        pszWhy = "this device holds no valid trust key";
    }
    /* Name the key that did sign, so that the maker can tell which one the
     * device lacks. */
    UPDATE_SIGN_RECORD_S stRec = {};
    // The check does not hand its record back, so it is read again for the key id. The other
    // results have no usable record to name.
    if ((iRet == UPDATE_SIGN_UNTRUSTED || iRet == UPDATE_SIGN_INVALID) &&
        UPDATE_ReadSignRecord(iFd, &stRec) == UPDATE_SIGN_PRESENT)
    {
        char szId[UPDATE_SIGN_KEY_ID_LEN + 1] = {};
        UPDATE_SignKeyId(stRec.aucKey, szId);
        UPDATE_LOG_ECHO("update refused, nothing written: %s (ed25519 %s).\n", pszWhy, szId);
        return UPDATE_RESULT_UNSIGNED;
    }
    UPDATE_LOG_ECHO("update refused, nothing written: %s.\n", pszWhy);
    return UPDATE_RESULT_UNSIGNED;
#endif
}
