#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_http.h"
#include "core/update_status.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

/* The download's files, the status record and the download record point
 * into a scratch folder of the test, and are restored afterwards. */
class HttpTest : public ::testing::Test
{
  protected:
    HttpTest()
        : m_stDir("fetch-http"), m_stLog(m_stDir.File("update.log")),
          m_stStaged(m_stDir.File("Program.bin")), m_stStat(m_stDir.File("download_stat.log")),
          m_stRate(m_stDir.File("update_rate.log"))
    {
        m_stSavedStatus = g_stStatusEnv;
        m_stSavedFetch = g_stFetchEnv;
        g_stStatusEnv.pszRateFile = m_stRate.c_str();
        g_stStatusEnv.pszDownloadStatFile = m_stStat.c_str();
        g_stFetchEnv.pszStagedFile = m_stStaged.c_str();
        g_stUpdateStatus = {};
        g_stDownloadStat = {};
    }
    ~HttpTest() override
    {
        StopServer();
        g_stStatusEnv = m_stSavedStatus;
        g_stFetchEnv = m_stSavedFetch;
        g_stDownloadStat = {};
        g_stUpdateStatus = {};
    }

    /* Starts the lab's HTTP server on a free port, serving stWww. */
    void StartServer(const std::vector<std::string> &astOptions)
    {
        std::string stReady = m_stDir.File("ready");
        std::vector<std::string> astArgs = {"/usr/bin/python3",
                                            (UPDATE_LAB_SERVERS "/httpserve.py"),
                                            "--root",
                                            m_stDir.File("www"),
                                            "--port",
                                            "0",
                                            "--ready",
                                            stReady,
                                            "--log",
                                            m_stDir.File("http.log")};
        astArgs.insert(astArgs.end(), astOptions.begin(), astOptions.end());
        std::vector<char *> apszArgv;
        for (std::string &stArg : astArgs)
        {
            apszArgv.push_back(stArg.data());
        }
        apszArgv.push_back(nullptr);
        m_iServer = fork();
        ASSERT_GE(m_iServer, 0);
        if (m_iServer == 0)
        {
            execv(apszArgv[0], apszArgv.data());
            _exit(127);
        }
        for (int iTry = 0; iTry < 200 && m_iPort == 0; iTry++)
        {
            usleep(50000);
            std::string stText = UPDATE_ReadTestFile(stReady);
            std::size_t ulBlank = stText.find(' ');
            if (ulBlank != std::string::npos && stText.back() == '\n')
            {
                m_iPort = std::stoi(stText.substr(ulBlank + 1));
            }
        }
        ASSERT_NE(m_iPort, 0) << "the test server did not start";
    }
    void StopServer()
    {
        if (m_iServer > 0)
        {
            kill(m_iServer, SIGTERM);
            waitpid(m_iServer, nullptr, 0);
            m_iServer = 0;
        }
    }
    std::string Url(const std::string &stPath) const
    {
        return "http://127.0.0.1:" + std::to_string(m_iPort) + stPath;
    }

    UPDATE_TestDir m_stDir;
    UPDATE_TestLog m_stLog;
    std::string m_stStaged;
    std::string m_stStat;
    std::string m_stRate;
    UPDATE_STATUS_ENV_S m_stSavedStatus = {};
    UPDATE_FETCH_ENV_S m_stSavedFetch = {};
    pid_t m_iServer = 0;
    int m_iPort = 0;
};

std::string RandomBytes(std::size_t ulSize)
{
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
    std::mt19937 stGen(12);
    std::string stBytes(ulSize, '\0');
    for (char &cByte : stBytes)
    {
        cByte = static_cast<char>(stGen() & 0xff);
    }
    return stBytes;
}

struct DownloadCase
{
    const char *pszName;
    std::vector<std::string> astServer; /* options of the test server */
    const char *pszPath;
    int iResult;
    const char *pszStaged;  /* "package", "none", or the byte count left */
    const char *pszStat;    /* the status file afterwards, "none" when removed */
    const char *pszRate;    /* the progress file afterwards */
    const char *pszMessage; /* a log line; empty: no failure logged */
};

class HttpDownloadTest : public HttpTest, public ::testing::WithParamInterface<DownloadCase>
{
};

