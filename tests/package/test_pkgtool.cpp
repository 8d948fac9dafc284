/*
 * Runs the package tool as a child process on packages built in a test directory and compares its
 * exit status, output and files with what the updater's own reader, CRC and cover functions say
 * about the same bytes. Packages come from the tool's create or are laid out byte by byte where
 * create would refuse them. Exit 0 stands for success, 1 for a check that the package fails, 2 for
 * a command or file that cannot be used. Expected slots and offsets are worked out from the board
 * module's tables. Runs share fixed file names, so results must be taken before the next run.
 */
#include "board/update_mtd.h"
#include "common/update_raii.h"
#include "package/update_check.h"
#include "package/update_cover.h"
#include "package/update_crc.h"
#include "package/update_package.h"
#include "package_fixture.h"
#include "update_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

/* Runs the package tool of this build; its exit status, standard output
 * and standard error. */
struct TOOL_RUN_S
{
    // Holds the exit status, or -1 when the shell did not end by a normal exit, so a crash cannot
    // pass for one of the statuses 0, 1 or 2 that the tests expect.
    int iExit;
    std::string stOut;
    std::string stErr;
};

// Tests built on this class work in the fixture's directory, where the names "stdout", "stderr"
// and "Program.bin" are taken by the helpers below. A test that needs two packages at once has to
// name the second one itself.
class PkgtoolTest : public PackageDirTest
{
  protected:
    // The arguments go through the shell unquoted, so a caller must put single quotes around a
    // value that holds '$', ';' or blanks. The two output files are read into strings before
    // returning, which keeps an earlier result valid after a later call has overwritten the files.
    TOOL_RUN_S Run(const std::string &stArgs) const
    {
        // Each '>' truncates its file first, so a run that prints nothing leaves an empty text and
        // not the text of the run before.
        std::string stCmd = std::string(UPDATE_PKGTOOL) + " " + stArgs + " >" + PathOf("stdout") +
                            " 2>" + PathOf("stderr");
        // std::system waits for the command to end, so both files are complete when they are read
        // below.
        int iStatus = std::system(stCmd.c_str());
        // WEXITSTATUS has a meaning only if WIFEXITED holds, hence the test before it.
        TOOL_RUN_S stRun = {WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1,
                            ReadFile(PathOf("stdout")), ReadFile(PathOf("stderr"))};
        return stRun;
    }
    // Builds the package most tests start from: public version B3117 and, unless told otherwise,
    // the boards KX-3101 and KX-3102. stSlots is appended as it is, so it can carry other options
    // such as --count as well. A second call in one test replaces the first package.
    std::string Create(const std::string &stSlots, const char *pszBoards = "KX-3101$KX-3102") const
    {
        // The board list stands in single quotes in the command below; without them the shell
        // would take "$KX" for a variable and the tool would see a shorter list.
        std::string stPkg = PathOf("Program.bin");
        TOOL_RUN_S stRun = Run("create " + stPkg + " --inner B3210P01 --field1 any --pub B3117 " +
                               "--boards '" + pszBoards + "' " + stSlots);
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function
        // must return a string. The caller goes on after a failure, with the tool's error text in
        // the report.
        EXPECT_EQ(stRun.iExit, 0) << stRun.stErr;
        return stPkg;
    }
};

// Counts newline characters, so a last line without one is not counted. The tests use the count as
// the number of messages: "a\nb\n" gives 2, an empty text gives 0.
std::size_t CountLines(const std::string &stText)
{
    return static_cast<std::size_t>(std::count(stText.begin(), stText.end(), '\n'));
}

/* Packages with random slots and random sub-images: the updater's reader
 * finds every descriptor as asked, the payload CRC matches the head's
 * crcSum, and extract gives back every sub-image byte for byte. */
