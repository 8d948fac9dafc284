#include "common/update_raii.h"
#include "package/update_check.h"
#include "package/update_package.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <vector>

namespace
{

/* Runs the package tool of this build; its exit status, standard output
 * and standard error. */
struct TOOL_RUN_S
{
    int iExit;
    std::string stOut;
    std::string stErr;
};

class PkgtoolTest : public PackageDirTest
{
  protected:
    TOOL_RUN_S Run(const std::string &stArgs) const
    {
        std::string stCmd = std::string(UPDATE_PKGTOOL) + " " + stArgs + " >" + PathOf("stdout") +
                            " 2>" + PathOf("stderr");
        int iStatus = std::system(stCmd.c_str());
        TOOL_RUN_S stRun = {WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1,
                            ReadFile(PathOf("stdout")), ReadFile(PathOf("stderr"))};
        return stRun;
    }
    std::string Create(const std::string &stSlots, const char *pszBoards = "KX-3101$KX-3102") const
    {
        std::string stPkg = PathOf("Program.bin");
        TOOL_RUN_S stRun = Run("create " + stPkg + " --inner B3210P01 --field1 any --pub B3117 " +
                               "--boards '" + pszBoards + "' " + stSlots);
        EXPECT_EQ(stRun.iExit, 0) << stRun.stErr;
        return stPkg;
    }
};

std::size_t CountLines(const std::string &stText)
{
    return static_cast<std::size_t>(std::count(stText.begin(), stText.end(), '\n'));
}

/* Packages with random slots and random sub-images: the updater's reader
 * finds every descriptor as asked, the payload CRC matches the head's
 * crcSum, and extract gives back every sub-image byte for byte. */
TEST_F(PkgtoolTest, RoundTripOfRandomPackages)
{
    std::mt19937 stRng(424242);
    for (int iRound = 0; iRound < 6; iRound++)
    {
        std::size_t ulSlots = 1 + stRng() % 6;
        std::vector<int> aiSlots;
        std::vector<std::string> astImages;
        std::vector<std::uint32_t> auFlash;
        std::string stArgs;
        int iSlot = -1;
        for (std::size_t ulIndex = 0; ulIndex < ulSlots; ulIndex++)
        {
            iSlot += 1 + static_cast<int>(stRng() % 4);
            std::size_t ulSize = 1 + stRng() % (iRound == 0 ? 700000 : 70000);
            std::string stImage(ulSize, '\0');
            for (char &cByte : stImage)
            {
                cByte = static_cast<char>(stRng());
            }
            std::string stName = "image" + std::to_string(iSlot) + ".bin";
            WriteFile(stName.c_str(), stImage);
            std::uint32_t uFlash = (stRng() % 2 == 0) ? 0 : stRng();
            stArgs += " --slot " + std::to_string(iSlot) + "=" + PathOf(stName.c_str());
            if (uFlash != 0)
            {
                stArgs += (stRng() % 2 == 0)
                              ? "@" + std::to_string(uFlash)
                              : "@0x" + (std::stringstream() << std::hex << uFlash).str();
            }
            aiSlots.push_back(iSlot);
            astImages.push_back(stImage);
            auFlash.push_back(uFlash);
        }
        /* Some rounds ask for a table longer than the header holds. */
        unsigned long ulCount = static_cast<unsigned long>(iSlot) + 1 + (iRound % 3 == 2 ? 20 : 0);
        stArgs += " --count " + std::to_string(ulCount);
        std::string stPkg = Create(stArgs);

        unsigned long ulGot = 0;
        UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
            UPDATE_GetFileStruct(stPkg.c_str(), &ulGot));
        ASSERT_TRUE(stTable.IsSet());
        ASSERT_EQ(ulGot, ulCount);
        std::uint64_t ullEnd = 0;
        for (std::size_t ulIndex = 0; ulIndex < aiSlots.size(); ulIndex++)
        {
            const UPDATE_FILE_STRUCT_S &stRec = stTable.Get()[aiSlots[ulIndex]];
            EXPECT_STREQ(stRec.FileName,
                         ("image" + std::to_string(aiSlots[ulIndex]) + ".bin").c_str());
            EXPECT_EQ(stRec.FileLength, astImages[ulIndex].size());
            EXPECT_EQ(stRec.FlashOffset, auFlash[ulIndex]);
            EXPECT_GE(stRec.FileOffset,
                      std::max<std::uint64_t>(4096, UPDATE_FILE_TABLE_OFFSET + ulCount * 144));
            ullEnd = std::max<std::uint64_t>(ullEnd, stRec.FileOffset + stRec.FileLength);

            std::string stOut = PathOf("extracted.bin");
            TOOL_RUN_S stRun =
                Run("extract " + stPkg + " " + std::to_string(aiSlots[ulIndex]) + " " + stOut);
            ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
            EXPECT_TRUE(ReadFile(stOut) == astImages[ulIndex]) << "slot " << aiSlots[ulIndex];
        }
        EXPECT_EQ(std::filesystem::file_size(stPkg), ullEnd);
        for (unsigned long ulSlot = 0; ulSlot < ulCount + 2; ulSlot++)
        {
            bool bGiven = std::find(aiSlots.begin(), aiSlots.end(), static_cast<int>(ulSlot)) !=
                          aiSlots.end();
            EXPECT_EQ(UPDATE_IsSlotEmpty(stTable.Get(), ulGot, ulSlot), !bGiven);
        }

        char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
        std::string stBytes = ReadFile(stPkg);
        std::memcpy(szHead, stBytes.data(), UPDATE_HEAD_TEXT_LEN);
        UPDATE_HEAD_INFO_S stInfo = {};
        UPDATE_SplitHead(szHead, &stInfo);
        EXPECT_STREQ(stInfo.szInnerVersion, "B3210P01");
        EXPECT_STREQ(stInfo.szPubVersion, "B3117");
        EXPECT_EQ(UPDATE_CheckCrc(stInfo.uCrcNum, stPkg.c_str()), 0);
        EXPECT_EQ(Run("verify " + stPkg).iExit, 0);
    }
}

