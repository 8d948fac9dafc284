#include "package/update_crc.h"

namespace
{

/* Bytes taken per step of the sliced loop. */
constexpr std::size_t UPDATE_CRC_SLICE = 16;

using UPDATE_CRC_SLICES = std::array<std::array<std::uint32_t, 256>, UPDATE_CRC_SLICE>;

/* Slice k, entry i: the register contribution of byte i followed by k zero
 * bytes, derived from UPDATE_CRC_TABLE by k further table steps. */
constexpr UPDATE_CRC_SLICES UPDATE_MakeCrcSlices()
{
    UPDATE_CRC_SLICES astSlices{};
    astSlices[0] = UPDATE_CRC_TABLE;
    for (std::size_t ulSlice = 1; ulSlice < UPDATE_CRC_SLICE; ulSlice++)
    {
        for (std::size_t ulIndex = 0; ulIndex < 256; ulIndex++)
        {
            std::uint32_t uPrev = astSlices[ulSlice - 1][ulIndex];
            astSlices[ulSlice][ulIndex] = (uPrev << 8) ^ UPDATE_CRC_TABLE[uPrev >> 24];
        }
    }
    return astSlices;
}

constexpr UPDATE_CRC_SLICES UPDATE_CRC_SLICES_TABLE = UPDATE_MakeCrcSlices();

template <typename BYTE> constexpr std::uint32_t UPDATE_LoadBe32(const BYTE *pucData)
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(pucData[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(pucData[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(pucData[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(pucData[3]));
}

/* The step of the contract, one table lookup per byte. */
template <typename BYTE>
constexpr std::uint32_t UPDATE_Crc32Bytes(const BYTE *pucData, std::size_t ulLen,
                                          std::uint32_t uCrc)
{
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        std::uint32_t uByte = static_cast<unsigned char>(pucData[ulPos]);
        uCrc = (uCrc << 8) ^ UPDATE_CRC_TABLE[((uCrc >> 24) ^ uByte) & 0xFF];
    }
    return uCrc;
}

/* One lookup per byte in sixteen independent tables: the register is XOR-ed
 * into the first four bytes, and every byte's contribution to the register
 * sixteen bytes on is read from the slice of its distance to the end. */
template <typename BYTE>
constexpr std::uint32_t UPDATE_Crc32Sliced(const BYTE *pucData, std::size_t ulLen,
                                           std::uint32_t uCrc)
{
    const UPDATE_CRC_SLICES &T = UPDATE_CRC_SLICES_TABLE;
    while (ulLen >= UPDATE_CRC_SLICE)
    {
        std::uint32_t uWord0 = UPDATE_LoadBe32(pucData) ^ uCrc;
        std::uint32_t uWord1 = UPDATE_LoadBe32(pucData + 4);
        std::uint32_t uWord2 = UPDATE_LoadBe32(pucData + 8);
        std::uint32_t uWord3 = UPDATE_LoadBe32(pucData + 12);
        uCrc = T[15][uWord0 >> 24] ^ T[14][(uWord0 >> 16) & 0xFF] ^ T[13][(uWord0 >> 8) & 0xFF] ^
               T[12][uWord0 & 0xFF] ^ T[11][uWord1 >> 24] ^ T[10][(uWord1 >> 16) & 0xFF] ^
               T[9][(uWord1 >> 8) & 0xFF] ^ T[8][uWord1 & 0xFF] ^ T[7][uWord2 >> 24] ^
               T[6][(uWord2 >> 16) & 0xFF] ^ T[5][(uWord2 >> 8) & 0xFF] ^ T[4][uWord2 & 0xFF] ^
               T[3][uWord3 >> 24] ^ T[2][(uWord3 >> 16) & 0xFF] ^ T[1][(uWord3 >> 8) & 0xFF] ^
               T[0][uWord3 & 0xFF];
        pucData += UPDATE_CRC_SLICE;
        ulLen -= UPDATE_CRC_SLICE;
    }
    return UPDATE_Crc32Bytes(pucData, ulLen, uCrc);
}

constexpr char UPDATE_CRC_CHECK_TEXT[] = "123456789";
static_assert(UPDATE_Crc32Bytes(UPDATE_CRC_CHECK_TEXT, 9, UPDATE_CRC_INIT) == 0x0376E6E7);

/* The sliced loop gives the register of the byte loop, across every split of
 * a text into whole slices and a rest. */
constexpr char UPDATE_CRC_SLICE_TEXT[] =
    "The sliced CRC must equal the byte-wise CRC of the contract.";
constexpr bool UPDATE_SlicedMatchesBytes()
{
    for (std::size_t ulLen = 0; ulLen < sizeof(UPDATE_CRC_SLICE_TEXT); ulLen++)
    {
        if (UPDATE_Crc32Sliced(UPDATE_CRC_SLICE_TEXT, ulLen, UPDATE_CRC_INIT) !=
            UPDATE_Crc32Bytes(UPDATE_CRC_SLICE_TEXT, ulLen, UPDATE_CRC_INIT))
        {
            return false;
        }
    }
    return true;
}
static_assert(UPDATE_SlicedMatchesBytes());

} // namespace

std::uint32_t UPDATE_Crc32(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc)
{
    return UPDATE_Crc32Sliced(pucData, ulLen, uCrc);
}
