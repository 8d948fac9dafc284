/* The flash writer's command lines, retries and erase rules on the host.
 * The commands name fixed programs, "/tmp/busybox" and
 * "/usr/sbin/nandwrite": this test program moves into a private mount
 * namespace with its own /tmp and /usr/sbin, where stand-ins record every
 * command line and fail their first runs on request. The flash contents
 * themselves are tested in the device lab. */
#include "common/update_log.h"
#include "install/update_flash.h"
#include "board/update_mtd.h"
#include "update_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

/* The devices of the build's board, as its documented map gives them. */
struct BOARD_DEVS
{
    // Compared with UPDATE_BOARD_KEY at compile time to pick one row. The device fields below
    // serve both as the writer's input and in the expected command lines, so one case table fits
    // each board listed.
    std::int32_t iKey;
    const char *pszConfig;
    const char *pszKernel;
    const char *pszProgram;
    const char *pszActiveX;
};

// clang-format off
constexpr BOARD_DEVS BOARD_DEV_ROWS[] = {
    {0, "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6"},
    {3, "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6"},
    {4, "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd7"},
    {7, "/dev/mtd3", "/dev/mtd4", "/dev/mtd5", "/dev/mtd6"},
};
// clang-format on

constexpr std::size_t BuildDevsRow()
{
    // Linear search that the compiler runs. Key 4 stops at row 2; a key with no row runs to the
    // end and gives 4, the number of rows, which is no valid index.
    std::size_t ulRow = 0;
    while (ulRow < std::size(BOARD_DEV_ROWS) && BOARD_DEV_ROWS[ulRow].iKey != UPDATE_BOARD_KEY)
    {
        ulRow++;
    }
    return ulRow;
}
// Turns a key without a row into a build error with a readable message. A new board key needs its
// row in the table before these tests compile.
static_assert(BuildDevsRow() < std::size(BOARD_DEV_ROWS),
              "the writer tests know the devices of this board key");
// The reference points into the constexpr table, which lives as long as the program, so the device
// names taken from it below stay valid.
constexpr const BOARD_DEVS &BuildDevs()
{
    return BOARD_DEV_ROWS[BuildDevsRow()];
}

const char *const CONFIG = BuildDevs().pszConfig;
const char *const KERNEL = BuildDevs().pszKernel;
const char *const PROGRAM = BuildDevs().pszProgram;
const char *const ACTIVEX = BuildDevs().pszActiveX;

const std::string PKG = "/tmp/pkg/Program.bin";
/* 64 characters: one more than a command word may have. */
const std::string LONG_PKG = "/tmp/pkg/" + std::string(43, 'p') + "/Program.bin";
/* 63 characters: the longest word a command may have. */
const std::string EDGE_PKG = "/tmp/pkg/" + std::string(42, 'p') + "/Program.bin";
// If this path reached a shell unquoted, the part after the semicolon would run as a second
// command. The cases expect a refusal before any tool starts.
const std::string SHELL_PKG = "/tmp/pkg/Program.bin;reboot";
/* A relative path that a tool's option parser would take for options. */
const std::string DASH_PKG = "-fpkg/Program.bin";
// The 64 is the length of LONG_PKG: 9 characters of folder, 43 of filler and 12 of file name.
// Change the filler and this text together.
const std::string TOO_LONG =
    "Package path too long: 64 characters, the flash tools take at most 63\n";

/* Records "$0 $*" and fails while /tmp/fail.<tool> holds a count above 0
 * ("COUNT STATUS"); the tool is the applet word for busybox. */
const char *const STANDIN = "#!/bin/sh\n"
                            "echo \"$0 $*\" >> /tmp/calls\n"
                            "tool=${0##*/}\n"
                            "[ \"$tool\" = busybox ] && tool=$1\n"
                            "f=/tmp/fail.$tool\n"
                            "if [ -s \"$f\" ]; then\n"
                            "    read n st < \"$f\"\n"
                            "    if [ \"$n\" -gt 0 ]; then\n"
                            "        echo \"$((n - 1)) $st\" > \"$f\"\n"
                            "        exit \"$st\"\n"
                            "    fi\n"
                            "fi\n"
                            "exit 0\n";

