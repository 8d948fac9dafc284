/* The payload CRC of an update package: CRC-32/MPEG-2 (polynomial 0x04C11DB7,
 * most significant bit first, no reflection, register preset to 0xFFFFFFFF by
 * the caller, no final XOR), with its 256-entry table UPDATE_CRC_TABLE. */
#ifndef UPDATE_CRC_H
#define UPDATE_CRC_H

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::uint32_t UPDATE_CRC_POLY = 0x04C11DB7;
constexpr std::uint32_t UPDATE_CRC_INIT = 0xFFFFFFFF;

/* Entry i is the register after shifting i * 2^24 left eight times, XOR-ing
 * the polynomial in after every shift that carries out a set top bit. */
constexpr std::array<std::uint32_t, 256> UPDATE_MakeCrcTable()
{
    std::array<std::uint32_t, 256> auTable{};
    for (std::uint32_t uIndex = 0; uIndex < 256; uIndex++)
    {
        std::uint32_t uReg = uIndex << 24;
        for (int iBit = 0; iBit < 8; iBit++)
        {
            uReg = (uReg & 0x80000000U) != 0 ? (uReg << 1) ^ UPDATE_CRC_POLY : uReg << 1;
        }
        auTable[uIndex] = uReg;
    }
    return auTable;
}

inline constexpr std::array<std::uint32_t, 256> UPDATE_CRC_TABLE = UPDATE_MakeCrcTable();

static_assert(UPDATE_CRC_TABLE[1] == 0x04C11DB7);
static_assert(UPDATE_CRC_TABLE[2] == 0x09823B6E);
static_assert(UPDATE_CRC_TABLE[128] == 0x690CE0EE);
static_assert(UPDATE_CRC_TABLE[255] == 0xB1F740B4);

/* Returns the register uCrc advanced over the ulLen bytes at pucData: for each
 * byte b, uCrc = (uCrc << 8) ^ UPDATE_CRC_TABLE[((uCrc >> 24) ^ b) & 0xFF]. */
std::uint32_t UPDATE_Crc32(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc);

/* The same register with table lookups only (sixteen bytes a step, tables
 * derived from UPDATE_CRC_TABLE). UPDATE_Crc32 uses it on processors without
 * carry-less multiplication and for short buffers. */
std::uint32_t UPDATE_Crc32Table(const unsigned char *pucData, std::size_t ulLen,
                                std::uint32_t uCrc);

#endif
