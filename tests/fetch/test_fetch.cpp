#include "common/update_raii.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "core/update_request.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <sys/mount.h>

namespace
{

struct LoadCmdCase
{
    const char *pszName;
    std::uint16_t usTrans;
    const char *pszAddr;
    const char *pszUser;
    const char *pszPassword;
    const char *pszRemote;
    int iResult;
    const char *pszCmd;
    const char *pszRefused; /* name in "Refused value for %s", or empty */
};

class LoadCmdTest : public ::testing::TestWithParam<LoadCmdCase>
{
};

TEST_P(LoadCmdTest, CommandLineOrRefusal)
{
    const LoadCmdCase &stCase = GetParam();
    UPDATE_TestDir stDir("fetch-cmd");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    char szCmd[UPDATE_LOAD_CMD_LEN] = {};
    EXPECT_EQ(UPDATE_BuildLoadCmd(stCase.usTrans, stCase.pszAddr, stCase.pszUser,
                                  stCase.pszPassword, stCase.pszRemote, "", szCmd),
              stCase.iResult);
    EXPECT_STREQ(szCmd, stCase.pszCmd);
    if (stCase.pszRefused[0] != '\0')
    {
        EXPECT_NE(stLog.Text().find(std::string("Refused value for ") + stCase.pszRefused),
                  std::string::npos)
            << stLog.Text();
    }
    else
    {
        EXPECT_EQ(stLog.Text().find("Refused"), std::string::npos) << stLog.Text();
    }
}

/* A remote name that the tftp line cannot hold whole. */
const std::string LONG_REMOTE(480, 'a');

constexpr const char *TFTP_CMD = "mkdir -p /tmp;tftp -g -r fw/Program.bin -l /tmp/Program.bin "
                                 "192.168.1.10 -b 8192 2>>/var/log/update.log";

INSTANTIATE_TEST_SUITE_P(
    Requests, LoadCmdTest,
    ::testing::Values(LoadCmdCase{.pszName = "Tftp",
                                  .usTrans = UPDATE_TRANS_TFTP,
                                  .pszAddr = "192.168.1.10",
                                  .pszUser = "admin",
                                  .pszPassword = "pw",
                                  .pszRemote = "fw/Program.bin",
                                  .iResult = 0,
                                  .pszCmd = TFTP_CMD,
                                  .pszRefused = ""},
                      LoadCmdCase{.pszName = "TftpAlt",
                                  .usTrans = UPDATE_TRANS_TFTP_ALT,
                                  .pszAddr = "192.168.1.10",
                                  .pszUser = "admin",
                                  .pszPassword = "pw",
                                  .pszRemote = "fw/Program.bin",
                                  .iResult = 0,
                                  .pszCmd = TFTP_CMD,
                                  .pszRefused = ""},
                      /* TFTP sends no user name or password, so they are not checked. */
                      LoadCmdCase{.pszName = "TftpIgnoresLogin",
                                  .usTrans = UPDATE_TRANS_TFTP,
                                  .pszAddr = "192.168.1.10",
                                  .pszUser = "a b",
                                  .pszPassword = "x;y",
                                  .pszRemote = "fw/Program.bin",
                                  .iResult = 0,
                                  .pszCmd = TFTP_CMD,
                                  .pszRefused = ""},
                      LoadCmdCase{.pszName = "Ftp",
                                  .usTrans = UPDATE_TRANS_FTP,
                                  .pszAddr = "10.0.0.2",
                                  .pszUser = "fwuser",
                                  .pszPassword = "Pw0rd-7x",
                                  .pszRemote = "Program.bin",
                                  .iResult = 0,
                                  .pszCmd = "ftp://fwuser:******@10.0.0.2/Program.bin",
                                  .pszRefused = ""},
                      /* Cut, the line would run tftp with a cut name and no address. */
                      LoadCmdCase{.pszName = "LineThatDoesNotFitIsNotBuilt",
                                  .usTrans = UPDATE_TRANS_TFTP,
                                  .pszAddr = "192.168.1.10",
                                  .pszUser = "admin",
                                  .pszPassword = "pw",
                                  .pszRemote = LONG_REMOTE.c_str(),
                                  .iResult = -1,
                                  .pszCmd = "",
                                  .pszRefused = ""},
                      LoadCmdCase{.pszName = "LocalRunsNothing",
                                  .usTrans = UPDATE_TRANS_LOCAL,
                                  .pszAddr = "",
                                  .pszUser = "",
                                  .pszPassword = "",
                                  .pszRemote = "/x/Program.bin",
                                  .iResult = 0,
                                  .pszCmd = "",
                                  .pszRefused = ""},
                      LoadCmdCase{.pszName = "WebRunsNothing",
                                  .usTrans = UPDATE_TRANS_WEB,
                                  .pszAddr = "",
                                  .pszUser = "",
                                  .pszPassword = "",
                                  .pszRemote = "Program.bin",
                                  .iResult = 0,
                                  .pszCmd = "",
                                  .pszRefused = ""},
                      LoadCmdCase{.pszName = "UnknownType",
                                  .usTrans = 9,
                                  .pszAddr = "192.168.1.10",
                                  .pszUser = "",
                                  .pszPassword = "",
                                  .pszRemote = "Program.bin",
                                  .iResult = -1,
                                  .pszCmd = "",
                                  .pszRefused = ""}),
    [](const ::testing::TestParamInfo<LoadCmdCase> &stInfo) { return stInfo.param.pszName; });

/* Each value that could change the command, in each field that the command
 * holds: refused by the field's name, and no command built. */
TEST(LoadCmdTest, HostileValuesRefused)
{
    constexpr const char *apszValues[] = {"",      "a b",       "x;reboot", "x\"y", "x'y", "$(id)",
                                          "a`id`", "a\nreboot", "a|b",      "a&b",  "a>b"};
    constexpr const char *apszFields[] = {"remote file", "remote address", "user name", "password"};
    for (std::size_t ulField = 0; ulField < std::size(apszFields); ulField++)
    {
        const char *pszField = apszFields[ulField];
        for (const char *pszValue : apszValues)
        {
            const char *apszArgs[] = {"Program.bin", "10.0.0.2", "admin", "pw"};
            apszArgs[ulField] = pszValue;
            UPDATE_TestDir stDir("fetch-cmd");
            UPDATE_TestLog stLog(stDir.File("update.log"));
            char szCmd[UPDATE_LOAD_CMD_LEN] = {};
            EXPECT_EQ(UPDATE_BuildLoadCmd(UPDATE_TRANS_FTP, apszArgs[1], apszArgs[2], apszArgs[3],
                                          apszArgs[0], "", szCmd),
                      -1)
                << pszField << " '" << pszValue << "'";
            EXPECT_STREQ(szCmd, "");
            EXPECT_NE(stLog.Text().find(std::string("Refused value for ") + pszField + "\n"),
                      std::string::npos)
                << stLog.Text();
        }
    }
}

struct VersionInfoCase
{
    const char *pszName;
    std::size_t ulSize; /* bytes of the package; 0: no file */
    int iResult;
    std::size_t ulHeadLen;
    std::size_t ulCompatLen;
};

class VersionInfoTest : public ::testing::TestWithParam<VersionInfoCase>
{
};

/* A local package: nothing is fetched, the head text and board list are read
 * from the file where it lies, short reads accepted. */
TEST_P(VersionInfoTest, ReadsHeadAndBoardList)
{
    const VersionInfoCase &stCase = GetParam();
    UPDATE_TestDir stDir("fetch-version");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    std::string stPackage = stDir.File("Program.bin");
    std::string stBytes;
    for (std::size_t ulPos = 0; ulPos < stCase.ulSize; ulPos++)
    {
        stBytes += static_cast<char>('A' + ulPos % 26);
    }
    if (stCase.ulSize > 0)
    {
        UPDATE_WriteTestFile(stPackage, stBytes);
    }
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    char szCompat[UPDATE_COMPAT_LIST_LEN + 1] = {};
    EXPECT_EQ(UPDATE_GetVersionInfo(UPDATE_TRANS_LOCAL, "", "", "", stPackage.c_str(), "", szHead,
                                    szCompat),
              stCase.iResult);
    EXPECT_EQ(std::string(szHead), stBytes.substr(0, stCase.ulHeadLen));
    EXPECT_EQ(std::string(szCompat), stBytes.substr(stCase.ulHeadLen, stCase.ulCompatLen));
    EXPECT_EQ(stLog.Text().find("loading Program.bin"), std::string::npos);
    EXPECT_EQ(stLog.Text().find("done!"), std::string::npos);
    if (stCase.iResult != 0)
    {
        EXPECT_NE(stLog.Text().find("Get version failed (error No such file or directory)\n"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, VersionInfoTest,
                         ::testing::Values(VersionInfoCase{.pszName = "Whole",
                                                           .ulSize = 5000,
                                                           .iResult = 0,
                                                           .ulHeadLen = 256,
                                                           .ulCompatLen = 1792},
                                           VersionInfoCase{.pszName = "EndsInBoardList",
                                                           .ulSize = 1000,
                                                           .iResult = 0,
                                                           .ulHeadLen = 256,
                                                           .ulCompatLen = 744},
                                           VersionInfoCase{.pszName = "ShorterThanHead",
                                                           .ulSize = 100,
                                                           .iResult = 0,
                                                           .ulHeadLen = 100,
                                                           .ulCompatLen = 0},
                                           VersionInfoCase{.pszName = "Missing",
                                                           .ulSize = 0,
                                                           .iResult = -1,
                                                           .ulHeadLen = 0,
                                                           .ulCompatLen = 0}),
                         [](const ::testing::TestParamInfo<VersionInfoCase> &stInfo)
                         { return stInfo.param.pszName; });

/* Stands in for tftp: each run writes a part of a package to the
 * staged file, as a transfer cut by a full /tmp or a lost server does, and
 * fails until $FAILS runs have failed. */
constexpr const char *FETCH_STAND_IN = "#!/bin/sh\n"
                                       "n=$(cat \"$RUNS\" 2>/dev/null || echo 0)\n"
                                       "echo $((n + 1)) >\"$RUNS\"\n"
                                       "head -c 5000 /dev/zero >\"$STAGED\"\n"
                                       "[ \"$n\" -ge \"$FAILS\" ]\n";

struct PartialCase
{
    const char *pszName;
    std::uint16_t usTrans;
    const char *pszFails;
    int iResult;
    const char *pszRuns;
    bool bStaged;
};

void PrintTo(const PartialCase &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PartialFetchTest : public ::testing::TestWithParam<PartialCase>
{
};

/* A fetch that fails on every attempt leaves nothing of the package in
 * /tmp; one that succeeds on a later attempt keeps its file. */
TEST_P(PartialFetchTest, FailedFetchLeavesNoPart)
{
    const PartialCase &stCase = GetParam();
    if (UPDATE_EnterPrivateMounts() != 0 ||
        mount("update-test-log", "/var/log", "tmpfs", 0, "mode=0755") != 0)
    {
        GTEST_SKIP() << "no private /var/log for the tools' error output";
    }
    UPDATE_TestDir stDir("fetch-partial");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    std::filesystem::create_directory(stDir.File("bin"));
    UPDATE_WriteTestFile(stDir.File("bin/tftp"), FETCH_STAND_IN);
    std::filesystem::permissions(stDir.File("bin/tftp"), std::filesystem::perms::owner_all);
    std::string stStaged = stDir.File("Program.bin");
    std::string stPath = stDir.File("bin") + ":" + getenv("PATH");
    UPDATE_FETCH_ENV_S stSaved = g_stFetchEnv;
    unsigned int (*pfnSavedSleep)(unsigned int) = g_pfnFetchSleep;
    g_stFetchEnv.pszStagedFile = stStaged.c_str();
    g_pfnFetchSleep = [](unsigned int) -> unsigned int { return 0; };
    std::string stSavedPath = getenv("PATH");
    setenv("PATH", stPath.c_str(), 1);
    setenv("STAGED", stStaged.c_str(), 1);
    setenv("RUNS", stDir.File("runs").c_str(), 1);
    setenv("FAILS", stCase.pszFails, 1);

    EXPECT_EQ(UPDATE_GetRemoteFile(stCase.usTrans, "10.0.0.2", "lab", "pw", "Program.bin", ""),
              stCase.iResult);
    EXPECT_EQ(UPDATE_ReadTestFile(stDir.File("runs")), std::string(stCase.pszRuns) + "\n");
    EXPECT_EQ(std::filesystem::exists(stStaged), stCase.bStaged);

    setenv("PATH", stSavedPath.c_str(), 1);
    g_stFetchEnv = stSaved;
    g_pfnFetchSleep = pfnSavedSleep;
    (void)umount2("/var/log", MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PartialFetchTest,
    ::testing::Values(PartialCase{"TftpFailsThrice", UPDATE_TRANS_TFTP, "3", -1, "3", false},
                      PartialCase{"TftpSecondAttempt", UPDATE_TRANS_TFTP, "1", 0, "2", true}),
    [](const ::testing::TestParamInfo<PartialCase> &stInfo) { return stInfo.param.pszName; });

} // namespace

namespace
{

/* Where a local package lies decides whether it is installed in place or
 * from a copy: in place only when no other user can change the file or
 * replace it under its name. */
struct LOCAL_CASE_S
{
    const char *pszName;
    mode_t ulDirMode; /* the package's folder */
    uid_t uiDirOwner;
    mode_t ulFileMode;
    uid_t uiFileOwner;
    bool bThroughLink; /* the path reaches the folder through a link */
    int iCopy;
};

void PrintTo(const LOCAL_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class LocalPackageTest : public ::testing::TestWithParam<LOCAL_CASE_S>
{
};

TEST_P(LocalPackageTest, CopiedWhenAnotherUserCouldChangeIt)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to lay another user's folder";
    }
    const LOCAL_CASE_S &stCase = GetParam();
    UPDATE_TestDir stDir("fetch-local");
    std::string stFolder = stDir.File("pkg");
    ASSERT_EQ(mkdir(stFolder.c_str(), 0755), 0);
    std::string stPackage = stFolder + "/Program.bin";
    UPDATE_WriteTestFile(stPackage, "package");
    ASSERT_EQ(chmod(stPackage.c_str(), stCase.ulFileMode), 0);
    ASSERT_EQ(chown(stPackage.c_str(), stCase.uiFileOwner, stCase.uiFileOwner), 0);
    ASSERT_EQ(chmod(stFolder.c_str(), stCase.ulDirMode), 0);
    ASSERT_EQ(chown(stFolder.c_str(), stCase.uiDirOwner, stCase.uiDirOwner), 0);
    std::string stPath = stPackage;
    if (stCase.bThroughLink)
    {
        std::filesystem::create_directory_symlink(stFolder, stDir.File("link"));
        stPath = stDir.File("link/Program.bin");
    }
    EXPECT_EQ(UPDATE_IsLocalCopyNeeded(stPath.c_str()), stCase.iCopy);
}

INSTANTIATE_TEST_SUITE_P(
    Places, LocalPackageTest,
    ::testing::Values(LOCAL_CASE_S{"RootFolderAndFile", 0755, 0, 0644, 0, false, 0},
                      LOCAL_CASE_S{"StickySharedFolder", 01777, 0, 0644, 0, false, 0},
                      LOCAL_CASE_S{"ReadOnlyFile", 0755, 0, 0444, 0, false, 0},
                      LOCAL_CASE_S{"FileOthersCanWrite", 0755, 0, 0666, 0, false, 1},
                      LOCAL_CASE_S{"FileGroupCanWrite", 0755, 0, 0664, 0, false, 1},
                      LOCAL_CASE_S{"OtherUsersFile", 0755, 0, 0644, 65534, false, 1},
                      LOCAL_CASE_S{"SharedFolderNotSticky", 0777, 0, 0644, 0, false, 1},
                      LOCAL_CASE_S{"OtherUsersFolder", 0755, 65534, 0644, 0, false, 1},
                      LOCAL_CASE_S{"ThroughALink", 0755, 0, 0644, 0, true, 1}),
    [](const ::testing::TestParamInfo<LOCAL_CASE_S> &stInfo) { return stInfo.param.pszName; });

TEST(LocalPackageCopyTest, RelativeOrMissing)
{
    UPDATE_TestDir stDir("fetch-local");
    EXPECT_EQ(UPDATE_IsLocalCopyNeeded(stDir.File("absent/Program.bin").c_str()), 0);
    UPDATE_WriteTestFile(stDir.File("Program.bin"), "package");
    ASSERT_EQ(chdir(stDir.Path().c_str()), 0);
    EXPECT_EQ(UPDATE_IsLocalCopyNeeded("Program.bin"), 1);
    ASSERT_EQ(chdir("/"), 0);
}

/* The copy is what was read at the time, also when the package is the
 * staged name itself (another user's file there is read once, then replaced
 * by root's), and a later change of the source does not reach it. */
TEST(LocalPackageCopyTest, CopyIsTheStagedPackageOfOurOwn)
{
    UPDATE_TestDir stDir("fetch-local");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_FETCH_ENV_S stSaved = g_stFetchEnv;
    std::string stStaged = stDir.File("Program.bin");
    g_stFetchEnv.pszStagedFile = stStaged.c_str();
    std::string stSource = stDir.File("source.bin");
    for (const std::string &stFrom : {stSource, stStaged})
    {
        UPDATE_WriteTestFile(stFrom, "package bytes " + stFrom);
        ASSERT_EQ(chmod(stFrom.c_str(), 0666), 0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_StageLocalPackage(stFrom.c_str()), 0);
        std::string stConsole = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(stConsole,
                  stFrom + " can be changed by other users, copied to " + stStaged + "\n");
        EXPECT_EQ(UPDATE_ReadTestFile(stStaged), "package bytes " + stFrom);
        struct stat stInfo = {};
        ASSERT_EQ(lstat(stStaged.c_str(), &stInfo), 0);
        EXPECT_EQ(stInfo.st_mode & 07777, 0600U);
        EXPECT_EQ(stInfo.st_nlink, 1U);
    }
    UPDATE_WriteTestFile(stSource, "changed");
    EXPECT_EQ(UPDATE_ReadTestFile(stStaged), "package bytes " + stStaged);
    /* A source that cannot be read leaves no staged package behind. */
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_StageLocalPackage(stDir.File("absent").c_str()), -1);
    (void)::testing::internal::GetCapturedStdout();
    g_stFetchEnv = stSaved;
}

/* An FTP server that accepts the connection and never greets: each of the
 * three attempts ends after the answer time, and nothing is left staged. */
TEST(FtpFetchTest, SilentServerEndsWithinTheAnswerTime)
{
    UPDATE_TestDir stDir("fetch-ftp");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_FdHolder stListen(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uiLen = sizeof(stAddr);
    ASSERT_EQ(bind(stListen.Get(), reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(listen(stListen.Get(), 8), 0);
    ASSERT_EQ(getsockname(stListen.Get(), reinterpret_cast<sockaddr *>(&stAddr), &uiLen), 0);
    std::string stServer = "127.0.0.1:" + std::to_string(ntohs(stAddr.sin_port));

    std::string stStaged = stDir.File("Program.bin");
    UPDATE_FETCH_ENV_S stSaved = g_stFetchEnv;
    unsigned int (*pfnSavedSleep)(unsigned int) = g_pfnFetchSleep;
    g_stFetchEnv.pszStagedFile = stStaged.c_str();
    g_stFetchEnv.lFtpAnswerTime = 1;
    g_pfnFetchSleep = [](unsigned int) -> unsigned int { return 0; };

    EXPECT_EQ(UPDATE_GetRemoteFile(UPDATE_TRANS_FTP, stServer.c_str(), "lab", "Pw0rd-7x",
                                   "Program.bin", ""),
              -1);
    g_stFetchEnv = stSaved;
    g_pfnFetchSleep = pfnSavedSleep;

    EXPECT_FALSE(std::filesystem::exists(stStaged));
    std::string stText = stLog.Text();
    std::size_t ulTimeouts = 0;
    for (std::size_t ulAt = stText.find("ftp: Timeout was reached"); ulAt != std::string::npos;
         ulAt = stText.find("ftp: Timeout was reached", ulAt + 1))
    {
        ulTimeouts++;
    }
    EXPECT_EQ(ulTimeouts, 3U) << stText;
    EXPECT_NE(stText.find("loading cmd: ftp://lab:******@" + stServer + "/Program.bin\n"),
              std::string::npos)
        << stText;
    EXPECT_EQ(stText.find("Pw0rd-7x"), std::string::npos) << stText;
}

} // namespace