// File-level counters, because the pause hook is a plain function pointer and has no object to
// keep them in. SetUp clears them for each case.
int g_iPauses = 0;
unsigned int g_uiPauseSeconds = 0;

// Takes the place of the writer's pause between attempts, so ten failed attempts cost no waiting
// time. Calls and seconds are counted apart, which lets the test check both how often and how long
// the writer would have waited.
void CountPause(unsigned int uiSeconds)
{
    g_iPauses++;
    g_uiPauseSeconds += uiSeconds;
}

/* 0 once this process has its private /tmp and /usr/sbin, else the errno. */
int EnterPrivateMounts()
{
    // -1 means not tried yet. The namespace belongs to the whole process, so the steps run once
    // and later tests get the stored result, 0 or the errno; running them again would stack new
    // mounts over the old ones.
    static int s_iResult = -1;
    if (s_iResult >= 0)
    {
        return s_iResult;
    }
    s_iResult = 0;
    // The order matters. The new namespace comes first, and marking its mounts private keeps the
    // later ones from spreading to the host. The tmpfs must be on /tmp before .sbin is made there,
    // and that folder must exist before it can cover /usr/sbin. The chain stops at the first
    // failing step.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("update-test", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
        mkdir("/tmp/.sbin", 0755) != 0 ||
        mount("/tmp/.sbin", "/usr/sbin", nullptr, MS_BIND, nullptr) != 0)
    {
        // Read straight after the failed step, before another call can change errno. SetUp shows
        // it as text.
        s_iResult = errno;
    }
    return s_iResult;
}