TEST_P(HttpDownloadTest, ResultFilesAndMessages)
{
    const DownloadCase &stCase = GetParam();
    std::filesystem::create_directory(m_stDir.File("www"));
    std::string stPackage = RandomBytes(150000);
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stPackage);
    StartServer(stCase.astServer);

    EXPECT_EQ(UPDATE_HttpDownload(Url(stCase.pszPath).c_str()), stCase.iResult);
    std::string stStaged =
        std::filesystem::exists(m_stStaged) ? UPDATE_ReadTestFile(m_stStaged) : std::string("none");
    if (std::string(stCase.pszStaged) == "package")
    {
        EXPECT_TRUE(stStaged == stPackage) << "staged " << stStaged.size() << " bytes";
    }
    else if (std::string(stCase.pszStaged) == "none")
    {
        EXPECT_EQ(stStaged, "none");
    }
    else
    {
        EXPECT_EQ(std::to_string(stStaged.size()), stCase.pszStaged);
    }
    EXPECT_EQ(std::filesystem::exists(m_stStat) ? UPDATE_ReadTestFile(m_stStat) : "none",
              stCase.pszStat);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), stCase.pszRate);
    if (stCase.pszMessage[0] != '\0')
    {
        EXPECT_NE(m_stLog.Text().find(stCase.pszMessage), std::string::npos) << m_stLog.Text();
    }
    else
    {
        EXPECT_EQ(m_stLog.Text().find("Fail"), std::string::npos) << m_stLog.Text();
        EXPECT_EQ(m_stLog.Text().find("File too small"), std::string::npos) << m_stLog.Text();
    }
    EXPECT_STREQ(g_stDownloadStat.szUrl, Url(stCase.pszPath).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HttpDownloadTest,
    ::testing::Values(
        DownloadCase{.pszName = "ThreeRedirects",
                     .astServer = {},
                     .pszPath = "/redirect/3/Program.bin",
                     .iResult = 0,
                     .pszStaged = "package",
                     .pszStat = "Stat:0,DownladRate:100",
                     .pszRate = "50",
                     .pszMessage = ""},
        DownloadCase{.pszName = "FourRedirects",
                     .astServer = {},
                     .pszPath = "/redirect/4/Program.bin",
                     .iResult = 4,
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "Http breakpoint transmission fails. err is 47/302\n"},
        DownloadCase{.pszName = "NoLength",
                     .astServer = {"--no-length"},
                     .pszPath = "/Program.bin",
                     .iResult = 2,
                     .pszStaged = "package",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "File too small, maybe no file on website."},
        DownloadCase{.pszName = "ShortErrorPage",
                     .astServer = {"--status", "404"},
                     .pszPath = "/Program.bin",
                     .iResult = 2,
                     .pszStaged = "100",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "Http breakpoint transmission fails. err is 0/404\n"},
        DownloadCase{.pszName = "LongErrorPage",
                     .astServer = {"--status", "404", "--page-size", "10240"},
                     .pszPath = "/Program.bin",
                     .iResult = 0,
                     .pszStaged = "10240",
                     .pszStat = "Stat:0,DownladRate:100",
                     .pszRate = "50",
                     .pszMessage = "Http breakpoint transmission fails. err is 0/404\n"},
        DownloadCase{.pszName = "PageAtTheLimit",
                     .astServer = {"--status", "404", "--page-size", "10239"},
                     .pszPath = "/Program.bin",
                     .iResult = 2,
                     .pszStaged = "10239",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "File too small, maybe no file on website."},
        DownloadCase{.pszName = "ResetMidBody",
                     .astServer = {"--reset-after", "50000"},
                     .pszPath = "/Program.bin",
                     .iResult = 4,
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "Fail to call curl_easy_perform, err:56"}),
    [](const ::testing::TestParamInfo<DownloadCase> &stInfo) { return stInfo.param.pszName; });

TEST_F(HttpTest, StagedPackageIsTakenAsDownloaded)
{
    std::filesystem::create_directory(m_stDir.File("www"));
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), RandomBytes(20000));
    StartServer({});
    UPDATE_WriteTestFile(m_stStaged, "small leftover");
    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), 0);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stStaged), "small leftover");
    EXPECT_FALSE(std::filesystem::exists(m_stStat));
    EXPECT_EQ(UPDATE_ReadTestFile(m_stDir.File("http.log")), "");
    EXPECT_STREQ(g_stDownloadStat.szUrl, "");
}

/* Whatever another user leaves at the staged package's name, or at the
 * download status file's, is not taken for the download: the package is
 * fetched anew into a file of root's own (mode 600, one link), nothing is
 * written through a link or a second name, and a FIFO holds nothing up. */
struct PLANTED_CASE_S
{
    const char *pszName;
    bool bAtStatus; /* planted at the status file instead of the package */
    void (*pfnPlant)(const std::string &stName, const std::string &stVictim);
};

const PLANTED_CASE_S PLANTED_CASES[] = {
    {"OtherUsersPackage", false,
     [](const std::string &stName, const std::string &)
     {
         UPDATE_WriteTestFile(stName, "their package");
         ASSERT_EQ(chown(stName.c_str(), 65534, 65534), 0);
     }},
    {"WorldWritableFile", false,
     [](const std::string &stName, const std::string &)
     {
         UPDATE_WriteTestFile(stName, "");
         ASSERT_EQ(chmod(stName.c_str(), 0666), 0);
     }},
    {"Link", false,
     [](const std::string &stName, const std::string &stVictim)
     { std::filesystem::create_symlink(stVictim, stName); }},
    {"SecondName", false,
     [](const std::string &stName, const std::string &stVictim)
     { std::filesystem::create_hard_link(stVictim, stName); }},
    {"Fifo", false,
     [](const std::string &stName, const std::string &)
     { ASSERT_EQ(mkfifo(stName.c_str(), 0666), 0); }},
    {"FifoAtStatus", true,
     [](const std::string &stName, const std::string &)
     { ASSERT_EQ(mkfifo(stName.c_str(), 0666), 0); }},
    {"LinkAtStatus", true,
     [](const std::string &stName, const std::string &stVictim)
     { std::filesystem::create_symlink(stVictim, stName); }},
};

