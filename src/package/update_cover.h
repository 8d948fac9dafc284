/* The cover record: a package's own SHA-256 digest of every byte before it,
 * the head text canonical (its crcSum field taken out), so that the header,
 * the board list and the descriptor table, which the payload CRC leaves out,
 * are checked on every device. It lies right before a signature record, or
 * at the end of a package without one; the payload CRC covers it, so an
 * updater that knows nothing of it reads the package as before. The digest
 * is our own code, not libcrypto's: every build checks it. */
#ifndef UPDATE_COVER_H
#define UPDATE_COVER_H

#include "common/update_sha256.h"
#include "package/update_package.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t UPDATE_COVER_RECORD_SIZE = 64;
constexpr std::array<char, 8> UPDATE_COVER_MAGIC = {'U', 'P', 'D', 'C', 'O', 'V', '0', '1'};
/* The signature record that may follow it (package/update_sign.h). */
constexpr std::size_t UPDATE_COVER_SIGN_SIZE = 128;
constexpr std::array<char, 8> UPDATE_COVER_SIGN_MAGIC = {'U', 'P', 'D', 'S', 'I', 'G', '0', '1'};
/* The end of a package that a reader keeps to find the record in. */
constexpr std::size_t UPDATE_COVER_TAIL_LEN = UPDATE_COVER_RECORD_SIZE + UPDATE_COVER_SIGN_SIZE;

struct __attribute__((packed)) UPDATE_COVER_RECORD_S
{
    std::uint8_t aucDigest[UPDATE_SHA256_LEN]; /* of the ullCovered bytes before it */
    std::uint64_t ullCovered;                  /* bytes before the record */
    std::uint32_t uRecordSize;                 /* UPDATE_COVER_RECORD_SIZE */
    std::uint32_t uFlags;                      /* 0 */
    std::uint8_t aucReserved[8];               /* 0 */
    char acMagic[UPDATE_COVER_MAGIC.size()];
};
static_assert(sizeof(UPDATE_COVER_RECORD_S) == UPDATE_COVER_RECORD_SIZE);

/* What UPDATE_ParseCoverRecord found. */
constexpr int UPDATE_COVER_NONE = 0;       /* no record: a package as made before */
constexpr int UPDATE_COVER_PRESENT = 1;    /* a record of the right shape */
constexpr int UPDATE_COVER_MALFORMED = -1; /* the magic, but fields that do not fit */

/* Reads the record from pucTail, the last ulTailLen bytes of a package of
 * ullFileSize bytes (ulTailLen at most the file size): the 64 bytes before
 * a trailing signature record (the signature's magic at the very end), or
 * else the last 64. A record ends with the magic, covers exactly the bytes
 * before it and at least the 4096-byte header, and has its size, flags and
 * reserved bytes as written. *pstRec is written only for
 * UPDATE_COVER_PRESENT. */
int UPDATE_ParseCoverRecord(const unsigned char *pucTail, std::size_t ulTailLen,
                            std::uint64_t ullFileSize, UPDATE_COVER_RECORD_S *pstRec);

/* Where the head text's crcSum field lies: [*pulStart, *pulEnd), from after
 * the third '$' of the text up to the next '$' or NUL. False when the text
 * has no third '$'. */
bool UPDATE_FindCrcSumField(const unsigned char (&aucHead)[UPDATE_HEAD_TEXT_LEN],
                            std::size_t *pulStart, std::size_t *pulEnd);

/* The head text as the cover record and the signature cover it: the 256
 * bytes of aucHead with the crcSum field taken out and zeros added at the
 * end, so that the CRC can be written last in any length. A text without a
 * third '$' is copied as it is. */
void UPDATE_SignCanonHead(const unsigned char (&aucHead)[UPDATE_HEAD_TEXT_LEN],
                          unsigned char (&aucCanon)[UPDATE_HEAD_TEXT_LEN]);

/* A package's digest as a cover record takes it, from its first byte on,
 * the head text canonical. A plain record: a copy goes on on its own. */
struct UPDATE_COVER_DIGEST_S
{
    UPDATE_SHA256_S stSha;
    std::uint64_t ullFed;
    unsigned char aucHead[UPDATE_HEAD_TEXT_LEN]; /* gathered whole, then fed canonical */
};
void UPDATE_CoverDigestBegin(UPDATE_COVER_DIGEST_S *pstDigest);
void UPDATE_CoverDigestFeed(UPDATE_COVER_DIGEST_S *pstDigest, const unsigned char *pucData,
                            std::size_t ulLen);
/* The digest; a package shorter than its head text is fed with zeros. */
void UPDATE_CoverDigestEnd(UPDATE_COVER_DIGEST_S *pstDigest,
                           std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN]);

/* The check of a whole package as its bytes stream past once, from the
 * first: the digests up to both places that a record can lie at, and the
 * tail that tells which one it is. */
struct UPDATE_COVER_MEASURE_S
{
    std::uint64_t ullSize;  /* the package's bytes */
    std::uint64_t ullFed;   /* taken so far */
    std::uint64_t ullLone;  /* where a record without a signature would start */
    std::uint64_t ullFirst; /* where one before a signature would start */
    bool bFirstTaken;       /* stFirst holds the digest up to ullFirst */
    UPDATE_COVER_DIGEST_S stDigest;
    UPDATE_COVER_DIGEST_S stFirst;
    unsigned char aucTail[UPDATE_COVER_TAIL_LEN];
};

/* Results of the check besides UPDATE_COVER_NONE and UPDATE_COVER_MALFORMED. */
constexpr int UPDATE_COVER_MATCHES = 1; /* a record whose digest is that of the bytes */
constexpr int UPDATE_COVER_WRONG = 2;   /* a record whose digest is not */
constexpr int UPDATE_COVER_UNREADABLE = 3;

void UPDATE_CoverMeasureBegin(UPDATE_COVER_MEASURE_S *pstMeasure, std::uint64_t ullSize);
/* The next ulLen bytes of the package (none past its size). */
void UPDATE_CoverMeasureFeed(UPDATE_COVER_MEASURE_S *pstMeasure, const unsigned char *pucData,
                             std::size_t ulLen);
/* Once every byte was fed: UPDATE_COVER_NONE, _MATCHES, _WRONG or
 * _MALFORMED (also _UNREADABLE when bytes are missing). */
int UPDATE_CoverMeasureEnd(UPDATE_COVER_MEASURE_S *pstMeasure);

/* The same check of the package on iFd, read through. Logs nothing. */
int UPDATE_CoverCheckFd(int iFd);

/* The digest a cover record written at ullCovered (the package's bytes on
 * iFd before it) must hold. 0, or -1 when they cannot be read. */
int UPDATE_CoverDigestFd(int iFd, std::uint64_t ullCovered,
                         std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN]);

/* A record of that digest for ullCovered bytes. */
void UPDATE_CoverMakeRecord(std::uint64_t ullCovered,
                            const std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN],
                            UPDATE_COVER_RECORD_S *pstRec);

/* The gate's check of what the one read measured (iState, one of the
 * results above): 0 without a record or with one that matches, else
 * UPDATE_RESULT_BAD_CRC after a console line that says why ("-force" or
 * not). */
int UPDATE_CheckCover(int iState);

#endif