/* A payload whose CRC is 0x80000000 or more gets a negative crcSum. */
TEST_F(PkgtoolTest, CrcSumIsSignedDecimal)
{
    bool bSawNegative = false;
    for (int iTry = 0; iTry < 16 && !bSawNegative; iTry++)
    {
        std::mt19937 stRng(static_cast<unsigned>(iTry));
        std::string stPayload(64, '\0');
        for (char &cByte : stPayload)
        {
            cByte = static_cast<char>(stRng());
        }
        WriteFile("a.bin", stPayload);
        std::string stPkg = Create("--slot 0=" + PathOf("a.bin"));
        char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
        std::memcpy(szHead, ReadFile(stPkg).data(), UPDATE_HEAD_TEXT_LEN);
        UPDATE_HEAD_INFO_S stInfo = {};
        UPDATE_SplitHead(szHead, &stInfo);
        bSawNegative = stInfo.szCrcSum[0] == '-';
        EXPECT_EQ(std::to_string(static_cast<std::int32_t>(stInfo.uCrcNum)), stInfo.szCrcSum);
        EXPECT_EQ(UPDATE_CheckCrc(stInfo.uCrcNum, stPkg.c_str()), 0);
    }
    EXPECT_TRUE(bSawNegative);
}

struct VERIFY_CASE_S
{
    const char *pszName;
    const char *pszArgs;
    int iExit;
    const char *pszLogged; /* a message that the output holds */
};