class PlantedStagedTest : public HttpTest, public ::testing::WithParamInterface<PLANTED_CASE_S>
{
};

TEST_P(PlantedStagedTest, FetchedAnewIntoAFileOfOurOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to lay another user's file";
    }
    const PLANTED_CASE_S &stCase = GetParam();
    std::filesystem::create_directory(m_stDir.File("www"));
    std::string stPackage = RandomBytes(20000);
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stPackage);
    std::string stVictim = m_stDir.File("victim");
    UPDATE_WriteTestFile(stVictim, "precious");
    stCase.pfnPlant(stCase.bAtStatus ? m_stStat : m_stStaged, stVictim);
    StartServer({});

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), 0);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(UPDATE_ReadTestFile(m_stStaged) == stPackage);
    struct stat stInfo = {};
    ASSERT_EQ(lstat(m_stStaged.c_str(), &stInfo), 0);
    EXPECT_TRUE(S_ISREG(stInfo.st_mode));
    EXPECT_EQ(stInfo.st_uid, geteuid());
    EXPECT_EQ(stInfo.st_nlink, 1U);
    EXPECT_EQ(stInfo.st_mode & 07777, 0600U);
    ASSERT_EQ(lstat(m_stStat.c_str(), &stInfo), 0);
    EXPECT_TRUE(S_ISREG(stInfo.st_mode));
    EXPECT_EQ(stInfo.st_mode & 07777, 0644U);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stStat), "Stat:0,DownladRate:100");
    EXPECT_EQ(UPDATE_ReadTestFile(stVictim), "precious");
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedStagedTest, ::testing::ValuesIn(PLANTED_CASES),
                         [](const ::testing::TestParamInfo<PLANTED_CASE_S> &stInfo)
                         { return std::string(stInfo.param.pszName); });

/* The status line is replaced whole: no digits of a longer line survive. */
TEST_F(HttpTest, StatusLineReplacedWhole)
{
    UPDATE_WriteTestFile(m_stStat, "Stat:0,DownladRate:100");
    g_stDownloadStat.ulStat = 0;
    g_stDownloadStat.ulDownladRate = 100;
    EXPECT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stStat), "Stat:1,DownladRate:0");
    EXPECT_EQ(g_stDownloadStat.ulStat, DOWNLOAD_STAT_START);
    EXPECT_FALSE(std::filesystem::exists(m_stRate)) << "the reset reports no progress";
}

struct ProgressCase
{
    double dTotal;
    double dNow;
    const char *pszStat;
    const char *pszRate; /* blended: half the download rate */
};

/* The progress callback: the percentage of this attempt, 0 while the total
 * is unknown, written to the status file and blended into the progress. */
TEST_F(HttpTest, ProgressCallback)
{
    constexpr ProgressCase astCases[] = {
        {.dTotal = 0, .dNow = 0, .pszStat = "Stat:0,DownladRate:0", .pszRate = "0"},
        {.dTotal = 0, .dNow = 5000, .pszStat = "Stat:0,DownladRate:0", .pszRate = "0"},
        {.dTotal = 3000, .dNow = 1000, .pszStat = "Stat:0,DownladRate:33", .pszRate = "16"},
        {.dTotal = 200, .dNow = 199, .pszStat = "Stat:0,DownladRate:99", .pszRate = "49"},
        {.dTotal = 200, .dNow = 200, .pszStat = "Stat:0,DownladRate:100", .pszRate = "50"},
    };
    UPDATE_CopyText(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
    for (const ProgressCase &stCase : astCases)
    {
        EXPECT_EQ(UPDATE_CurlProgress(nullptr, stCase.dTotal, stCase.dNow, 0, 0), 0);
        EXPECT_EQ(UPDATE_ReadTestFile(m_stStat), stCase.pszStat) << stCase.dNow;
        EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), stCase.pszRate) << stCase.dNow;
        EXPECT_EQ(g_stDownloadStat.dTotal, stCase.dTotal);
        EXPECT_EQ(g_stDownloadStat.dNow, stCase.dNow);
    }
}

TEST_F(HttpTest, WriteCallbackWritesThrough)
{
    UPDATE_FileHolder stFile(fopen(m_stStaged.c_str(), "w+b"));
    ASSERT_TRUE(stFile.IsOpen());
    char acData[] = "abcdef";
    EXPECT_EQ(UPDATE_CurlWrite(acData, 1, 6, stFile.Get()), 6U);
    /* Unbuffered and flushed: the bytes are in the file before it closes. */
    EXPECT_EQ(UPDATE_ReadTestFile(m_stStaged), "abcdef");
}

} // namespace
