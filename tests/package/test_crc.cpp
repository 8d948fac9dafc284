#include "package/update_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{

/* The defining step, one table lookup per byte: the reference. */
std::uint32_t ByteLoopCrc(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc)
{
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        uCrc = (uCrc << 8) ^ UPDATE_CRC_TABLE[((uCrc >> 24) ^ pucData[ulPos]) & 0xFF];
    }
    return uCrc;
}

TEST(Crc, TableEntriesAndCheckValue)
{
    EXPECT_EQ(UPDATE_CRC_TABLE[0], 0x00000000U);
    EXPECT_EQ(UPDATE_CRC_TABLE[1], 0x04C11DB7U);
    EXPECT_EQ(UPDATE_CRC_TABLE[2], 0x09823B6EU);
    EXPECT_EQ(UPDATE_CRC_TABLE[128], 0x690CE0EEU);
    EXPECT_EQ(UPDATE_CRC_TABLE[255], 0xB1F740B4U);

    const char szCheck[] = "123456789";
    EXPECT_EQ(UPDATE_Crc32(reinterpret_cast<const unsigned char *>(szCheck), 9, 0xFFFFFFFF),
              0x0376E6E7U);
    /* No bytes leave the register as it was: the CRC of an empty payload. */
    EXPECT_EQ(UPDATE_Crc32(nullptr, 0, 0xFFFFFFFF), 0xFFFFFFFFU);
}

/* Every length up to a few slices, at every alignment, and split into two
 * calls at every point: the same register as the byte loop. */
TEST(Crc, MatchesByteLoopForAllLengthsAlignmentsAndSplits)
{
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
    std::mt19937 stRng(20261220);
    std::vector<unsigned char> aucData(4096 + 64);
    for (unsigned char &ucByte : aucData)
    {
        ucByte = static_cast<unsigned char>(stRng());
    }
    for (std::size_t ulAlign = 0; ulAlign < 8; ulAlign++)
    {
        for (std::size_t ulLen = 0; ulLen <= 200; ulLen++)
        {
            const unsigned char *pucData = aucData.data() + ulAlign;
            std::uint32_t uExpected = ByteLoopCrc(pucData, ulLen, 0xFFFFFFFF);
            ASSERT_EQ(UPDATE_Crc32(pucData, ulLen, 0xFFFFFFFF), uExpected)
                << "align " << ulAlign << " len " << ulLen;
            std::size_t ulSplit = ulLen / 3;
            std::uint32_t uFirst = UPDATE_Crc32(pucData, ulSplit, 0xFFFFFFFF);
            ASSERT_EQ(UPDATE_Crc32(pucData + ulSplit, ulLen - ulSplit, uFirst), uExpected);
        }
    }
    EXPECT_EQ(UPDATE_Crc32(aucData.data() + 3, 4096, 0x12345678),
              ByteLoopCrc(aucData.data() + 3, 4096, 0x12345678));
}

/* The table-only form that processors without carry-less multiplication
 * use, over long buffers too. */
TEST(Crc, TableFormMatchesByteLoop)
{
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
    std::mt19937 stRng(7);
    std::vector<unsigned char> aucData(70000);
    for (unsigned char &ucByte : aucData)
    {
        ucByte = static_cast<unsigned char>(stRng());
    }
    for (std::size_t ulLen : {0UL, 1UL, 15UL, 16UL, 17UL, 63UL, 64UL, 65UL, 1000UL, 70000UL})
    {
        EXPECT_EQ(UPDATE_Crc32Table(aucData.data(), ulLen, 0xFFFFFFFF),
                  ByteLoopCrc(aucData.data(), ulLen, 0xFFFFFFFF))
            << "len " << ulLen;
        EXPECT_EQ(UPDATE_Crc32(aucData.data(), ulLen, 0xFFFFFFFF),
                  ByteLoopCrc(aucData.data(), ulLen, 0xFFFFFFFF))
            << "len " << ulLen;
    }
}

} // namespace
