/*
 * Builds package files in a scratch folder and checks the functions that read them: the sub-image
 * table, the head texts, the copying of a byte range and the CRC of the payload. The layout the
 * cases rely on is head text, board list, count at offset 2048, table, and payload from offset
 * 4096. PackageWith makes the part before the payload for the table, copy and CRC-sum tests.
 * Several failure checks preset an output to an odd value and expect an error to leave it alone.
 */
#include "package/update_package.h"

#include "common/update_raii.h"
#include "package/update_check.h"
#include "package/update_crc.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace
{

// A fixed seed gives the same bytes in each run, as the C++ standard defines the output of mt19937
// exactly.
std::string RandomBytes(std::size_t ulLen, unsigned uSeed)
{
    std::mt19937 stRng(uSeed);
    std::string stBytes(ulLen, '\0');
    for (char &cByte : stBytes)
    {
        cByte = static_cast<char>(stRng());
    }
    return stBytes;
}

struct TABLE_CASE_S
{
    const char *pszName;
    std::function<std::string()> pfnBuild;
    bool bNull;                /* the table cannot be read */
    unsigned long ulCount;     /* records returned */
    unsigned long ulSlotsSeen; /* slots 0 to this - 1 are checked */
    unsigned long ulFullSlot;  /* the one slot that is not empty */
};

void PrintTo(const TABLE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class GetFileStructTest : public PackageDirTest, public testing::WithParamInterface<TABLE_CASE_S>
{
};

TEST_P(GetFileStructTest, Table)
{
    const TABLE_CASE_S &stCase = GetParam();
    std::string stPath = WriteFile("Program.bin", stCase.pfnBuild());
    // No case expects this count, so finding it again after a null result shows that the output
    // was not written.
    unsigned long ulCount = 12345;
    UPDATE_FILE_STRUCT_S *pstTable = UPDATE_GetFileStruct(stPath.c_str(), &ulCount);
    if (stCase.bNull)
    {
        EXPECT_EQ(pstTable, nullptr);
        EXPECT_EQ(ulCount, 12345UL);
        return;
    }
    ASSERT_NE(pstTable, nullptr);
    EXPECT_EQ(ulCount, stCase.ulCount);
    // ulSlotsSeen may go past the count: with 15 records and 40 slots checked, slots 15 to 39 must
    // be reported empty.
    for (unsigned long ulSlot = 0; ulSlot < stCase.ulSlotsSeen; ulSlot++)
    {
        EXPECT_EQ(UPDATE_IsSlotEmpty(pstTable, ulCount, ulSlot), ulSlot != stCase.ulFullSlot)
            << "slot " << ulSlot;
    }
    // NO_SLOT and slots past the count have no record, so indexing the table there would leave its
    // memory.
    if (stCase.ulFullSlot < ulCount)
    {
        EXPECT_STREQ(pstTable[stCase.ulFullSlot].FileName, "image.bin");
        EXPECT_EQ(pstTable[stCase.ulFullSlot].FileOffset, 4096U);
        EXPECT_EQ(pstTable[stCase.ulFullSlot].FlashOffset, 0x270000U);
    }
    // The table belongs to the caller and is released with free, not delete.
    free(pstTable);
}

std::string PackageWith(std::uint32_t uCount, std::size_t ulSlot, std::size_t ulSize)
{
    PackageBytes stPkg;
    stPkg.SetCount(uCount);
    stPkg.SetSlot(ulSlot, "image.bin", 16, 4096, 0x270000);
    // Pads the package with zeros or cuts it: a size of 2100 ends the file soon after the count,
    // inside the first record.
    stPkg.stBytes.resize(ulSize, '\0');
    return stPkg.stBytes;
}

// Larger than every slot number checked, so each slot is expected empty, and larger than the
// counts returned, so the record checks are skipped.
constexpr unsigned long NO_SLOT = 1000;

// A count that is too large is limited, not refused: 16, 20 and 0xFFFFFFFF all give 15 records. A
// count of zero, or a file that ends at or before offset 2048, gives no table at all. A small
// count is kept even when the file ends inside the table.
INSTANTIATE_TEST_SUITE_P(
    Tables, GetFileStructTest,
    testing::Values(
        TABLE_CASE_S{"ThreeSlots", [] { return PackageWith(3, 1, 4096 + 16); }, false, 3, 20, 1},
        TABLE_CASE_S{"EndsAtCount", [] { return std::string(2048, 'x'); }, true, 0, 0, 0},
        TABLE_CASE_S{"ShortFile", [] { return std::string(100, 'x'); }, true, 0, 0, 0},
        TABLE_CASE_S{"CountZero", [] { return PackageWith(0, 1, 8192); }, true, 0, 0, 0},
        /* The table runs into the payload: records 14 and on are payload
         * bytes; 16 announced, the 15 that a reader can use are read. */
        TABLE_CASE_S{"TableIntoPayload",
                     []
                     {
                         std::string stBytes = PackageWith(16, 3, 4096);
                         return stBytes + std::string(1000, '\0');
                     },
                     false, 15, 16, 3},
        TABLE_CASE_S{"LastUsableSlot", [] { return PackageWith(15, 14, 8192); }, false, 15, 16, 14},
        /* Slot 15 lies past what any reader uses: it reads as empty. */
        TABLE_CASE_S{"SlotPastTheBound", [] { return PackageWith(16, 15, 8192); }, false, 15, 17,
                     NO_SLOT},
        /* 20 records announced: the table stops at 15 records, slots 15 to
         * 19 read as empty like zero records. */
        TABLE_CASE_S{"CountPastEndOfFile", [] { return PackageWith(20, 13, 4096); }, false, 15, 20,
                     13},
        TABLE_CASE_S{"CountAllOnes", [] { return PackageWith(0xFFFFFFFF, 2, 4096); }, false, 15, 40,
                     2},
        /* Records the file does not reach into are zero: empty slots. */
        TABLE_CASE_S{"TableCutInsideFirstRecord", [] { return PackageWith(2, 5, 2100); }, false, 2,
                     6, NO_SLOT},
        /* The file ends inside the count: the bytes read make the count. */
        TABLE_CASE_S{"CountCutByEnd",
                     []
                     {
                         // The count is stored low byte first, 05 03 00 00; keeping 2049 bytes
                         // leaves only the 05, so the count is 5 instead of 773.
                         std::string stBytes = PackageWith(0x0305, 5, 4096);
                         return stBytes.substr(0, 2049);
                     },
                     false, 5, 6, NO_SLOT}));

TEST_F(PackageDirTest, GetFileStructMissingFileIsNull)
{
    unsigned long ulCount = 7;
    EXPECT_EQ(UPDATE_GetFileStruct(PathOf("absent.bin").c_str(), &ulCount), nullptr);
    EXPECT_EQ(ulCount, 7UL);
}

/* The head text alone leaves the descriptor at the board list; with the list
 * it stands behind it. The bytes after each region stay as the caller set
 * them: NUL. */
TEST_F(PackageDirTest, ReadHeadTakesTheHeadTextAndTheBoardList)
{
    PackageBytes stPkg;
    // Both regions are filled to their last byte, so a read that stops short or runs over shows in
    // the strings.
    stPkg.SetText(0, std::string(UPDATE_HEAD_TEXT_LEN, 'h'));
    stPkg.SetText(UPDATE_HEAD_TEXT_LEN, std::string(UPDATE_COMPAT_LIST_LEN, 'c'));
    stPkg.SetCount(1);
    std::string stPath = WriteFile("Program.bin", stPkg.stBytes);

    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    char szList[UPDATE_COMPAT_LIST_LEN + 1] = {};
    UPDATE_FdHolder stFd(open(stPath.c_str(), O_RDONLY));
    ASSERT_EQ(UPDATE_ReadHead(stFd.Get(), szHead, nullptr), 0);
    EXPECT_EQ(std::string(szHead), std::string(UPDATE_HEAD_TEXT_LEN, 'h'));
    EXPECT_EQ(lseek(stFd.Get(), 0, SEEK_CUR), static_cast<off_t>(UPDATE_HEAD_TEXT_LEN));

    std::memset(szHead, 0, sizeof(szHead));
    // ReadHead reads from the current position, so the descriptor must go back to the start before
    // the second call.
    ASSERT_EQ(lseek(stFd.Get(), 0, SEEK_SET), 0);
    ASSERT_EQ(UPDATE_ReadHead(stFd.Get(), szHead, &szList), 0);
    EXPECT_EQ(std::string(szHead), std::string(UPDATE_HEAD_TEXT_LEN, 'h'));
    EXPECT_EQ(std::string(szList), std::string(UPDATE_COMPAT_LIST_LEN, 'c'));
    EXPECT_EQ(lseek(stFd.Get(), 0, SEEK_CUR), static_cast<off_t>(UPDATE_SUB_IMAGE_COUNT_OFFSET));

    /* A descriptor that cannot be read from. */
    UPDATE_FdHolder stDir(open(m_stDir.Path().c_str(), O_RDONLY));
    ASSERT_TRUE(stDir.IsOpen());
    // Cleared so that an earlier error cannot pass for the one expected from this call.
    errno = 0;
    EXPECT_EQ(UPDATE_ReadHead(stDir.Get(), szHead, &szList), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(PackageDirTest, ReadHeadCrcGivesTheAnnouncedCrc)
{
    PackageBytes stPkg;
    stPkg.SetText(0, "B3117P02$x$B3117$58124007");
    std::string stPath = WriteFile("Program.bin", stPkg.stBytes + "123456789");
    std::uint32_t uCrc = 0;
    ASSERT_EQ(UPDATE_ReadHeadCrc(stPath.c_str(), &uCrc), 0);
    EXPECT_EQ(uCrc, 58124007U);

    /* Nothing to open, or nothing to read: the CRC stays as it was. */
    uCrc = 77;
    EXPECT_EQ(UPDATE_ReadHeadCrc(PathOf("absent.bin").c_str(), &uCrc), -1);
    EXPECT_EQ(UPDATE_ReadHeadCrc(m_stDir.Path().c_str(), &uCrc), -1);
    EXPECT_EQ(uCrc, 77U);
}

struct UNPACK_CASE_S
{
    const char *pszName;
    // Counts from the start of the file, while ulExpectedFrom counts from the payload: offset 4103
    // expects payload index 7.
    unsigned long ulOffset;
    unsigned long ulLength;
    std::size_t ulExpectedFrom; /* payload index of the first byte expected */
    std::size_t ulExpectedLen;
};

void PrintTo(const UNPACK_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class UnpackFileTest : public PackageDirTest, public testing::WithParamInterface<UNPACK_CASE_S>
{
};

constexpr std::size_t UNPACK_PAYLOAD = std::size_t{600} * 1024;

TEST_P(UnpackFileTest, CopiesTheRange)
{
    const UNPACK_CASE_S &stCase = GetParam();
    std::string stPayload = RandomBytes(UNPACK_PAYLOAD, 5);
    std::string stPath = WriteFile("Program.bin", PackageWith(1, 0, 4096) + stPayload);
    // The old file has 12 bytes; a copy of 10 that did not truncate it would leave two of them at
    // the end.
    std::string stOut = WriteFile("out.bin", "old contents");
    ASSERT_EQ(UPDATE_UnpackFile(stPath.c_str(), stCase.ulOffset, stCase.ulLength, stOut.c_str()),
              0);
    std::string stGot = ReadFile(stOut);
    ASSERT_EQ(stGot.size(), stCase.ulExpectedLen);
    EXPECT_TRUE(stGot == stPayload.substr(stCase.ulExpectedFrom, stCase.ulExpectedLen));
}

// A range that runs past the end is no error: 5000 bytes asked for at 100 before the end give 100
// and a result of 0. An offset beyond the end gives an empty file; its expected index is 0 because
// substr throws for a start past the end of the string.
INSTANTIATE_TEST_SUITE_P(
    Ranges, UnpackFileTest,
    testing::Values(UNPACK_CASE_S{"Start", 4096, 10, 0, 10},
                    UNPACK_CASE_S{"NoMoreThanLengthThoughMoreFollows", 4096 + 7, 1000, 7, 1000},
                    UNPACK_CASE_S{"AcrossChunks", 4096 + 1, UNPACK_PAYLOAD - 2, 1,
                                  UNPACK_PAYLOAD - 2},
                    UNPACK_CASE_S{"EmptyTruncates", 4096, 0, 0, 0},
                    UNPACK_CASE_S{"PastEndCopiesToEnd", 4096 + UNPACK_PAYLOAD - 100, 5000,
                                  UNPACK_PAYLOAD - 100, 100},
                    UNPACK_CASE_S{"OffsetBeyondEndIsEmpty", 4096 + UNPACK_PAYLOAD + 10, 5000, 0, 0},
                    UNPACK_CASE_S{"HugeLength", 4096 + 3, 0xFFFFFFFFUL, 3, UNPACK_PAYLOAD - 3}));

TEST_F(PackageDirTest, UnpackFileFailures)
{
    std::string stPath = WriteFile("Program.bin", PackageWith(1, 0, 5000));
    std::string stOut = PathOf("out.bin");
    EXPECT_EQ(UPDATE_UnpackFile(PathOf("absent.bin").c_str(), 4096, 10, stOut.c_str()), -1);
    // The package is opened before the output, so an absent package creates no output file.
    EXPECT_FALSE(std::filesystem::exists(stOut));
    EXPECT_EQ(UPDATE_UnpackFile(stPath.c_str(), 4096, 10, PathOf("no/such/dir").c_str()), -1);
}

struct CRC_FILE_CASE_S
{
    const char *pszName;
    std::string stPayload;
    const char *pszCrcSum;
    int iExpected;
};

void PrintTo(const CRC_FILE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class CheckCrcTest : public PackageDirTest, public testing::WithParamInterface<CRC_FILE_CASE_S>
{
};

TEST_P(CheckCrcTest, AgainstCrcSum)
{
    const CRC_FILE_CASE_S &stCase = GetParam();
    std::string stPath = WriteFile("Program.bin", PackageWith(1, 0, 4096) + stCase.stPayload);
    EXPECT_EQ(UPDATE_CheckCrc(UPDATE_CrcSumToCrc(stCase.pszCrcSum), stPath.c_str()),
              stCase.iExpected);
}

// The register starts with all ones, so an empty payload has CRC 0xFFFFFFFF. As sum text that is
// -1; the unsigned form 4294967295 saturates to 0x7FFFFFFF and does not match. 58124007 is
// 0x0376E6E7, the CRC of the digits 123456789.
INSTANTIATE_TEST_SUITE_P(
    Payloads, CheckCrcTest,
    testing::Values(CRC_FILE_CASE_S{"EmptyPayloadIsMinusOne", "", "-1", 0},
                    CRC_FILE_CASE_S{"EmptyPayloadUnsignedTextSaturates", "", "4294967295", -1},
                    CRC_FILE_CASE_S{"CheckString", "123456789", "58124007", 0},
                    CRC_FILE_CASE_S{"CheckStringWrongSum", "123456789", "58124008", -1}));

TEST_F(PackageDirTest, CountFileCrcOverManyChunks)
{
    // Three full chunks and 123 bytes more, so the count must also handle a last partial chunk.
    std::string stPayload = RandomBytes(3 * UPDATE_IO_CHUNK + 123, 9);
    // The head is random too, so counting from the wrong offset would change the CRC.
    std::string stPath = WriteFile("Program.bin", RandomBytes(4096, 1) + stPayload);
    std::uint32_t uExpected =
        UPDATE_Crc32(reinterpret_cast<const unsigned char *>(stPayload.data()), stPayload.size(),
                     UPDATE_CRC_INIT);
    UPDATE_FdHolder stFd(open(stPath.c_str(), O_RDONLY));
    std::uint32_t uCrc = 0;
    ASSERT_EQ(UPDATE_CountFileCrc(stFd.Get(), &uCrc), 0);
    EXPECT_EQ(uCrc, uExpected);
    EXPECT_EQ(UPDATE_CheckCrc(uExpected, stPath.c_str()), 0);
}

TEST_F(PackageDirTest, CrcFailures)
{
    std::uint32_t uCrc = 77;
    EXPECT_EQ(UPDATE_CountFileCrc(-1, &uCrc), -1);
    EXPECT_EQ(uCrc, 77U);
    // 0xFFFFFFFF is the CRC of an empty payload, so an absent file that was taken for an empty one
    // would return 0 here.
    EXPECT_EQ(UPDATE_CheckCrc(0xFFFFFFFF, PathOf("absent.bin").c_str()), -1);
}

} // namespace
