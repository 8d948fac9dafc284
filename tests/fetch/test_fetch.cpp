#include "common/update_raii.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "core/update_request.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <array>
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

/* Each hostile value in each field: refused by the field's name, and no
 * command built. The remote name and address stand in tftp's command line,
 * so anything that could change it is refused; the FTP login goes to
 * libcurl alone, where only a line end could start a command of its own on
 * the control connection. */
TEST(LoadCmdTest, HostileValuesRefused)
{
    constexpr std::array<const char *, 11> apszShell = {
        "", "a b", "x;reboot", "x\"y", "x'y", "$(id)", "a`id`", "a\nreboot", "a|b", "a&b", "a>b"};
    constexpr std::array<const char *, 3> apszControl = {"a\nDELE x", "a\r\nDELE x", "a\rb"};
    const struct
    {
        const char *pszField;
        const char *const *ppszValues;
        std::size_t ulCount;
    } astFields[] = {
        {"remote file", apszShell.data(), apszShell.size()},
        {"remote address", apszShell.data(), apszShell.size()},
        {"user name", apszControl.data(), apszControl.size()},
        {"password", apszControl.data(), apszControl.size()},
    };
    for (std::size_t ulField = 0; ulField < std::size(astFields); ulField++)
    {
        const char *pszField = astFields[ulField].pszField;
        for (std::size_t ulValue = 0; ulValue < astFields[ulField].ulCount; ulValue++)
        {
            const char *pszValue = astFields[ulField].ppszValues[ulValue];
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

/* Shell specials are ordinary characters of an FTP login: a password such
 * as "P$w&0#rd" is taken, and only its mask reaches the logged line. An
 * empty password is libcurl's to send; an empty user name logs in as no one. */
TEST(LoadCmdTest, FtpLoginTakesShellSpecials)
{
    const struct
    {
        const char *pszUser;
        const char *pszPassword;
        int iResult;
        const char *pszCmd;
    } astCases[] = {
        {"fw user", "P$w&0#rd", 0, "ftp://fw user:******@10.0.0.2/Program.bin"},
        {"a;b$(id)", "x 'y' \"z\" `id`|>\t", 0, "ftp://a;b$(id):******@10.0.0.2/Program.bin"},
        {"fwuser", "", 0, "ftp://fwuser:******@10.0.0.2/Program.bin"},
        {"", "pw", -1, ""},
    };
    for (const auto &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszUser);
        UPDATE_TestDir stDir("fetch-login");
        UPDATE_TestLog stLog(stDir.File("update.log"));
        char szCmd[UPDATE_LOAD_CMD_LEN] = {};
        EXPECT_EQ(UPDATE_BuildLoadCmd(UPDATE_TRANS_FTP, "10.0.0.2", stCase.pszUser,
                                      stCase.pszPassword, "Program.bin", "", szCmd),
                  stCase.iResult);
        EXPECT_STREQ(szCmd, stCase.pszCmd);
    }
}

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
