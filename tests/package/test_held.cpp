/* The held package: the one read that copies and measures it, and the gate
 * that every route runs on what that read measured. */
#include "common/update_raii.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "package/update_cover.h"
#include "package/update_crc.h"
#include "package/update_gate.h"
#include "package/update_begun.h"
#include "package/update_held.h"
#include "package/update_sign.h"
#include "package_fixture.h"
#include "update_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace
{

// Drives the one read and then the gate with packages made on the spot. The first tests compare
// the copy, CRC and digest of UPDATE_MeasurePackage with values computed separately, and make its
// source or its target fail. The table-driven test builds a package in memory, writes, holds and
// measures it, and passes the result with a device identity, trust set, floor and mark to
// UPDATE_GatePackage. The measuring must come before the mark and the gate, as both work from what
// it left in stPkg. g_iStructureCalls is shared with the structure callback and is reset before
// each gate run.
class HeldTest : public PackageDirTest
{
};

/* Across the sizes where the header, the chunks of the read and a
 * signature's cover meet: the copy is the source byte for byte, the CRC is
 * the payload's and the digest the one that the signature check takes. */
TEST_F(HeldTest, OneReadCopiesAndMeasures)
{
    // Sizes one byte apart sit on both sides of a border, such as 4096 + 127 and 4096 + 128. The
    // last three end exactly on a chunk, within the second one, and seven bytes into a fourth.
    const std::size_t aulSizes[] = {100,
                                    4095,
                                    4096,
                                    4097,
                                    4096 + 127,
                                    4096 + 128,
                                    UPDATE_IO_CHUNK,
                                    UPDATE_IO_CHUNK + 4096 + 1,
                                    3 * UPDATE_IO_CHUNK + 7};
    for (std::size_t ulSize : aulSizes)
    {
        SCOPED_TRACE(ulSize);
        std::string stBytes(ulSize, '\0');
        for (std::size_t ulPos = 0; ulPos < ulSize; ulPos++)
        {
            // The product alone repeats every 256 bytes; the added ulPos / 251 shifts it, so
            // blocks swapped or copied twice show up. Byte 0 is 0, while byte 256 is 1: 256 * 131
            // is 0 in its low byte, and 256 / 251 adds 1.
            stBytes[ulPos] = static_cast<char>((ulPos * 131 + ulPos / 251) & 0xff);
        }
        // The head text is exactly 20 characters, the count it replaces, so the size stays ulSize;
        // the smallest size, 100, has room for it.
        stBytes.replace(0, 20, "B3102.00$x$B3102$123");
        const std::string stPath = WriteFile("source.bin", stBytes);
        const std::string stCopy = PathOf("copy.bin");
        UPDATE_FdHolder stIn(open(stPath.c_str(), O_RDONLY | O_CLOEXEC));
        UPDATE_FdHolder stOut(open(stCopy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        UPDATE_PACKAGE_S stPkg = {};
        ASSERT_EQ(UPDATE_MeasurePackage(stIn.Get(), stOut.Get(), ulSize, true, &stPkg), 0);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
        // to three chunks of binary.
        EXPECT_TRUE(ReadFile(stCopy) == stBytes);
        EXPECT_TRUE(stPkg.bMeasured);
        EXPECT_EQ(stPkg.ullSize, ulSize);
        // With no byte behind the head the register stays at its start value. The size test also
        // keeps the unsigned subtraction below from wrapping for a file shorter than the head,
        // such as the one of 100 bytes.
        std::uint32_t uCrc = UPDATE_CRC_INIT;
        if (ulSize > UPDATE_PACKAGE_HEAD_SIZE)
        {
            uCrc = UPDATE_Crc32(reinterpret_cast<const unsigned char *>(stBytes.data()) +
                                    UPDATE_PACKAGE_HEAD_SIZE,
                                ulSize - UPDATE_PACKAGE_HEAD_SIZE, uCrc);
        }
        EXPECT_EQ(stPkg.uCrcNum, uCrc);
        /* A build without the signature check takes no digest. */
        const bool bCovers =
            UPDATE_SIGNATURES != 0 && ulSize >= UPDATE_PACKAGE_HEAD_SIZE + UPDATE_SIGN_RECORD_SIZE;
        // The size alone decides this: the source ends in pattern bytes, not in a signature
        // record, and a digest is still expected once a head and a record would fit.
        EXPECT_EQ(stPkg.bDigested, bCovers);
        if (bCovers)
        {
            unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
            // A second, separate read of the same file gives the digest to compare with. It leaves
            // out the last UPDATE_SIGN_RECORD_SIZE bytes, where a signature record would lie.
            ASSERT_EQ(UPDATE_SignDigest(stIn.Get(), ulSize - UPDATE_SIGN_RECORD_SIZE, aucDigest),
                      0);
            EXPECT_EQ(stPkg.stSign.ullCovered, ulSize - UPDATE_SIGN_RECORD_SIZE);
            EXPECT_EQ(memcmp(stPkg.stSign.aucDigest, aucDigest, sizeof(aucDigest)), 0);
        }
    }
}

/* A source that ends before the size that was looked at fails the read; a
 * copy that cannot be written fails it too, and says so apart. */
TEST_F(HeldTest, ShortSourceOrFullTargetFails)
{
    const std::string stPath = WriteFile("source.bin", std::string(5000, 's'));
    UPDATE_FdHolder stIn(open(stPath.c_str(), O_RDONLY | O_CLOEXEC));
    UPDATE_PACKAGE_S stPkg = {};
    // The file has 5000 bytes and 6000 are asked for, so the source runs out 1000 bytes early. The
    // target of -1 means that no copy is written.
    EXPECT_EQ(UPDATE_MeasurePackage(stIn.Get(), -1, 6000, false, &stPkg),
              UPDATE_MEASURE_READ_FAILED);
    EXPECT_FALSE(stPkg.bMeasured);
    // Linux opens /dev/full like any file but fails each write to it with ENOSPC, which gives a
    // full target without filling a disk.
    UPDATE_FdHolder stFull(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(stFull.IsOpen());
    // The size is now the true one, so only the write can fail. The first call has already read
    // stIn to its end, so this one finds bytes only if the measuring itself starts from the file's
    // beginning.
    EXPECT_EQ(UPDATE_MeasurePackage(stIn.Get(), stFull.Get(), 5000, false, &stPkg),
              UPDATE_MEASURE_WRITE_FAILED);
    EXPECT_FALSE(stPkg.bMeasured);
}

/* The gate's checks in their order, each ending it with its own result;
 * the route's structure check runs only for a package that passed all
 * others. */
struct GATE_CASE_S
{
    // Also the last part of the gtest name, so it must be unique and made of letters and digits
    // only.
    const char *pszName;
    // The public version put into the head. The device's version file says B3101, so B3102 is
    // newer, B3101 equal and B3100 older.
    const char *pszPub;
    // The board list put into the head. The device names itself NVR-LAB, so a list of KX-2101
    // alone is for another board.
    const char *pszBoards;
    // Nonzero lets an older package through, as in ForcedOlder, but not one for another board,
    // below the floor or with a wrong cover record.
    unsigned short usForce;
    // Off, a wrong crcSum passes (WrongCrcUnchecked), while a wrong cover record is still refused
    // (ForcedCoverWrong). In the table it is off exactly where usForce is 1.
    bool bCheckCrc;
    bool bGoodCrc;
    bool bEnforceKeys; /* a trust set that enforces keys but holds none */
    // The gate hands this on as its own result: 0 passes, and -1 comes back as -1.
    int iStructure;    /* what the structure check answers */
    int iResult;
    // 1 for a package that gets as far as the structure check, 0 for one refused earlier.
    int iStructureCalls;
    // This field and those after it have defaults, so a row names them only up to the last one it
    // needs.
    const char *pszFloor = nullptr; /* the device's floor; "": one that cannot be read */
    int iCover = 0;                 /* 0 no cover record, 1 one that matches, 2 a wrong one */
    int iMark = 0; /* the mark of an update begun: 0 none, 1 of these bytes, 2 of bytes with
                      another CRC, 3 of these bytes with another inner version */
    bool bNoVersionFile = false; /* a device without its version file */
};

// gtest finds this by its name and argument type; without it, a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const GATE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// A global, because the callback's only argument of its own is taken by the result it must return.
int g_iStructureCalls = 0;

// Stands in for a route's structure check: it looks at neither package nor table, counts the call
// and returns the int that pArg points to, the row's iStructure.
int CountingStructure(const UPDATE_PACKAGE_S *, const UPDATE_FILE_STRUCT_S *, unsigned long,
                      void *pArg)
{
    ++g_iStructureCalls;
    return *static_cast<const int *>(pArg);
}

class GateTest : public PackageDirTest, public ::testing::WithParamInterface<GATE_CASE_S>
{
};

TEST_P(GateTest, ChecksInOrder)
{
    const GATE_CASE_S &stCase = GetParam();
    // Its text is attached to the check of the gate's result, so a failure shows what was logged.
    UPDATE_TestLog stLog(PathOf("update.log"));
    // The path "no-version" is only named, never created, which makes the device one without a
    // version file.
    const std::string stVersion = stCase.bNoVersionFile
                                      ? PathOf("no-version")
                                      : WriteFile("version", "PUB:B3101\nINN:B3101.07\n");
    // Keeps a bare pointer into stVersion, so that string must live until the gate has run.
    const UPDATE_IDENTITY_SRC_S stIdentity = {"echo NVR-LAB", "echo U-Boot", stVersion.c_str()};
    PackageBytes stBytes;
    stBytes.SetCount(1);
    // Payload and board list go in before the cover record is made, since its digest covers both.
    stBytes.SetText(UPDATE_PACKAGE_HEAD_SIZE, "payload");
    stBytes.SetText(UPDATE_HEAD_TEXT_LEN, stCase.pszBoards);
    if (stCase.iCover != 0)
    {
        /* Over the head text without its crcSum, which goes in last. */
        stBytes.SetText(0, std::string("B3102.00$x$") + stCase.pszPub + "$");
        UPDATE_COVER_DIGEST_S stDigest = {};
        UPDATE_CoverDigestBegin(&stDigest);
        // At this point the head text ends in "$" with no crcSum behind it. The record can still
        // match once the number is in, because the cover leaves the crcSum out.
        UPDATE_CoverDigestFeed(&stDigest,
                               reinterpret_cast<const unsigned char *>(stBytes.stBytes.data()),
                               stBytes.stBytes.size());
        std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {};
        UPDATE_CoverDigestEnd(&stDigest, aucDigest);
        // For a wrong record one bit of the digest is flipped and nothing else, so the record
        // keeps its right shape and length and fails only in the comparison.
        aucDigest[0] ^= stCase.iCover == 2 ? 1 : 0;
        UPDATE_COVER_RECORD_S stRec = {};
        // The size is taken before the record is appended, so the record covers exactly the bytes
        // in front of it; taken afterwards, it would count itself and be malformed.
        UPDATE_CoverMakeRecord(stBytes.stBytes.size(), aucDigest, &stRec);
        stBytes.stBytes.append(reinterpret_cast<const char *>(&stRec), sizeof(stRec));
    }
    // Computed after the cover record was appended, since the payload's CRC runs from the end of
    // the head to the last byte of the file, record included.
    const std::uint32_t uCrc = UPDATE_Crc32(
        reinterpret_cast<const unsigned char *>(stBytes.stBytes.data()) + UPDATE_PACKAGE_HEAD_SIZE,
        stBytes.stBytes.size() - UPDATE_PACKAGE_HEAD_SIZE, UPDATE_CRC_INIT);
    // The crcSum is written as a signed decimal: a CRC of 0xFFFFFFFE becomes "-2". It lies in the
    // head, outside the CRC's range, so writing it does not change the CRC. The wrong value is the
    // complement, which can never equal the right one.
    stBytes.SetText(0,
                    std::string("B3102.00$x$") + stCase.pszPub + "$" +
                        std::to_string(static_cast<std::int32_t>(stCase.bGoodCrc ? uCrc : ~uCrc)));
    const std::string stPath = WriteFile("Program.bin", stBytes.stBytes);
    UPDATE_PACKAGE_S stPkg = {};
    ASSERT_EQ(
        UPDATE_HoldPackage(open(stPath.c_str(), O_RDONLY | O_CLOEXEC), stPath.c_str(), &stPkg), 0);
    // Fills in the CRC and the cover result that the gate judges; without it the gate would have
    // nothing measured to work from.
    ASSERT_EQ(UPDATE_MeasurePackage(stPkg.stFd.Get(), -1, stPkg.ullSize, false, &stPkg), 0);
    // The set stays without keys, so with bEnforce on no signature can satisfy it and the gate
    // answers UPDATE_RESULT_UNSIGNED.
    UPDATE_TRUST_SET_S stTrust = {};
    stTrust.bEnforce = stCase.bEnforceKeys;
    UPDATE_FLOOR_S stFloor = {};
    if (stCase.pszFloor != nullptr)
    {
        // An empty string stands for a floor that cannot be read, any other text for one that is
        // set. With a null pszFloor the zeroed floor stays: neither set nor broken.
        stFloor.bBroken = stCase.pszFloor[0] == '\0';
        stFloor.bSet = !stFloor.bBroken;
        (void)UPDATE_CopyText(stFloor.szVersion, stCase.pszFloor);
    }
    UPDATE_BEGUN_S stBegun = {};
    if (stCase.iMark != 0)
    {
        // Taken from the measured package, so its CRC is that of these bytes. Mark 3 gets B3101.08
        // where the head says B3102.00, which must keep it from counting as the same package.
        ASSERT_EQ(UPDATE_BegunOfPackage(&stPkg, stCase.pszPub,
                                        stCase.iMark == 3 ? "B3101.08" : "B3102.00", "B3100.01",
                                        &stBegun),
                  0);
        // Mark 2 moves the CRC by one, as if the update begun had been of other bytes with the
        // same versions.
        stBegun.uCrcNum += stCase.iMark == 2 ? 1 : 0;
    }
    // The callback's argument is a plain void pointer, hence the const_cast; CountingStructure
    // only reads through it.
    const UPDATE_GATE_S stGate = {.pstIdentity = &stIdentity,
                                  .pstTrust = &stTrust,
                                  .pstFloor = &stFloor,
                                  .pstBegun = stCase.iMark != 0 ? &stBegun : nullptr,
                                  .usForceFlag = stCase.usForce,
                                  .bCheckCrc = stCase.bCheckCrc,
                                  .pfnStructure = CountingStructure,
                                  .pStructureArg = const_cast<int *>(&stCase.iStructure)};
    // The rows can share one process, so the count left by an earlier row must go.
    g_iStructureCalls = 0;
    UPDATE_HEAD_INFO_S stHead = {};
    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_GatePackage(&stGate, &stPkg, nullptr, 0, &stHead);
    const std::string stOut = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, stCase.iResult) << stLog.Text();
    /* Only a repair says so, and only a refusal as not newer says that. */
    const bool bRepair = stCase.iMark == 1 && (stCase.usForce == 0 || stCase.bNoVersionFile) &&
                         strcmp(stCase.pszPub, "B3101") == 0 &&
                         stCase.iResult != UPDATE_RESULT_BELOW_FLOOR &&
                         stCase.iResult != UPDATE_RESULT_OTHER_BOARD;
    // The message is expected even where the repair is refused later, as in RepairWrongCrc and
    // RepairKeysStillEnforced. Only a refusal for the board or the floor comes before it, so the
    // mark is looked at after those two and before keys and CRC.
    EXPECT_EQ(stOut.find("update to B3101 of this package began and did not finish: installing it "
                         "again.\n") != std::string::npos,
              bRepair)
        << stOut;
    // Said for an older and for an equal version alike, but not when the device has no version
    // file to compare with.
    EXPECT_EQ(stOut.find("not need update!") != std::string::npos,
              stCase.iResult == UPDATE_RESULT_NOT_NEWER && !stCase.bNoVersionFile)
        << stOut;
    if (stCase.bNoVersionFile && stCase.iResult == UPDATE_RESULT_NOT_NEWER)
    {
        /* Refused before the head is taken apart, as always without a version file. */
        EXPECT_EQ(g_iStructureCalls, 0);
        // stHead was not filled on this way out, so the comparisons below would fail.
        return;
    }
    // On the other ways out the head is filled in even when the package is refused, for another
    // board or below the floor too.
    EXPECT_STREQ(stHead.szPubVersion, stCase.pszPub);
    EXPECT_EQ(g_iStructureCalls, stCase.iStructureCalls);
    EXPECT_STREQ(stHead.szInnerVersion, "B3102.00");
    // The signed decimal in the head must read back to the same 32 bits, also for a number written
    // with a minus sign.
    EXPECT_EQ(stHead.uCrcNum, stCase.bGoodCrc ? uCrc : ~uCrc);
}

// Rows that break two rules at once pin which check comes first. OtherBoardBeforeFloor has a
// foreign board and B3100 under the floor B3101, and the board's result wins; in the same way the
// floor comes before version and keys, and both of these before the cover record. CoverBeforeCrc
// breaks cover and CRC, which share UPDATE_RESULT_BAD_CRC. A new check in the gate needs such a
// row against each neighbour.
INSTANTIATE_TEST_SUITE_P(
    Packages, GateTest,
    ::testing::Values(
        GATE_CASE_S{"Passes", "B3102", "NVR-LAB", 0, true, true, false, 0, 0, 1},
        GATE_CASE_S{"StructureRefuses", "B3102", "NVR-LAB", 0, true, true, false, -1, -1, 1},
        GATE_CASE_S{"OtherBoard", "B3102", "KX-2101", 1, false, true, false, 0,
                    UPDATE_RESULT_OTHER_BOARD, 0},
        GATE_CASE_S{"Older", "B3100", "NVR-LAB", 0, true, true, false, 0, UPDATE_RESULT_NOT_NEWER,
                    0},
        GATE_CASE_S{"ForcedOlder", "B3100", "NVR-LAB", 1, false, true, false, 0, 0, 1},
        GATE_CASE_S{"KeysBeforeCrc", "B3102", "NVR-LAB", 0, true, false, true, 0,
                    UPDATE_RESULT_UNSIGNED, 0},
        GATE_CASE_S{"WrongCrc", "B3102", "NVR-LAB", 0, true, false, false, 0, UPDATE_RESULT_BAD_CRC,
                    0},
        GATE_CASE_S{"WrongCrcUnchecked", "B3102", "NVR-LAB", 1, false, false, false, 0, 0, 1},
        GATE_CASE_S{"AtFloor", "B3102", "NVR-LAB", 0, true, true, false, 0, 0, 1, "B3102"},
        GATE_CASE_S{"BelowFloorBeforeVersion", "B3100", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, "B3101"},
        GATE_CASE_S{"ForcedBelowFloor", "B3100", "NVR-LAB", 1, false, true, false, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, "B3101"},
        GATE_CASE_S{"TestBuildBelowFloor", "B3100T", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, "B3101"},
        GATE_CASE_S{"FloorBeforeKeys", "B3100", "NVR-LAB", 1, false, true, true, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, "B3101"},
        GATE_CASE_S{"OtherBoardBeforeFloor", "B3100", "KX-2101", 1, false, true, false, 0,
                    UPDATE_RESULT_OTHER_BOARD, 0, "B3101"},
        GATE_CASE_S{"FloorUnreadable", "B3105", "NVR-LAB", 1, false, true, false, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, ""},
        GATE_CASE_S{"CoverMatches", "B3102", "NVR-LAB", 0, true, true, false, 0, 0, 1, nullptr, 1},
        GATE_CASE_S{"CoverWrong", "B3102", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_BAD_CRC, 0, nullptr, 2},
        GATE_CASE_S{"ForcedCoverWrong", "B3100", "NVR-LAB", 1, false, true, false, 0,
                    UPDATE_RESULT_BAD_CRC, 0, nullptr, 2},
        GATE_CASE_S{"CoverBeforeCrc", "B3102", "NVR-LAB", 0, true, false, false, 0,
                    UPDATE_RESULT_BAD_CRC, 0, nullptr, 2},
        GATE_CASE_S{"KeysBeforeCover", "B3102", "NVR-LAB", 0, true, true, true, 0,
                    UPDATE_RESULT_UNSIGNED, 0, nullptr, 2},
        GATE_CASE_S{"VersionBeforeCover", "B3100", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 2},
        /* A device that names the package's version already, after a cut. */
        GATE_CASE_S{"EqualWithoutMark", "B3101", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0},
        GATE_CASE_S{"RepairOfThePackageBegun", "B3101", "NVR-LAB", 0, true, true, false, 0, 0, 1,
                    nullptr, 0, 1},
        GATE_CASE_S{"RepairWithItsCover", "B3101", "NVR-LAB", 0, true, true, false, 0, 0, 1,
                    nullptr, 1, 1},
        GATE_CASE_S{"EqualMarkOfOtherBytes", "B3101", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 1, 2},
        GATE_CASE_S{"EqualMarkOfOtherInnerVersion", "B3101", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 0, 3},
        GATE_CASE_S{"OlderWithMark", "B3100", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 0, 1},
        GATE_CASE_S{"RepairBelowFloor", "B3101", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, "B3102", 0, 1},
        GATE_CASE_S{"RepairOtherBoard", "B3101", "KX-2101", 0, true, true, false, 0,
                    UPDATE_RESULT_OTHER_BOARD, 0, nullptr, 0, 1},
        GATE_CASE_S{"RepairWrongCrc", "B3101", "NVR-LAB", 0, true, false, false, 0,
                    UPDATE_RESULT_BAD_CRC, 0, nullptr, 0, 1},
        GATE_CASE_S{"RepairKeysStillEnforced", "B3101", "NVR-LAB", 0, true, true, true, 0,
                    UPDATE_RESULT_UNSIGNED, 0, nullptr, 0, 1},
        /* A cut in the program pass took the version file with it. */
        GATE_CASE_S{"NoVersionFile", "B3102", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 0, 0, true},
        GATE_CASE_S{"NoVersionFileForced", "B3102", "NVR-LAB", 1, false, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 0, 0, true},
        GATE_CASE_S{"NoVersionFileRepair", "B3101", "NVR-LAB", 0, true, true, false, 0, 0, 1,
                    nullptr, 0, 1, true},
        GATE_CASE_S{"NoVersionFileRepairForced", "B3101", "NVR-LAB", 1, false, true, false, 0, 0, 1,
                    nullptr, 0, 1, true},
        GATE_CASE_S{"NoVersionFileMarkOfOtherBytes", "B3101", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_NOT_NEWER, 0, nullptr, 0, 2, true},
        GATE_CASE_S{"NoVersionFileRepairBelowFloor", "B3101", "NVR-LAB", 0, true, true, false, 0,
                    UPDATE_RESULT_BELOW_FLOOR, 0, "B3102", 0, 1, true},
        GATE_CASE_S{"NoVersionFileRepairOtherBoard", "B3101", "KX-2101", 0, true, true, false, 0,
                    UPDATE_RESULT_OTHER_BOARD, 0, nullptr, 0, 1, true}),
    [](const ::testing::TestParamInfo<GATE_CASE_S> &stInfo) { return stInfo.param.pszName; });

} // namespace
