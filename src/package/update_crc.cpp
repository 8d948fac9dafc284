#include "package/update_crc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define UPDATE_CRC_CLMUL 1
#endif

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

/* The defining CRC step, one table lookup per byte. */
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
    "The sliced CRC must equal the register of the byte-wise CRC step.";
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

#if defined(UPDATE_CRC_CLMUL)

/* x^n modulo the generator: the register that a one followed by n - 32
 * zero bits leaves. */
constexpr std::uint64_t UPDATE_XPowMod(unsigned uPower)
{
    std::uint32_t uReg = 1;
    for (unsigned uStep = 0; uStep < uPower; uStep++)
    {
        uReg = (uReg & 0x80000000U) != 0 ? (uReg << 1) ^ UPDATE_CRC_POLY : uReg << 1;
    }
    return uReg;
}

/* Lanes folded side by side, the bytes of one lane, and of one fold step. */
constexpr std::size_t UPDATE_CLMUL_LANES = 8;
constexpr std::size_t UPDATE_CLMUL_LANE = 16;
constexpr std::size_t UPDATE_CLMUL_BLOCK = UPDATE_CLMUL_LANES * UPDATE_CLMUL_LANE;

__attribute__((target("pclmul,ssse3"))) inline __m128i UPDATE_Fold(__m128i stLane, __m128i stK)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(stLane, stK, 0x11),
                         _mm_clmulepi64_si128(stLane, stK, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i UPDATE_LoadLane(const unsigned char *pucData)
{
    const __m128i stReverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pucData)), stReverse);
}

/* The same register as the table loop, by folding eight lanes with
 * carry-less multiplication: the register is XOR-ed into the first four
 * bytes, the lanes are folded 1024 bits at a time, then into one lane, and
 * that lane's 16 bytes go through the table with a zero register. At least
 * UPDATE_CLMUL_BLOCK bytes. */
__attribute__((target("pclmul,ssse3"))) std::uint32_t
UPDATE_Crc32Clmul(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc)
{
    constexpr unsigned uBlockBits = UPDATE_CLMUL_BLOCK * 8;
    constexpr unsigned uLaneBits = UPDATE_CLMUL_LANE * 8;
    const __m128i stKBlock = _mm_set_epi64x(static_cast<long long>(UPDATE_XPowMod(uBlockBits + 64)),
                                            static_cast<long long>(UPDATE_XPowMod(uBlockBits)));
    const __m128i stKLane = _mm_set_epi64x(static_cast<long long>(UPDATE_XPowMod(uLaneBits + 64)),
                                           static_cast<long long>(UPDATE_XPowMod(uLaneBits)));
    __m128i astLane[UPDATE_CLMUL_LANES];
    for (std::size_t ulLane = 0; ulLane < UPDATE_CLMUL_LANES; ulLane++)
    {
        astLane[ulLane] = UPDATE_LoadLane(pucData + ulLane * UPDATE_CLMUL_LANE);
    }
    astLane[0] = _mm_xor_si128(astLane[0], _mm_set_epi32(static_cast<int>(uCrc), 0, 0, 0));
    pucData += UPDATE_CLMUL_BLOCK;
    ulLen -= UPDATE_CLMUL_BLOCK;
    while (ulLen >= UPDATE_CLMUL_BLOCK)
    {
        for (std::size_t ulLane = 0; ulLane < UPDATE_CLMUL_LANES; ulLane++)
        {
            astLane[ulLane] = _mm_xor_si128(UPDATE_Fold(astLane[ulLane], stKBlock),
                                            UPDATE_LoadLane(pucData + ulLane * UPDATE_CLMUL_LANE));
        }
        pucData += UPDATE_CLMUL_BLOCK;
        ulLen -= UPDATE_CLMUL_BLOCK;
    }
    __m128i stLane = astLane[0];
    for (std::size_t ulLane = 1; ulLane < UPDATE_CLMUL_LANES; ulLane++)
    {
        stLane = _mm_xor_si128(UPDATE_Fold(stLane, stKLane), astLane[ulLane]);
    }
    while (ulLen >= UPDATE_CLMUL_LANE)
    {
        stLane = _mm_xor_si128(UPDATE_Fold(stLane, stKLane), UPDATE_LoadLane(pucData));
        pucData += UPDATE_CLMUL_LANE;
        ulLen -= UPDATE_CLMUL_LANE;
    }
    const __m128i stReverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    unsigned char aucLane[UPDATE_CLMUL_LANE];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(aucLane), _mm_shuffle_epi8(stLane, stReverse));
    std::uint32_t uLaneCrc = UPDATE_Crc32Sliced(aucLane, sizeof(aucLane), 0);
    return UPDATE_Crc32Sliced(pucData, ulLen, uLaneCrc);
}

bool UPDATE_HasClmul()
{
    static const bool s_bHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return s_bHas;
}

#endif

} // namespace

std::uint32_t UPDATE_Crc32Table(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc)
{
    return UPDATE_Crc32Sliced(pucData, ulLen, uCrc);
}

std::uint32_t UPDATE_Crc32(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc)
{
#if defined(UPDATE_CRC_CLMUL)
    if (ulLen >= UPDATE_CLMUL_BLOCK && UPDATE_HasClmul())
    {
        return UPDATE_Crc32Clmul(pucData, ulLen, uCrc);
    }
#endif
    return UPDATE_Crc32Sliced(pucData, ulLen, uCrc);
}
