#include "fetch/update_http.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_path.h"
#include "board/update_mtd.h"
#include "core/update_status.h"
#include "support/update_test_support.h"
#include "package/package_fixture.h"
#include "package/update_crc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// One request and the two names expected from it. The table fills it with designated initializers,
// which C++ accepts only in declaration order, so a field moved here has to move in the table
// entries too.
struct BinPathCase
{
    // Becomes the last part of the test's name. GoogleTest takes only letters, digits and
    // underscores there, and each name once per instantiation, so a new entry needs its own name
    // without spaces or dashes.
    const char *pszName;
    std::uint16_t usTrans;
    std::uint16_t usPathFlag;
    const char *pszFilePath;
    // Differs from pszStaged only in the TFTP and FTP entries; in the local, web and cloud entries
    // both names are the same file.
    const char *pszRemote;
    const char *pszStaged;
};

class BinPathTest : public ::testing::TestWithParam<BinPathCase>
{
};

TEST_P(BinPathTest, RemoteNameAndStagedPath)
{
    const BinPathCase &stCase = GetParam();
    // Value initialization zeroes the fields that the case does not set, so the names depend only
    // on the transfer, the flag and the path.
    UPDATE_REQUEST_S stReq = {};
    stReq.TransType = stCase.usTrans;
    stReq.PathFlag = stCase.usPathFlag;
    UPDATE_CopyText(stReq.FilePath, stCase.pszFilePath);
    // Both buffers start zeroed, so a name that was not written compares as an empty string
    // instead of as leftover stack bytes.
    char szRemote[UPDATE_PATH_LEN] = {};
    char szStaged[UPDATE_PATH_LEN] = {};
    UPDATE_GetBinPath(&stReq, szRemote, szStaged);
    EXPECT_STREQ(szRemote, stCase.pszRemote);
    EXPECT_STREQ(szStaged, stCase.pszStaged);
}

// With PathFlag 1 the path, a slash and Program.bin are joined without looking at how the path
// ends: "fw/nvr" gives "fw/nvr/Program.bin", and "/mnt/usb/" gives "/mnt/usb//Program.bin" with
// its doubled slash kept. TFTP and FTP use this only as the remote name and stage in /tmp; local
// and web use it for both names. With PathFlag 0, TFTP and FTP ask for the bare "Program.bin",
// while web falls back to the staged file for both names.
INSTANTIATE_TEST_SUITE_P(Requests, BinPathTest,
                         ::testing::Values(BinPathCase{.pszName = "TftpWithPath",
                                                       .usTrans = UPDATE_TRANS_TFTP,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "fw/nvr",
                                                       .pszRemote = "fw/nvr/Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "TftpAltWithPath",
                                                       .usTrans = UPDATE_TRANS_TFTP_ALT,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "fw",
                                                       .pszRemote = "fw/Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "FtpWithPath",
                                                       .usTrans = UPDATE_TRANS_FTP,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "/pub",
                                                       .pszRemote = "/pub/Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "TftpWithoutPath",
                                                       .usTrans = UPDATE_TRANS_TFTP,
                                                       .usPathFlag = 0,
                                                       .pszFilePath = "",
                                                       .pszRemote = "Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "FtpWithoutPath",
                                                       .usTrans = UPDATE_TRANS_FTP,
                                                       .usPathFlag = 0,
                                                       .pszFilePath = "",
                                                       .pszRemote = "Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "LocalInPlace",
                                                       .usTrans = UPDATE_TRANS_LOCAL,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "/mnt/usb",
                                                       .pszRemote = "/mnt/usb/Program.bin",
                                                       .pszStaged = "/mnt/usb/Program.bin"},
                                           BinPathCase{.pszName = "LocalTrailingSlash",
                                                       .usTrans = UPDATE_TRANS_LOCAL,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "/mnt/usb/",
                                                       .pszRemote = "/mnt/usb//Program.bin",
                                                       .pszStaged = "/mnt/usb//Program.bin"},
                                           BinPathCase{.pszName = "WebInPlace",
                                                       .usTrans = UPDATE_TRANS_WEB,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "/var/www",
                                                       .pszRemote = "/var/www/Program.bin",
                                                       .pszStaged = "/var/www/Program.bin"},
                                           /* The download lands in the staged file:
                                            * "-path" must not make the head and the
                                            * installation read another one. */
                                           BinPathCase{.pszName = "CloudWithPathStaysStaged",
                                                       .usTrans = UPDATE_TRANS_NIMBUS,
                                                       .usPathFlag = 1,
                                                       .pszFilePath = "/data",
                                                       .pszRemote = "/tmp/Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "CloudWithoutPath",
                                                       .usTrans = UPDATE_TRANS_NIMBUS,
                                                       .usPathFlag = 0,
                                                       .pszFilePath = "",
                                                       .pszRemote = "/tmp/Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"},
                                           BinPathCase{.pszName = "WebWithoutPathIsStaged",
                                                       .usTrans = UPDATE_TRANS_WEB,
                                                       .usPathFlag = 0,
                                                       .pszFilePath = "",
                                                       .pszRemote = "/tmp/Program.bin",
                                                       .pszStaged = "/tmp/Program.bin"}),
                         [](const ::testing::TestParamInfo<BinPathCase> &stInfo)
                         { return stInfo.param.pszName; });

