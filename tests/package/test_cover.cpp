/* The cover record: its reader, and the check of a package made by pkgtool
 * as the one read measures it and as a read of the descriptor does, with
 * the record, without it, changed behind it or cut. */
#include "common/update_raii.h"
#include "package/update_cover.h"
#include "package/update_held.h"
#include "package/update_sign.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

/* A record of the right shape for ullCovered bytes before it. */
std::string CoverRecord(std::uint64_t ullCovered,
                        const std::function<void(UPDATE_COVER_RECORD_S &)> &fnBreak = nullptr)
{
    const std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {0xC0};
    UPDATE_COVER_RECORD_S stRec = {};
    UPDATE_CoverMakeRecord(ullCovered, aucDigest, &stRec);
    if (fnBreak)
    {
        fnBreak(stRec);
    }
    return {reinterpret_cast<const char *>(&stRec), sizeof(stRec)};
}

/* The magic of a signature record at the end of 128 bytes. */
std::string SignatureTail()
{
    std::string stTail(UPDATE_SIGN_RECORD_SIZE, '\0');
    stTail.replace(stTail.size() - UPDATE_SIGN_MAGIC.size(), UPDATE_SIGN_MAGIC.size(),
                   UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size());
    return stTail;
}

struct PARSE_CASE_S
{
    const char *pszName;
    std::string stTail;        /* the package's last bytes */
    std::uint64_t ullFileSize; /* the package's size */
    int iExpected;
    std::uint64_t ullCovered; /* what a record found covers */
};

/* The reader takes a record only at the end or right before a signature
 * record, and only one that covers exactly the bytes before it, header
 * included; it writes the output only then. */
TEST(CoverRecord, ReaderTable)
{
    constexpr std::uint64_t ullSize = UPDATE_PACKAGE_HEAD_SIZE + 1000;
    constexpr std::uint64_t ullLone = ullSize - UPDATE_COVER_RECORD_SIZE;
    constexpr std::uint64_t ullFirst = ullLone - UPDATE_SIGN_RECORD_SIZE;
    const PARSE_CASE_S astCases[] = {
        {"at the end", CoverRecord(ullLone), ullSize, UPDATE_COVER_PRESENT, ullLone},
        {"before a signature", CoverRecord(ullFirst) + SignatureTail(), ullSize,
         UPDATE_COVER_PRESENT, ullFirst},
        {"at the end of a signed package", CoverRecord(ullLone) + SignatureTail(), ullSize,
         UPDATE_COVER_MALFORMED, 0},
        {"no magic", CoverRecord(ullLone, [](auto &stRec) { stRec.acMagic[7] = '2'; }), ullSize,
         UPDATE_COVER_NONE, 0},
        {"cut by a byte", CoverRecord(ullLone).substr(0, UPDATE_COVER_RECORD_SIZE - 1), ullSize - 1,
         UPDATE_COVER_NONE, 0},
        {"tail shorter than a record", CoverRecord(ullLone).substr(1), ullSize, UPDATE_COVER_NONE,
         0},
        {"record size", CoverRecord(ullLone, [](auto &stRec) { stRec.uRecordSize = 128; }), ullSize,
         UPDATE_COVER_MALFORMED, 0},
        {"flags", CoverRecord(ullLone, [](auto &stRec) { stRec.uFlags = 1; }), ullSize,
         UPDATE_COVER_MALFORMED, 0},
        {"reserved byte", CoverRecord(ullLone, [](auto &stRec) { stRec.aucReserved[3] = 1; }),
         ullSize, UPDATE_COVER_MALFORMED, 0},
        {"covers less", CoverRecord(ullLone - 1), ullSize, UPDATE_COVER_MALFORMED, 0},
        {"covers more", CoverRecord(ullLone + 1), ullSize, UPDATE_COVER_MALFORMED, 0},
        {"before a signature, covering less", CoverRecord(ullFirst - 1) + SignatureTail(), ullSize,
         UPDATE_COVER_MALFORMED, 0},
        {"no header before it", CoverRecord(UPDATE_PACKAGE_HEAD_SIZE - 1),
         UPDATE_PACKAGE_HEAD_SIZE - 1 + UPDATE_COVER_RECORD_SIZE, UPDATE_COVER_MALFORMED, 0},
    };
    for (const PARSE_CASE_S &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        UPDATE_COVER_RECORD_S stRec = {};
        stRec.ullCovered = 7;
        const int iRet =
            UPDATE_ParseCoverRecord(reinterpret_cast<const unsigned char *>(stCase.stTail.data()),
                                    stCase.stTail.size(), stCase.ullFileSize, &stRec);
        EXPECT_EQ(iRet, stCase.iExpected);
        EXPECT_EQ(stRec.ullCovered, iRet == UPDATE_COVER_PRESENT ? stCase.ullCovered : 7U);
    }
}

