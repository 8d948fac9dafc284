/* The package reader: the descriptor table that UPDATE_GetFileStruct returns
 * holds only records that lie in the file (a record cut by its end completed
 * with zeros), never more than the count; extraction copies exactly the bytes
 * of the sub-image that exist; the CRC check agrees with a bit-by-bit CRC. */
#include "fuzz_support.h"
#include "package/update_package.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace
{

FUZZ_MEMFILE_S g_stPackage;
FUZZ_MEMFILE_S g_stOutput;

/* Sub-images extracted per input; enough to reach every slot of a small
 * table while keeping each run short. */
constexpr unsigned long FUZZ_MAX_UNPACKED = 16;

std::uint32_t FUZZ_Le32(const std::uint8_t *pucData, std::size_t ulSize, std::size_t ulOffset)
{
    std::uint32_t uValue = 0;
    for (std::size_t ulByte = 0; ulByte < 4; ulByte++)
    {
        std::uint32_t uByte = ulOffset + ulByte < ulSize ? pucData[ulOffset + ulByte] : 0;
        uValue |= uByte << (8 * ulByte);
    }
    return uValue;
}

/* CRC-32/MPEG-2 one bit at a time, without the table. */
std::uint32_t FUZZ_BitwiseCrc(const std::uint8_t *pucData, std::size_t ulSize)
{
    std::uint32_t uCrc = 0xFFFFFFFFU;
    for (std::size_t ulPos = UPDATE_PACKAGE_HEAD_SIZE; ulPos < ulSize; ulPos++)
    {
        uCrc ^= static_cast<std::uint32_t>(pucData[ulPos]) << 24;
        for (int iBit = 0; iBit < 8; iBit++)
        {
            uCrc = (uCrc & 0x80000000U) != 0 ? (uCrc << 1) ^ 0x04C11DB7U : uCrc << 1;
        }
    }
    return uCrc;
}

void FUZZ_CheckTable(const std::uint8_t *pucData, std::size_t ulSize)
{
    std::uint32_t uCount = FUZZ_Le32(pucData, ulSize, UPDATE_SUB_IMAGE_COUNT_OFFSET);
    unsigned long ulCount = 0xDEADBEEF;
    UPDATE_FILE_STRUCT_S *pstTable = UPDATE_GetFileStruct(g_stPackage.szPath, &ulCount);
    std::unique_ptr<UPDATE_FILE_STRUCT_S, decltype(&free)> pstHeld(pstTable, &free);
    FUZZ_REQUIRE((pstTable == nullptr) == (uCount == 0), "count %u, table %p", uCount,
                 static_cast<void *>(pstTable));
    if (pstTable == nullptr)
    {
        FUZZ_REQUIRE(ulCount == 0xDEADBEEF, "count stored on failure");
        return;
    }
    /* The table holds the announced count of records, but never more than
     * the slots a reader can use, whatever the count says. */
    FUZZ_REQUIRE(ulCount == std::min<unsigned long>(uCount, UPDATE_SUB_IMAGE_SLOTS),
                 "count %lu of %u", ulCount, uCount);

    const std::size_t ulRecord = sizeof(UPDATE_FILE_STRUCT_S);
    std::string stRecord(ulRecord, '\0');
    unsigned long ulUnpacked = 0;
    for (unsigned long ulSlot = 0; ulSlot < ulCount; ulSlot++)
    {
        std::size_t ulStart = UPDATE_FILE_TABLE_OFFSET + ulSlot * ulRecord;
        /* Each record holds the file's bytes, zeros past its end. */
        std::fill(stRecord.begin(), stRecord.end(), '\0');
        if (ulStart < ulSize)
        {
            std::size_t ulHave = std::min(ulRecord, ulSize - ulStart);
            stRecord.replace(0, ulHave, reinterpret_cast<const char *>(pucData + ulStart), ulHave);
        }
        FUZZ_REQUIRE(std::memcmp(&pstTable[ulSlot], stRecord.data(), ulRecord) == 0,
                     "slot %lu differs from the file", ulSlot);

        const UPDATE_FILE_STRUCT_S &stFile = pstTable[ulSlot];
        bool bEmpty = UPDATE_IsSlotEmpty(pstTable, ulCount, ulSlot);
        FUZZ_REQUIRE(bEmpty == (stFile.FileLength == 0), "slot %lu empty %d", ulSlot, bEmpty);
        if (bEmpty || ulUnpacked >= FUZZ_MAX_UNPACKED)
        {
            continue;
        }
        ulUnpacked++;
        /* Extraction: the sub-image's bytes that lie in the file, no more. */
        int iRet = UPDATE_UnpackFile(g_stPackage.szPath, stFile.FileOffset, stFile.FileLength,
                                     g_stOutput.szPath);
        FUZZ_REQUIRE(iRet == 0, "slot %lu: unpack gave %d", ulSlot, iRet);
        std::size_t ulFrom = std::min<std::size_t>(stFile.FileOffset, ulSize);
        std::size_t ulLen = std::min<std::size_t>(stFile.FileLength, ulSize - ulFrom);
        std::string stOut = FUZZ_MemFileGet(g_stOutput);
        FUZZ_REQUIRE(stOut.size() == ulLen, "slot %lu: %zu bytes out, %zu expected", ulSlot,
                     stOut.size(), ulLen);
        FUZZ_REQUIRE(std::memcmp(stOut.data(), pucData + ulFrom, ulLen) == 0,
                     "slot %lu: bytes differ", ulSlot);
    }
    /* A slot beyond the table reads as empty, whatever lies in the file. */
    FUZZ_REQUIRE(UPDATE_IsSlotEmpty(pstTable, ulCount, ulCount), "slot past the table");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stPackage = FUZZ_MemFileCreate("Program.bin");
    g_stOutput = FUZZ_MemFileCreate("unpacked");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_MemFileSet(g_stPackage, pucData, ulSize);
    FUZZ_CheckTable(pucData, ulSize);

    std::uint32_t uCrc = FUZZ_BitwiseCrc(pucData, ulSize);
    FUZZ_REQUIRE(UPDATE_CheckCrc(uCrc, g_stPackage.szPath) == 0, "CRC %08x refused", uCrc);
    FUZZ_REQUIRE(UPDATE_CheckCrc(uCrc ^ 0x00010000U, g_stPackage.szPath) == -1,
                 "CRC %08x accepted for %08x", uCrc ^ 0x00010000U, uCrc);
    return 0;
}
