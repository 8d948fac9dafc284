#include "common/update_sha256.h"

#include <array>
#include <cstring>

namespace
{

constexpr std::array<std::uint32_t, 64> UPDATE_SHA256_K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> UPDATE_SHA256_H0 = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline std::uint32_t UPDATE_Rotr(std::uint32_t uValue, unsigned uBits)
{
    return (uValue >> uBits) | (uValue << (32 - uBits));
}

inline std::uint32_t UPDATE_LoadBe32(const std::uint8_t *pucData)
{
    return static_cast<std::uint32_t>(pucData[0]) << 24 |
           static_cast<std::uint32_t>(pucData[1]) << 16 |
           static_cast<std::uint32_t>(pucData[2]) << 8 | static_cast<std::uint32_t>(pucData[3]);
}

/* One round. The eight working words do not move: each round names them
 * one place further on, so that no round copies seven words, and Ch and Maj
 * take their shorter forms. */
inline void UPDATE_Sha256Round(std::uint32_t uA, std::uint32_t uB, std::uint32_t uC,
                               std::uint32_t &uD, std::uint32_t uE, std::uint32_t uF,
                               std::uint32_t uG, std::uint32_t &uH, std::uint32_t uKw)
{
    const std::uint32_t uT1 = uH +
                              (UPDATE_Rotr(uE, 6) ^ UPDATE_Rotr(uE, 11) ^ UPDATE_Rotr(uE, 25)) +
                              (uG ^ (uE & (uF ^ uG))) + uKw;
    const std::uint32_t uT2 = (UPDATE_Rotr(uA, 2) ^ UPDATE_Rotr(uA, 13) ^ UPDATE_Rotr(uA, 22)) +
                              ((uA & uB) | (uC & (uA | uB)));
    uD += uT1;
    uH = uT1 + uT2;
}

void UPDATE_Sha256Block(std::uint32_t (&auState)[8], const std::uint8_t *pucBlock)
{
    std::uint32_t auW[64];
    for (std::size_t ulI = 0; ulI < 16; ulI++)
    {
        auW[ulI] = UPDATE_LoadBe32(pucBlock + 4 * ulI);
    }
    for (std::size_t ulI = 16; ulI < 64; ulI++)
    {
        const std::uint32_t uS0 =
            UPDATE_Rotr(auW[ulI - 15], 7) ^ UPDATE_Rotr(auW[ulI - 15], 18) ^ (auW[ulI - 15] >> 3);
        const std::uint32_t uS1 =
            UPDATE_Rotr(auW[ulI - 2], 17) ^ UPDATE_Rotr(auW[ulI - 2], 19) ^ (auW[ulI - 2] >> 10);
        auW[ulI] = auW[ulI - 16] + uS0 + auW[ulI - 7] + uS1;
    }
    std::uint32_t uA = auState[0], uB = auState[1], uC = auState[2], uD = auState[3];
    std::uint32_t uE = auState[4], uF = auState[5], uG = auState[6], uH = auState[7];
    for (std::size_t ulI = 0; ulI < 64; ulI += 8)
    {
        UPDATE_Sha256Round(uA, uB, uC, uD, uE, uF, uG, uH, UPDATE_SHA256_K[ulI] + auW[ulI]);
        UPDATE_Sha256Round(uH, uA, uB, uC, uD, uE, uF, uG, UPDATE_SHA256_K[ulI + 1] + auW[ulI + 1]);
        UPDATE_Sha256Round(uG, uH, uA, uB, uC, uD, uE, uF, UPDATE_SHA256_K[ulI + 2] + auW[ulI + 2]);
        UPDATE_Sha256Round(uF, uG, uH, uA, uB, uC, uD, uE, UPDATE_SHA256_K[ulI + 3] + auW[ulI + 3]);
        UPDATE_Sha256Round(uE, uF, uG, uH, uA, uB, uC, uD, UPDATE_SHA256_K[ulI + 4] + auW[ulI + 4]);
        UPDATE_Sha256Round(uD, uE, uF, uG, uH, uA, uB, uC, UPDATE_SHA256_K[ulI + 5] + auW[ulI + 5]);
        UPDATE_Sha256Round(uC, uD, uE, uF, uG, uH, uA, uB, UPDATE_SHA256_K[ulI + 6] + auW[ulI + 6]);
        UPDATE_Sha256Round(uB, uC, uD, uE, uF, uG, uH, uA, UPDATE_SHA256_K[ulI + 7] + auW[ulI + 7]);
    }
    auState[0] += uA;
    auState[1] += uB;
    auState[2] += uC;
    auState[3] += uD;
    auState[4] += uE;
    auState[5] += uF;
    auState[6] += uG;
    auState[7] += uH;
}

} // namespace

void UPDATE_Sha256Init(UPDATE_SHA256_S *pstSha)
{
    *pstSha = {};
    std::memcpy(pstSha->auState, UPDATE_SHA256_H0.data(), sizeof(pstSha->auState));
}

void UPDATE_Sha256Update(UPDATE_SHA256_S *pstSha, const void *pData, std::size_t ulLen)
{
    const auto *pucData = static_cast<const std::uint8_t *>(pData);
    pstSha->ullLen += ulLen;
    if (pstSha->ulFill > 0)
    {
        const std::size_t ulTake = ulLen < UPDATE_SHA256_BLOCK - pstSha->ulFill
                                       ? ulLen
                                       : UPDATE_SHA256_BLOCK - pstSha->ulFill;
        std::memcpy(pstSha->aucBlock + pstSha->ulFill, pucData, ulTake);
        pstSha->ulFill += ulTake;
        pucData += ulTake;
        ulLen -= ulTake;
        if (pstSha->ulFill < UPDATE_SHA256_BLOCK)
        {
            return;
        }
        UPDATE_Sha256Block(pstSha->auState, pstSha->aucBlock);
        pstSha->ulFill = 0;
    }
    for (; ulLen >= UPDATE_SHA256_BLOCK;
         pucData += UPDATE_SHA256_BLOCK, ulLen -= UPDATE_SHA256_BLOCK)
    {
        UPDATE_Sha256Block(pstSha->auState, pucData);
    }
    std::memcpy(pstSha->aucBlock, pucData, ulLen);
    pstSha->ulFill = ulLen;
}

void UPDATE_Sha256Final(UPDATE_SHA256_S *pstSha, std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN])
{
    const std::uint64_t ullBits = pstSha->ullLen * 8;
    std::uint8_t aucPad[UPDATE_SHA256_BLOCK + 8] = {0x80};
    const std::size_t ulPad = pstSha->ulFill < 56 ? 56 - pstSha->ulFill : 120 - pstSha->ulFill;
    std::uint8_t aucLen[8] = {};
    for (std::size_t ulI = 0; ulI < sizeof(aucLen); ulI++)
    {
        aucLen[ulI] = static_cast<std::uint8_t>(ullBits >> (56 - 8 * ulI));
    }
    UPDATE_Sha256Update(pstSha, aucPad, ulPad);
    UPDATE_Sha256Update(pstSha, aucLen, sizeof(aucLen));
    for (std::size_t ulI = 0; ulI < 8; ulI++)
    {
        aucDigest[4 * ulI] = static_cast<std::uint8_t>(pstSha->auState[ulI] >> 24);
        aucDigest[4 * ulI + 1] = static_cast<std::uint8_t>(pstSha->auState[ulI] >> 16);
        aucDigest[4 * ulI + 2] = static_cast<std::uint8_t>(pstSha->auState[ulI] >> 8);
        aucDigest[4 * ulI + 3] = static_cast<std::uint8_t>(pstSha->auState[ulI]);
    }
}