/* For every transfer, with and without "-path": the package whose head is
 * checked (the staged file after a fetch command, the remote name otherwise)
 * is the one that is installed (the staged path), and a fetch or download
 * puts it there. */
TEST(BinPathTest, CheckedPackageIsTheInstalledOne)
{
    // Six transfers times two flags give 12 combinations. They are looped over here instead of
    // listed as cases because the rule is a relation between the two names, not a fixed text for
    // each combination.
    for (std::uint16_t usTrans : {UPDATE_TRANS_TFTP, UPDATE_TRANS_FTP, UPDATE_TRANS_WEB,
                                  UPDATE_TRANS_LOCAL, UPDATE_TRANS_TFTP_ALT, UPDATE_TRANS_NIMBUS})
    {
        for (std::uint16_t usPathFlag : {0, 1})
        {
            // The combinations share the same EXPECT lines, so a failure would not show which one
            // it came from without this trace.
            SCOPED_TRACE(testing::Message() << "trans " << usTrans << " path " << usPathFlag);
            UPDATE_REQUEST_S stReq = {};
            stReq.TransType = usTrans;
            stReq.PathFlag = usPathFlag;
            // The path is set for flag 0 as well, so the request then carries a path that the flag
            // says is not given.
            UPDATE_CopyText(stReq.FilePath, "/mnt/usb");
            char szRemote[UPDATE_PATH_LEN] = {};
            char szStaged[UPDATE_PATH_LEN] = {};
            UPDATE_GetBinPath(&stReq, szRemote, szStaged);
            // For these three the names may differ, as with "/mnt/usb/Program.bin" on the server
            // and the staged file here. For the other three a difference would mean that one file
            // is checked and another one installed.
            bool bFetchCommand = usTrans == UPDATE_TRANS_TFTP || usTrans == UPDATE_TRANS_FTP ||
                                 usTrans == UPDATE_TRANS_TFTP_ALT;
            if (!bFetchCommand)
            {
                EXPECT_STREQ(szRemote, szStaged);
            }
            // Nimbus comes under both checks, so both of its names have to be the staged file. Web
            // and local are left out here because with a path their package is used where it lies,
            // for example "/mnt/usb/Program.bin".
            if (bFetchCommand || usTrans == UPDATE_TRANS_NIMBUS)
            {
                EXPECT_STREQ(szStaged, g_stFetchEnv.pszStagedFile);
            }
        }
    }
}

struct BinDirCase
{
    const char *pszName;
    const char *pszPath;
    // The size the call is told, counting the terminating NUL. The real buffer keeps
    // UPDATE_PATH_LEN bytes, so a small value such as 10 tests the limit without putting the
    // test's own stack at stake. The type is signed, which lets the table pass -5.
    long lSize;
    int iResult;
    const char *pszDir; /* what the out buffer holds afterwards */
    // Searched for as a part of the log. If its first character is NUL, the test demands an
    // entirely empty log instead.
    const char *pszMessage;
};

class BinDirTest : public ::testing::TestWithParam<BinDirCase>
{
};

