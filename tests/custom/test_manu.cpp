/*
 * Checks how a package's manufacturing data is merged with the device's own and passed to
 * loadtools. UPDATE_AdaptManuInfo reads the package's file line by line, swaps lines with a kept
 * key for those in the nvram file and writes the result to a second file. UPDATE_LoadManuInfo does
 * this first and then runs loadtools on the copy, while UPDATE_LoadCfgInfo passes its file on as
 * it is. The table covers the matching of lines; the later tests cover failures, return values and
 * recorded calls.
 */
#include "custom/update_manu.h"
#include "custom_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The device's lines as the adapted file should show them, line end included, because a
// replacement takes the whole line.
constexpr const char *DEV_SERIAL = "DEVICE_SERIAL_NUMBER:DEV0001\n";
constexpr const char *DEV_MAC = "MAC_ADDRESS:00:11:22:33:44:55\n";
constexpr const char *DEV_BOARD = "BOARD_SERIAL_NUMBER:BRD0001\n";

struct MANU_CASE_S
{
    const char *pszName;
    std::string stIn;
    std::string stOut;
    // Content of the device's store; a row sets it when one key or the whole store is to be
    // missing.
    const char *pszNvram = CUSTOM_TEST_NVRAM;
};

void PrintTo(const MANU_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class AdaptManuInfoTest : public CustomTest, public testing::WithParamInterface<MANU_CASE_S>
{
};

TEST_P(AdaptManuInfoTest, LinesInAndOut)
{
    const MANU_CASE_S &stCase = GetParam();
    Write("nvram", stCase.pszNvram);
    // m_stManuTmp lies in the oem folder, which has to exist before the copy can be written.
    std::filesystem::create_directory(m_stOem);
    std::string stIn = Write("manuinfo.txt", stCase.stIn);
    ASSERT_EQ(UPDATE_AdaptManuInfo(stIn.c_str(), m_stManuTmp.c_str()), 0);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stManuTmp), stCase.stOut);
    // The package's file is input only and must come out unchanged.
    EXPECT_EQ(UPDATE_ReadTestFile(stIn), stCase.stIn);
}

// 5 + 506 characters fill one piece exactly, so whatever is appended starts the next piece.
const std::string LONG_HEAD = "NOTE:" + std::string(506, 'a'); /* 511 characters */

// A key runs to the first colon after any leading ones and counts as kept if it begins with a kept
// name: MAC_ADDRESS_X is replaced, MAC_ADDRES and X_MAC_ADDRESS are not. If the store lacks the
// key, the package's line stays. In LongLineKeptKeyFirst the line has 12 + 588 = 600 characters:
// the device's line, with its line end, replaces the first 511, and the remaining 89 follow as a
// line of their own.
INSTANTIATE_TEST_SUITE_P(
    Lines, AdaptManuInfoTest,
    testing::Values(
        MANU_CASE_S{.pszName = "MacFromDevice",
                    .stIn = "MAC_ADDRESS:00:00:00:00:00:01\n",
                    .stOut = DEV_MAC},
        MANU_CASE_S{.pszName = "BothSerialsFromDevice",
                    .stIn = "BOARD_SERIAL_NUMBER:PKGB\nDEVICE_SERIAL_NUMBER:PKGD\n",
                    .stOut = std::string(DEV_BOARD) + DEV_SERIAL},
        MANU_CASE_S{.pszName = "KeyBeginningWithKeptName",
                    .stIn = "DEVICE_SERIAL_NUMBER_EXTRA:PKG\n",
                    .stOut = DEV_SERIAL},
        MANU_CASE_S{.pszName = "KeptKeyTheStoreLacks",
                    .stIn = "BOARD_SERIAL_NUMBER:PKGB\nMAC_ADDRESS:PKG\n",
                    .stOut = "BOARD_SERIAL_NUMBER:PKGB\n" + std::string(DEV_MAC),
                    .pszNvram = "DEVICE_SERIAL_NUMBER:DEV0001\nMAC_ADDRESS:00:11:22:33:44:55\n"},
        MANU_CASE_S{.pszName = "NoStoreAtAll",
                    .stIn = "MAC_ADDRESS:PKG\n",
                    .stOut = "MAC_ADDRESS:PKG\n",
                    .pszNvram = ""},
        MANU_CASE_S{.pszName = "LineWithoutColonIsAllKey",
                    .stIn = "MAC_ADDRESS\nMAC_ADDRESS_X\nOTHER\n",
                    .stOut = std::string(DEV_MAC) + DEV_MAC + "OTHER\n"},
        MANU_CASE_S{
            .pszName = "LeadingColonsSkipped", .stIn = "::MAC_ADDRESS:PKG\n", .stOut = DEV_MAC},
        MANU_CASE_S{.pszName = "OtherLinesAndEmptyLinesInOrder",
                    .stIn = "A:1\n\nMAC_ADDRESS:PKG\n\r\nB:2\n\n",
                    .stOut = "A:1\n\n" + std::string(DEV_MAC) + "\r\nB:2\n\n"},
        MANU_CASE_S{.pszName = "KeysThatOnlyResembleKeptOnes",
                    .stIn = "MAC:1\nMAC_ADDRES:2\nX_MAC_ADDRESS:3\nNAME:MAC_ADDRESS\n"
                            "DEVICE_SERIAL:4\n",
                    .stOut = "MAC:1\nMAC_ADDRES:2\nX_MAC_ADDRESS:3\nNAME:MAC_ADDRESS\n"
                             "DEVICE_SERIAL:4\n"},
        MANU_CASE_S{.pszName = "LastLineWithoutLineEnd",
                    .stIn = "A:1\nMAC_ADDRESS:PKG",
                    .stOut = "A:1\n" + std::string(DEV_MAC)},
        /* 600 characters: a piece of 511, then a piece that begins with a
         * kept key and is replaced on its own. */
        MANU_CASE_S{.pszName = "LongLineInTwoPieces",
                    .stIn = LONG_HEAD + "MAC_ADDRESS:PKG:" + std::string(73, 'b') + "\n",
                    .stOut = LONG_HEAD + DEV_MAC},
        MANU_CASE_S{.pszName = "LongLineKeptKeyFirst",
                    .stIn = "MAC_ADDRESS:" + std::string(588, 'c') + "\n",
                    .stOut = DEV_MAC + std::string(600 - 511, 'c') + "\n"},
        MANU_CASE_S{.pszName = "Empty", .stIn = "", .stOut = ""}));