TEST_F(PkgtoolTest, RoundTripOfRandomPackages)
{
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
    std::mt19937 stRng(424242);
    // Round 0 draws the large sub-images, up to 700000 bytes, and rounds 2 and 5 the long
    // descriptor tables. The order of the draws from stRng decides the data, so a draw added or
    // moved changes all that follows.
    for (int iRound = 0; iRound < 6; iRound++)
    {
        // One to six used slots.
        std::size_t ulSlots = 1 + stRng() % 6;
        std::vector<int> aiSlots;
        std::vector<std::string> astImages;
        std::vector<std::uint32_t> auFlash;
        std::string stArgs;
        int iSlot = -1;
        for (std::size_t ulIndex = 0; ulIndex < ulSlots; ulIndex++)
        {
            // Steps of 1 or 2 from -1 leave gaps but keep the slots rising: steps 1, 2, 1 give
            // slots 0, 2 and 3. Six steps of 2 reach slot 11 at most, inside the 0 to 14 that
            // create accepts.
            iSlot += 1 + static_cast<int>(stRng() % 2);
            // At least one byte, because a descriptor with length 0 counts as an unused slot and
            // the emptiness check further down would then fail.
            std::size_t ulSize = 1 + stRng() % (iRound == 0 ? 700000 : 70000);
            std::string stImage(ulSize, '\0');
            for (char &cByte : stImage)
            {
                // The cast keeps the low eight bits of the 32-bit draw, so zeros, newlines and
                // bytes above 0x7F all can occur in the contents.
                cByte = static_cast<char>(stRng());
            }
            std::string stName = "image" + std::to_string(iSlot) + ".bin";
            WriteFile(stName.c_str(), stImage);
            // Zero means that no offset is asked for. A drawn offset that happens to be zero takes
            // the same path, and both must read back as 0.
            std::uint32_t uFlash = (stRng() % 2 == 0) ? 0 : stRng();
            stArgs += " --slot " + std::to_string(iSlot) + "=" + PathOf(stName.c_str());
            if (uFlash != 0)
            {
                // The offset is written in decimal or in hex by a further draw, so both spellings
                // of the same number must give the same descriptor.
                stArgs += (stRng() % 2 == 0)
                              ? "@" + std::to_string(uFlash)
                              : "@0x" + (std::stringstream() << std::hex << uFlash).str();
            }
            // The three vectors run in parallel: one position holds the slot number, the bytes and
            // the flash offset of one sub-image.
            aiSlots.push_back(iSlot);
            astImages.push_back(stImage);
            auFlash.push_back(uFlash);
        }
        /* Some rounds ask for a table longer than the header holds. */
        unsigned long ulCount = static_cast<unsigned long>(iSlot) + 1 + (iRound % 3 == 2 ? 20 : 0);
        // Without the extra 20 this is the smallest count that covers the last slot. With last
        // slot 4 in round 2 it becomes 4 + 1 + 20 = 25.
        stArgs += " --count " + std::to_string(ulCount);
        std::string stPkg = Create(stArgs);

        unsigned long ulGot = 0;
        // The reader hands over a table on the heap and sets ulGot to the number of descriptors in
        // it. The holder keeps the table until the end of the round, so the references taken from
        // it below stay valid.
        UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
            UPDATE_GetFileStruct(stPkg.c_str(), &ulGot));
        ASSERT_TRUE(stTable.IsSet());
        // The reader stops at UPDATE_SUB_IMAGE_SLOTS even if the package announces more, so the
        // extra descriptors of rounds 2 and 5 are written but not returned.
        ASSERT_EQ(ulGot, std::min(ulCount, UPDATE_SUB_IMAGE_SLOTS));
        // Collects the highest end of any sub-image, so the size check after the loop does not
        // depend on the order in which create lays them out.
        std::uint64_t ullEnd = 0;
        for (std::size_t ulIndex = 0; ulIndex < aiSlots.size(); ulIndex++)
        {
            // The table is indexed by slot number and not by position in the vectors, because the
            // skipped slots have descriptors of their own.
            const UPDATE_FILE_STRUCT_S &stRec = stTable.Get()[aiSlots[ulIndex]];
            EXPECT_STREQ(stRec.FileName,
                         ("image" + std::to_string(aiSlots[ulIndex]) + ".bin").c_str());
            EXPECT_EQ(stRec.FileLength, astImages[ulIndex].size());
            EXPECT_EQ(stRec.FlashOffset, auFlash[ulIndex]);
            // Contents may start at 4096 only if the table ends before that. The asked count
            // matters here and not the capped ulGot: 25 descriptors of 144 bytes take 3600 bytes
            // after the table's offset, and a sub-image at 4096 would lie on top of them.
            EXPECT_GE(stRec.FileOffset,
                      std::max<std::uint64_t>(4096, UPDATE_FILE_TABLE_OFFSET + ulCount * 144));
            ullEnd = std::max<std::uint64_t>(ullEnd, stRec.FileOffset + stRec.FileLength);

            // One output name serves all slots, so a short sub-image after a longer one also shows
            // that extract cuts the old file to the new length.
            std::string stOut = PathOf("extracted.bin");
            TOOL_RUN_S stRun =
                Run("extract " + stPkg + " " + std::to_string(aiSlots[ulIndex]) + " " + stOut);
            ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
            // Compared inside EXPECT_TRUE so that a failure names the slot and does not print up
            // to 700000 bytes of binary data.
            EXPECT_TRUE(ReadFile(stOut) == astImages[ulIndex]) << "slot " << aiSlots[ulIndex];
        }
        /* The sub-images, then the cover record of every byte before it. */
        EXPECT_EQ(std::filesystem::file_size(stPkg), ullEnd + UPDATE_COVER_RECORD_SIZE);
        // The updater's own cover check runs on the finished file, so create's record is judged by
        // other code than the tool's verify command.
        UPDATE_FdHolder stPkgFd(open(stPkg.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(UPDATE_CoverCheckFd(stPkgFd.Get()), UPDATE_COVER_MATCHES);
        // Runs two slots beyond the announced count. Those, the gaps and slots past the end of the
        // returned table must all be reported empty; only the slots given to create may be
        // reported as used.
        for (unsigned long ulSlot = 0; ulSlot < ulCount + 2; ulSlot++)
        {
            bool bGiven = std::find(aiSlots.begin(), aiSlots.end(), static_cast<int>(ulSlot)) !=
                          aiSlots.end();
            EXPECT_EQ(UPDATE_IsSlotEmpty(stTable.Get(), ulGot, ulSlot), !bGiven);
        }

        // One byte more than the text field and filled with zeros, so the copy is terminated even
        // if the text fills the whole field.
        char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
        std::string stBytes = ReadFile(stPkg);
        std::memcpy(szHead, stBytes.data(), UPDATE_HEAD_TEXT_LEN);
        UPDATE_HEAD_INFO_S stInfo = {};
        UPDATE_SplitHead(szHead, &stInfo);
        EXPECT_STREQ(stInfo.szInnerVersion, "B3210P01");
        EXPECT_STREQ(stInfo.szPubVersion, "B3117");
        // uCrcNum is the number that UPDATE_SplitHead read out of the head's text. Checking it
        // against the file ties the written text, the parser and the updater's CRC pass together.
        EXPECT_EQ(UPDATE_CheckCrc(stInfo.uCrcNum, stPkg.c_str()), 0);
        EXPECT_EQ(Run("verify " + stPkg).iExit, 0);
    }
}

/* A payload whose CRC is 0x80000000 or more gets a negative crcSum. */
TEST_F(PkgtoolTest, CrcSumIsSignedDecimal)
{
    // Set once a negative crcSum has turned up. The check after the loop needs it: without it the
    // test could pass on positive sums alone.
    bool bSawNegative = false;
    for (int iTry = 0; iTry < 16 && !bSawNegative; iTry++)
    {
        // Seeded with the try's number, so each try has another payload and a run can be repeated
        // exactly. At most 16 payloads are tried, and the loop ends at the first negative sum.
        std::mt19937 stRng(static_cast<unsigned>(iTry));
        std::string stPayload(64, '\0');
        for (char &cByte : stPayload)
        {
            cByte = static_cast<char>(stRng());
        }
        WriteFile("a.bin", stPayload);
        std::string stPkg = Create("--slot 0=" + PathOf("a.bin"));
        char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {0};
        // The string returned by ReadFile lives until the end of this statement, long enough for
        // memcpy. Its pointer must not be kept beyond it.
        std::memcpy(szHead, ReadFile(stPkg).data(), UPDATE_HEAD_TEXT_LEN);
        UPDATE_HEAD_INFO_S stInfo = {};
        UPDATE_SplitHead(szHead, &stInfo);
        bSawNegative = stInfo.szCrcSum[0] == '-';
        // The same 32 bits read as a signed number: 0x80000000 must be written as -2147483648 and
        // 0xFFFFFFFF as -1. Comparing the texts also rules out leading zeros or a plus sign.
        EXPECT_EQ(std::to_string(static_cast<std::int32_t>(stInfo.uCrcNum)), stInfo.szCrcSum);
        EXPECT_EQ(UPDATE_CheckCrc(stInfo.uCrcNum, stPkg.c_str()), 0);
    }
    EXPECT_TRUE(bSawNegative);
}

// One row of the verify table: the options given after the package's path and what the run must
// give. The package is the same for all rows.
struct VERIFY_CASE_S
{
    // Shown in the parameter text of the test only; the tests of this table are numbered, since no
    // name generator is given.
    const char *pszName;
    const char *pszArgs;
    // With 0 the error output must be empty, with anything else it must hold exactly one line. A
    // row with two problems at once would need another check.
    int iExit;
    const char *pszLogged; /* a message that the output holds */
};

// googletest finds this overload through the parameter's type, so it has to stay in the same
// namespace as the struct. Without it a failure would show the struct's raw bytes.
void PrintTo(const VERIFY_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// TEST_P needs a fixture with a parameter, so each table in these tests has a small class of its
// own; the helpers come from PkgtoolTest.
class PkgtoolVerifyTest : public PkgtoolTest, public testing::WithParamInterface<VERIFY_CASE_S>
{
};

// Runs the same verify command twice, first plain and then with --verbose, and looks for the row's
// message in both: absent from the first, present in the second.
TEST_P(PkgtoolVerifyTest, ExitAndMessages)
{
    const VERIFY_CASE_S &stCase = GetParam();
    WriteFile("k.bin", std::string(5000, 'k'));
    std::string stPkg = Create("--slot 3=" + PathOf("k.bin"));
    /* The updater's log entries are in the report with --verbose only. */
    TOOL_RUN_S stRun = Run("verify " + stPkg + " " + stCase.pszArgs);
    // Only the absence of the message is checked here; the exit status and the error lines are
    // taken from the second run.
    EXPECT_EQ(stRun.stOut.find(stCase.pszLogged), std::string::npos) << stRun.stOut;
    stRun = Run("verify --verbose " + stPkg + " " + stCase.pszArgs);
    EXPECT_EQ(stRun.iExit, stCase.iExit) << stRun.stOut << stRun.stErr;
    EXPECT_NE(stRun.stOut.find(stCase.pszLogged), std::string::npos) << stRun.stOut;
    // Each failing row breaks one rule only, so one line is expected even where the log explains
    // the refusal as well.
    EXPECT_EQ(CountLines(stRun.stErr), stCase.iExit == 0 ? 0U : 1U) << stRun.stErr;
}

// The package lists KX-3101 and KX-3102 and has version B3117. KX-3103 therefore fails, and so
// does a device at B3117, because an equal version is not newer. For B3116 both types are 31000
// and 417000000 is above 416000000, so it passes. B3118 is refused without --force and accepted
// with it, while --force does not lift the board check, as ForcedWrongBoard shows. Without --board
// or --device-version the check concerned is left out.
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

// One changed bit in the contents must be caught by two separate checks, and verify must go on
// after the first so that both are named.
TEST_F(PkgtoolTest, VerifyFindsACorruptPayload)
{
    WriteFile("k.bin", std::string(5000, 'k'));
    std::string stPkg = Create("--slot 0=" + PathOf("k.bin"));
    std::string stBytes = ReadFile(stPkg);
    // The only sub-image starts at 4096, so this is byte 1234 of its 5000. The XOR turns 'k'
    // (0x6B) into 0x6A and leaves the file's size and header as they were.
    stBytes[4096 + 1234] ^= 0x01;
    // The same name that Create used, so stPkg now leads to the changed bytes.
    WriteFile("Program.bin", stBytes);
    TOOL_RUN_S stRun = Run("verify " + stPkg);
    EXPECT_EQ(stRun.iExit, 1);
    /* The CRC and the cover record both see it. */
    EXPECT_EQ(CountLines(stRun.stErr), 2U) << stRun.stErr;
    EXPECT_NE(stRun.stErr.find("payload CRC"), std::string::npos) << stRun.stErr;
    EXPECT_NE(stRun.stErr.find("cover: the header or contents do not match the cover record"),
              std::string::npos)
        << stRun.stErr;
}

struct REFUSAL_CASE_S
{
    const char *pszName;
    // A std::string and not a pointer, because several rows build their text from repeated
    // characters.
    std::string stArgs; /* after "create OUT", with FILE standing for a sub-image */
};

void PrintTo(const REFUSAL_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// Its tests call Run directly: Create expects success and would report the refusals as failures.
class PkgtoolRefusalTest : public PkgtoolTest, public testing::WithParamInterface<REFUSAL_CASE_S>
{
};

/* Values that a package cannot hold, usage errors and files that cannot be
 * read are refused: exit 2, one line on standard error, and no package left
 * behind. */
TEST_P(PkgtoolRefusalTest, CreateRefuses)
{
    // A copy, since the parameter is constant and the placeholder is replaced in place.
    std::string stArgs = GetParam().stArgs;
    std::string stFile = WriteFile("k.bin", "kernel");
    // Searches from the start after each replacement and ends when no FILE is left. This relies on
    // the path itself not containing "FILE"; otherwise the loop would keep finding what it has
    // just put in.
    for (std::size_t ulAt = stArgs.find("FILE"); ulAt != std::string::npos;
         ulAt = stArgs.find("FILE"))
    {
        stArgs.replace(ulAt, 4, stFile);
    }
    std::string stPkg = PathOf("Program.bin");
    TOOL_RUN_S stRun = Run("create " + stPkg + " " + stArgs);
    // Exit 2 and not 1: these commands cannot give a package at all, so they must stay apart from
    // packages that only fail a check and that --unchecked would build.
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(CountLines(stRun.stErr), 1U) << stRun.stErr;
    EXPECT_FALSE(std::filesystem::exists(stPkg));
}

// Everything create requires apart from --inner, OUT and a slot, with values that pass, so a row
// fails for its own reason alone. It ends in a blank so that more options can follow. Rows wrap a
// neighbour in std::string because two character pointers cannot be added.
constexpr const char *BASE = "--field1 f --pub B3117 --boards KX-3101 ";

// Length rows go one past a limit: 129 for the inner version and 33 for field1, while
// HeadTextTooLong uses 128 and 32 and fails on the sum, 128 + 32 + 90 = 250 characters before
// separators and crcSum. Its --unchecked keeps the version check out of the result. CountBelowSlot
// asks for 4 descriptors, slots 0 to 3, and fills slot 4. 4294967296 is 2 to the power of 32, one
// more than a 32-bit offset can hold.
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
                                              std::string(90, 'p') +
                                              " --boards A --slot 0=FILE --unchecked"},
        REFUSAL_CASE_S{"BoardTooLong", "--inner a --field1 f --pub p --boards " +
                                           std::string(20, 'b') + " --slot 0=FILE"},
        REFUSAL_CASE_S{"EmptyBoard", "--inner a --field1 f --pub p --boards 'A$' --slot 0=FILE"},
        REFUSAL_CASE_S{"SixtyFiveBoards",
                       []
                       {
                           // B0 and the 64 names added by the loop make 65 boards. With such short
                           // names the whole list is 249 characters, so it is the number of boards
                           // that stands out and not the length of a name.
                           std::string stBoards = "B0";
                           for (int iBoard = 1; iBoard < 65; iBoard++)
                           {
                               stBoards += "$B" + std::to_string(iBoard);
                           }
                           // The lambda is called where it stands and gives the row its text. The
                           // single quotes keep the shell from expanding "$B1" and the others.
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
    // The same path serves as OUT and as the file of slot 0. The refusal has to come before OUT is
    // opened for writing, because truncating it would already lose the sub-image.
    std::string stFile = WriteFile("k.bin", "kernel");
    TOOL_RUN_S stRun =
        Run("create " + stFile + " --inner a --field1 f --pub B3117 --boards A --slot 0=" + stFile);
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
    // The old contents show that the file was neither truncated nor replaced on the way to the
    // refusal.
    EXPECT_EQ(ReadFile(stFile), "kernel");
}

// Separates the two kinds of failure: exit 1 where the package does not give the whole sub-image
// asked for, exit 2 where the command or the package file cannot be used.
TEST_F(PkgtoolTest, ExtractBoundsAndUsage)
{
    WriteFile("k.bin", std::string(3000, 'k'));
    // Three descriptors of which only slot 1 is used. Slot 0 is then empty but inside the table,
    // and slot 3 is the first one beyond it.
    std::string stPkg = Create("--slot 1=" + PathOf("k.bin") + " --count 3");
    std::string stOut = PathOf("out.bin");
    EXPECT_EQ(Run("extract " + stPkg + " 0 " + stOut).iExit, 1); /* empty slot */
    EXPECT_EQ(Run("extract " + stPkg + " 3 " + stOut).iExit, 1); /* beyond the count */
    EXPECT_EQ(Run("extract " + stPkg + " 1 " + stOut).iExit, 0);
    EXPECT_EQ(ReadFile(stOut), std::string(3000, 'k'));

    /* The package cut inside the sub-image: what exists is copied, and the
     * tool says that the sub-image was short. */
    std::string stBytes = ReadFile(stPkg);
    // Takes off the cover record and then the last 1000 bytes of the sub-image, so 2000 of its
    // 3000 bytes are left. The descriptor still says 3000.
    WriteFile("Program.bin", stBytes.substr(0, stBytes.size() - UPDATE_COVER_RECORD_SIZE - 1000));
    TOOL_RUN_S stRun = Run("extract " + stPkg + " 1 " + stOut);
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
    // The output held 3000 bytes from the run before, so exactly 2000 also shows that the old tail
    // is gone.
    EXPECT_EQ(ReadFile(stOut), std::string(2000, 'k'));

    // The slot argument must be a number, the package must exist and the command must be known.
    // None of these four gets as far as judging a package.
    EXPECT_EQ(Run("extract " + PathOf("absent.bin") + " 1 " + stOut).iExit, 2);
    EXPECT_EQ(Run("extract " + stPkg + " one " + stOut).iExit, 2);
    EXPECT_EQ(Run("inspect " + PathOf("absent.bin")).iExit, 2);
    EXPECT_EQ(Run("frobnicate").iExit, 2);
}

// Checks the text report line by line on a sound package. Most searched texts end in a newline, so
// extra words at the end of such a line would fail too.
TEST_F(PkgtoolTest, InspectShowsSlotsAndRoles)
{
    WriteFile("uImage", std::string(100, 'u'));
    // The highest slot is 3, and --count 12 adds unused descriptors behind it. The table still
    // ends before 4096, so the sub-image is expected at offset 4096.
    std::string stPkg = Create("--slot 3=" + PathOf("uImage") + "@0x270000 --count 12");
    TOOL_RUN_S stRun = Run("inspect " + stPkg);
    ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
    EXPECT_NE(stRun.stOut.find("public version: B3117\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("boards: 'KX-3101' 'KX-3102'\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("descriptors: announced 12, read 12\n"), std::string::npos);
    EXPECT_NE(stRun.stOut.find("slot 3: name 'uImage' length 100 offset 4096 flash offset "
                               "0x270000 used\n"),
              std::string::npos);
    EXPECT_NE(stRun.stOut.find(", match\n"), std::string::npos);
    // No --key is given, so the role shown for slot 3 comes from the map of the build's own board
    // key.
    EXPECT_NE(stRun.stOut.find("kernel                 slot 3"), std::string::npos) << stRun.stOut;
    EXPECT_NE(stRun.stOut.find("\nverdict: package\n"), std::string::npos) << stRun.stOut;
}

/* Hostile tables: the tool reads them with the updater's reader and reports. */
TEST_F(PkgtoolTest, InspectHostileCount)
{
    // One object is changed and written again for each part of the test, under the same file name,
    // so stPath stays right all through.
    PackageBytes stPkg;
    stPkg.SetCount(0xFFFFFFFF);
    std::string stPath = WriteFile("hostile.bin", stPkg.stBytes);
    /* Its head holds no crcSum of the payload: no sound package. */
    TOOL_RUN_S stRun = Run("inspect " + stPath);
    EXPECT_EQ(stRun.iExit, 1) << stRun.stErr;
    // The announced number is what stands in the file, 0xFFFFFFFF as 4294967295; the number read
    // is what the updater would use. Neither may be shown in place of the other, or the report
    // would hide the odd count.
    EXPECT_NE(stRun.stOut.find("descriptors: announced 4294967295, read 15 (the table runs to "
                               "the end of the file)"),
              std::string::npos)
        << stRun.stOut;
    EXPECT_NE(stRun.stOut.find("\nverdict: damaged or no package: the payload CRC does not "
                               "match the head\n"),
              std::string::npos)
        << stRun.stOut;

    // A count of zero gives the reader no table. inspect still reports what it could read, prints
    // one error line and fails, where verify would list it as a problem.
    stPkg.SetCount(0);
    WriteFile("hostile.bin", stPkg.stBytes);
    stRun = Run("inspect " + stPath);
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_EQ(CountLines(stRun.stErr), 1U);
    EXPECT_NE(stRun.stOut.find("descriptors: announced 0, none read (the table cannot be read)\n"),
              std::string::npos)
        << stRun.stOut;

    /* The count itself cut by the end of the file. */
    WriteFile("hostile.bin", stPkg.stBytes.substr(0, 2050));
    // The file now ends at 2050, two bytes into the four-byte count that starts at 2048. The
    // report must tell this apart from a count that was read and is zero, though both announce 0.
    stRun = Run("inspect " + stPath);
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_NE(stRun.stOut.find("descriptors: announced 0, none read (the file ends before the "
                               "count: the table cannot be read)\n"),
              std::string::npos)
        << stRun.stOut;
}

/* A hand-made package whose head carries the right crcSum. */
std::string WithCrcSum(PackageBytes stPkg)
{
    // Takes the package by value, so the caller's bytes stay as they are. substr throws if its
    // start lies past the end, hence the size test: a file no longer than the head has an empty
    // payload, whose CRC is the start value.
    std::string stPayload = stPkg.stBytes.size() > UPDATE_PACKAGE_HEAD_SIZE
                                ? stPkg.stBytes.substr(UPDATE_PACKAGE_HEAD_SIZE)
                                : std::string();
    std::uint32_t uCrc = UPDATE_Crc32(reinterpret_cast<const unsigned char *>(stPayload.data()),
                                      stPayload.size(), UPDATE_CRC_INIT);
    // Written after the CRC is computed, which is allowed because the CRC covers only the bytes
    // behind the head. The sum is signed decimal as in create's packages: an empty payload gives
    // 0xFFFFFFFF and therefore "-1".
    stPkg.SetText(0, "B3210$x$B3117$" + std::to_string(static_cast<std::int32_t>(uCrc)));
    // The board list follows the head text. KX-3101 is the board that the verify runs ask for, so
    // the board check passes for these packages.
    stPkg.SetText(UPDATE_HEAD_TEXT_LEN, "KX-3101");
    return stPkg.stBytes;
}

// Builds a package with one descriptor that may contradict the file. uCount, uLength and uOffset
// go into the table unchecked, while ulPayload says how many bytes really follow the 4096-byte
// header.
std::string OneSlot(std::uint32_t uCount, std::uint32_t uLength, std::uint32_t uOffset,
                    std::size_t ulPayload)
{
    PackageBytes stPkg;
    stPkg.SetCount(uCount);
    stPkg.SetSlot(0, "image.bin", uLength, uOffset, 0);
    // The payload is appended before WithCrcSum runs, so that the sum covers it and the row shows
    // only the table's problem.
    stPkg.stBytes += std::string(ulPayload, 'p');
    return WithCrcSum(stPkg);
}

// One row of the table for hand-made packages, with a function that builds the bytes and the
// complete list of problems that verify must print for them.
struct HOSTILE_CASE_S
{
    const char *pszName;
    // A function and not the bytes themselves, so a package is built when its test runs.
    std::function<std::string()> pfnBuild;
    int iExit;
    // One problem to a line, in the order in which verify finds them. An empty text stands for a
    // package that passes.
    std::string stErr; /* every problem line, "pkgtool: verify: " left out */
};

void PrintTo(const HOSTILE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PkgtoolHostileTest : public PkgtoolTest, public testing::WithParamInterface<HOSTILE_CASE_S>
{
};

/* verify checks what the updater reads, names each problem on a line of its
 * own, and its exit status says pass or fail. */
TEST_P(PkgtoolHostileTest, VerifyNamesEveryProblem)
{
    // The comparison is of the whole error output, so a problem that is left out, added or moved
    // fails the test.
    const HOSTILE_CASE_S &stCase = GetParam();
    std::string stPath = WriteFile("hostile.bin", stCase.pfnBuild());
    TOOL_RUN_S stRun = Run("verify " + stPath + " --board KX-3101");
    EXPECT_EQ(stRun.iExit, stCase.iExit) << stRun.stErr;
    std::string stErr;
    std::istringstream stLines(stCase.stErr);
    // Puts the command's prefix before each expected line. An empty expectation gives no lines at
    // all, and the error output must then be empty too.
    for (std::string stLine; std::getline(stLines, stLine);)
    {
        stErr += "pkgtool: verify: " + stLine + "\n";
    }
    EXPECT_EQ(stRun.stErr, stErr);
    // The last line of the report must agree with the exit status. The number after "failed, " is
    // left out because the full comparison above already settles how many problems there are.
    std::string stLast = stCase.iExit == 0 ? stPath + ": passed\n" : stPath + ": failed, ";
    EXPECT_NE(stRun.stOut.find(stLast), std::string::npos) << stRun.stOut;
}

// With 16 payload bytes the file has 4112, so offset 4096 and length 16 end exactly at its end and
// pass. Length 100 would end at 4196 and is refused. Offset 100 lies below 4096, inside the
// header. Length 0 leaves all three slots unused. Bare2048Bytes stops where the count would begin;
// it has no version, no board and an empty payload with CRC 0xFFFFFFFF, so four problems come at
// once.
INSTANTIATE_TEST_SUITE_P(
    Packages, PkgtoolHostileTest,
    testing::Values(
        HOSTILE_CASE_S{"Sound", [] { return OneSlot(1, 16, 4096, 16); }, 0, ""},
        /* The table stops at the slots a reader uses. */
        HOSTILE_CASE_S{"CountAllOnes", [] { return OneSlot(0xFFFFFFFF, 16, 4096, 16); }, 0, ""},
        HOSTILE_CASE_S{"CountZero", [] { return OneSlot(0, 16, 4096, 16); }, 1,
                       "the descriptor count is 0: the table cannot be read\n"},
        HOSTILE_CASE_S{"Bare2048Bytes", [] { return std::string(2048, '\0'); }, 1,
                       "the file ends before the descriptor count at offset 2048\n"
                       "public version '' is not the expected letter and digits (such as "
                       "B3102 or B3102P01; see README, \"Version format\")\n"
                       "board KX-3101 is not in the compatible list\n"
                       "payload CRC 0xFFFFFFFF does not match the head's crcSum '' "
                       "(0x00000000)\n"},
        HOSTILE_CASE_S{"SlotPastTheEnd", [] { return OneSlot(1, 100, 4096, 16); }, 1,
                       "slot 0 ('image.bin') runs past the end of the file: offset 4096 and "
                       "length 100, file of 4112 bytes\n"},
        HOSTILE_CASE_S{"SlotFarPastTheEnd", [] { return OneSlot(1, 16, 0xF0000000, 16); }, 1,
                       "slot 0 ('image.bin') runs past the end of the file: offset 4026531840 "
                       "and length 16, file of 4112 bytes\n"},
        HOSTILE_CASE_S{"SlotInsideTheHeader", [] { return OneSlot(1, 16, 100, 16); }, 1,
                       "slot 0 ('image.bin') starts at offset 100, inside the header\n"},
        HOSTILE_CASE_S{"NoUsedSlot", [] { return OneSlot(3, 0, 4096, 16); }, 1,
                       "no slot holds a sub-image\n"},
        HOSTILE_CASE_S{"SeveralProblems",
                       []
                       {
                           // No payload is added, so the file has 4096 bytes. Slot 0 starts at 10,
                           // inside the header, and slot 1 would end at 5016. The byte 0x01 in its
                           // name must come out as the four characters \x01.
                           PackageBytes stPkg;
                           stPkg.SetCount(2);
                           stPkg.SetSlot(0, "a", 16, 10, 0);
                           stPkg.SetSlot(1, "b\x01", 16, 5000, 0);
                           return WithCrcSum(stPkg);
                       },
                       1,
                       "slot 0 ('a') starts at offset 10, inside the header\n"
                       "slot 1 ('b\\x01') runs past the end of the file: offset 5000 and length "
                       "16, file of 4096 bytes\n"}));

/* Devices and pipes would never end the CRC pass: refused at once. */
TEST_F(PkgtoolTest, NonRegularFilesAreRefused)
{
    // /dev/zero has no end and /tmp is a folder. The loop covers both kinds for inspect and
    // extract, and the endless device for verify.
    for (const char *pszCmd : {"inspect /dev/zero", "verify /dev/zero", "extract /dev/zero 0 x",
                               "inspect /tmp", "extract /tmp 0 x"})
    {
        TOOL_RUN_S stRun = Run(pszCmd);
        EXPECT_EQ(stRun.iExit, 2) << pszCmd;
        // The reason is checked besides the status, because exit 2 alone would also fit a file
        // that cannot be opened.
        EXPECT_NE(stRun.stErr.find("not a regular file"), std::string::npos) << stRun.stErr;
    }
}

TEST_F(PkgtoolTest, ExtractNeverTruncatesThePackage)
{
    WriteFile("k.bin", std::string(3000, 'k'));
    std::string stPkg = Create("--slot 0=" + PathOf("k.bin"));
    std::string stBytes = ReadFile(stPkg);
    // The link is a second path to the same file. Comparing the two path texts would not notice
    // that, so the tool has to recognise the file itself.
    std::string stLink = PathOf("link.bin");
    std::filesystem::create_symlink(stPkg, stLink);
    for (const std::string &stOut : {stPkg, stLink})
    {
        TOOL_RUN_S stRun = Run("extract " + stPkg + " 0 " + stOut);
        EXPECT_EQ(stRun.iExit, 2);
        // The message repeats the output name as it was given, so for the link it names the link
        // and not the package behind it.
        EXPECT_EQ(stRun.stErr, "pkgtool: extract: " + stOut + " is the package itself\n");
    }
    // Checked after both attempts: the package must hold the same bytes as before them.
    EXPECT_TRUE(ReadFile(stPkg) == stBytes);
}

/* A pipe has no size: success is judged by what the package holds. */
TEST_F(PkgtoolTest, ExtractIntoAPipeAndIntoWhatCannotBeWritten)
{
    // The first half writes into a pipe, the second into a device that is full and into a folder.
    WriteFile("k.bin", std::string(3000, 'k'));
    std::string stPkg = Create("--slot 0=" + PathOf("k.bin"));
    // Run cannot be used here, because a pipeline normally ends with the status of its last
    // command, cat. PIPESTATUS[0] is the status of the first one, the tool; it belongs to bash and
    // need not exist in the shell that std::system starts.
    std::string stCmd = std::string(UPDATE_PKGTOOL) + " extract " + stPkg +
                        " 0 /dev/stdout | cat >" + PathOf("piped") + "; exit ${PIPESTATUS[0]}";
    // The single quotes keep the outer shell from expanding ${PIPESTATUS[0]} itself. The command
    // must therefore hold no single quote of its own.
    int iStatus = std::system(("bash -c '" + stCmd + "'").c_str());
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_EQ(ReadFile(PathOf("piped")), std::string(3000, 'k'));

    // /dev/full can be opened but answers writes with "no space left", so this reaches an error
    // that appears only while writing.
    TOOL_RUN_S stRun = Run("extract " + stPkg + " 0 /dev/full");
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(stRun.stErr, "pkgtool: extract: cannot write /dev/full\n");
    // A folder cannot be opened for writing, so this one fails at the open. Both failures give the
    // same message and exit 2.
    stRun = Run("extract " + stPkg + " 0 " + m_stDir.Path().string());
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(stRun.stErr, "pkgtool: extract: cannot write " + m_stDir.Path().string() + "\n");
}

/* Bytes from the file are shown escaped, in text and in JSON; announced and
 * read counts stand side by side; a slot past the end is marked. */
TEST_F(PkgtoolTest, InspectEscapesAndMarks)
{
    // The package is odd in its texts and in one slot but has a correct CRC, so the report must
    // show all of it and the verdict must name the slot and nothing about the CRC.
    PackageBytes stPkg;
    stPkg.SetCount(20);
    // The name holds an escape sequence for terminals, a quote, a backslash and a byte above 0x7F.
    // Slot 0 itself is in order: 16 bytes at 4096 end at the end of the 4112-byte file.
    stPkg.SetSlot(0, "n\x1b[2J'\\\xff", 16, 4096, 0);
    // 2147483647 + 16 is 2147483663, above the range of a signed 32-bit number, so the end has to
    // be computed in a wider or unsigned type for the slot to count as past the end.
    stPkg.SetSlot(1, "far", 16, 0x7FFFFFFF, 0);
    stPkg.stBytes += std::string(16, 'p');
    std::string stBytes = WithCrcSum(stPkg);
    // Five bytes replace the five of "B3210" and nothing moves. This can follow WithCrcSum because
    // the head is outside the CRC, and the crcSum text behind it stays.
    stBytes.replace(0, 5, "\x07\xc3\xa9\n\t");
    // Eight bytes for eight, so the file keeps its size. The two '$' side by side make an empty
    // board name between "KX\r31" and "A".
    stBytes.replace(UPDATE_HEAD_TEXT_LEN, 8, "KX\r31$$A");
    std::string stPath = WriteFile("odd.bin", stBytes);

    TOOL_RUN_S stRun = Run("inspect " + stPath);
    EXPECT_EQ(stRun.iExit, 1) << stRun.stErr;
    EXPECT_NE(stRun.stOut.find("\nverdict: damaged: slot 1 runs past the end of the file\n"),
              std::string::npos)
        << stRun.stOut;
    // Only newlines and printable ASCII may reach the terminal. The check runs over unsigned char,
    // because a signed one would turn 0xFF into -1.
    for (char cByte : stRun.stOut)
    {
        unsigned char ucByte = static_cast<unsigned char>(cByte);
        ASSERT_TRUE(ucByte == '\n' || (ucByte >= 0x20 && ucByte < 0x7F)) << int{ucByte};
    }
    // The quote and the backslash get a backslash, other odd bytes become \x and two capital hex
    // digits. The escaped name therefore cannot end its quotes early or start a new line.
    for (const char *pszLine :
         {"inner version: \\x07\\xC3\\xA9\\x0A\\x09\n", "boards: 'KX\\x0D31' '' 'A'\n",
          "descriptors: announced 20, read 15 (the table runs to the end of the file)\n",
          "  slot 0: name 'n\\x1B[2J\\'\\\\\\xFF' length 16 offset 4096 flash offset 0x0 used\n",
          ("  slot 1: name 'far' length 16 offset 2147483647 flash offset 0x0 used (RUNS PAST "
           "THE END OF THE FILE)\n")})
    {
        EXPECT_NE(stRun.stOut.find(pszLine), std::string::npos) << pszLine << stRun.stOut;
    }

    // The same file once more for scripts. The slots now come as an array that holds all 15
    // descriptors read, unused ones included.
    stRun = Run("inspect --json " + stPath);
    EXPECT_EQ(stRun.iExit, 1) << stRun.stErr;
    // With false as the third argument a text that is not JSON gives a discarded value and no
    // exception, so the test can print what it received.
    nlohmann::json stJson = nlohmann::json::parse(stRun.stOut, nullptr, false);
    ASSERT_FALSE(stJson.is_discarded()) << stRun.stOut;
    EXPECT_EQ(stJson["verdict"]["sound"], false);
    // The value holds a backslash, an x and two digits, not the byte itself: the tool escapes the
    // text first and JSON then encodes those backslashes.
    EXPECT_EQ(stJson["head"]["inner_version"], "\\x07\\xC3\\xA9\\x0A\\x09");
    EXPECT_EQ(stJson["boards"], nlohmann::json::array({"KX\\x0D31", "", "A"}));
    EXPECT_EQ(stJson["descriptors"]["announced"], 20);
    EXPECT_EQ(stJson["descriptors"]["read"], 15);
    EXPECT_EQ(stJson["slots"].size(), 15U);
    EXPECT_EQ(stJson["slots"][0]["name"], "n\\x1B[2J\\'\\\\\\xFF");
    EXPECT_EQ(stJson["slots"][0]["past_end"], false);
    EXPECT_EQ(stJson["slots"][1]["past_end"], true);
    EXPECT_EQ(stJson["slots"][1]["offset"], 0x7FFFFFFF);
    EXPECT_EQ(stJson["slots"][2]["used"], false);
    // The changed head texts lie outside the payload, so the sum still matches; the verdict is
    // negative because of slot 1 only.
    EXPECT_EQ(stJson["crc"]["match"], true);

    /* verify's report carries the updater's log entries, which quote the
     * package's texts: escaped there too. */
    stRun = Run("verify --verbose " + stPath + " --board KX-3101 --device-version B3116");
    EXPECT_EQ(stRun.iExit, 1) << stRun.stErr;
    for (char cByte : stRun.stOut)
    {
        unsigned char ucByte = static_cast<unsigned char>(cByte);
        ASSERT_TRUE(ucByte == '\n' || (ucByte >= 0x20 && ucByte < 0x7F)) << int{ucByte};
    }
    EXPECT_NE(stRun.stOut.find("]Get compatible board type: KX\\x0D31, pszBoardType: KX-3101\n"),
              std::string::npos)
        << stRun.stOut;
}

/* create says what it wrote; its options follow the usual conventions. */
TEST_F(PkgtoolTest, CreateReportsAndParsesLikeATool)
{
    // The name holds '@', which also separates a file from its flash offset in --slot. For slot 3
    // the whole name must be taken as the file, and for slot 4 only the last "@0x10" as the
    // offset.
    std::string stFile = WriteFile("a@b.img", std::string(300, 'a'));
    std::string stPkg = PathOf("Program.bin");
    // Mixes "--name=value" with "--name value" and puts OUT last, where the other tests put it
    // first.
    TOOL_RUN_S stRun =
        Run("create --inner=B1 --field1 f --pub=B3117 --boards KX-3101 --slot 3=" + stFile +
            " --slot 4=" + stFile + "@0x10 " + stPkg);
    ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
    EXPECT_EQ(stRun.stErr, "");
    // Both slots store their own copy of the 300-byte file, so header and contents are 4096 + 2 *
    // 300 = 4696 bytes. The highest slot is 4 and no --count is given, hence "2 sub-images in 5
    // slots".
    std::string stBytes = ReadFile(stPkg);
    // Computed here over everything from 4096 to the end of the file, which includes the cover
    // record. It must be the sum that create reports.
    std::uint32_t uCrc =
        UPDATE_Crc32(reinterpret_cast<const unsigned char *>(stBytes.data()) + 4096,
                     stBytes.size() - 4096, UPDATE_CRC_INIT);
    char szCrc[16] = {0};
    snprintf(szCrc, sizeof(szCrc), "0x%08X", uCrc);
    /* 4696 bytes of header and sub-images, and the cover record. */
    EXPECT_EQ(stRun.stOut, "wrote " + stPkg + ": " +
                               std::to_string(4696 + UPDATE_COVER_RECORD_SIZE) +
                               " bytes, 2 sub-images in 5 slots, payload CRC " + szCrc + "\n");
    unsigned long ulCount = 0;
    // Read back through the updater's reader to see where the '@' was split: the name is whole in
    // both descriptors and only slot 4 has an offset.
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(UPDATE_GetFileStruct(stPkg.c_str(), &ulCount));
    ASSERT_TRUE(stTable.IsSet());
    EXPECT_STREQ(stTable.Get()[3].FileName, "a@b.img");
    EXPECT_EQ(stTable.Get()[3].FlashOffset, 0U);
    EXPECT_STREQ(stTable.Get()[4].FileName, "a@b.img");
    EXPECT_EQ(stTable.Get()[4].FlashOffset, 0x10U);

    struct OPTION_ROW
    {
        // Follows the word "create". Apart from the last row, each ends with the option under
        // test.
        std::string stArgs;
        // Follows "pkgtool: " and is compared whole, without the newline at its end.
        std::string stErr;
    };
    // Complete but for OUT. The rows before the last must be refused for their own option and not
    // for the absent OUT; the last row uses the base alone and gets that message.
    const std::string stBase = "--inner a --field1 f --pub B3117 --boards A --slot 0=" + stFile;
    // "--frob=1" is reported without its value. Slot 15 and count 65536 are each one above the
    // highest value allowed.
    const OPTION_ROW OPTION_ROWS[] = {
        {stBase + " --frob", "create: unknown option --frob (pkgtool create --help)"},
        {stBase + " --frob=1", "create: unknown option --frob (pkgtool create --help)"},
        {stBase + " -x", "create: unknown option -x (pkgtool create --help)"},
        {stBase + " --inner", "create: option --inner needs a value (pkgtool create --help)"},
        {stBase + " --slot 15=" + stFile,
         "create: --slot '15=" + stFile + "' is not S=FILE[@FLASHOFFSET] with S from 0 to 14"},
        {stBase + " --count 65536", "create: --count must be 1 to 65535"},
        {stBase, "create: missing OUT (pkgtool create --help)"},
    };
    for (const OPTION_ROW &stRow : OPTION_ROWS)
    {
        stRun = Run("create " + stRow.stArgs);
        EXPECT_EQ(stRun.iExit, 2) << stRow.stArgs;
        EXPECT_EQ(stRun.stErr, "pkgtool: " + stRow.stErr + "\n") << stRow.stArgs;
    }

    /* The limits that --help names are the ones enforced. */
    stRun = Run("create --help");
    EXPECT_EQ(stRun.iExit, 0);
    EXPECT_NE(stRun.stOut.find("S is a slot from 0 to 14"), std::string::npos) << stRun.stOut;
    EXPECT_NE(stRun.stOut.find("1 to 65535"), std::string::npos) << stRun.stOut;
    // Slot 14 and count 65535 together in one package, so both upper limits belong to the allowed
    // range.
    stRun = Run("create " + PathOf("big.bin") + " " + stBase + " --slot 14=" + stFile +
                " --count 65535");
    EXPECT_EQ(stRun.iExit, 0) << stRun.stErr;
}

/* The roles as the installer gives them out: the map entry whose slot and
 * partition a role takes, or (a file) the slot after the web slot. */
struct ROLE_ROW_S
{
    // The option without its dashes. The same word is the role's name in a manifest.
    const char *pszOption;
    // The name in the tool's messages and reports. It can have several words, which matters where
    // a report line is split at blanks.
    const char *pszName;
    // Index into the entries of a board's map. For a role that is a file this is the web entry,
    // from which iFromWeb counts on.
    std::size_t ulEntry;
    int iFromWeb; /* >= 0: a file, this many slots after the web slot */
    bool bSlave;
};

// The order must be the order in which the tool lists its roles, because the boards test compares
// the two lists by position. A role added to the tool needs its row at the same place.
constexpr ROLE_ROW_S ROLE_ROWS[] = {
    {"kernel", "kernel", UPDATE_MTD_KERNEL, -1, false},
    {"program", "program", UPDATE_MTD_PROGRAM, -1, false},
    {"web", "web resources", UPDATE_MTD_ACTIVEX, -1, false},
    {"uboot", "boot loader", UPDATE_MTD_UBOOT, -1, false},
    {"config", "configuration", UPDATE_MTD_CONFIG, -1, false},
    {"updater", "package updater", UPDATE_MTD_ACTIVEX, 3, false},
    {"custom", "customization archive", UPDATE_MTD_ACTIVEX, 5, false},
    {"kernel-slave", "slave kernel", UPDATE_MTD_KERNEL_SLAVE, -1, true},
    {"program-slave", "slave program", UPDATE_MTD_PROGRAM_SLAVE, -1, true},
    {"uboot-slave", "slave boot loader", UPDATE_MTD_UBOOT_SLAVE, -1, true},
};

/* One role on one board, from the board module's tables. */
struct ROLE_ON_BOARD_S
{
    // False if the board has no place for the role; create must then refuse the option, and the
    // other members are not to be relied on.
    bool bPresent;
    long lSlot;
    bool bNor;
    // Points into the board module's table and is not owned here.
    const UPDATE_PARTITION_S *pstPart; /* null for a file */
    const char *pszDev;
};

// Works out from the board tables what the tool should do with a role, so the tests need no slot
// numbers or offsets of their own. iKey must be a valid board key: the results of both lookups are
// used without a null check.
ROLE_ON_BOARD_S RoleOnBoard(std::int32_t iKey, const ROLE_ROW_S &stRow)
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(iKey);
    const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_FindFlashLayout(iKey);
    const UPDATE_MTD_ENTRY_S &stEntry = pstMap->astEntry[stRow.ulEntry];
    ROLE_ON_BOARD_S stRole = {false, stEntry.iFileIndex, pstMap->ulFlashType == UPDATE_FLASH_NOR,
                              nullptr, stEntry.pszMtdDev};
    // A file has no partition, so it leaves here with pstPart still null, and the callers use that
    // to tell the two kinds apart. With a web slot of 5, iFromWeb 3 would give slot 8. pszDev is
    // still the web entry's device then and says nothing about the file.
    if (stRow.iFromWeb >= 0)
    {
        stRole.lSlot += stRow.iFromWeb;
        stRole.bPresent = true;
        return stRole;
    }
    // Map entries and partitions are numbered differently; UPDATE_EntryPart leads from one to the
    // other.
    stRole.pstPart = &pstLayout->astPart[UPDATE_EntryPart(stRow.ulEntry)];
    // A partition role needs a device name and a partition that is not empty. The configuration
    // counts as present with the device alone, whatever size the layout gives.
    stRole.bPresent = stEntry.pszMtdDev != nullptr &&
                      (stRow.ulEntry == UPDATE_MTD_CONFIG || stRole.pstPart->ulSize != 0);
    return stRole;
}

// Lower case and without leading zeros, as the tool prints numbers: 0 gives "0x0" and 4097 gives
// "0x1001". The longest result is 18 characters, so the buffer is large enough.
std::string Hex(std::uint64_t ullValue)
{
    char szText[32] = {0};
    snprintf(szText, sizeof(szText), "0x%llx", static_cast<unsigned long long>(ullValue));
    return szText;
}

// Adds what the tests on the board tables share: a create command for a given key, and a look at
// one descriptor of the package it wrote.
class PkgtoolBoardTest : public PkgtoolTest
{
  protected:
    // Gives the arguments back and runs nothing, so a caller can expect success or refusal.
    // stSlots takes any further options, --unchecked among them. The version and board list are
    // ones that create accepts, which leaves the slots as the only possible reason for a refusal.
    std::string CreateOn(std::int32_t iKey, const std::string &stSlots) const
    {
        return "create " + PathOf("Program.bin") + " --key " + std::to_string(iKey) +
               " --inner B3102.00 --field1 x --pub B3102 --boards NVR-LAB " + stSlots;
    }
    /* The descriptor of slot lSlot as the updater's reader gives it. */
    UPDATE_FILE_STRUCT_S Descriptor(long lSlot) const
    {
        unsigned long ulCount = 0;
        UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
            UPDATE_GetFileStruct(PathOf("Program.bin").c_str(), &ulCount));
        EXPECT_TRUE(stTable.IsSet());
        EXPECT_LT(static_cast<unsigned long>(lSlot), ulCount);
        // Returned by value because the table is released at the end of the function. If the table
        // or the slot is not there, an empty record goes back: the checks above have already
        // failed and the caller reads no memory outside the table.
        return stTable.IsSet() && static_cast<unsigned long>(lSlot) < ulCount
                   ? stTable.Get()[lSlot]
                   : UPDATE_FILE_STRUCT_S{};
    }
};

/* Every role option on every board: the role's slot and, on NOR, its
 * partition's offset; a role the board lacks is refused by name. */
TEST_F(PkgtoolBoardTest, RoleOptionsFillSlotAndOffsetOnEveryKey)
{
    std::string stImage = WriteFile("image.bin", std::string(100, 'i'));
    for (std::int32_t iKey = 0; iKey < static_cast<std::int32_t>(UPDATE_BOARD_NUM); iKey++)
    {
        for (const ROLE_ROW_S &stRow : ROLE_ROWS)
        {
            // Adds the key and the option to each failure below; the checks themselves would not
            // tell which pair was running.
            SCOPED_TRACE(std::string("key ") + std::to_string(iKey) + " --" + stRow.pszOption);
            ROLE_ON_BOARD_S stRole = RoleOnBoard(iKey, stRow);
            TOOL_RUN_S stRun =
                Run(CreateOn(iKey, std::string("--") + stRow.pszOption + " " + stImage));
            // The board's tables decide which of the two outcomes is right, so one loop covers the
            // roles a board has and those it lacks.
            if (!stRole.bPresent)
            {
                EXPECT_EQ(stRun.iExit, 2);
                EXPECT_EQ(stRun.stErr, std::string("pkgtool: create: --") + stRow.pszOption +
                                           ": board key " + std::to_string(iKey) + " has no " +
                                           stRow.pszName + " (pkgtool --help)\n");
                continue;
            }
            ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
            UPDATE_FILE_STRUCT_S stRec = Descriptor(stRole.lSlot);
            EXPECT_STREQ(stRec.FileName, "image.bin");
            EXPECT_EQ(stRec.FileLength, 100U);
            // Only NOR partitions get an offset in the descriptor. On NAND and for files it must
            // be 0.
            std::uint32_t uWant =
                stRole.bNor && stRole.pstPart != nullptr ? stRole.pstPart->ulOffset : 0;
            EXPECT_EQ(stRec.FlashOffset, uWant);
            // verify with the same key must agree with create, so a role option cannot place a
            // sub-image where the fit check refuses it.
            EXPECT_EQ(
                Run("verify --key " + std::to_string(iKey) + " " + PathOf("Program.bin")).iExit, 0);
        }
    }
}

/* "1 byte (0x1)", "4097 bytes (0x1001)": how create and inspect give an excess. */
std::string Bytes(std::uint64_t ullCount)
{
    return std::to_string(ullCount) + (ullCount == 1 ? " byte (" : " bytes (") + Hex(ullCount) +
           ")";
}

/* One sub-image that the installer of a key refuses: the create option that
 * places it, the problem that names it, the line that says by how much,
 * and whether a role option's offset would have placed it. */
struct MISFIT_S
{
    // A --slot option with an explicit place, because a role option would fill in the right offset
    // and the misplaced cases could not arise.
    std::string stOption;
    std::string stProblem;
    std::string stExcess;
    // True if the sub-image would fit at its partition's own offset. Only then does the refusal
    // hint at the role options.
    bool bMisplaced;
};

/* A sub-image that ends past its partition, or on NOR starts before it, is
 * refused with the role and the partition named and the excess in bytes;
 * the same sub-image that just fits is built. The hint about NOR offsets
 * comes only with a misplaced one. The refusal is a failed check (exit 1);
 * --unchecked builds the package, verify names the same problem, and
 * inspect of that key applies the same check. */
TEST_F(PkgtoolBoardTest, WhatFitsAndWhatDoesNotOnEveryKey)
{
    // 4 MiB. Testing "too long" takes a file larger than the partition, so this limit bounds the
    // files written. On NOR it skips that one case; on NAND, where both cases need files of the
    // partition's size, it skips the role.
    constexpr std::uint32_t ulSizeLimit = 4U
                                          << 20; /* larger partitions are left out of "too long" */
    std::string stSmall = WriteFile("img", std::string(100, 's'));
    // The file that is too long goes into a folder of its own under the same name "img", because
    // the messages quote the name without the folder.
    std::filesystem::create_directories(PathOf("over"));
    for (std::int32_t iKey = 0; iKey < static_cast<std::int32_t>(UPDATE_BOARD_NUM); iKey++)
    {
        const std::string stKey = std::to_string(iKey);
        for (const ROLE_ROW_S &stRow : ROLE_ROWS)
        {
            ROLE_ON_BOARD_S stRole = RoleOnBoard(iKey, stRow);
            // Left out are roles the board lacks, files without a partition, and the
            // configuration, which the boards report lists as erased and not flashed.
            if (!stRole.bPresent || stRole.pstPart == nullptr ||
                stRow.ulEntry == UPDATE_MTD_CONFIG ||
                (!stRole.bNor && stRole.pstPart->ulSize > ulSizeLimit))
            {
                continue;
            }
            SCOPED_TRACE("key " + stKey + " --" + stRow.pszOption);
            const UPDATE_PARTITION_S &stPart = *stRole.pstPart;
            const std::string stSlot = "--slot " + std::to_string(stRole.lSlot) + "=";
            // The first message names the file as well as the role; the one about the excess,
            // which starts with stShort, names only the role.
            const std::string stHead =
                "slot " + std::to_string(stRole.lSlot) + " (" + stRow.pszName + ", 'img'): ";
            const std::string stShort =
                "slot " + std::to_string(stRole.lSlot) + " (" + stRow.pszName + "): ";
            const std::string stOver = PathOf("over/img");
            std::string stFits;
            std::vector<MISFIT_S> astRefused;
            if (stRole.bNor)
            {
                // Added in 64 bits, so a partition that reaches the end of a 32-bit address range
                // does not wrap to a small number.
                const std::uint64_t ullEnd = std::uint64_t{stPart.ulOffset} + stPart.ulSize;
                const std::string stTail = ", outside partition " + std::string(stPart.szName) +
                                           " (" + stRole.pszDev + ": " + Hex(stPart.ulSize) +
                                           " bytes at " + Hex(stPart.ulOffset) + ") on board key " +
                                           stKey;
                // The last place that fits. For the kernel of key 3, 0x270000 + 0x300000 =
                // 0x570000; less 100 bytes this is 0x56FF9C, and the sub-image ends exactly at the
                // partition's end. One byte further, at 0x56FF9D, it is refused as 1 byte past it.
                stFits = stSlot + stSmall + "@" + Hex(ullEnd - 100);
                astRefused.push_back(
                    {stSlot + stSmall + "@" + Hex(ullEnd - 99),
                     stHead + "0x64 bytes at " + Hex(ullEnd - 99) + " of the chip" + stTail,
                     stShort + "ends " + Bytes(1) + " past partition " + stPart.szName, true});
                // A partition at the start of the chip has nothing before it, and subtracting 3
                // from its offset would wrap. For offset 0x270000 the case starts at 0x26FFFD.
                if (stPart.ulOffset >= 3)
                {
                    astRefused.push_back(
                        {stSlot + stSmall + "@" + Hex(stPart.ulOffset - 3),
                         stHead + "0x64 bytes at " + Hex(stPart.ulOffset - 3) + " of the chip" +
                             stTail,
                         stShort + "starts " + Bytes(3) + " before partition " + stPart.szName,
                         true});
                }
                // Placed at the partition's own offset and still refused. The excess is 4097
                // bytes, which must be shown as 0x1001 too, and the hint about offsets must stay
                // away.
                if (stPart.ulSize <= ulSizeLimit)
                {
                    /* Too long wherever it stands: an offset would not help. */
                    WriteFile("over/img", std::string(stPart.ulSize + 4097, 'w'));
                    astRefused.push_back(
                        {stSlot + stOver + "@" + Hex(stPart.ulOffset),
                         stHead + Hex(stPart.ulSize + 4097) + " bytes at " + Hex(stPart.ulOffset) +
                             " of the chip" + stTail,
                         stShort + Bytes(4097) + " too long for partition " + stPart.szName,
                         false});
                }
            }
            else
            {
                // On NAND only the length counts. This rewrites "img" to exactly the partition's
                // size, which must fit; one byte more must not.
                std::string stWhole = WriteFile("img", std::string(stPart.ulSize, 'w'));
                stFits = stSlot + stWhole;
                WriteFile("over/img", std::string(stPart.ulSize + 1, 'w'));
                astRefused.push_back(
                    {stSlot + stOver,
                     stHead + std::to_string(stPart.ulSize + 1) + " bytes, larger than partition " +
                         stPart.szName + " (" + stRole.pszDev + ": " +
                         std::to_string(stPart.ulSize) + " bytes) on board key " + stKey,
                     stShort + Bytes(1) + " too long for partition " + stPart.szName, false});
            }
            // The accepted case comes first. A limit that is off by one would show either here or
            // in the first refusal below.
            TOOL_RUN_S stRun = Run(CreateOn(iKey, stFits));
            EXPECT_EQ(stRun.iExit, 0) << stFits << "\n" << stRun.stErr;
            stRun = Run("inspect --key " + stKey + " " + PathOf("Program.bin"));
            EXPECT_EQ(stRun.iExit, 0) << stRun.stOut;
            EXPECT_NE(stRun.stOut.find("\nfit on board key " + stKey +
                                       ": every sub-image fits its partition\nverdict: package\n"),
                      std::string::npos)
                << stRun.stOut;
            for (const MISFIT_S &stRefused : astRefused)
            {
                SCOPED_TRACE(stRefused.stOption);
                // Three lines are expected in this order: the problem, the excess, and the note
                // that nothing was written, with the hint where it applies.
                stRun = Run(CreateOn(iKey, stRefused.stOption));
                EXPECT_EQ(stRun.iExit, 1);
                EXPECT_EQ(stRun.stErr,
                          "pkgtool: create: " + stRefused.stProblem +
                              "\npkgtool: create: " + stRefused.stExcess +
                              "\npkgtool: create: " + PathOf("Program.bin") + " not written (" +
                              (stRefused.bMisplaced ? "a role option gives a sub-image its "
                                                      "partition's offset on NOR; "
                                                    : "") +
                              "--unchecked builds it anyway)\n");
                // A package with this name was built just before, by the fitting run or by the
                // case before this one. The check therefore also shows that a refused create
                // leaves no older package under the name.
                EXPECT_FALSE(std::filesystem::exists(PathOf("Program.bin")));
                // Builds the refused package all the same, so that verify and inspect can be tried
                // on it. An ASSERT, because without the file the checks below would mean nothing.
                ASSERT_EQ(Run(CreateOn(iKey, "--unchecked " + stRefused.stOption)).iExit, 0);
                stRun = Run("verify --key " + stKey + " " + PathOf("Program.bin"));
                EXPECT_EQ(stRun.iExit, 1);
                // verify prints the problem alone; the amount of the excess is shown by create and
                // inspect.
                EXPECT_EQ(stRun.stErr, "pkgtool: verify: " + stRefused.stProblem + "\n");
                stRun = Run("inspect --key " + stKey + " " + PathOf("Program.bin"));
                EXPECT_EQ(stRun.iExit, 1);
                EXPECT_NE(stRun.stOut.find("\nfit: " + stRefused.stProblem +
                                           "\nfit: " + stRefused.stExcess +
                                           "\nverdict: refused on board key " + stKey +
                                           ": 1 sub-image does not fit where its "
                                           "installer writes\n"),
                          std::string::npos)
                    << stRun.stOut;
            }
            // Puts the 100-byte file back, since the NAND branch has overwritten it and the next
            // role counts on that size.
            WriteFile("img", std::string(100, 's'));
        }
    }
}

/* HACKING's NOR example: the kernel without an offset would land on the
 * boot loader of key 3. */
TEST_F(PkgtoolBoardTest, TheNorKernelNeedsItsOffset)
{
    std::string stImage = WriteFile("uImage", std::string(1000, 'u'));
    // The file has 1000 bytes, 0x3e8. Without "@" the offset is 0, which is 0x270000 = 2555904
    // bytes before the kernel partition of key 3.
    TOOL_RUN_S stRun = Run(CreateOn(3, "--slot 3=" + stImage));
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_NE(stRun.stErr.find("pkgtool: create: slot 3 (kernel, 'uImage'): 0x3e8 bytes at 0x0 of "
                               "the chip, outside partition kernel (/dev/mtd4: 0x300000 bytes at "
                               "0x270000) on board key 3\npkgtool: create: slot 3 (kernel): starts "
                               "2555904 bytes (0x270000) before partition kernel\n"),
              std::string::npos)
        << stRun.stErr;

    /* inspect applies the fit check of the key it names, --key or the
     * build's, and says which one it took. */
    ASSERT_EQ(Run(CreateOn(3, "--unchecked --slot 3=" + stImage)).iExit, 0);
    stRun = Run("inspect --key 3 " + PathOf("Program.bin"));
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_NE(stRun.stOut.find("\nboard key 3 (NOR, given by --key):\n"), std::string::npos)
        << stRun.stOut;
    // The JSON report must carry the same finding, with the key and where the key came from, so a
    // script can tell a key given by --key from the build's own.
    stRun = Run("inspect --json --key 3 " + PathOf("Program.bin"));
    EXPECT_EQ(stRun.iExit, 1);
    nlohmann::json stJson = nlohmann::json::parse(stRun.stOut, nullptr, false);
    ASSERT_FALSE(stJson.is_discarded()) << stRun.stOut;
    EXPECT_EQ(stJson["board_key"], 3);
    EXPECT_EQ(stJson["board_key_from"], "--key");
    EXPECT_EQ(stJson["fit"]["board_key"], 3);
    EXPECT_EQ(stJson["fit"]["fits"], false);
    ASSERT_EQ(stJson["fit"]["faults"].size(), 1U);
    // "misplaced" as opposed to too long: 1000 bytes would fit into the partition if they started
    // at its offset.
    EXPECT_EQ(stJson["fit"]["faults"][0]["kind"], "misplaced");
    EXPECT_EQ(stJson["fit"]["faults"][0]["excess"],
              "slot 3 (kernel): starts 2555904 bytes (0x270000) before partition kernel");
    EXPECT_EQ(stJson["verdict"]["sound"], false);
    // Without --key the build's board key is used, and a build can be made for any of them.
    stRun = Run("inspect --json " + PathOf("Program.bin"));
    stJson = nlohmann::json::parse(stRun.stOut, nullptr, false);
    ASSERT_FALSE(stJson.is_discarded()) << stRun.stOut;
    EXPECT_EQ(stJson["board_key"], UPDATE_BOARD_KEY);
    EXPECT_EQ(stJson["board_key_from"], "build");
    EXPECT_EQ(stJson["fit"]["board_key"], UPDATE_BOARD_KEY);
    // Whether the package fits therefore depends on the build, so the test checks that verdict,
    // fit and exit status agree and not what they are.
    EXPECT_EQ(stJson["verdict"]["sound"], stJson["fit"]["fits"]);
    EXPECT_EQ(stRun.iExit, stJson["fit"]["fits"] == true ? 0 : 1);

    // The role option finds slot 3 and the offset by itself, the way out that the refusal above
    // points to.
    ASSERT_EQ(Run(CreateOn(3, "--kernel " + stImage)).iExit, 0);
    EXPECT_EQ(Descriptor(3).FlashOffset, 0x270000U);
    /* --help shows where the roles go on the key asked for. */
    stRun = Run("create --help --key 3");
    EXPECT_EQ(stRun.iExit, 0);
    EXPECT_NE(
        stRun.stOut.find("    --kernel         kernel                   3   3   3   3   3   3   "
                         "3   3   /dev/mtd4 kernel 0x270000+0x300000\n"),
        std::string::npos)
        << stRun.stOut;
    /* Role options and --slot mix; one slot is given once. */
    stRun = Run(CreateOn(3, "--kernel " + stImage + " --slot 3=" + stImage + "@0x270000"));
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(stRun.stErr, "pkgtool: create: slot 3 given twice\n");
}

/* The words of the line of pszOption in a boards report. */
std::vector<std::string> BoardsLine(const std::string &stReport, const std::string &stOption)
{
    // Splits each line at blanks, so column widths do not matter, and compares the whole first
    // word, so "--kernel" does not match "--kernel-slave". The first match is returned; without
    // one the result is empty. For key 3 the kernel's words are --kernel, kernel, 3, /dev/mtd4,
    // kernel, 0x270000, 0x300000 and 3145728.
    std::istringstream stLines(stReport);
    for (std::string stLine; std::getline(stLines, stLine);)
    {
        std::istringstream stWords(stLine);
        std::vector<std::string> astWords;
        for (std::string stWord; stWords >> stWord;)
        {
            astWords.push_back(stWord);
        }
        if (!astWords.empty() && astWords[0] == stOption)
        {
            return astWords;
        }
    }
    return {};
}

/* boards shows each key's map as the board module holds it: for every role
 * its slot, device, partition, size and, on NOR, the offset in the chip that
 * a role option gives; --key one key's; --json the same for scripts. --help
 * --key N shows where the roles go on key N. */
TEST_F(PkgtoolBoardTest, BoardsShowsEveryKeysMap)
{
    TOOL_RUN_S stRun = Run("boards --json");
    ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
    const nlohmann::json stAll = nlohmann::json::parse(stRun.stOut, nullptr, false);
    ASSERT_FALSE(stAll.is_discarded()) << stRun.stOut;
    // An ASSERT, because the loop below indexes this array by key.
    ASSERT_EQ(stAll["boards"].size(), UPDATE_BOARD_NUM);
    for (std::int32_t iKey = 0; iKey < static_cast<std::int32_t>(UPDATE_BOARD_NUM); iKey++)
    {
        const std::string stKey = std::to_string(iKey);
        SCOPED_TRACE("key " + stKey);
        const bool bNor = UPDATE_FindMtdMap(iKey)->ulFlashType == UPDATE_FLASH_NOR;
        stRun = Run("boards --json --key " + stKey);
        ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
        const nlohmann::json stOne = nlohmann::json::parse(stRun.stOut, nullptr, false);
        ASSERT_FALSE(stOne.is_discarded()) << stRun.stOut;
        ASSERT_EQ(stOne["boards"].size(), 1U);
        const nlohmann::json &stBoard = stOne["boards"][0];
        // The report for one key must equal that key's part of the full report, and the full one
        // must list the boards in the order of their keys.
        EXPECT_EQ(stBoard, stAll["boards"][iKey]);
        EXPECT_EQ(stBoard["key"], iKey);
        EXPECT_EQ(stBoard["flash"], bNor ? "NOR" : "NAND");
        // Has to hold before the rows are compared by position.
        ASSERT_EQ(stBoard["roles"].size(), std::size(ROLE_ROWS));
        const std::string stText = Run("boards --key " + stKey).stOut;
        // Compares each role three ways: the board tables as RoleOnBoard reads them, the JSON
        // report, and the words of the text report.
        for (std::size_t ulRow = 0; ulRow < std::size(ROLE_ROWS); ulRow++)
        {
            const ROLE_ROW_S &stRow = ROLE_ROWS[ulRow];
            SCOPED_TRACE(std::string("--") + stRow.pszOption);
            const ROLE_ON_BOARD_S stRole = RoleOnBoard(iKey, stRow);
            const nlohmann::json &stJson = stBoard["roles"][ulRow];
            const std::vector<std::string> astWords =
                BoardsLine(stText, std::string("--") + stRow.pszOption);
            // Guards the access to the last word below and also fails if the role's line is not in
            // the text at all.
            ASSERT_GE(astWords.size(), 3U) << stText;
            EXPECT_EQ(stJson["option"], stRow.pszOption);
            EXPECT_EQ(stJson["role"], stRow.pszName);
            EXPECT_EQ(stJson["present"], stRole.bPresent);
            // A role the board lacks is still listed, with no slot in the JSON and a note ending
            // in "board)" in the text.
            if (!stRole.bPresent)
            {
                EXPECT_TRUE(stJson["slot"].is_null());
                EXPECT_NE(stText.find(std::string("--") + stRow.pszOption), std::string::npos);
                EXPECT_EQ(astWords.back(), "board)") << stText;
                continue;
            }
            EXPECT_EQ(stJson["slot"], stRole.lSlot);
            // A file has no device and no flash offset, so the checks of the partition columns are
            // passed over.
            if (stRole.pstPart == nullptr)
            {
                EXPECT_EQ(stJson["kind"], "file");
                EXPECT_TRUE(stJson["device"].is_null());
                EXPECT_EQ(stJson["flash_offset"], 0);
                continue;
            }
            const UPDATE_PARTITION_S &stPart = *stRole.pstPart;
            // The offset in the JSON is 0 on NAND, while the text shows "-" there.
            const std::uint32_t uOffset = bNor ? stPart.ulOffset : 0;
            EXPECT_EQ(stJson["kind"], stRow.ulEntry == UPDATE_MTD_CONFIG ? "erase" : "flash");
            EXPECT_EQ(stJson["device"], stRole.pszDev);
            EXPECT_EQ(stJson["partition"], stPart.szName);
            EXPECT_TRUE(stJson["file"].is_null());
            EXPECT_EQ(stJson["size"], stPart.ulSize);
            EXPECT_EQ(stJson["flash_offset"], uOffset);
            /* The text: option, role (one word or more), slot, device, partition,
             * offset (NOR) or "-", size in hex and in bytes. */
            const std::string stName = stRow.pszName;
            // The slot comes after the option and all words of the role's name. "slave boot
            // loader" has two blanks, so the slot is word 2 + 2 = 4, counted from 0.
            const std::size_t ulSlotWord =
                2 + static_cast<std::size_t>(std::count(stName.begin(), stName.end(), ' '));
            // The iterators below reach six words past this point and must not leave the vector.
            ASSERT_GE(astWords.size(), ulSlotWord + 6) << stText;
            EXPECT_EQ(
                std::vector<std::string>(astWords.begin() + ulSlotWord,
                                         astWords.begin() + ulSlotWord + 6),
                (std::vector<std::string>{std::to_string(stRole.lSlot), stRole.pszDev,
                                          stPart.szName, bNor ? Hex(stPart.ulOffset) : "-",
                                          Hex(stPart.ulSize), std::to_string(stPart.ulSize)}));
            // The help text is checked with the kernel row only, so once for a key and not again
            // for each role.
            if (stRow.ulEntry == UPDATE_MTD_KERNEL)
            {
                stRun = Run("--help --key " + stKey);
                EXPECT_EQ(stRun.iExit, 0);
                EXPECT_NE(stRun.stOut.find(", and where it goes on key " + stKey + " (" +
                                           (bNor ? "NOR" : "NAND") + "):\n"),
                          std::string::npos)
                    << stRun.stOut;
                EXPECT_NE(stRun.stOut.find(std::string(" ") + stRole.pszDev + " " + stPart.szName +
                                           " " + Hex(uOffset) + "+" + Hex(stPart.ulSize) + "\n"),
                          std::string::npos)
                    << stRun.stOut;
                EXPECT_NE(stRun.stOut.find("pkgtool boards --key " + stKey + "\n"),
                          std::string::npos);
            }
        }
    }
    // A key above 7, a key that is no number, a stray argument and an unknown option. Each gives
    // one error line and nothing on standard output, so a script cannot take part of a report for
    // a result.
    for (const char *pszArgs : {"boards --key 8", "boards --key x", "boards 3", "--help --key 8",
                                "--help 3", "boards --frob"})
    {
        stRun = Run(pszArgs);
        EXPECT_EQ(stRun.iExit, 2) << pszArgs;
        EXPECT_EQ(CountLines(stRun.stErr), 1U) << pszArgs << stRun.stErr;
        EXPECT_EQ(stRun.stOut, "") << pszArgs;
    }
}

/* A manifest names what the command line would, in any order, with files
 * relative to its folder: the package is the same byte for byte. */
TEST_F(PkgtoolBoardTest, ManifestBuildsWhatTheCommandLineBuilds)
{
    std::filesystem::create_directories(PathOf("pkg/img"));
    // Three keys are enough to vary the roles; which ones a key has is taken from the tables
    // below.
    for (std::int32_t iKey : {0, 3, 7})
    {
        const std::string stKey = std::to_string(iKey);
        SCOPED_TRACE("key " + stKey);
        // The text varies the spelling on purpose: a comment, an empty line, a line ending in CR
        // and LF, a tab before a name and before '=', no blanks around '='. The blanks around "two
        // words" must be dropped and the one inside kept.
        std::string stManifest = "# made by the test\n\nkey = " + stKey +
                                 "\ninner = B3102.00\r\n\tfield1\t=  two words \n"
                                 "pub=B3102P01\nboards = NVR-LAB$KX-2101\ncount = 14\n";
        // The same values as options. The count 14 is given in both forms and has to cover the
        // highest slot of the roles added below.
        std::string stLine = "--key " + stKey +
                             " --inner B3102.00 --field1 'two words' --pub B3102P01 --boards "
                             "'NVR-LAB$KX-2101' --count 14";
        std::size_t ulRoles = 0;
        // Counts down, with the test before the decrement because an unsigned index cannot go
        // below zero. The roles thus arrive in the reverse of the table's order, and their slots
        // must not depend on that.
        for (std::size_t ulRow = std::size(ROLE_ROWS); ulRow-- > 0;)
        {
            const ROLE_ROW_S &stRow = ROLE_ROWS[ulRow];
            if (!RoleOnBoard(iKey, stRow).bPresent)
            {
                continue;
            }
            const std::string stFile = std::string("img/") + stRow.pszOption + ".bin";
            // Each role's file has its own length and letter, from 100 times 'a' in row 0 to 433
            // times 'j' in row 9, so two files put into each other's slots would change the
            // package.
            WriteFile(("pkg/" + stFile).c_str(),
                      std::string(100 + 37 * ulRow, static_cast<char>('a' + ulRow)));
            // The path is relative to the manifest's folder here and complete on the command line,
            // so the packages agree only if the tool resolves it from that folder.
            stManifest += std::string(stRow.pszOption) + " = " + stFile + "\n";
            stLine +=
                std::string(" --") + stRow.pszOption + " " + PathOf(("pkg/" + stFile).c_str());
            ulRoles++;
        }
        // Seven rows of the table are not slave roles. If the tables gave fewer, the comparison
        // would prove less than it seems to.
        ASSERT_GE(ulRoles, 7U);
        WriteFile("pkg/manifest", stManifest);
        TOOL_RUN_S stRun =
            Run("create " + PathOf("manifest.bin") + " --manifest " + PathOf("pkg/manifest"));
        ASSERT_EQ(stRun.iExit, 0) << stManifest << stRun.stErr;
        stRun = Run("create " + PathOf("line.bin") + " " + stLine);
        ASSERT_EQ(stRun.iExit, 0) << stRun.stErr;
        // Equality of the whole files covers the names in the descriptors too: the folder part of
        // a path must not get into the package.
        EXPECT_TRUE(ReadFile(PathOf("manifest.bin")) == ReadFile(PathOf("line.bin")));
        EXPECT_EQ(Run("verify --key " + stKey + " " + PathOf("manifest.bin")).iExit, 0);
    }
}

// One row for a manifest that create must refuse, with the exact message and status.
struct MANIFEST_CASE_S
{
    // Becomes part of the test's name through the generator at the end of the table, so it may
    // hold only letters and digits and must be unique there.
    const char *pszName;
    std::string stText; /* the manifest; "": none at its name */
    int iExit;
    std::string stErr; /* after "pkgtool: ", with DIR for the manifest's folder */
    // Further options after --manifest. The rows leave it out unless they test an option beside
    // the manifest.
    const char *pszArgs = "";
};

void PrintTo(const MANIFEST_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PkgtoolManifestTest : public PkgtoolTest, public testing::WithParamInterface<MANIFEST_CASE_S>
{
};

/* What a manifest may not say is refused with its line, and no package is
 * left behind. */
TEST_P(PkgtoolManifestTest, CreateRefuses)
{
    const MANIFEST_CASE_S &stCase = GetParam();
    std::filesystem::create_directories(PathOf("pkg/img"));
    // The one file that is really there. Rows that name img/k.bin are refused for another reason;
    // img itself is the folder that a row gives in place of a file.
    WriteFile("pkg/img/k.bin", std::string(100, 'k'));
    // An empty text means that no manifest is written, so the path given to --manifest leads
    // nowhere.
    if (!stCase.stText.empty())
    {
        WriteFile("pkg/manifest", stCase.stText);
    }
    const std::string stDir = PathOf("pkg");
    std::string stErr = "pkgtool: " + stCase.stErr + "\n";
    // Replaces the placeholder by the real folder until none is left. The folder's path must not
    // contain "DIR" itself, or the search would go on finding it.
    for (std::size_t ulAt = stErr.find("DIR"); ulAt != std::string::npos; ulAt = stErr.find("DIR"))
    {
        stErr.replace(ulAt, 3, stDir);
    }
    // OUT stands beside --manifest, since the manifest does not name the package to write.
    TOOL_RUN_S stRun = Run("create " + PathOf("Program.bin") + " --manifest " + stDir +
                           "/manifest " + stCase.pszArgs);
    EXPECT_EQ(stRun.iExit, stCase.iExit);
    EXPECT_EQ(stRun.stErr, stErr);
    EXPECT_EQ(stRun.stOut, "");
    EXPECT_FALSE(std::filesystem::exists(PathOf("Program.bin")));
}

const std::string MANIFEST_HEAD = "inner = B3102.00\nfield1 = x\npub = B3102\nboards = NVR-LAB\n";

INSTANTIATE_TEST_SUITE_P(
    Manifest, PkgtoolManifestTest,
    testing::Values(
        MANIFEST_CASE_S{"UnknownName", MANIFEST_HEAD + "kernal = img/k.bin\n", 2,
                        "create: DIR/manifest:5: unknown name 'kernal' (pkgtool create --help)"},
        MANIFEST_CASE_S{"OptionSpelling", MANIFEST_HEAD + "--kernel = img/k.bin\n", 2,
                        "create: DIR/manifest:5: unknown name '--kernel' (pkgtool create --help)"},
        MANIFEST_CASE_S{"RoleTwice",
                        MANIFEST_HEAD + "kernel = img/k.bin\n# again\nkernel = img/k.bin\n", 2,
                        "create: DIR/manifest:7: 'kernel' given twice (first on line 5)"},
        MANIFEST_CASE_S{"NameTwice", "pub = B3101\n" + MANIFEST_HEAD + "kernel = img/k.bin\n", 2,
                        "create: DIR/manifest:4: 'pub' given twice (first on line 1)"},
        MANIFEST_CASE_S{"MissingFile", MANIFEST_HEAD + "\nkernel = img/none.bin\n", 2,
                        "create: DIR/manifest:6: cannot read DIR/img/none.bin: No such file or "
                        "directory"},
        MANIFEST_CASE_S{"FolderForAFile", MANIFEST_HEAD + "kernel = img\n", 2,
                        "create: DIR/manifest:5: cannot read DIR/img: not a regular file"},
        MANIFEST_CASE_S{"NoEquals", MANIFEST_HEAD + "kernel img/k.bin\n", 2,
                        "create: DIR/manifest:5: not NAME = VALUE"},
        MANIFEST_CASE_S{"NoValue", "pub =\n" + MANIFEST_HEAD, 2,
                        "create: DIR/manifest:1: 'pub' has no value"},
        MANIFEST_CASE_S{"NotABoardKey", "key = 8\n" + MANIFEST_HEAD + "kernel = img/k.bin\n", 2,
                        "create: DIR/manifest:1: key '8' is not a board key (0 to 7)"},
        MANIFEST_CASE_S{"CountZero", MANIFEST_HEAD + "count = 0\nkernel = img/k.bin\n", 2,
                        "create: DIR/manifest:5: count must be 1 to 65535"},
        MANIFEST_CASE_S{"LineTooLong", "boards = " + std::string(5000, 'b') + "\n", 2,
                        "create: DIR/manifest:1: line longer than 4094 characters"},
        MANIFEST_CASE_S{"NoPub", "inner = B1\nfield1 = x\nboards = A\nkernel = img/k.bin\n", 2,
                        "create: DIR/manifest: inner, field1, pub and boards are required"},
        MANIFEST_CASE_S{"NoRole", MANIFEST_HEAD, 2, "create: the manifest names no role's file"},
        MANIFEST_CASE_S{"RoleTheBoardLacks",
                        "key = 0\n" + MANIFEST_HEAD + "kernel-slave = img/k.bin\n", 2,
                        "create: --kernel-slave: board key 0 has no slave kernel (pkgtool --help)"},
        MANIFEST_CASE_S{"OptionBesideIt", MANIFEST_HEAD + "kernel = img/k.bin\n", 2,
                        "create: --manifest takes the place of every option but --unchecked",
                        "--pub B3103"},
        MANIFEST_CASE_S{"NoManifest", "", 2, "cannot read DIR/manifest: No such file or directory"},
        /* What the device would refuse is a failed check, as on the command line. */
        MANIFEST_CASE_S{"UnreadableVersion",
                        "inner = B1\nfield1 = x\npub = V1.2.3\nboards = A\nkernel = img/k.bin\n", 1,
                        "create: --pub 'V1.2.3' is not the expected letter and digits (such as "
                        "B3102 or B3102P01; see README, \"Version format\")"}),
    [](const testing::TestParamInfo<MANIFEST_CASE_S> &stInfo) { return stInfo.param.pszName; });

// One row for the version and board list that create takes, covering accepted as well as refused
// values.
struct HEAD_REFUSAL_S
{
    const char *pszName;
    std::string stArgs; /* --pub and --boards */
    std::string stErr;  /* "": built */
};

void PrintTo(const HEAD_REFUSAL_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PkgtoolHeadTest : public PkgtoolTest, public testing::WithParamInterface<HEAD_REFUSAL_S>
{
};

/* A public version the updater cannot read and a board list that its board
 * check would take as other names are refused as a failed check (exit 1),
 * unless --unchecked. */
TEST_P(PkgtoolHeadTest, CreateRefusesWhatTheDeviceReadsOtherwise)
{
    // The empty expectation decides four things below: the status, the error output, whether the
    // file exists, and by that which rows must be built.
    const HEAD_REFUSAL_S &stCase = GetParam();
    std::string stImage = WriteFile("k.bin", std::string(100, 'k'));
    // Kept in a variable because the same command is run again with --unchecked.
    const std::string stArgs = "create " + PathOf("Program.bin") + " --inner B1 --field1 f " +
                               stCase.stArgs + " --kernel " + stImage;
    TOOL_RUN_S stRun = Run(stArgs);
    EXPECT_EQ(stRun.iExit, stCase.stErr.empty() ? 0 : 1) << stRun.stErr;
    EXPECT_EQ(stRun.stErr, stCase.stErr.empty() ? "" : "pkgtool: create: " + stCase.stErr + "\n");
    // Has to come before the next run, which builds the package in any case.
    EXPECT_EQ(std::filesystem::exists(PathOf("Program.bin")), stCase.stErr.empty());
    // Rows that were accepted are built a second time as well: --unchecked must not disturb a good
    // command.
    EXPECT_EQ(Run(stArgs + " --unchecked").iExit, 0);
}

// The end of the message for an unreadable version. The quoted version goes before it, so it
// starts with a blank; the gate table below uses it too.
const std::string NOT_LETTER_AND_DIGITS =
    " is not the expected letter and digits (such as B3102 or B3102P01; see README, \"Version "
    "format\")";

// "V1.2T" is accepted as a test build, while "V1.2.3", which has no T, is refused.
// "B3102P01C12345" shows that the patch and custom parts are readable, "B3102X1" that another
// letter is not. In the last three rows the list would not be split at the comma or semicolon, or
// a name would begin with a blank, so no device would find its board in it.
INSTANTIATE_TEST_SUITE_P(
    Head, PkgtoolHeadTest,
    testing::Values(
        HEAD_REFUSAL_S{"Plain", "--pub B3102 --boards 'NVR-LAB$KX-2101'", ""},
        HEAD_REFUSAL_S{"PatchAndCustom", "--pub B3102P01C12345 --boards NVR-LAB", ""},
        HEAD_REFUSAL_S{"TestBuild", "--pub V1.2T --boards NVR-LAB", ""},
        HEAD_REFUSAL_S{"DottedVersion", "--pub V1.2.3 --boards NVR-LAB",
                       "--pub 'V1.2.3'" + NOT_LETTER_AND_DIGITS},
        HEAD_REFUSAL_S{"UnknownPart", "--pub B3102X1 --boards NVR-LAB",
                       "--pub 'B3102X1'" + NOT_LETTER_AND_DIGITS},
        HEAD_REFUSAL_S{"Comma", "--pub B3102 --boards NVR-LAB,KX-2101",
                       "--boards: board list 'NVR-LAB,KX-2101' holds ',': boards are separated "
                       "by '$' only and hold no blanks"},
        HEAD_REFUSAL_S{"Semicolon", "--pub B3102 --boards 'A;B'",
                       "--boards: board list 'A;B' holds ';': boards are separated by '$' only "
                       "and hold no blanks"},
        HEAD_REFUSAL_S{"Blank", "--pub B3102 --boards 'NVR-LAB$ KX-2101'",
                       "--boards: board list 'NVR-LAB$ KX-2101' holds a blank: boards are "
                       "separated by '$' only and hold no blanks"}),
    [](const testing::TestParamInfo<HEAD_REFUSAL_S> &stInfo) { return stInfo.param.pszName; });

// One row for the version gate: the package's version, the verify options and the single problem
// expected.
struct GATE_CASE_S
{
    const char *pszName;
    const char *pszPub;
    const char *pszArgs;
    // Compared with the whole error output, so a row also shows that no second reason is given.
    std::string stErr; /* the one problem line after "pkgtool: verify: ", "": passed */
};

void PrintTo(const GATE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PkgtoolGateTest : public PkgtoolTest, public testing::WithParamInterface<GATE_CASE_S>
{
};

/* verify says why the version gate refuses: a version it cannot read, type
 * digits that differ from the device's, or a package that is not newer. */
TEST_P(PkgtoolGateTest, VerifyNamesTheReason)
{
    const GATE_CASE_S &stCase = GetParam();
    std::string stImage = WriteFile("k.bin", std::string(100, 'k'));
    // --unchecked lets create build packages with versions that verify is to call unreadable;
    // without it those rows would stop here.
    ASSERT_EQ(Run("create " + PathOf("Program.bin") + " --unchecked --inner B1 --field1 f --pub " +
                  stCase.pszPub + " --boards KX-3101 --kernel " + stImage)
                  .iExit,
              0);
    TOOL_RUN_S stRun = Run("verify " + PathOf("Program.bin") + " " + stCase.pszArgs);
    EXPECT_EQ(stRun.iExit, stCase.stErr.empty() ? 0 : 1);
    EXPECT_EQ(stRun.stErr, stCase.stErr.empty() ? "" : "pkgtool: verify: " + stCase.stErr + "\n");
}

// The type digits are the first two after the letter, 31 in B3117 and 41 in B4101. In the long
// form three digits after the C join them: B3117C12345 has 31123 and B4216C12399 has 42123.
// --force lifts the comparison with the device but not the floor. A version equal to the floor
// passes. B3116T gets only the floor's message on a B3117 device, so the device comparison alone
// would let this test build through.
INSTANTIATE_TEST_SUITE_P(
    Gate, PkgtoolGateTest,
    testing::Values(
        GATE_CASE_S{"Newer", "B3117", "--board KX-3101 --device-version B3116", ""},
        GATE_CASE_S{"NotNewer", "B3117", "--board KX-3101 --device-version B3117",
                    "the package is not newer than B3117"},
        GATE_CASE_S{"TypeDigits", "B3117", "--board KX-3101 --device-version B4101",
                    "the type digits differ from the device's: package B3117 has 31, device "
                    "B4101 has 41"},
        GATE_CASE_S{"TypeDigitsLongForm", "B3117C12345", "--device-version B4216C12399",
                    "the type digits differ from the device's: package B3117C12345 has 31123, "
                    "device B4216C12399 has 42123"},
        GATE_CASE_S{"UnreadablePackage", "V1.2.3", "--board KX-3101 --device-version B3101",
                    "package version 'V1.2.3'" + NOT_LETTER_AND_DIGITS},
        GATE_CASE_S{"UnreadableDevice", "B3117", "--device-version X1",
                    "device version 'X1'" + NOT_LETTER_AND_DIGITS},
        GATE_CASE_S{"UnreadableWithoutDevice", "V1.2.3", "",
                    "public version 'V1.2.3'" + NOT_LETTER_AND_DIGITS},
        GATE_CASE_S{"Forced", "B3117", "--board KX-3101 --device-version B4101 --force", ""},
        GATE_CASE_S{"AtFloor", "B3117", "--board KX-3101 --device-version B3116 --floor B3117", ""},
        GATE_CASE_S{"ForcedBelowFloor", "B3116",
                    "--board KX-3101 --device-version B3117 --force --floor B3117",
                    "floor: public version 'B3116' is below the device's floor B3117 (--force or "
                    "not)"},
        GATE_CASE_S{"TestBuildBelowFloor", "B3116T", "--device-version B3117 --floor B3117",
                    "floor: public version 'B3116T' is below the device's floor B3117 (--force "
                    "or not)"},
        GATE_CASE_S{"OtherTypeBelowFloor", "B2001", "--floor B3117",
                    "floor: public version 'B2001' is below the device's floor B3117 (--force or "
                    "not)"}),
    [](const testing::TestParamInfo<GATE_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* --floor-file reads a device's floor file with the device's checks (the
 * tester standing for root): --json gives the floor and its verdict, a
 * file that cannot be trusted fails every package, and no file is no
 * floor. The floor options exclude each other and take only a floor. */
TEST_F(PkgtoolTest, VerifyFloorFile)
{
    // One package of version B3117 serves all rows; only the floor file changes between them.
    std::string stImage = WriteFile("k.bin", std::string(100, 'k'));
    std::string stPkg = PathOf("Program.bin");
    ASSERT_EQ(Run("create " + stPkg + " --inner B1 --field1 f --pub B3117 --boards KX-3101 " +
                  "--kernel " + stImage)
                  .iExit,
              0);
    const struct
    {
        const char *pszName;
        const char *pszText; /* null: no file */
        // The file's permissions are part of the check: a floor file that others can write is not
        // accepted, whatever version it holds.
        mode_t ulMode;
        int iExit;
        // The exact JSON text. "version" is null both for a file that cannot be used and for no
        // file; only "passed" tells them apart.
        std::string stFloor; /* the report's "floor" */
    } astCases[] = {
        {"at the floor", "B3117\n", 0644, 0, R"({"version":"B3117","passed":true})"},
        {"above the floor", "B3116P09\n", 0644, 0, R"({"version":"B3116P09","passed":true})"},
        {"below the floor", "B3118\n", 0644, 1, R"({"version":"B3118","passed":false})"},
        {"a file others can write", "B3110\n", 0666, 1, R"({"version":null,"passed":false})"},
        {"a test build as the floor", "B3110T\n", 0644, 1, R"({"version":null,"passed":false})"},
        {"no file", nullptr, 0, 0, R"({"version":null,"passed":true})"},
    };
    for (const auto &stCase : astCases)
    {
        // The file of the row before is removed after this, so its text and mode are not carried
        // over and the last row really has no file.
        std::string stFloor = PathOf("minimum-version");
        (void)unlink(stFloor.c_str());
        if (stCase.pszText != nullptr)
        {
            WriteFile("minimum-version", stCase.pszText);
            // Set by chmod after writing, because the umask would take bits off the mode a file is
            // created with, and 0666 could become 0644.
            ASSERT_EQ(chmod(stFloor.c_str(), stCase.ulMode), 0);
        }
        TOOL_RUN_S stRun = Run("verify " + stPkg + " --floor-file " + stFloor + " --json");
        EXPECT_EQ(stRun.iExit, stCase.iExit) << stCase.pszName;
        // An ordered_json keeps the members in the order in which the tool printed them. Plain
        // json sorts by name and would put "passed" before "version" in the text compared below.
        nlohmann::ordered_json stJson = nlohmann::ordered_json::parse(stRun.stOut, nullptr, false);
        ASSERT_FALSE(stJson.is_discarded()) << stCase.pszName << ": " << stRun.stOut;
        EXPECT_EQ(stJson["floor"].dump(), stCase.stFloor) << stCase.pszName;
        EXPECT_EQ(stJson["passed"], stCase.iExit == 0) << stCase.pszName;
    }
    // The two options are refused together before the file matters, so its name need not exist.
    TOOL_RUN_S stRun = Run("verify " + stPkg + " --floor B3117 --floor-file " + PathOf("x"));
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(stRun.stErr, "pkgtool: verify: --floor and --floor-file exclude each other\n");
    // A test build, a version with too few digits and a word. A wrong floor is a usage error, exit
    // 2, and not a package below the floor.
    for (const char *pszFloor : {"B3117T", "B31", "latest"})
    {
        stRun = Run("verify " + stPkg + " --floor " + pszFloor);
        EXPECT_EQ(stRun.iExit, 2) << pszFloor;
        EXPECT_NE(stRun.stErr.find("is not a version that a floor can be"), std::string::npos)
            << pszFloor;
    }
}

/* --json carries the problems that the text names, --quiet says nothing;
 * the updater's log entries come with --verbose only. */
TEST_F(PkgtoolBoardTest, VerifyJsonQuietAndVerbose)
{
    std::string stImage = WriteFile("uImage", std::string(1000, 'u'));
    // The kernel without an offset, which does not fit on key 3. It gives exactly one problem to
    // compare in the different forms of the report.
    ASSERT_EQ(Run(CreateOn(3, "--unchecked --slot 3=" + stImage)).iExit, 0);
    const std::string stPkg = PathOf("Program.bin");
    TOOL_RUN_S stText = Run("verify --key 3 " + stPkg);
    EXPECT_EQ(stText.iExit, 1);
    // The whole output without --verbose is this one line; the problem itself goes to the error
    // output.
    EXPECT_EQ(stText.stOut, stPkg + ": failed, 1 problem\n");

    TOOL_RUN_S stRun = Run("verify --key 3 --json " + stPkg);
    EXPECT_EQ(stRun.iExit, 1);
    // With --json the problems are inside the document, so the error output stays empty.
    EXPECT_EQ(stRun.stErr, "");
    nlohmann::json stJson = nlohmann::json::parse(stRun.stOut, nullptr, false);
    ASSERT_FALSE(stJson.is_discarded()) << stRun.stOut;
    EXPECT_EQ(stJson["passed"], false);
    EXPECT_EQ(stJson["board_key"], 3);
    ASSERT_EQ(stJson["problems"].size(), 1U);
    // The JSON holds the problem without the command's prefix. Putting it back must give the text
    // run's error output exactly, so the two forms cannot drift apart.
    EXPECT_EQ("pkgtool: verify: " + stJson["problems"][0].get<std::string>() + "\n", stText.stErr);

    stRun = Run("verify --key 3 --quiet " + stPkg);
    // With --quiet the exit status is the only answer.
    EXPECT_EQ(stRun.iExit, 1);
    EXPECT_EQ(stRun.stOut + stRun.stErr, "");

    // The same package passes on key 0: the problem belongs to the pair of package and board. The
    // list of problems is then an empty array and not left out.
    stRun = Run("verify --key 0 --json " + stPkg);
    EXPECT_EQ(stRun.iExit, 0);
    stJson = nlohmann::json::parse(stRun.stOut, nullptr, false);
    EXPECT_EQ(stJson["passed"], true);
    EXPECT_EQ(stJson["problems"], nlohmann::json::array());

    stRun = Run("verify --key 3 --verbose " + stPkg);
    // The log entry comes from the updater's own fit check and gives the same size and offset as
    // verify's message.
    EXPECT_NE(stRun.stOut.find("refused uImage (package slot 3): 0x3e8 bytes at 0x0 of the chip"),
              std::string::npos)
        << stRun.stOut;
    EXPECT_EQ(Run("verify --key 3 " + stPkg).stOut.find("Read head crc"), std::string::npos);

    // Any two of the three would contradict each other about what to print, so the command is
    // refused before the package is judged.
    stRun = Run("verify --json --verbose " + stPkg);
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(stRun.stErr, "pkgtool: verify: --json, --quiet and --verbose exclude each other\n");
    EXPECT_EQ(Run("verify --key 8 " + stPkg).stErr,
              "pkgtool: verify: --key '8' is not a board key (0 to 7)\n");
}

/* "-" is standard output; a new file is data (0644 less the umask); a slot
 * beyond 14 is a usage error. */
TEST_F(PkgtoolTest, ExtractToStandardOutputAndModes)
{
    const std::string stBytes(70000, 'x');
    WriteFile("k.bin", stBytes);
    std::string stPkg = Create("--slot 3=" + PathOf("k.bin"));
    // Run sends standard output to a file, so stOut holds what the tool wrote for "-".
    TOOL_RUN_S stRun = Run("extract " + stPkg + " 3 -");
    EXPECT_EQ(stRun.iExit, 0) << stRun.stErr;
    // The output must be the sub-image and nothing else; a single message among the bytes would
    // spoil it for the next program. A failure prints only the size.
    EXPECT_TRUE(stRun.stOut == stBytes) << stRun.stOut.size();
    EXPECT_FALSE(std::filesystem::exists(PathOf("-")));

    // The child inherits the umask of the test process. Setting 022 makes the result the same for
    // any tester, and the old value is put back before a check can leave the test.
    const mode_t uMask = umask(022);
    // out.bin must not exist before, since opening an existing file would leave its mode as it
    // was.
    stRun = Run("extract " + stPkg + " 3 " + PathOf("out.bin"));
    umask(uMask);
    EXPECT_EQ(stRun.iExit, 0) << stRun.stErr;
    struct stat stStat = {};
    ASSERT_EQ(stat(PathOf("out.bin").c_str(), &stStat), 0);
    // The mask drops the bits for the file's type and keeps the permission and special bits, so an
    // execute or set-user-id bit would fail as well.
    EXPECT_EQ(stStat.st_mode & 07777, 0644U);

    // Slot 15 is outside what any package can use, so it is a usage error with exit 2. A slot
    // within 0 to 14 that this package does not have gives exit 1.
    stRun = Run("extract " + stPkg + " 15 -");
    EXPECT_EQ(stRun.iExit, 2);
    EXPECT_EQ(stRun.stErr, "pkgtool: extract: SLOT 15 is not 0 to 14\n");
    EXPECT_EQ(stRun.stOut, "");
}

} // namespace
