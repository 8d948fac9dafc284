/* The package reader's and the gate's failure messages: their exact texts,
 * the source file each log entry names, and which of them reach the
 * console. Scripts on the device and the recorder's services read both. */
#include "package/update_check.h"
#include "package/update_package.h"
#include "package/ver_cmp.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

namespace
{

/* Paths of the scratch folder that a case's action uses. */
struct MESSAGE_PATHS_S
{
    std::string stPkg;    /* a valid package of one 16-byte sub-image */
    std::string stEmpty;  /* a package whose count is 0 */
    std::string stAbsent; /* no such file */
    std::string stFolder; /* a folder: opens, but cannot be read */
    std::string stOut;    /* a writable output path */
    std::string stDir;    /* the scratch folder */
};

// One failure to provoke and the text it must leave in the log and on standard output. Both are
// compared in full, so an extra message fails the case too.
struct MESSAGE_CASE_S
{
    const char *pszName;
    std::function<void(const MESSAGE_PATHS_S &)> pfnRun;
    /* "@" stands for the scratch folder. Log entries are written as
     * "<source>message". */
    std::string stLog;
    // Standard output exactly as captured, empty when the failure is only logged. The two texts
    // can differ: a CRC read failure logs "Count crc failed!" but prints "read head file failed!"
    // with a newline.
    std::string stConsole;
};

void PrintTo(const MESSAGE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// The caller owns the table and releases it with free, which also accepts the null pointer of the
// failing cases.
void ReadTable(const std::string &stPath)
{
    unsigned long ulCount = 0;
    free(UPDATE_GetFileStruct(stPath.c_str(), &ulCount));
}

// Log entries follow each other without a separator, so an expected text has a newline only where
// the message brings its own: "open version file error" does, the board list entry does not.
// /dev/full opens normally and then refuses the data for lack of space, which reaches the write
// error rather than the open error. The row with CRC 5 depends on the payload that the test body
// builds; other payload bytes would need another number there.
const MESSAGE_CASE_S MESSAGE_CASES[] = {
    {"TableOfMissingPackage", [](const MESSAGE_PATHS_S &stP) { ReadTable(stP.stAbsent); },
     "<update.cpp>Get patifition failed. BinFile:@/absent.bin",
     "Get patifition failed. BinFile:@/absent.bin"},
    {"TableWithCountZero", [](const MESSAGE_PATHS_S &stP) { ReadTable(stP.stEmpty); },
     "<update.cpp>Read image file failed. BinFile:@/empty.bin",
     "Read image file failed. BinFile:@/empty.bin"},
    {"TableOfUnreadablePackage", [](const MESSAGE_PATHS_S &stP) { ReadTable(stP.stFolder); },
     "<update.cpp>Read image file failed. BinFile:@/folder",
     "Read image file failed. BinFile:@/folder"},
    {"TableCountLine", [](const MESSAGE_PATHS_S &stP) { ReadTable(stP.stPkg); },
     "<update.cpp>sub image count 1", "sub image count 1"},
    {"UnpackMissingPackage",
     [](const MESSAGE_PATHS_S &stP)
     { (void)UPDATE_UnpackFile(stP.stAbsent.c_str(), 4096, 16, stP.stOut.c_str()); },
     "<update.cpp>Get Binfile: @/absent.bin failed", "Get Binfile: @/absent.bin failed"},
    {"UnpackOutputNotOpened",
     [](const MESSAGE_PATHS_S &stP)
     {
         // The folder "no" does not exist, so the package opens and the output does not.
         std::string stOut = stP.stDir + "/no/out.bin";
         (void)UPDATE_UnpackFile(stP.stPkg.c_str(), 4096, 16, stOut.c_str());
     },
     "<update.cpp>open pszUnpackFileName file:@/no/out.bin. fail",
     "open pszUnpackFileName file:@/no/out.bin. fail"},
    {"UnpackReadFails",
     [](const MESSAGE_PATHS_S &stP)
     { (void)UPDATE_UnpackFile(stP.stFolder.c_str(), 0, 16, stP.stOut.c_str()); },
     "<update.cpp>read bin file fail", "read bin file fail"},
    {"UnpackWriteFails",
     [](const MESSAGE_PATHS_S &stP)
     { (void)UPDATE_UnpackFile(stP.stPkg.c_str(), 4096, 16, "/dev/full"); },
     "<update.cpp>write new file fail", "write new file fail"},
    {"CrcOfMissingPackage",
     [](const MESSAGE_PATHS_S &stP) { (void)UPDATE_CheckCrc(0, stP.stAbsent.c_str()); },
     "<update.cpp>open file @/absent.bin failed!", ""},
    {"CrcReadFails",
     [](const MESSAGE_PATHS_S &stP) { (void)UPDATE_CheckCrc(0, stP.stFolder.c_str()); },
     "<update.cpp>Count crc failed!", "read head file failed!\n"},
    {"CrcMismatch", [](const MESSAGE_PATHS_S &stP) { (void)UPDATE_CheckCrc(5, stP.stPkg.c_str()); },
     "<update.cpp>Read head crc: 5, count file crc: 2812031491.", ""},
    {"GateWithoutVersionFile",
     [](const MESSAGE_PATHS_S &stP)
     {
         std::string stVersion = stP.stAbsent;
         // echo supplies the board type without a file, so the version file is the only part of
         // the identity that cannot be read.
         std::string stBoardCmd = "echo KX-3101";
         UPDATE_IDENTITY_SRC_S stSrc = {stBoardCmd.c_str(), stBoardCmd.c_str(), stVersion.c_str()};
         char szHead[UPDATE_HEAD_TEXT_LEN + 1] = "i$x$B3117$7";
         char szList[UPDATE_COMPAT_LIST_LEN + 1] = "KX-3101";
         std::uint32_t uCrc = 0;
         (void)UPDATE_CheckUpdateValidFrom(&stSrc, 0, szHead, szList, &uCrc);
     },
     "<update.cpp>open version file error\n<update.cpp>get Currentversion failed!",
     "open version file error\n"},
    {"BoardNotCompatible",
     [](const MESSAGE_PATHS_S &)
     {
         char szList[UPDATE_COMPAT_LIST_LEN + 1] = "KX-2101";
         (void)UPDATE_CheckBoardCompatible(szList, "KX-3101");
     },
     "<update.cpp>Get compatible board type: KX-2101, pszBoardType: KX-3101"
     "<update.cpp>Board type is not compatible.",
     "Board type is not compatible."},
    {"InvalidImageVersion", [](const MESSAGE_PATHS_S &) { (void)VER_Compare("V3117", "B3116"); },
     "<ver_cmp.cpp>Invalid img version V3117", "Invalid img version V3117"},
    {"InvalidBoardVersion", [](const MESSAGE_PATHS_S &) { (void)VER_Compare("B3117", "B3116X"); },
     "<ver_cmp.cpp>Invalid board version B3116X", "Invalid board version B3116X"},
};

class MessageTest : public PackageDirTest, public testing::WithParamInterface<MESSAGE_CASE_S>
{
  protected:
    /* The log with each entry prefix turned into "<source>". */
    static std::string Entries(const std::string &stLog)
    {
        // Matches a prefix such as 2015-06-01 12:30:05[update.cpp 42] and captures the file name,
        // which leaves <update.cpp>. The time and the number change between runs or edits, so they
        // must not take part in the comparison.
        static const std::regex stPrefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[([a-z_]+\.cpp) \d+\])");
        return std::regex_replace(stLog, stPrefix, "<$1>");
    }
    // Replaces every @, so an expected message cannot contain one of its own.
    std::string Expand(const std::string &stText) const
    {
        return std::regex_replace(stText, std::regex("@"), m_stDir.Path().string());
    }
};

TEST_P(MessageTest, LogAndConsole)
{
    const MESSAGE_CASE_S &stCase = GetParam();
    PackageBytes stPkg;
    stPkg.SetCount(1);
    stPkg.SetSlot(0, "image.bin", 16, 4096, 0);
    /* Sixteen 0xFF bytes: payload CRC 2812031491. */
    stPkg.stBytes += std::string(16, '\xff');
    // stEmpty stays blank until its file is written below; absent.bin and folder are only paths so
    // far.
    MESSAGE_PATHS_S stPaths = {WriteFile("Program.bin", stPkg.stBytes),
                               "",
                               PathOf("absent.bin"),
                               PathOf("folder"),
                               PathOf("out.bin"),
                               m_stDir.Path().string()};
    // Only the count changes, and only after Program.bin is on disk: done earlier, the valid
    // package would have a count of 0 as well.
    stPkg.SetCount(0);
    stPaths.stEmpty = WriteFile("empty.bin", stPkg.stBytes);
    std::filesystem::create_directory(stPaths.stFolder);

    UPDATE_TestLog stLog(PathOf("update.log"));
    // Capture starts after the files and the log are set up, so the console text holds only what
    // the action prints.
    testing::internal::CaptureStdout();
    stCase.pfnRun(stPaths);
    std::string stConsole = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Entries(stLog.Text()), Expand(stCase.stLog));
    // Console text carries no time or source prefix, so it is compared without passing through
    // Entries.
    EXPECT_EQ(stConsole, Expand(stCase.stConsole));
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Failures, MessageTest, testing::ValuesIn(MESSAGE_CASES),
                         [](const testing::TestParamInfo<MESSAGE_CASE_S> &stInfo)
                         { return std::string(stInfo.param.pszName); });

} // namespace
