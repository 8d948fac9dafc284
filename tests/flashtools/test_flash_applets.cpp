/* The applets run in the built executable, reached through its applet words,
 * on files and character devices that are not MTD flash. */
#include "flash_test_util.h"
#include "flashtools/flash_eraseall.h"
#include "flashtools/flashcp.h"
#include "main/update_applet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The lookup compares whole words with their case: "Flashcp" is unknown, and "flash_erase" does
// not match as the beginning of "flash_eraseall".
TEST(FlashApplets, AreInTheAppletTable)
{
    EXPECT_EQ(UPDATE_FindApplet("flashcp"), &FLASHCP_Main);
    EXPECT_EQ(UPDATE_FindApplet("flash_eraseall"), &ERASEALL_Main);
    EXPECT_EQ(UPDATE_FindApplet("Flashcp"), nullptr);
    EXPECT_EQ(UPDATE_FindApplet("flash_erase"), nullptr);
}

constexpr const char *FLASHTEST_USAGE =
    "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";
// The tail that a failed open of a missing path adds to its message, behind the quoted path.
constexpr const char *FLASHTEST_NOENT = "(error No such file or directory)\n";
// The number is the MEMGETINFO request as the message prints it. The error text depends on whether
// the build runs under emulation, so the line is put together here instead of being one literal.
const std::string FLASHTEST_GETINFO_FAILED =
    std::string("update: ioctl 0x80204d01 failed (error ") + FLASHTEST_NOT_MTD_ERROR + ")\n";

// One command line with the complete output it must give. The exit status has no field because
// each row expects 1.
struct APPLET_CASE_S
{
    // Becomes the last part of the test name, so it may hold only letters, digits and underscores
    // and must be unique within its table.
    const char *pszName;
    // The first word is the applet word, or "update" in front of it; the program's own path is
    // added by FLASHTEST_RunUpdate.
    std::vector<std::string> astrArgs; /* "{dir}" stands for the scratch directory */
    std::string strErr;                /* the same substitution */
    // Compared as it stands, without the substitution.
    std::string strOut;
};

// GoogleTest finds this overload by the argument's type and names the case in its reports, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const APPLET_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// Works on its own copy of the text, so the table row stays usable. With the directory "/tmp/a",
// "update: {dir}/dev.bin" becomes "update: /tmp/a/dev.bin".
std::string Substitute(std::string strText, const std::string &strDir)
{
    // Each search starts again at the front, so the loop ends only because the directory's path
    // does not itself contain the placeholder.
    for (std::size_t ulPos; (ulPos = strText.find("{dir}")) != std::string::npos;)
    {
        // 5 is the length of "{dir}".
        strText.replace(ulPos, 5, strDir);
    }
    return strText;
}

// Carries only the parameter type; the flashcp and flash_eraseall tables both run through the one
// test body below.
class AppletTest : public testing::TestWithParam<APPLET_CASE_S>
{
};

/* The scratch directory holds "src.bin" (64 KiB) and "dev.bin" (a regular file
 * offered as the device); every refusal leaves both as they were. */
TEST_P(AppletTest, RefusesWithItsMessageAndStatusOne)
{
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strSource(65536, '\0');
    for (std::size_t ulPos = 0; ulPos < strSource.size(); ulPos++)
    {
        // Gives 1, 8, 15 and so on, cut to a byte: position 37 gives 260, stored as 4. As 7 is
        // odd, all 256 values occur before the pattern repeats, so a shifted or partly overwritten
        // file shows up in the comparison.
        strSource[ulPos] = static_cast<char>(ulPos * 7 + 1);
    }
    // Twice the source's size and filled with 0x5a, which is neither zero nor the 0xff of erased
    // flash, so a write or an erase would be visible.
    std::string strDevice(131072, '\x5a');
    UPDATE_WriteTestFile(stDir.File("src.bin"), strSource);
    UPDATE_WriteTestFile(stDir.File("dev.bin"), strDevice);

    std::vector<std::string> astrArgs;
    // The directory's path is known only at run time, so the placeholders are filled in here and
    // not in the table.
    for (const std::string &strArg : GetParam().astrArgs)
    {
        astrArgs.push_back(Substitute(strArg, stDir.Path().string()));
    }
    FLASHTEST_RUN_S stRun = FLASHTEST_RunUpdate(astrArgs);

    // A child killed by a signal reports -1, so this also demands an ordinary exit.
    EXPECT_EQ(stRun.iStatus, 1);
    EXPECT_EQ(stRun.strErr, Substitute(GetParam().strErr, stDir.Path().string()));
    EXPECT_EQ(stRun.strOut, GetParam().strOut);
    // Whole contents are compared, so a truncated or lengthened file fails as well as a changed
    // byte.
    EXPECT_EQ(UPDATE_ReadTestFile(stDir.File("src.bin")), strSource);
    EXPECT_EQ(UPDATE_ReadTestFile(stDir.File("dev.bin")), strDevice);
}