class CoverTest : public PackageDirTest
{
  protected:
    int Run(const std::string &stArgs) const
    {
        std::string stCmd = std::string(UPDATE_PKGTOOL) + " " + stArgs + " >" + PathOf("stdout") +
                            " 2>" + PathOf("stderr");
        int iStatus = std::system(stCmd.c_str());
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    /* What the one read and a read of the descriptor make of the file. */
    void ExpectCheck(const std::string &stPath, int iExpected) const
    {
        UPDATE_PACKAGE_S stPkg = {};
        ASSERT_EQ(
            UPDATE_HoldPackage(open(stPath.c_str(), O_RDONLY | O_CLOEXEC), stPath.c_str(), &stPkg),
            0);
        ASSERT_EQ(UPDATE_MeasurePackage(stPkg.stFd.Get(), -1, stPkg.ullSize, false, &stPkg), 0);
        EXPECT_EQ(stPkg.iCover, iExpected) << "measured";
        EXPECT_EQ(UPDATE_CoverCheckFd(stPkg.stFd.Get()), iExpected) << "from the descriptor";
    }
};

struct CHANGE_CASE_S
{
    const char *pszName;
    bool bUncover; /* "pkgtool uncover" first: a package as made before the record */
    bool bSign;
    std::function<void(std::string &)> fnChange; /* null: as made */
    int iExpected;
};

/* Every byte before the record counts but the crcSum: the head text, the
 * board list, the descriptor table and the payload; a record that is cut or
 * absent is no record, one whose length does not fit is malformed. */
TEST_F(CoverTest, PackageTable)
{
    UPDATE_WriteTestFile(PathOf("kernel.img"), std::string(3000, 'k'));
    UPDATE_WriteTestFile(PathOf("program.img"), std::string(5000, 'p'));
    ASSERT_EQ(Run("keygen " + PathOf("maker.key") + " " + PathOf("maker.pem")), 0);
    /* The NOR kernel's flash offset in slot 3 of the table. */
    constexpr std::size_t ulFlash =
        UPDATE_FILE_TABLE_OFFSET + 3 * sizeof(UPDATE_FILE_STRUCT_S) + 136;
    const CHANGE_CASE_S astCases[] = {
        {"as made", false, false, nullptr, UPDATE_COVER_MATCHES},
        {"signed", false, true, nullptr, UPDATE_COVER_MATCHES},
        {"without the record", true, false, nullptr, UPDATE_COVER_NONE},
        {"signed without the record: sign adds one", true, true, nullptr, UPDATE_COVER_MATCHES},
        {"without the record, table changed", true, false,
         [](std::string &stBytes) { stBytes[ulFlash + 2] ^= 0x01; }, UPDATE_COVER_NONE},
        {"flash offset changed", false, false,
         [](std::string &stBytes) { stBytes[ulFlash + 2] ^= 0x01; }, UPDATE_COVER_WRONG},
        {"signed, flash offset changed", false, true,
         [](std::string &stBytes) { stBytes[ulFlash + 2] ^= 0x01; }, UPDATE_COVER_WRONG},
        {"head text changed", false, false, [](std::string &stBytes) { stBytes[1] ^= 0x01; },
         UPDATE_COVER_WRONG},
        {"board list changed", false, false,
         [](std::string &stBytes) { stBytes[UPDATE_HEAD_TEXT_LEN] ^= 0x01; }, UPDATE_COVER_WRONG},
        {"payload changed", false, false,
         [](std::string &stBytes) { stBytes[UPDATE_PACKAGE_HEAD_SIZE + 10] ^= 0x01; },
         UPDATE_COVER_WRONG},
        {"crcSum changed", false, false,
         [](std::string &stBytes)
         {
             const std::size_t ulAt =
                 stBytes.find('$', stBytes.find('$', stBytes.find('$') + 1) + 1);
             const std::size_t ulLen = stBytes.find('\0', ulAt) - ulAt - 1;
             stBytes.replace(ulAt + 1, ulLen, std::string("77") + std::string(ulLen - 2, '\0'));
         },
         UPDATE_COVER_MATCHES},
        {"digest changed", false, false,
         [](std::string &stBytes) { stBytes[stBytes.size() - UPDATE_COVER_RECORD_SIZE] ^= 0x01; },
         UPDATE_COVER_WRONG},
        {"record cut", false, false, [](std::string &stBytes) { stBytes.pop_back(); },
         UPDATE_COVER_NONE},
        {"byte added behind", false, false, [](std::string &stBytes) { stBytes.push_back('x'); },
         UPDATE_COVER_NONE},
        {"length changed", false, false,
         [](std::string &stBytes) { stBytes[stBytes.size() - 32] ^= 0x01; },
         UPDATE_COVER_MALFORMED},
    };
    for (const CHANGE_CASE_S &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        const std::string stPkg = PathOf("Program.bin");
        ASSERT_EQ(Run("create " + stPkg + " --key 3 --inner B3210 --field1 x --pub B3102 " +
                      "--boards NVR-LAB --kernel " + PathOf("kernel.img") + " --program " +
                      PathOf("program.img")),
                  0)
            << ReadFile(PathOf("stderr"));
        if (stCase.bUncover)
        {
            ASSERT_EQ(Run("uncover " + stPkg), 0) << ReadFile(PathOf("stderr"));
        }
        if (stCase.bSign)
        {
            ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);
        }
        std::string stBytes = ReadFile(stPkg);
        if (stCase.fnChange)
        {
            stCase.fnChange(stBytes);
            WriteFile("Program.bin", stBytes);
        }
        ExpectCheck(stPkg, stCase.iExpected);
        /* verify names a record that does not match, and only that. */
        const bool bRefused =
            stCase.iExpected != UPDATE_COVER_MATCHES && stCase.iExpected != UPDATE_COVER_NONE;
        Run("verify " + stPkg + " --json");
        EXPECT_EQ(ReadFile(PathOf("stdout")).find("\"cover: ") != std::string::npos, bRefused)
            << ReadFile(PathOf("stdout"));
    }
}

