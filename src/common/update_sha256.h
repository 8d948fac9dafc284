/* SHA-256 of our own (FIPS 180-4), streamed: the digest of a package's cover
 * record, which every build checks, also one without libcrypto. */
#ifndef UPDATE_SHA256_H
#define UPDATE_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t UPDATE_SHA256_LEN = 32;   /* digest bytes */
constexpr std::size_t UPDATE_SHA256_BLOCK = 64; /* bytes per compression */

/* A plain record: a copy of it is a digest that can go on on its own. */
struct UPDATE_SHA256_S
{
    std::uint32_t auState[8];
    std::uint64_t ullLen; /* bytes taken so far */
    std::uint8_t aucBlock[UPDATE_SHA256_BLOCK];
    std::size_t ulFill; /* bytes waiting in aucBlock */
};

void UPDATE_Sha256Init(UPDATE_SHA256_S *pstSha);
void UPDATE_Sha256Update(UPDATE_SHA256_S *pstSha, const void *pData, std::size_t ulLen);
/* Pads and writes the digest; pstSha is spent afterwards. */
void UPDATE_Sha256Final(UPDATE_SHA256_S *pstSha, std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN]);

#endif