/* The adapted copy replaces an old one; a failure leaves no loadtools run. */
TEST_F(CustomTest, AdaptFailures)
{
    std::filesystem::create_directory(m_stOem);
    std::string stIn = Write("manuinfo.txt", "MAC_ADDRESS:PKG\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(Path("absent.txt").c_str(), m_stManuTmp.c_str()), -1);
    // A folder in place of the input file gives the same read failure as an absent file.
    EXPECT_EQ(UPDATE_AdaptManuInfo(m_stOem.c_str(), m_stManuTmp.c_str()), -1);
    std::string stNoDir = Path("nodir/manuinfoTmp.txt");
    EXPECT_EQ(UPDATE_AdaptManuInfo(stIn.c_str(), stNoDir.c_str()), -1);
    // The three messages have no line end and run together. The spelling MaunInfoFile is part of
    // the text being matched.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Read MaunInfoFile: " + Path("absent.txt") + " failed" + "Read MaunInfoFile: " +
                  m_stOem + " failed" + "Write MaunInfoFile: " + stNoDir + " failed");

    // Far longer than the 30 characters that replace it, so any tail of the old content would show
    // in the comparison.
    Write("tmp/oem/manuinfoTmp.txt", std::string(2000, 'x'));
    ASSERT_EQ(UPDATE_AdaptManuInfo(stIn.c_str(), m_stManuTmp.c_str()), 0);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stManuTmp), DEV_MAC);
}

TEST_F(CustomTest, LoadManuInfo)
{
    std::filesystem::create_directory(m_stOem);
    // An absent file is no error at this level, though UPDATE_AdaptManuInfo itself returns -1 for
    // one: no copy is written and no tool runs.
    EXPECT_EQ(UPDATE_LoadManuInfo(Path("tmp/oem/manuinfo.txt").c_str()), 0);
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(Exists("tmp/oem/manuinfoTmp.txt"));

    std::string stIn = Write("tmp/oem/manuinfo.txt", "A:1\nMAC_ADDRESS:PKG\n");
    EXPECT_EQ(UPDATE_LoadManuInfo(stIn.c_str()), 0);
    EXPECT_EQ(Calls(), "loadtools " + m_stManuTmp + " ManuInfo\n");
    EXPECT_EQ(UPDATE_ReadTestFile(Path("loaded.ManuInfo")), "A:1\n" + std::string(DEV_MAC));
    std::string stLog = m_stLog.Text();
    EXPECT_NE(stLog.find("UPDATE_LoadManuInfo file : " + stIn + "."), std::string::npos);
    EXPECT_NE(stLog.find("]loadtools " + m_stManuTmp + " ManuInfo\n"), std::string::npos);

    FailTool("loadtools", "ManuInfo", 3);
    // The tool's status is passed on as the result.
    EXPECT_EQ(UPDATE_LoadManuInfo(stIn.c_str()), 3);

    /* An input that cannot be read ends before loadtools. */
    testing::internal::CaptureStdout();
    // The folder exists, so it does not count as an absent file, which would give 0; the
    // adaptation then fails on it.
    EXPECT_EQ(UPDATE_LoadManuInfo(m_stOem.c_str()), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(m_stLog.Text().find("UPDATE_AdaptManuInfo file failed: " + m_stOem + "."),
              std::string::npos);
    // Calls() gathers everything since the start of the test: the good run and the run that
    // returned 3, with nothing from the unreadable input.
    EXPECT_EQ(Calls(), "loadtools " + m_stManuTmp + " ManuInfo\n" + "loadtools " + m_stManuTmp +
                           " ManuInfo\n");
}

TEST_F(CustomTest, LoadCfgInfo)
{
    std::string stCfg = Path("cfg.txt");
    EXPECT_EQ(UPDATE_LoadCfgInfo(stCfg.c_str()), 0);
    EXPECT_EQ(Calls(), "");

    Write("cfg.txt", "LANGUAGE:EN\n");
    EXPECT_EQ(UPDATE_LoadCfgInfo(stCfg.c_str()), 0);
    FailTool("loadtools", "CfgInfo", 4);
    EXPECT_EQ(UPDATE_LoadCfgInfo(stCfg.c_str()), 4);
    // Both calls name the given path itself, as no adapted copy is made for this kind, and the
    // failed call is recorded like the good one.
    EXPECT_EQ(Calls(), "loadtools " + stCfg + " CfgInfo\nloadtools " + stCfg + " CfgInfo\n");
    EXPECT_EQ(UPDATE_ReadTestFile(Path("loaded.CfgInfo")), "LANGUAGE:EN\n");
    EXPECT_NE(m_stLog.Text().find("]loadtools " + stCfg + " CfgInfo\n"), std::string::npos);
}

} // namespace