TEST_P(BinDirTest, DirectoryBeforeThePackageName)
{
    const BinDirCase &stCase = GetParam();
    // Declared before the log because locals are destroyed in reverse order: the log object goes
    // away before the directory that holds its file.
    UPDATE_TestDir stDir("fetch-bindir");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    // A marker instead of zeros: the failing entries expect to find it again, which proves that a
    // refused path leaves the caller's buffer alone. An empty buffer could not tell "not written"
    // from "cut to nothing".
    char szOut[UPDATE_PATH_LEN] = "untouched";
    EXPECT_EQ(UPDATE_GetBinDir(stCase.pszPath, szOut, stCase.lSize), stCase.iResult);
    EXPECT_STREQ(szOut, stCase.pszDir);
    // Silence is checked as strictly as a message: one unexpected line in the log fails the case,
    // even if result and buffer are right.
    if (stCase.pszMessage[0] == '\0')
    {
        EXPECT_EQ(stLog.Text(), "");
    }
    else
    {
        EXPECT_NE(stLog.Text().find(stCase.pszMessage), std::string::npos) << stLog.Text();
    }
}

// The last path component must be exactly Program.bin: "OldProgram.bin" and "Program.bin.old" are
// refused, and "bin" is shorter than the name, so a comparison counted back from the end must not
// start before the string. The directory keeps its slashes, and a bare name gives ".". The size
// entries pin the limit: "/abcdefgh/" has 10 characters and needs 11 bytes with the NUL, so size
// 10 refuses it with "max 9"; "/abcdefg/" has 9, needs 10 and fits.
INSTANTIATE_TEST_SUITE_P(
    Paths, BinDirTest,
    ::testing::Values(
        BinDirCase{.pszName = "BareName",
                   .pszPath = "Program.bin",
                   .lSize = 512,
                   .iResult = 0,
                   .pszDir = ".",
                   .pszMessage = ""},
        BinDirCase{.pszName = "KeepsTrailingSlash",
                   .pszPath = "/mnt/usb/Program.bin",
                   .lSize = 512,
                   .iResult = 0,
                   .pszDir = "/mnt/usb/",
                   .pszMessage = ""},
        BinDirCase{.pszName = "Staged",
                   .pszPath = "/tmp/Program.bin",
                   .lSize = 512,
                   .iResult = 0,
                   .pszDir = "/tmp/",
                   .pszMessage = ""},
        /* Only the last name counts: the relaunched updater reads the
         * directory followed by "Program.bin". */
        BinDirCase{.pszName = "DirectoryNamedLikeThePackage",
                   .pszPath = "/a/Program.bin/Program.bin",
                   .lSize = 512,
                   .iResult = 0,
                   .pszDir = "/a/Program.bin/",
                   .pszMessage = ""},
        BinDirCase{.pszName = "DirectoryContainingThePackageName",
                   .pszPath = "/tmp/Program.bin.d//Program.bin",
                   .lSize = 512,
                   .iResult = 0,
                   .pszDir = "/tmp/Program.bin.d//",
                   .pszMessage = ""},
        BinDirCase{.pszName = "NameOnlyInADirectory",
                   .pszPath = "/tmp/Program.bin.d/fw.bin",
                   .lSize = 512,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = "update invalid bin file /tmp/Program.bin.d/fw.bin (no "
                                 "Program.bin).\n"},
        BinDirCase{.pszName = "NameWithAPrefix",
                   .pszPath = "/mnt/usb/OldProgram.bin",
                   .lSize = 512,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = "update invalid bin file /mnt/usb/OldProgram.bin (no "
                                 "Program.bin).\n"},
        BinDirCase{.pszName = "NameWithASuffix",
                   .pszPath = "/mnt/usb/Program.bin.old",
                   .lSize = 512,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = "update invalid bin file /mnt/usb/Program.bin.old (no "
                                 "Program.bin).\n"},
        BinDirCase{.pszName = "ShorterThanTheName",
                   .pszPath = "bin",
                   .lSize = 512,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = "update invalid bin file bin (no Program.bin).\n"},
        BinDirCase{.pszName = "NoPackageName",
                   .pszPath = "/mnt/usb/fw.bin",
                   .lSize = 512,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = "update invalid bin file /mnt/usb/fw.bin (no Program.bin).\n"},
        BinDirCase{.pszName = "DirectoryFillsBuffer",
                   .pszPath = "/abcdefgh/Program.bin",
                   .lSize = 10,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = "update invalid bin file /abcdefgh/Program.bin (unexpected "
                                 "size 10, max 9).\n"},
        BinDirCase{.pszName = "DirectoryJustFits",
                   .pszPath = "/abcdefg/Program.bin",
                   .lSize = 10,
                   .iResult = 0,
                   .pszDir = "/abcdefg/",
                   .pszMessage = ""},
        BinDirCase{.pszName = "SizeOne",
                   .pszPath = "/tmp/Program.bin",
                   .lSize = 1,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = ""},
        BinDirCase{.pszName = "NegativeSize",
                   .pszPath = "/tmp/Program.bin",
                   .lSize = -5,
                   .iResult = -1,
                   .pszDir = "untouched",
                   .pszMessage = ""}),
    [](const ::testing::TestParamInfo<BinDirCase> &stInfo) { return stInfo.param.pszName; });