/* The cover's digest is the same whatever the chunks of the read are: a
 * package whose record, or the place of one before a signature, lies across
 * the end of a chunk, unsigned and signed. */
TEST_F(CoverTest, RecordAcrossChunks)
{
    ASSERT_EQ(Run("keygen " + PathOf("maker.key") + " " + PathOf("maker.pem")), 0);
    for (std::size_t ulImage : {UPDATE_IO_CHUNK - UPDATE_PACKAGE_HEAD_SIZE - 30,
                                UPDATE_IO_CHUNK - UPDATE_PACKAGE_HEAD_SIZE - 150,
                                UPDATE_IO_CHUNK - UPDATE_PACKAGE_HEAD_SIZE})
    {
        SCOPED_TRACE(ulImage);
        UPDATE_WriteTestFile(PathOf("program.img"), std::string(ulImage, 'p'));
        const std::string stPkg = PathOf("Program.bin");
        ASSERT_EQ(Run("create " + stPkg + " --inner B3210 --field1 x --pub B3102 " +
                      "--boards NVR-LAB --slot 4=" + PathOf("program.img") + " --count 5"),
                  0)
            << ReadFile(PathOf("stderr"));
        ExpectCheck(stPkg, UPDATE_COVER_MATCHES);
        ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);
        ExpectCheck(stPkg, UPDATE_COVER_MATCHES);
    }
}

} // namespace