// The rows follow the order of the checks: options, opening the source, opening the device, then
// the device type. The values 0x100, 256 and 0400 are the same number in hexadecimal, decimal and
// octal C notation, and the row shows that they get past the option check. A missing positional
// argument appears as an empty path in the message. A refused option gives the usage text even
// beside usable paths, and -v is refused too.
INSTANTIATE_TEST_SUITE_P(
    Flashcp, AppletTest,
    testing::Values(
        APPLET_CASE_S{"regularFileAsDevice",
                      {"flashcp", "{dir}/src.bin", "{dir}/dev.bin"},
                      "update: {dir}/dev.bin is not a MTD flash device\n",
                      ""},
        APPLET_CASE_S{
            "devNullAsDevice",
            {"flashcp", "-g", "0x100", "-l", "256", "-o", "0400", "{dir}/src.bin", "/dev/null"},
            "update: /dev/null is not a MTD flash device\n",
            ""},
        APPLET_CASE_S{"optionsAfterThePositionals",
                      {"flashcp", "{dir}/src.bin", "/dev/null", "-l", "16"},
                      "update: /dev/null is not a MTD flash device\n",
                      ""},
        APPLET_CASE_S{"reachedThroughTheUpdateWord",
                      {"update", "flashcp", "{dir}/src.bin", "{dir}/dev.bin"},
                      "update: {dir}/dev.bin is not a MTD flash device\n",
                      ""},
        APPLET_CASE_S{"reachedThroughTwoUpdateWords",
                      {"update", "update", "flashcp", "{dir}/src.bin", "/dev/null"},
                      "update: /dev/null is not a MTD flash device\n",
                      ""},
        /* The source is opened first, so a missing source wins over a bad device. */
        APPLET_CASE_S{"missingSourceFile",
                      {"flashcp", "{dir}/none.bin", "{dir}/dev.bin"},
                      std::string("update: can't open '{dir}/none.bin' ") + FLASHTEST_NOENT,
                      ""},
        APPLET_CASE_S{"missingDeviceNode",
                      {"flashcp", "{dir}/src.bin", "{dir}/mtd9"},
                      std::string("update: can't open '{dir}/mtd9' ") + FLASHTEST_NOENT,
                      ""},
        APPLET_CASE_S{"noDeviceArgument",
                      {"flashcp", "{dir}/src.bin"},
                      std::string("update: can't open '' ") + FLASHTEST_NOENT,
                      ""},
        APPLET_CASE_S{"noArguments",
                      {"flashcp"},
                      std::string("update: can't open '' ") + FLASHTEST_NOENT,
                      ""},
        APPLET_CASE_S{
            "optionV", {"flashcp", "-v", "{dir}/src.bin", "{dir}/dev.bin"}, FLASHTEST_USAGE, ""},
        APPLET_CASE_S{"optionH", {"flashcp", "-h"}, FLASHTEST_USAGE, ""},
        APPLET_CASE_S{"unknownOption",
                      {"flashcp", "-x", "{dir}/src.bin", "{dir}/dev.bin"},
                      FLASHTEST_USAGE,
                      ""},
        APPLET_CASE_S{"optionWithoutValue",
                      {"flashcp", "{dir}/src.bin", "{dir}/dev.bin", "-g"},
                      FLASHTEST_USAGE,
                      ""},
        APPLET_CASE_S{"usageNamesTheApplet", {"update", "flashcp", "-v"}, FLASHTEST_USAGE, ""}),
    [](const testing::TestParamInfo<APPLET_CASE_S> &stInfo) { return stInfo.param.pszName; });

// The prefix must differ from the one above, since both tables feed AppletTest and share a row
// name. The rows stop at successive stages: a directory already fails to open, a regular file
// opens but is no character device, and /dev/null passes that check and fails at the MTD request.
// In the row with a further argument, the single message shows that dev.bin was not tried. The
// "-q" row relies on the working directory holding no file of that name.
INSTANTIATE_TEST_SUITE_P(
    Eraseall, AppletTest,
    testing::Values(APPLET_CASE_S{"regularFile",
                                  {"flash_eraseall", "{dir}/dev.bin"},
                                  "update: {dir}/dev.bin: not a char device\n",
                                  ""},
                    APPLET_CASE_S{"directory",
                                  {"flash_eraseall", "{dir}"},
                                  "update: can't open '{dir}' (error Is a directory)\n",
                                  ""},
                    APPLET_CASE_S{"charDeviceThatIsNoMtd",
                                  {"flash_eraseall", "/dev/null"},
                                  FLASHTEST_GETINFO_FAILED,
                                  ""},
                    APPLET_CASE_S{"furtherArgumentsIgnored",
                                  {"flash_eraseall", "/dev/null", "{dir}/dev.bin"},
                                  FLASHTEST_GETINFO_FAILED,
                                  ""},
                    APPLET_CASE_S{"argumentWithDashIsThePath",
                                  {"flash_eraseall", "-q"},
                                  std::string("update: can't open '-q' ") + FLASHTEST_NOENT,
                                  ""},
                    APPLET_CASE_S{"noArgument",
                                  {"flash_eraseall"},
                                  std::string("update: can't open '' ") + FLASHTEST_NOENT,
                                  ""},
                    APPLET_CASE_S{"reachedThroughTwoUpdateWords",
                                  {"update", "update", "flash_eraseall", "{dir}/dev.bin"},
                                  "update: {dir}/dev.bin: not a char device\n",
                                  ""}),
    [](const testing::TestParamInfo<APPLET_CASE_S> &stInfo) { return stInfo.param.pszName; });

} // namespace
