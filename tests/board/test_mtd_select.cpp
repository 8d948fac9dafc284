/* Map selection, the /proc/mtd count and the JFFS2 collector stop. */
#include "update_config.h"
#include "common/update_log.h"
#include "board/update_mtd.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

namespace fs = std::filesystem;

/* The documented facts of the boards that scripts/test builds. */
struct BOARD_EXPECT
{
    // The key that BuildBoard matches with the configured UPDATE_BOARD_KEY.
    std::int32_t iKey;
    std::uint32_t ulFlashType;
    std::uint32_t ulTypeMask;
    // Device paths that the selected map must hold for five of its entries. They vary by board:
    // ActiveX is on mtd7 for key 4 and on mtd6 for the others.
    const char *pszUboot;
    const char *pszConfig;
    const char *pszKernel;
    const char *pszProgram;
    const char *pszActiveX;
    // Size and erase size of the layout's whole-chip record, in bytes.
    std::uint32_t ulChipSize;
    std::uint32_t ulEraseSize;
    // Whether the layout gives the three slave partitions a size other than 0.
    bool bSlaves;
};

// clang-format off
constexpr BOARD_EXPECT BOARDS[] = {
    {0, UPDATE_FLASH_NAND, 0xff, "/dev/mtd1", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", 0x8000000, 0x20000, false},
    {3, UPDATE_FLASH_NOR,  0xff, "/dev/mtd1", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", 0x2000000, 0x10000, true},
    {4, UPDATE_FLASH_NOR,  0xff, "/dev/mtd1", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd7", 0x800000,  0x10000, false},
    {7, UPDATE_FLASH_NAND, 0xff, "/dev/mtd1", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", 0x8000000, 0x20000, true},
};
// clang-format on

const BOARD_EXPECT *BuildBoard()
{
    for (const BOARD_EXPECT &stBoard : BOARDS)
    {
        if (stBoard.iKey == UPDATE_BOARD_KEY)
        {
            return &stBoard;
        }
    }
    // A build for a key without a row gets null, which the test reports as a missing expectation
    // instead of passing unchecked.
    return nullptr;
}

TEST(MtdSelect, FindReturnsTheEntryOfTheKeyOrNull)
{
    // The tables are indexed by the key itself, so each lookup must return the very pointer stored
    // at that index.
    for (std::int32_t iKey = 0; iKey < 8; iKey++)
    {
        EXPECT_EQ(UPDATE_FindMtdMap(iKey), g_astMtdMapTable[iKey].pstMap);
        EXPECT_EQ(UPDATE_FindFlashLayout(iKey), g_astFlashLayoutTable[iKey].pstLayout);
    }
    // One key just below the range, one just above it and one far out; the key is signed, so a
    // lookup has to reject negatives as well.
    for (std::int32_t iKey : {-1, 8, 100})
    {
        EXPECT_EQ(UPDATE_FindMtdMap(iKey), nullptr);
        EXPECT_EQ(UPDATE_FindFlashLayout(iKey), nullptr);
    }
}

TEST(MtdSelect, InitSelectsTheBuildBoardWithItsLayout)
{
    const BOARD_EXPECT *pstBoard = BuildBoard();
    ASSERT_NE(pstBoard, nullptr) << "no expectation for board key " << UPDATE_BOARD_KEY;

    // Starts as null so that the assertion after the call shows the output was really written
    // before it is dereferenced.
    const UPDATE_MTD_MAP_S *pstMap = nullptr;
    ASSERT_EQ(UPDATE_InitMtdMap(&pstMap), 0);
    ASSERT_NE(pstMap, nullptr);
    EXPECT_EQ(pstMap->ulFlashType, pstBoard->ulFlashType);
    EXPECT_EQ(pstMap->ulTypeMask, pstBoard->ulTypeMask);
    EXPECT_STREQ(pstMap->astEntry[UPDATE_MTD_UBOOT].pszMtdDev, pstBoard->pszUboot);
    // The file index is not the mtd number: config is on mtd3 with index 2, kernel on mtd4 with
    // index 3. The indexes are the same for all the boards listed above, so they are written out
    // here.
    EXPECT_EQ(pstMap->astEntry[UPDATE_MTD_UBOOT].iFileIndex, 0);
    EXPECT_STREQ(pstMap->astEntry[UPDATE_MTD_CONFIG].pszMtdDev, pstBoard->pszConfig);
    EXPECT_EQ(pstMap->astEntry[UPDATE_MTD_CONFIG].iFileIndex, 2);
    EXPECT_STREQ(pstMap->astEntry[UPDATE_MTD_KERNEL].pszMtdDev, pstBoard->pszKernel);
    EXPECT_EQ(pstMap->astEntry[UPDATE_MTD_KERNEL].iFileIndex, 3);
    EXPECT_STREQ(pstMap->astEntry[UPDATE_MTD_PROGRAM].pszMtdDev, pstBoard->pszProgram);
    EXPECT_EQ(pstMap->astEntry[UPDATE_MTD_PROGRAM].iFileIndex, 4);
    EXPECT_STREQ(pstMap->astEntry[UPDATE_MTD_ACTIVEX].pszMtdDev, pstBoard->pszActiveX);
    EXPECT_EQ(pstMap->astEntry[UPDATE_MTD_ACTIVEX].iFileIndex, 5);

    // Compares addresses, and stops the test on a mismatch because the next checks read through
    // this pointer.
    ASSERT_EQ(pstMap->pstLayout, UPDATE_FindFlashLayout(UPDATE_BOARD_KEY));
    EXPECT_EQ(pstMap->pstLayout->astPart[UPDATE_PART_CHIP].ulSize, pstBoard->ulChipSize);
    EXPECT_EQ(pstMap->pstLayout->astPart[UPDATE_PART_CHIP].ulEraseSize, pstBoard->ulEraseSize);
    for (std::size_t ulPart :
         {UPDATE_PART_UBOOT_SLAVE, UPDATE_PART_KERNEL_SLAVE, UPDATE_PART_PROGRAM_SLAVE})
    {
        // The slave partitions exist together or not at all, so one flag is checked against each
        // of the three sizes.
        EXPECT_EQ(pstMap->pstLayout->astPart[ulPart].ulSize != 0, pstBoard->bSlaves);
    }

    /* The selected map is the table's map with its layout joined; the table
     * itself keeps its null layout. */
    const UPDATE_MTD_MAP_S *pstTable = UPDATE_FindMtdMap(UPDATE_BOARD_KEY);
    EXPECT_EQ(pstTable->pstLayout, nullptr);
    EXPECT_EQ(pstMap->ulReserved, pstTable->ulReserved);
    for (std::size_t ulEntry = 0; ulEntry < UPDATE_MTD_ENTRY_NUM; ulEntry++)
    {
        EXPECT_EQ(pstMap->astEntry[ulEntry].iFileIndex, pstTable->astEntry[ulEntry].iFileIndex);
        // Compares the pointers, not the text: the selected map must share the table's strings.
        // This also works for an entry whose device is null.
        EXPECT_EQ(pstMap->astEntry[ulEntry].pszMtdDev, pstTable->astEntry[ulEntry].pszMtdDev);
    }
}

TEST(MtdSelect, EveryKeyCanBeSelectedAndJoinsItsOwnLayout)
{
    // Runs every key in one process, so a layout left over from the key selected before would show
    // up as a mismatch.
    for (std::int32_t iKey = 0; iKey < 8; iKey++)
    {
        SCOPED_TRACE("key " + std::to_string(iKey));
        const UPDATE_MTD_MAP_S *pstMap = nullptr;
        ASSERT_EQ(UPDATE_InitMtdMapOfKey(iKey, &pstMap), 0);
        ASSERT_NE(pstMap, nullptr);
        EXPECT_EQ(pstMap->pstLayout, g_astFlashLayoutTable[iKey].pstLayout);
        EXPECT_EQ(pstMap->ulTypeMask, g_astMtdMapTable[iKey].pstMap->ulTypeMask);
    }
}

TEST(MtdSelect, UnknownKeyFailsAndLeavesTheOutputAlone)
{
    // Only the address matters: the output pointer must still point here after a failed call.
    const UPDATE_MTD_MAP_S stSentinel = {};
    for (std::int32_t iKey : {-1, 8})
    {
        const UPDATE_MTD_MAP_S *pstMap = &stSentinel;
        EXPECT_EQ(UPDATE_InitMtdMapOfKey(iKey, &pstMap), -1);
        EXPECT_EQ(pstMap, &stSentinel);
    }
}

/* A scratch folder with a /proc/mtd stand-in, and the log in a file. */
class MtdFileTest : public testing::Test
{
  protected:
    void WriteMtd(const std::string &stText) const
    {
        UPDATE_WriteTestFile(m_stMtd.string(), stText);
    }
    std::string LogText() const
    {
        return m_stLog.Text();
    }

    // The order of these members matters, as they are initialised from top to bottom: the folder
    // first, then the reference to its path, then the two paths built from it. Destruction runs
    // the other way, so the log goes before the folder.
    UPDATE_TestDir m_stDirHolder{"update-mtd"};
    const fs::path &m_stDir = m_stDirHolder.Path();
    fs::path m_stMtd = m_stDir / "mtd";
    UPDATE_TestLog m_stLog{(m_stDir / "update.log").string()};
};

// A header and eight partitions, numbered 0 to 7. The count test expects 8 from it and the
// collector test one command for each number.
const char *const PROC_MTD_KEY0 = "dev:    size   erasesize  name\n"
                                  "mtd0: 08000000 00020000 \"chip\"\n"
                                  "mtd1: 000c0000 00020000 \"uboot\"\n"
                                  "mtd2: 00040000 00020000 \"logo\"\n"
                                  "mtd3: 00800000 00020000 \"config\"\n"
                                  "mtd4: 00800000 00020000 \"kernel\"\n"
                                  "mtd5: 068a0000 00020000 \"program\"\n"
                                  "mtd6: 00500000 00020000 \"ActiveX\"\n"
                                  "mtd7: 00040000 00020000 \"custom\"\n";

// One input text and the count it must give. The text is a std::string, not a C string, so that it
// can carry NUL bytes.
struct COUNT_CASE
{
    const char *pszName;
    std::string stText;
    int iCount;
};

// GoogleTest finds this by its name and prints the case's name with it, where it would otherwise
// dump the object's bytes.
void PrintTo(const COUNT_CASE &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class MtdCount : public MtdFileTest, public testing::WithParamInterface<COUNT_CASE>
{
};

TEST_P(MtdCount, CountsTheLinesThatBeginWithMtd)
{
    WriteMtd(GetParam().stText);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CountMtdPartsIn(m_stMtd.c_str()), GetParam().iCount);
    // A count that succeeds must leave the console empty; only a failed open prints.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// In the long-line case "mtd0: " and 505 characters make 511, which fill a 512-byte buffer with
// its NUL, so the next piece starts at "mtd1". In the NUL case the explicit length 25 keeps the
// std::string from ending at the first NUL; its line holding just a NUL does not count, which
// leaves 3.
const COUNT_CASE COUNT_CASES[] = {
    {.pszName = "HeaderAndEightPartitions", .stText = PROC_MTD_KEY0, .iCount = 8},
    {.pszName = "Empty", .stText = "", .iCount = 0},
    {.pszName = "HeaderOnly", .stText = "dev:    size   erasesize  name\n", .iCount = 0},
    {.pszName = "LastLineWithoutNewline",
     .stText = "dev:    size   erasesize  name\nmtd0: 00800000 00010000 \"a\"\nmtd1: 0",
     .iCount = 2},
    {.pszName = "OnlyTheLineStartCounts",
     .stText = " mtd0: indented\nxmtd1\nmt\nmtd\n",
     .iCount = 1},
    /* A line longer than the 512-byte buffer whose piece after the cut
     * begins with "mtd" is still one line. */
    {.pszName = "LongLineCountsOnce",
     .stText = "mtd0: " + std::string(505, 'x') + "mtd1 continued\nmtd2: short\n",
     .iCount = 2},
    /* A NUL byte inside a line does not hide the end of that line. */
    {.pszName = "NulInsideALine",
     .stText = std::string("mtd0: a\0b\nmtd1: c\n\0\nmtd2\n", 25),
     .iCount = 3},
};

// The case names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Files, MtdCount, testing::ValuesIn(COUNT_CASES),
                         [](const testing::TestParamInfo<COUNT_CASE> &stInfo)
                         { return std::string(stInfo.param.pszName); });

// A missing file gives 0 just like an empty one; only the message on the console and in the log
// tells the two apart.
TEST_F(MtdFileTest, UnreadableFileCountsZeroWithTheErrorText)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CountMtdPartsIn((m_stDir / "missing").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open No such file or directory\n");
    std::string stLog = LogText();
    // The log line is checked in two pieces, its start and its text after the bracket, so whatever
    // the prefix holds between them is left open.
    EXPECT_NE(stLog.find("[update.cpp "), std::string::npos) << stLog;
    EXPECT_NE(stLog.find("]Failed to open No such file or directory\n"), std::string::npos)
        << stLog;
}

/* The public count reads /proc/mtd itself: where the machine has none (a
 * build host), it reports the open failure; the device lab covers a real one. */
TEST(MtdCountPublic, ReadsProcMtd)
{
    std::ifstream stIn(UPDATE_PROC_MTD);
    bool bPresent = stIn.is_open();
    int iExpect = 0;
    for (std::string stLine; bPresent && std::getline(stIn, stLine);)
    {
        // With start position 0, rfind can match only at the beginning of the line, which makes it
        // a prefix test.
        iExpect += stLine.rfind("mtd", 0) == 0 ? 1 : 0;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CountMtdParts(), iExpect);
    std::string stConsole = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stConsole, bPresent ? "" : "Failed to open No such file or directory\n");
}

/* killall is found along PATH by the shell: a stand-in records each call and
 * fails for odd partition numbers, whose result must not matter. */
class KillGcTest : public MtdFileTest
{
  protected:
    void SetUp() override
    {
        fs::path stBin = m_stDir / "bin";
        fs::create_directory(stBin);
        m_stCalls = m_stDir / "calls";
        std::ofstream stScript(stBin / "killall");
        // The script appends its whole argument list to the calls file, then looks at the second
        // argument, the process name: "jffs2_gcd_mtd3" ends in an odd digit and exits with 1,
        // "jffs2_gcd_mtd4" with 0.
        stScript << "#!/bin/sh\n"
                    "echo \"killall $*\" >> \""
                 << m_stCalls.string()
                 << "\"\n"
                    "case \"$2\" in *[13579]) exit 1 ;; esac\n"
                    "exit 0\n";
        // Closing writes out the buffered text and gives up the write handle; Linux refuses to
        // execute a file that is still open for writing.
        stScript.close();
        fs::permissions(stBin / "killall", fs::perms::owner_all);
        // getenv returns null for an unset variable, from which a std::string must not be built.
        const char *pszPath = getenv("PATH");
        m_stOldPath = pszPath != nullptr ? pszPath : "";
        setenv("PATH", (stBin.string() + ":" + m_stOldPath).c_str(), 1);
    }
    void TearDown() override
    {
        // PATH belongs to the whole process, so tests that run later would otherwise still search
        // the scratch folder.
        setenv("PATH", m_stOldPath.c_str(), 1);
    }
    std::vector<std::string> Calls() const
    {
        return UPDATE_ReadTestLines(m_stCalls.string());
    }

    fs::path m_stCalls;
    std::string m_stOldPath;
};

/* A /proc of tasks by number, each with its comm entry. */
void WriteProc(const fs::path &stProc,
               const std::vector<std::pair<std::string, std::string>> &astTasks)
{
    fs::create_directory(stProc);
    for (const auto &[stTask, stComm] : astTasks)
    {
        fs::create_directory(stProc / stTask);
        UPDATE_WriteTestFile((stProc / stTask / "comm").string(), stComm + "\n");
    }
}

/* Every partition's line is echoed in order; killall runs only for the
 * partitions whose collector is among the tasks, or for all of them when
 * the tasks cannot be read. Names that only begin like a collector's, a
 * folder that is no task and other tasks are no collectors. */
TEST_F(KillGcTest, RunsTheKillWhereACollectorRuns)
{
    const std::vector<std::pair<std::string, std::string>> astTasks = {{"1", "init"},
                                                                       {"31", "jffs2_gcd_mtd3"},
                                                                       {"45", "jffs2_gcd_mtd60"},
                                                                       {"52", "jffs2_gcd_mtd6"},
                                                                       {"self", "jffs2_gcd_mtd1"},
                                                                       {"77", "jffs2_gcd_mtd"}};
    WriteProc(m_stDir / "proc", astTasks);
    WriteProc(m_stDir / "idle", {{"1", "init"}, {"2", "kthreadd"}});
    struct KILL_CASE_S
    {
        const char *pszProc;
        std::vector<int> aiKilled;
    };
    const KILL_CASE_S astCases[] = {
        {"proc", {3, 6}},
        {"idle", {}},
        {"missing", {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    WriteMtd(PROC_MTD_KEY0);
    for (const KILL_CASE_S &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszProc);
        fs::remove(m_stCalls);
        testing::internal::CaptureStdout();
        UPDATE_KillJffs2GcIn(m_stMtd.c_str(), (m_stDir / stCase.pszProc).c_str());
        std::string stConsole = testing::internal::GetCapturedStdout();

        std::string stExpectConsole;
        for (int iPart = 0; iPart < 8; iPart++)
        {
            stExpectConsole += "kill cmd killall -9 jffs2_gcd_mtd" + std::to_string(iPart) + "\n";
        }
        std::vector<std::string> astExpectCalls;
        for (int iPart : stCase.aiKilled)
        {
            astExpectCalls.push_back("killall -9 jffs2_gcd_mtd" + std::to_string(iPart));
        }
        EXPECT_EQ(stConsole, stExpectConsole);
        EXPECT_EQ(Calls(), astExpectCalls);
    }
}

TEST_F(KillGcTest, NoPartitionsNoCommand)
{
    WriteMtd("dev:    size   erasesize  name\n");
    testing::internal::CaptureStdout();
    UPDATE_KillJffs2GcIn(m_stMtd.c_str(), "/nonexistent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Calls().empty());

    testing::internal::CaptureStdout();
    UPDATE_KillJffs2GcIn((m_stDir / "missing").c_str(), "/nonexistent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open No such file or directory\n");
    EXPECT_TRUE(Calls().empty());
}

} // namespace