/* Hand-overs that end before anything is extracted or run. The values are
 * chosen so that a broken check still reaches no command on the host: the
 * bad address also fails the shell-safety check. */
struct GetFileCase
{
    const char *pszName;
    std::uint16_t usTrans;
    const char *pszAddr;
    bool bHeaderOnly; /* a local package of 4096 zero bytes, no descriptor; else none */
    int iResult;
    // Only a part of the output, so other lines printed around it do not matter.
    const char *pszConsole;
    const char *pszRate; /* the progress file afterwards; empty: not written */
};

class GetFileTest : public ::testing::TestWithParam<GetFileCase>
{
};

TEST_P(GetFileTest, StopsBeforeTheRelaunch)
{
    const GetFileCase &stCase = GetParam();
    UPDATE_TestDir stDir("fetch-getfile");
    UPDATE_TestPackagePlace stPlace(stDir.File("staged.bin"));
    UPDATE_STATUS_ENV_S stSaved = g_stStatusEnv;
    std::string stRate = stDir.File("update_rate.log");
    g_stStatusEnv.pszRateFile = stRate.c_str();
    g_stUpdateStatus = {};
    ASSERT_EQ(UPDATE_InitMtdMap(&g_pstMtdMap), 0);
    if (stCase.bHeaderOnly)
    {
        UPDATE_WriteTestFile(stDir.File("Program.bin"),
                             std::string(UPDATE_PACKAGE_HEAD_SIZE, '\0'));
    }
    UPDATE_REQUEST_S stReq = {};
    stReq.TransType = stCase.usTrans;
    stReq.PathFlag = stCase.usTrans == UPDATE_TRANS_LOCAL ? 1 : 0;
    UPDATE_CopyText(stReq.FilePath, stDir.Path().c_str());
    UPDATE_CopyText(stReq.RemoteAddr, stCase.pszAddr);

    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_GetFile(&stReq, "word ");
    std::string stConsole = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_NE(stConsole.find(stCase.pszConsole), std::string::npos) << stConsole;
    EXPECT_EQ(stConsole.find("Launch update cmd"), std::string::npos) << stConsole;
    EXPECT_EQ(UPDATE_ReadTestFile(stRate), stCase.pszRate);
    g_stStatusEnv = stSaved;
    g_stUpdateStatus = {};
}

INSTANTIATE_TEST_SUITE_P(
    Requests, GetFileTest,
    ::testing::Values(GetFileCase{.pszName = "UnknownTransfer",
                                  .usTrans = 7,
                                  .pszAddr = "1.2.3.4",
                                  .bHeaderOnly = false,
                                  .iResult = -1,
                                  .pszConsole = "Usage: update PROTOCOL",
                                  .pszRate = ""},
                      GetFileCase{.pszName = "TftpWithoutAddress",
                                  .usTrans = UPDATE_TRANS_TFTP,
                                  .pszAddr = "",
                                  .bHeaderOnly = false,
                                  .iResult = -1,
                                  .pszConsole = "Usage: update PROTOCOL",
                                  .pszRate = ""},
                      GetFileCase{.pszName = "TftpBadAddress",
                                  .usTrans = UPDATE_TRANS_TFTP,
                                  .pszAddr = "192.168.1.1;x",
                                  .bHeaderOnly = false,
                                  .iResult = -1,
                                  .pszConsole = "invalid remote address: 192.168.1.1;x\n",
                                  .pszRate = ""},
                      GetFileCase{.pszName = "NoPackage",
                                  .usTrans = UPDATE_TRANS_LOCAL,
                                  .pszAddr = "",
                                  .bHeaderOnly = false,
                                  .iResult = -1,
                                  .pszConsole = "Get File failed.",
                                  .pszRate = "101"},
                      GetFileCase{.pszName = "NoDescriptors",
                                  .usTrans = UPDATE_TRANS_LOCAL,
                                  .pszAddr = "",
                                  .bHeaderOnly = true,
                                  .iResult = -1,
                                  .pszConsole = "update failed! please try again!",
                                  .pszRate = "101"}),
    [](const ::testing::TestParamInfo<GetFileCase> &stInfo) { return stInfo.param.pszName; });