// One call of the writer and everything it must leave behind. The cases use designated
// initialisers, which must follow the order of these fields, so a new field belongs where the
// cases can name it in order. Fields with a default may be left out.
struct WRITE_CASE
{
    // Also becomes the test's name in GoogleTest, so it must be unique and made of letters, digits
    // or underscores.
    const char *pszName;
    const char *pszDev;
    std::string stBinFile = PKG;
    // Without a default: a case that leaves it out gets 0, which the writer treats as NAND.
    std::uint32_t ulFlashType;
    // This default and the next two appear as fixed numbers in FlashCp and NandWrite, as 4096,
    // 3000000 and 10485760. A changed default needs the same change there. The flash offset shows
    // up in the NOR command alone.
    std::uint32_t ulFileOffset = 4096;
    std::uint32_t ulFileLength = 3000000;
    std::uint32_t ulFlashOffset = 10485760;
    // Null leaves no fail file, so the tool succeeds at its first run. "2 1" makes two runs exit
    // with status 1 and the third succeed.
    const char *pszFailBusybox = nullptr;   /* "COUNT STATUS" for flashcp and flash_eraseall */
    const char *pszFailNandwrite = nullptr; /* "COUNT STATUS" for nandwrite */
    // -1 for a refused path or ten failed attempts, but the tool's own exit status when the erase
    // before a NAND write fails, as with 3 in that case.
    int iResult;
    // Compared in order and in number, so an extra retry or an erase after the write fails the
    // case. Empty means no tool may run.
    std::vector<std::string> astCalls;
    std::string stConsole;
    // Pauses fall between attempts: two failures and a success give 2, ten failures give 9 because
    // nothing follows the last one.
    int iPauses = 0;
    std::string stLog = "-"; /* the log's messages; "-" when they are the console's */
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// WRITE_CASE. Failures then show the case name instead of raw bytes.
void PrintTo(const WRITE_CASE &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// The writer's first line of output. Refused paths expect it too, so it comes before the path is
// checked.
std::string Begin(const char *pszDev)
{
    return std::string("Begin write flash, mtd:") + pszDev + "\n";
}

// Numbers the lines from 0, as the writer numbers its attempts: two repeats of "NOR flash write
// failed[" and "] error [1]" give the lines with [0] and [1].
std::string Repeat(int iTimes, const std::string &stBefore, const std::string &stAfter)
{
    std::string stText;
    for (int i = 0; i < iTimes; i++)
    {
        stText += stBefore + std::to_string(i) + stAfter;
    }
    return stText;
}

// The same command line for each attempt, since a retry must not change its arguments.
std::vector<std::string> Times(int iTimes, const std::string &stCall)
{
    return std::vector<std::string>(iTimes, stCall);
}

// Takes the first list by value, so it can append to its own copy and return it. The NAND retry
// cases use it for one erase followed by several writes.
std::vector<std::string> Join(std::vector<std::string> astFirst,
                              const std::vector<std::string> &astThen)
{
    astFirst.insert(astFirst.end(), astThen.begin(), astThen.end());
    return astFirst;
}

// NOR writes go to /dev/mtd0, the whole chip, whatever partition was named; the -o offset alone
// decides where the data lands.
std::string FlashCp(const std::string &stPkg)
{
    return "/tmp/busybox flashcp -g 4096 -l 3000000 -o 10485760 " + stPkg + " /dev/mtd0";
}
// Built while the program starts, in the order of definition within this file. It must stay below
// PKG and above WRITE_CASES, which copies it.
const std::string FLASHCP = FlashCp(PKG);
// The erase command holds a device and no package path, which is why a configuration erase
// succeeds even with a path that other writes refuse.
std::string Erase(const char *pszDev)
{
    return std::string("/tmp/busybox flash_eraseall ") + pszDev;
}
// pszOpt is "-o" for the program and web partitions and "-p" for the kernel. The command has no
// flash offset, as the partition's own device gives the place.
std::string NandWrite(const char *pszOpt, const char *pszDev, const std::string &stPkg = PKG)
{
    return std::string("/usr/sbin/nandwrite ") + pszOpt + " " + pszDev + " -g 4096 -l 3000000 -m " +
           stPkg;
}

// Each command is expected once on the console however often it runs: the third-attempt cases have
// three calls, failure lines [0] and [1], two pauses and one printed command. NorProgramToo checks
// unsigned decimal output, 0x2000 as 8192 and 0xffffffff as 4294967295. The path cases stand on
// both sides of the limit, at 63 and 64 characters, and the refused NAND ones expect no erase, so
// the old contents survive.
const WRITE_CASE WRITE_CASES[] = {
    {.pszName = "NorKernelGoesIntoTheWholeChipAtItsFlashOffset",
     .pszDev = KERNEL,
     .ulFlashType = UPDATE_FLASH_NOR,
     .iResult = 0,
     .astCalls = {FLASHCP},
     .stConsole = Begin(KERNEL) + FLASHCP + "\nWrite flash over.\n"},
    {.pszName = "NorProgramToo",
     .pszDev = PROGRAM,
     .ulFlashType = UPDATE_FLASH_NOR,
     .ulFileOffset = 0x2000,
     .ulFileLength = 0xffffffff,
     .ulFlashOffset = 0,
     .iResult = 0,
     .astCalls = {"/tmp/busybox flashcp -g 8192 -l 4294967295 -o 0 " + PKG + " /dev/mtd0"},
     .stConsole = Begin(PROGRAM) + "/tmp/busybox flashcp -g 8192 -l 4294967295 -o 0 " + PKG +
                  " /dev/mtd0\nWrite flash over.\n"},
    {.pszName = "NorConfigIsErased",
     .pszDev = CONFIG,
     .ulFlashType = UPDATE_FLASH_NOR,
     .iResult = 0,
     .astCalls = {Erase(CONFIG)},
     .stConsole = Begin(CONFIG) + Erase(CONFIG) + "\nWrite flash over.\n"},
    {.pszName = "NorSucceedsAtTheThirdAttempt",
     .pszDev = KERNEL,
     .ulFlashType = UPDATE_FLASH_NOR,
     .pszFailBusybox = "2 1",
     .iResult = 0,
     .astCalls = Times(3, FLASHCP),
     .stConsole = Begin(KERNEL) + FLASHCP + "\n" +
                  Repeat(2, "NOR flash write failed[", "] error [1]\n") + "Write flash over.\n",
     .iPauses = 2},
    {.pszName = "NorFailsTenTimes",
     .pszDev = KERNEL,
     .ulFlashType = UPDATE_FLASH_NOR,
     .pszFailBusybox = "10 7",
     .iResult = -1,
     .astCalls = Times(10, FLASHCP),
     .stConsole = Begin(KERNEL) + FLASHCP + "\n" +
                  Repeat(10, "NOR flash write failed[", "] error [7]\n") +
                  "NOR flash write final failed.\n",
     .iPauses = 9},
    {.pszName = "NorConfigEraseIsRetriedToo",
     .pszDev = CONFIG,
     .ulFlashType = UPDATE_FLASH_NOR,
     .pszFailBusybox = "10 1",
     .iResult = -1,
     .astCalls = Times(10, Erase(CONFIG)),
     .stConsole = Begin(CONFIG) + Erase(CONFIG) + "\n" +
                  Repeat(10, "NOR flash write failed[", "] error [1]\n") +
                  "NOR flash write final failed.\n",
     .iPauses = 9},
    {.pszName = "NorLongPathRefusedBeforeAnyTool",
     .pszDev = KERNEL,
     .stBinFile = LONG_PKG,
     .ulFlashType = UPDATE_FLASH_NOR,
     .iResult = -1,
     .astCalls = {},
     .stConsole = Begin(KERNEL) + TOO_LONG + "NOR flash write final failed.\n"},
    {.pszName = "NorPathOf63CharactersIsWritten",
     .pszDev = KERNEL,
     .stBinFile = EDGE_PKG,
     .ulFlashType = UPDATE_FLASH_NOR,
     .iResult = 0,
     .astCalls = {FlashCp(EDGE_PKG)},
     .stConsole = Begin(KERNEL) + FlashCp(EDGE_PKG) + "\nWrite flash over.\n"},
    {.pszName = "NorOptionLikePathRefusedBeforeAnyTool",
     .pszDev = KERNEL,
     .stBinFile = DASH_PKG,
     .ulFlashType = UPDATE_FLASH_NOR,
     .iResult = -1,
     .astCalls = {},
     .stConsole =
         Begin(KERNEL) + "Refused value for package path\nNOR flash write final failed.\n"},
    {.pszName = "NorShellCharacterRefusedBeforeAnyTool",
     .pszDev = KERNEL,
     .stBinFile = SHELL_PKG,
     .ulFlashType = UPDATE_FLASH_NOR,
     .iResult = -1,
     .astCalls = {},
     .stConsole =
         Begin(KERNEL) + "Refused value for package path\nNOR flash write final failed.\n"},
    {.pszName = "NandProgramErasedThenWrittenWithO",
     .pszDev = PROGRAM,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = 0,
     .astCalls = {Erase(PROGRAM), NandWrite("-o", PROGRAM)},
     .stConsole = Begin(PROGRAM) + Erase(PROGRAM) + "\n" + NandWrite("-o", PROGRAM) +
                  "\nWrite flash over.\n"},
    {.pszName = "NandWebWrittenWithO",
     .pszDev = ACTIVEX,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = 0,
     .astCalls = {Erase(ACTIVEX), NandWrite("-o", ACTIVEX)},
     .stConsole = Begin(ACTIVEX) + Erase(ACTIVEX) + "\n" + NandWrite("-o", ACTIVEX) +
                  "\nWrite flash over.\n"},
    {.pszName = "NandKernelWrittenWithP",
     .pszDev = KERNEL,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = 0,
     .astCalls = {Erase(KERNEL), NandWrite("-p", KERNEL)},
     .stConsole =
         Begin(KERNEL) + Erase(KERNEL) + "\n" + NandWrite("-p", KERNEL) + "\nWrite flash over.\n"},
    {.pszName = "AnyOtherFlashTypeIsNand",
     .pszDev = KERNEL,
     .ulFlashType = 0,
     .iResult = 0,
     .astCalls = {Erase(KERNEL), NandWrite("-p", KERNEL)},
     .stConsole =
         Begin(KERNEL) + Erase(KERNEL) + "\n" + NandWrite("-p", KERNEL) + "\nWrite flash over.\n"},
    {.pszName = "NandConfigIsOnlyErased",
     .pszDev = CONFIG,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = 0,
     .astCalls = {Erase(CONFIG)},
     .stConsole = Begin(CONFIG) + Erase(CONFIG) + "\nWrite flash over.\n"},
    {.pszName = "NandEraseFailureReturnsItsResultAndWritesNothing",
     .pszDev = PROGRAM,
     .ulFlashType = UPDATE_FLASH_NAND,
     .pszFailBusybox = "10 3",
     .iResult = 3,
     .astCalls = {Erase(PROGRAM)},
     .stConsole = Begin(PROGRAM) + Erase(PROGRAM) + "\nErase flash failed.\n",
     .stLog =
         Begin(PROGRAM) + Erase(PROGRAM) + "\nErase flash failed, err=3\nErase flash failed.\n"},
    {.pszName = "NandSucceedsAtTheThirdAttempt",
     .pszDev = PROGRAM,
     .ulFlashType = UPDATE_FLASH_NAND,
     .pszFailNandwrite = "2 1",
     .iResult = 0,
     .astCalls = Join({Erase(PROGRAM)}, Times(3, NandWrite("-o", PROGRAM))),
     .stConsole = Begin(PROGRAM) + Erase(PROGRAM) + "\n" + NandWrite("-o", PROGRAM) + "\n" +
                  Repeat(2, "NAND flash write failed[", "].\n") + "Write flash over.\n",
     .iPauses = 2},
    {.pszName = "NandFailsTenTimesAfterOneErase",
     .pszDev = KERNEL,
     .ulFlashType = UPDATE_FLASH_NAND,
     .pszFailNandwrite = "10 1",
     .iResult = -1,
     .astCalls = Join({Erase(KERNEL)}, Times(10, NandWrite("-p", KERNEL))),
     .stConsole = Begin(KERNEL) + Erase(KERNEL) + "\n" + NandWrite("-p", KERNEL) + "\n" +
                  Repeat(10, "NAND flash write failed[", "].\n") +
                  "NAND flash write final failed.\n",
     .iPauses = 9},
    {.pszName = "NandLongPathRefusedBeforeTheErase",
     .pszDev = PROGRAM,
     .stBinFile = LONG_PKG,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = -1,
     .astCalls = {},
     .stConsole = Begin(PROGRAM) + TOO_LONG + "NAND flash write final failed.\n"},
    {.pszName = "NandOptionLikePathRefusedBeforeTheErase",
     .pszDev = KERNEL,
     .stBinFile = DASH_PKG,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = -1,
     .astCalls = {},
     .stConsole =
         Begin(KERNEL) + "Refused value for package path\nNAND flash write final failed.\n"},
    {.pszName = "NandPathOf63CharactersIsWritten",
     .pszDev = PROGRAM,
     .stBinFile = EDGE_PKG,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = 0,
     .astCalls = {Erase(PROGRAM), NandWrite("-o", PROGRAM, EDGE_PKG)},
     .stConsole = Begin(PROGRAM) + Erase(PROGRAM) + "\n" + NandWrite("-o", PROGRAM, EDGE_PKG) +
                  "\nWrite flash over.\n"},
    {.pszName = "NandShellCharacterRefusedBeforeTheErase",
     .pszDev = PROGRAM,
     .stBinFile = SHELL_PKG,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = -1,
     .astCalls = {},
     .stConsole =
         Begin(PROGRAM) + "Refused value for package path\nNAND flash write final failed.\n"},
    /* The configuration partition's commands hold no package path. */
    {.pszName = "NandConfigEraseDoesNotUseThePath",
     .pszDev = CONFIG,
     .stBinFile = SHELL_PKG,
     .ulFlashType = UPDATE_FLASH_NAND,
     .iResult = 0,
     .astCalls = {Erase(CONFIG)},
     .stConsole = Begin(CONFIG) + Erase(CONFIG) + "\nWrite flash over.\n"},
};

class FlashWrite : public testing::TestWithParam<WRITE_CASE>
{
  protected:
    void SetUp() override
    {
        // Must stay first. Without the private mounts the lines below would delete and overwrite
        // files in the host's /tmp and /usr/sbin. A failed ASSERT here also keeps the test body
        // from running.
        int iErr = EnterPrivateMounts();
        ASSERT_EQ(iErr, 0) << "private mount namespace (needs root): " << strerror(iErr);
        // Removing a file that does not exist is no error. The fail files have to go because a
        // used one stays behind with its count, and a case without failures writes none of its
        // own.
        fs::remove("/tmp/calls");
        fs::remove("/tmp/fail.flashcp");
        fs::remove("/tmp/fail.flash_eraseall");
        fs::remove("/tmp/fail.nandwrite");
        WriteScript("/tmp/busybox");
        WriteScript("/usr/sbin/nandwrite");
        // Mode "w" empties the log, so LogMessages sees this case's entries alone.
        g_pfUpdateLog = fopen("/tmp/update.log", "w");
        ASSERT_NE(g_pfUpdateLog, nullptr);
        ASSERT_EQ(UPDATE_InitMtdMap(&g_pstMtdMap), 0);
        // Set before the writer runs, or the retry cases would really wait.
        g_pfnFlashPause = CountPause;
        g_iPauses = 0;
        g_uiPauseSeconds = 0;
    }
    void TearDown() override
    {
        // TearDown runs even when an ASSERT in SetUp failed, and the log may not be open then. The
        // pointer is cleared so that nothing uses the closed stream.
        if (g_pfUpdateLog != nullptr)
        {
            (void)fclose(g_pfUpdateLog);
            g_pfUpdateLog = nullptr;
        }
    }
    static void WriteScript(const char *pszPath)
    {
        std::ofstream stOut(pszPath);
        stOut << STANDIN;
        // Closed before the script is made executable and run: the text must be complete on disk,
        // and Linux refuses to execute a file that is still open for writing.
        stOut.close();
        fs::permissions(pszPath, fs::perms::owner_all);
    }
    static void WriteText(const char *pszPath, const char *pszText)
    {
        std::ofstream stOut(pszPath);
        stOut << pszText << "\n";
    }
    static std::vector<std::string> Calls()
    {
        // When no tool ran, /tmp/calls does not exist, the stream fails to open and the list stays
        // empty. This is what the refused cases expect.
        std::vector<std::string> astCalls;
        std::ifstream stIn("/tmp/calls");
        for (std::string stLine; std::getline(stIn, stLine);)
        {
            astCalls.push_back(stLine);
        }
        return astCalls;
    }
    /* The log's messages without their prefixes; every entry must name
     * "update.cpp" as its source. */
    static std::string LogMessages()
    {
        // The log is still open for writing at this point, so this second stream sees just what
        // has been flushed.
        std::ifstream stIn("/tmp/update.log");
        const std::regex stPrefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[update\.cpp \d+\])");
        std::string stText;
        for (std::string stLine; std::getline(stIn, stLine);)
        {
            std::smatch stMatch;
            // An EXPECT, so a line without the prefix is reported while the loop goes on to
            // collect the remaining messages.
            EXPECT_TRUE(std::regex_search(stLine, stMatch, stPrefix)) << stLine;
            stText += stMatch.suffix().str() + "\n";
        }
        return stText;
    }
};

TEST_P(FlashWrite, RunsTheCommandsAndReports)
{
    const WRITE_CASE &stCase = GetParam();
    // Both busybox applets get the same count but keep separate files, so runs of one do not use
    // up the failures of the other.
    if (stCase.pszFailBusybox != nullptr)
    {
        WriteText("/tmp/fail.flashcp", stCase.pszFailBusybox);
        WriteText("/tmp/fail.flash_eraseall", stCase.pszFailBusybox);
    }
    if (stCase.pszFailNandwrite != nullptr)
    {
        WriteText("/tmp/fail.nandwrite", stCase.pszFailNandwrite);
    }

    // Capturing starts after the setup and ends before the first check, so the text holds the
    // writer's output and no failure message of the test itself.
    testing::internal::CaptureStdout();
    int iRet = UPDATE_WriteFlash(stCase.pszDev, stCase.stBinFile.c_str(), stCase.ulFlashType,
                                 stCase.ulFileOffset, stCase.ulFileLength, stCase.ulFlashOffset);
    std::string stConsole = testing::internal::GetCapturedStdout();

    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_EQ(Calls(), stCase.astCalls);
    EXPECT_EQ(stConsole, stCase.stConsole);
    // Console and log agree except after a failed NAND erase, where the log has one more line with
    // the tool's status, "err=3".
    EXPECT_EQ(LogMessages(), stCase.stLog == "-" ? stCase.stConsole : stCase.stLog);
    EXPECT_EQ(g_iPauses, stCase.iPauses);
    // Equal to the number of pauses because each one is asked to last one second.
    EXPECT_EQ(g_uiPauseSeconds, static_cast<unsigned int>(stCase.iPauses));
}

// Names each test after its case instead of a running number, so a single case can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Cases, FlashWrite, testing::ValuesIn(WRITE_CASES),
                         [](const testing::TestParamInfo<WRITE_CASE> &stInfo)
                         { return std::string(stInfo.param.pszName); });

} // namespace