void PrintTo(const VERIFY_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PkgtoolVerifyTest : public PkgtoolTest, public testing::WithParamInterface<VERIFY_CASE_S>
{
};

TEST_P(PkgtoolVerifyTest, ExitAndMessages)
{
    const VERIFY_CASE_S &stCase = GetParam();
    WriteFile("k.bin", std::string(5000, 'k'));
    std::string stPkg = Create("--slot 3=" + PathOf("k.bin"));
    TOOL_RUN_S stRun = Run("verify " + stPkg + " " + stCase.pszArgs);
    EXPECT_EQ(stRun.iExit, stCase.iExit) << stRun.stOut << stRun.stErr;
    EXPECT_NE(stRun.stOut.find(stCase.pszLogged), std::string::npos) << stRun.stOut;
    EXPECT_EQ(CountLines(stRun.stErr), stCase.iExit == 0 ? 0U : 1U) << stRun.stErr;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, PkgtoolVerifyTest,
    testing::Values(
        VERIFY_CASE_S{"CrcOnly", "", 0, "Read head crc: "},
        VERIFY_CASE_S{"Board", "--board KX-3102", 0, "Board Compatible"},
        VERIFY_CASE_S{"WrongBoard", "--board KX-3103", 1, "Board type is not compatible."},
        VERIFY_CASE_S{"Newer", "--board KX-3101 --device-version B3116", 0,
                      "Image version B3117 (Type 31000, Value 417000000, C 0), Board version "
                      "B3116 (Type 31000, Value 416000000, C 0)"},
        VERIFY_CASE_S{"NotNewer", "--board KX-3101 --device-version B3117", 1,
                      "Local version bigger than or equal as update version, not need update!"},
        VERIFY_CASE_S{"Forced", "--board KX-3101 --device-version B3118 --force", 0,
                      "Board Compatible"},
        VERIFY_CASE_S{"ForcedWrongBoard", "--board KX-9 --device-version B3118 --force", 1,
                      "Board type is not compatible."},
        VERIFY_CASE_S{"VersionOnly", "--device-version B3118", 1,
                      "Local version bigger than or equal as update version, not need update!"},
        VERIFY_CASE_S{"InvalidDeviceVersion", "--device-version X1", 1,
                      "Invalid board version X1"}));

TEST_F(PkgtoolTest, VerifyFindsACorruptPayload)
{
    WriteFile("k.bin", std::string(5000, 'k'));
    std::string stPkg = Create("--slot 0=" + PathOf("k.bin"));
    std::string stBytes = ReadFile(stPkg);
    stBytes[4096 + 1234] ^= 0x01;
    WriteFile("Program.bin", stBytes);
    TOOL_RUN_S stRun = Run("verify " + stPkg);
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
}

struct REFUSAL_CASE_S
{
    const char *pszName;
    std::string stArgs; /* after "create OUT", with FILE standing for a sub-image */
};

void PrintTo(const REFUSAL_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PkgtoolRefusalTest : public PkgtoolTest, public testing::WithParamInterface<REFUSAL_CASE_S>
{
};

/* Values the device would read differently are refused: exit 2, one line on
 * standard error, and no package left behind. */
TEST_P(PkgtoolRefusalTest, CreateRefuses)
{
    std::string stArgs = GetParam().stArgs;
    std::string stFile = WriteFile("k.bin", "kernel");
    for (std::size_t ulAt = stArgs.find("FILE"); ulAt != std::string::npos;
         ulAt = stArgs.find("FILE"))
    {
        stArgs.replace(ulAt, 4, stFile);
    }
    std::string stPkg = PathOf("Program.bin");
    TOOL_RUN_S stRun = Run("create " + stPkg + " " + stArgs);
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(CountLines(stRun.stErr), 1U) << stRun.stErr;
    EXPECT_FALSE(std::filesystem::exists(stPkg));
}

constexpr const char *BASE = "--field1 f --pub B3117 --boards KX-3101 ";

INSTANTIATE_TEST_SUITE_P(
    Values, PkgtoolRefusalTest,
    testing::Values(
        REFUSAL_CASE_S{"DollarInInner", std::string("--inner 'a$b' ") + BASE + "--slot 0=FILE"},
        REFUSAL_CASE_S{"DollarInField1",
                       "--inner a --field1 'x$y' --pub p --boards A --slot 0=FILE"},
        REFUSAL_CASE_S{"InnerTooLong",
                       "--inner " + std::string(129, 'i') + " " + BASE + "--slot 0=FILE"},
        REFUSAL_CASE_S{"Field1TooLong", "--inner a --field1 " + std::string(33, 'f') +
                                            " --pub p --boards A --slot 0=FILE"},
        REFUSAL_CASE_S{"HeadTextTooLong", "--inner " + std::string(128, 'i') + " --field1 " +
                                              std::string(32, 'f') + " --pub " +
                                              std::string(90, 'p') + " --boards A --slot 0=FILE"},
        REFUSAL_CASE_S{"BoardTooLong", "--inner a --field1 f --pub p --boards " +
                                           std::string(20, 'b') + " --slot 0=FILE"},
        REFUSAL_CASE_S{"EmptyBoard", "--inner a --field1 f --pub p --boards 'A$' --slot 0=FILE"},
        REFUSAL_CASE_S{"SixtyFiveBoards",
                       []
                       {
                           std::string stBoards = "B0";
                           for (int iBoard = 1; iBoard < 65; iBoard++)
                           {
                               stBoards += "$B" + std::to_string(iBoard);
                           }
                           return "--inner a --field1 f --pub p --boards '" + stBoards +
                                  "' --slot 0=FILE";
                       }()},
        REFUSAL_CASE_S{"CountBelowSlot",
                       std::string("--inner a ") + BASE + "--slot 4=FILE --count 4"},
        REFUSAL_CASE_S{"CountZero", std::string("--inner a ") + BASE + "--slot 0=FILE --count 0"},
        REFUSAL_CASE_S{"SlotTwice",
                       std::string("--inner a ") + BASE + "--slot 1=FILE --slot 1=FILE"},
        REFUSAL_CASE_S{"BadFlashOffset", std::string("--inner a ") + BASE + "--slot 1=FILE@0xZZ"},
        REFUSAL_CASE_S{"FlashOffsetOver32Bits",
                       std::string("--inner a ") + BASE + "--slot 1=FILE@4294967296"},
        REFUSAL_CASE_S{"MissingFile", std::string("--inner a ") + BASE + "--slot 1=/nonexistent/x"},
        REFUSAL_CASE_S{"NotARegularFile", std::string("--inner a ") + BASE + "--slot 1=/tmp"},
        REFUSAL_CASE_S{"NoSlot", std::string("--inner a ") + BASE},
        REFUSAL_CASE_S{"MissingBoards", "--inner a --field1 f --pub p --slot 0=FILE"}));

/* The package may not overwrite one of its own sub-images. */
TEST_F(PkgtoolTest, CreateRefusesToOverwriteASubImage)
{
    std::string stFile = WriteFile("k.bin", "kernel");
    TOOL_RUN_S stRun =
        Run("create " + stFile + " --inner a --field1 f --pub p --boards A --slot 0=" + stFile);
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
    EXPECT_EQ(ReadFile(stFile), "kernel");
}

TEST_F(PkgtoolTest, ExtractBoundsAndUsage)
{
    WriteFile("k.bin", std::string(3000, 'k'));
    std::string stPkg = Create("--slot 1=" + PathOf("k.bin") + " --count 3");
    std::string stOut = PathOf("out.bin");
    EXPECT_EQ(Run("extract " + stPkg + " 0 " + stOut).iExit, 1); /* empty slot */
    EXPECT_EQ(Run("extract " + stPkg + " 3 " + stOut).iExit, 1); /* beyond the count */
    EXPECT_EQ(Run("extract " + stPkg + " 1 " + stOut).iExit, 0);
    EXPECT_EQ(ReadFile(stOut), std::string(3000, 'k'));

    /* The package cut inside the sub-image: what exists is copied, and the
     * tool says that the sub-image was short. */
    std::string stBytes = ReadFile(stPkg);
    WriteFile("Program.bin", stBytes.substr(0, stBytes.size() - 1000));
    TOOL_RUN_S stRun = Run("extract " + stPkg + " 1 " + stOut);
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
    EXPECT_EQ(ReadFile(stOut), std::string(2000, 'k'));

    EXPECT_EQ(Run("extract " + PathOf("absent.bin") + " 1 " + stOut).iExit, 2);
    EXPECT_EQ(Run("extract " + stPkg + " one " + stOut).iExit, 2);
    EXPECT_EQ(Run("inspect " + PathOf("absent.bin")).iExit, 2);
    EXPECT_EQ(Run("frobnicate").iExit, 2);
}

TEST_F(PkgtoolTest, InspectShowsSlotsAndRoles)
{
    WriteFile("uImage", std::string(100, 'u'));
    std::string stPkg = Create("--slot 3=" + PathOf("uImage") + "@0x270000 --count 12");
    TOOL_RUN_S stRun = Run("inspect " + stPkg);
    ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
    EXPECT_NE(stRun.stOut.find("public version: B3117\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("boards: 'KX-3101' 'KX-3102'\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("descriptors: 12\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("slot 3: name 'uImage' length 100 offset 4096 flash offset "
                               "0x270000 used\n"),
              std::string::npos);
    EXPECT_NE(stRun.stOut.find(", match\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("kernel                 slot 3"), std::string::npos) << stRun.stOut;
}

/* Hostile tables: the tool reads them with the updater's reader and reports. */
TEST_F(PkgtoolTest, InspectHostileCount)
{
    PackageBytes stPkg;
    stPkg.SetCount(0xFFFFFFFF);
    std::string stPath = WriteFile("hostile.bin", stPkg.stBytes);
    TOOL_RUN_S stRun = Run("inspect " + stPath);
    EXPECT_EQ(stRun.iExit, 0) << stRun.stErr;
    EXPECT_NE(stRun.stOut.find("descriptors: 15 (the table runs to the end of the file)"),
              std::string::npos)
        << stRun.stOut;

    stPkg.SetCount(0);
    WriteFile("hostile.bin", stPkg.stBytes);
    stRun = Run("inspect " + stPath);
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
}

} // namespace