/* The relaunch runs code from the package as root: it runs the gate of an
 * ordinary update first, in its order (board, version, signature, CRC, an
 * updater to hand over to), and a package that fails any of it ends before
 * its updater is extracted. No row passes the whole gate, so that nothing is
 * extracted or run on the host: each row but the last fails one check with
 * the next one failing too (a wrong CRC, or no updater). */
struct GateCase
{
    const char *pszName;
    const char *pszPub;           /* the package's public version */
    const char *pszBoards;        /* its compatible board list */
    const char *pszDeviceVersion; /* the version file; null: there is none */
    bool bGoodCrc;                /* the head announces the payload's CRC */
    bool bUpdater;                /* the package carries an updater */
    // Names the gate that stopped the package: -3 for the board, -2 for the version, -4 for the
    // CRC check behind them.
    int iResult;
    const char *pszConsole;
};

class GetFileGateTest : public ::testing::TestWithParam<GateCase>
{
};

TEST_P(GetFileGateTest, PackageIsGatedBeforeItsUpdaterRuns)
{
    const GateCase &stCase = GetParam();
    UPDATE_TestDir stDir("fetch-gate");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_TestPackagePlace stPlace(stDir.File("staged.bin"));
    UPDATE_STATUS_ENV_S stSaved = g_stStatusEnv;
    std::string stRate = stDir.File("update_rate.log");
    g_stStatusEnv.pszRateFile = stRate.c_str();
    g_stUpdateStatus = {};
    ASSERT_EQ(UPDATE_InitMtdMap(&g_pstMtdMap), 0);
    std::string stVersion = stDir.File("version");
    if (stCase.pszDeviceVersion != nullptr)
    {
        UPDATE_WriteTestFile(stVersion, stCase.pszDeviceVersion);
    }
    const UPDATE_IDENTITY_SRC_S stIdentity = {"echo NVR-LAB", "echo U-Boot", stVersion.c_str()};
    const UPDATE_IDENTITY_SRC_S *pstSavedIdentity = g_pstHandOverIdentity;
    g_pstHandOverIdentity = &stIdentity;

    PackageBytes stPkg;
    std::size_t ulSlot =
        static_cast<std::size_t>(g_pstMtdMap->astEntry[UPDATE_MTD_ACTIVEX].iFileIndex) +
        UPDATE_UPDATER_SLOT_FROM_WEB;
    stPkg.SetCount(static_cast<std::uint32_t>(ulSlot + 1));
    if (stCase.bUpdater)
    {
        stPkg.SetSlot(ulSlot, "update", 12, UPDATE_PACKAGE_HEAD_SIZE, 0);
    }
    stPkg.SetText(UPDATE_PACKAGE_HEAD_SIZE, "#!/bin/false");
    const std::uint32_t uCrc = UPDATE_Crc32(
        reinterpret_cast<const unsigned char *>(stPkg.stBytes.data()) + UPDATE_PACKAGE_HEAD_SIZE,
        stPkg.stBytes.size() - UPDATE_PACKAGE_HEAD_SIZE, UPDATE_CRC_INIT);
    stPkg.SetText(0, std::string("B3102.00$lab$") + stCase.pszPub + "$" +
                         std::to_string(static_cast<std::int32_t>(stCase.bGoodCrc ? uCrc : ~uCrc)));
    stPkg.SetText(UPDATE_HEAD_TEXT_LEN, stCase.pszBoards);
    UPDATE_WriteTestFile(stDir.File("Program.bin"), stPkg.stBytes);

    UPDATE_REQUEST_S stReq = {};
    stReq.TransType = UPDATE_TRANS_LOCAL;
    stReq.PathFlag = 1;
    UPDATE_CopyText(stReq.FilePath, stDir.Path().c_str());
    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_GetFile(&stReq, "word ");
    std::string stConsole = ::testing::internal::GetCapturedStdout();
    g_pstHandOverIdentity = pstSavedIdentity;
    g_stStatusEnv = stSaved;
    g_stUpdateStatus = {};

    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_NE(stConsole.find(stCase.pszConsole), std::string::npos) << stConsole;
    /* The refusal reaches the log too. */
    EXPECT_NE(stLog.Text().find(stCase.pszConsole), std::string::npos) << stLog.Text();
    EXPECT_EQ(stConsole.find("replace update"), std::string::npos) << stConsole;
    EXPECT_EQ(stConsole.find("Launch update cmd"), std::string::npos) << stConsole;
    EXPECT_EQ(UPDATE_ReadTestFile(stRate), "101");
}

INSTANTIATE_TEST_SUITE_P(
    Packages, GetFileGateTest,
    ::testing::Values(GateCase{.pszName = "OtherBoard",
                               .pszPub = "B3102",
                               .pszBoards = "KX-2101$KX-2202",
                               .pszDeviceVersion = "PUB:B3101\nINN:B3101.07\n",
                               .bGoodCrc = false,
                               .bUpdater = true,
                               .iResult = -3,
                               .pszConsole = "Board type is not compatible."},
                      GateCase{.pszName = "Older",
                               .pszPub = "B3100",
                               .pszBoards = "NVR-LAB",
                               .pszDeviceVersion = "PUB:B3101\nINN:B3101.07\n",
                               .bGoodCrc = false,
                               .bUpdater = true,
                               .iResult = -2,
                               .pszConsole = "Local version bigger than or equal as update "
                                             "version, not need update!"},
                      GateCase{.pszName = "SameVersion",
                               .pszPub = "B3101",
                               .pszBoards = "NVR-LAB",
                               .pszDeviceVersion = "PUB:B3101\nINN:B3101.07\n",
                               .bGoodCrc = false,
                               .bUpdater = true,
                               .iResult = -2,
                               .pszConsole = "not need update!"},
                      GateCase{.pszName = "NoDeviceVersion",
                               .pszPub = "B3102",
                               .pszBoards = "NVR-LAB",
                               .pszDeviceVersion = nullptr,
                               .bGoodCrc = false,
                               .bUpdater = true,
                               .iResult = -2,
                               .pszConsole = "check update valid failed."},
                      GateCase{.pszName = "WrongCrc",
                               .pszPub = "B3102",
                               .pszBoards = "KX-2101$NVR-LAB",
                               .pszDeviceVersion = "PUB:B3101\nINN:B3101.07\n",
                               .bGoodCrc = false,
                               .bUpdater = false,
                               .iResult = -4,
                               .pszConsole = "update check crc failed."},
                      GateCase{.pszName = "NoUpdater",
                               .pszPub = "B3102",
                               .pszBoards = "KX-2101$NVR-LAB",
                               .pszDeviceVersion = "PUB:B3101\nINN:B3101.07\n",
                               .bGoodCrc = true,
                               .bUpdater = false,
                               .iResult = -1,
                               .pszConsole = "RelocateUpdate failed."}),
    [](const ::testing::TestParamInfo<GateCase> &stInfo) { return stInfo.param.pszName; });

} // namespace

namespace
{

/* The descriptor's name comes from the package and fills its whole field
 * without a NUL; the bytes behind it are no text either. The log line holds
 * the field's 128 characters and nothing beyond them (AddressSanitizer
 * reports a read past the record). The held package has no descriptor, so
 * that nothing is extracted over /tmp/busybox. */
TEST(ReplaceUpdateTest, NameWithoutNulStaysInsideItsField)
{
    UPDATE_TestDir stDir("fetch-replace");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stRecord = UPDATE_CallocArray<UPDATE_FILE_STRUCT_S>(1);
    ASSERT_TRUE(stRecord.IsSet());
    memset(stRecord.Get(), 'A', sizeof(UPDATE_FILE_STRUCT_S));
    memset(stRecord.Get()->FileName, 'N', sizeof(stRecord.Get()->FileName));
    std::string stPackage = stDir.File("absent/Program.bin");
    UPDATE_PACKAGE_S stPkg = {};
    (void)UPDATE_CopyText(stPkg.szBinFile, stPackage.c_str());

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ReplaceUpdate(stRecord.Get(), &stPkg), -1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_NE(stLog.Text().find("read FileName:" + std::string(UPDATE_FILE_NAME_LEN, 'N') +
                                ", FileLength:1094795585, FileOffset: 1094795585, pszBinFile: " +
                                stPackage + "\n"),
              std::string::npos)
        << stLog.Text();
}

} // namespace
