#include "common/update_exec.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "core/update_status.h"
#include "support/update_test_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
        m_pfnSavedSleep = g_pfnFetchSleep;
        g_pfnFetchSleep = CountPause;
        s_uiPauses = 0;
    }
    ~HttpTest() override
    {
        StopServer();
        g_pfnFetchSleep = m_pfnSavedSleep;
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

    /* The pauses between attempts, counted instead of slept. */
    static unsigned int CountPause(unsigned int uiSeconds)
    {
        s_uiPauses += uiSeconds;
        return 0;
    }
    static inline unsigned int s_uiPauses = 0;

    UPDATE_TestDir m_stDir;
    UPDATE_TestLog m_stLog;
    unsigned int (*m_pfnSavedSleep)(unsigned int) = nullptr;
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

void PrintTo(const DownloadCase &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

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
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "File too small, maybe no file on website."},
        DownloadCase{.pszName = "ShortErrorPage",
                     .astServer = {"--status", "404"},
                     .pszPath = "/Program.bin",
                     .iResult = 2,
                     .pszStaged = "none",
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
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "File too small, maybe no file on website."},
        DownloadCase{.pszName = "ResetMidBody",
                     .astServer = {"--reset-after", "10000"},
                     .pszPath = "/Program.bin",
                     .iResult = 4,
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "Fail to call curl_easy_perform, err:56"},
        /* Content-Range names the whole package, the body ends before it. */
        DownloadCase{.pszName = "CutAnswer",
                     .astServer = {"--cut", "50000"},
                     .pszPath = "/Program.bin",
                     .iResult = 4,
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "Download incomplete: 100000 of 150000 bytes\n"},
        DownloadCase{.pszName = "RedirectToFtp",
                     .astServer = {},
                     .pszPath = "/to/ftp/self/Program.bin",
                     .iResult = 4,
                     .pszStaged = "none",
                     .pszStat = "none",
                     .pszRate = "101",
                     .pszMessage = "Fail to call curl_easy_perform, err:1"},
        DownloadCase{.pszName = "RedirectToHttp",
                     .astServer = {},
                     .pszPath = "/to/http/self/Program.bin",
                     .iResult = 0,
                     .pszStaged = "package",
                     .pszStat = "Stat:0,DownladRate:100",
                     .pszRate = "50",
                     .pszMessage = ""}),
    [](const ::testing::TestParamInfo<DownloadCase> &stInfo) { return stInfo.param.pszName; });

/* A connection that drops resumes at the byte where it dropped, a bounded
 * number of times, a second apart, and the staged package is the served one
 * byte for byte. A reset may throw away bytes that the server sent but the
 * client had not read yet, so each resume starts at most where the last
 * request's bytes end; the log is compared with its numbers left out. */
struct DropCase
{
    const char *pszName;
    std::vector<std::string> astServer;
    int iResult;
    unsigned int uiPauses;
    const char *pszLog; /* the server's log, "*" for its byte counts */
};

/* The server's log with its byte counts as "*"; every range start checked
 * against the request before it. */
std::string MaskedLog(const std::string &stLog)
{
    static const std::regex stLine(R"(range=(bytes=(\d+)-|-) -> (\d+) sent=(\d+))");
    std::string stMasked;
    long long llEnd = 0;
    std::istringstream stIn(stLog);
    for (std::string stText; std::getline(stIn, stText);)
    {
        std::smatch stMatch;
        if (std::regex_search(stText, stMatch, stLine))
        {
            long long llStart = stMatch[2].matched ? std::stoll(stMatch[2]) : 0;
            EXPECT_LE(llStart, llEnd) << stText;
            llEnd = llStart + std::stoll(stMatch[4]);
            stText = std::string(stMatch.prefix()) +
                     "range=" + (stMatch[2].matched ? "bytes=*-" : "-") + " -> " +
                     std::string(stMatch[3]) + " sent=*";
        }
        stMasked += stText + "\n";
    }
    return stMasked;
}

void PrintTo(const DropCase &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class HttpDropTest : public HttpTest, public ::testing::WithParamInterface<DropCase>
{
};

TEST_P(HttpDropTest, ResumesAtTheDroppedByte)
{
    const DropCase &stCase = GetParam();
    std::filesystem::create_directory(m_stDir.File("www"));
    std::string stPackage = RandomBytes(150000);
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stPackage);
    StartServer(stCase.astServer);

    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), stCase.iResult) << m_stLog.Text();
    EXPECT_EQ(s_uiPauses, stCase.uiPauses);
    EXPECT_EQ(MaskedLog(UPDATE_ReadTestFile(m_stDir.File("http.log"))), stCase.pszLog);
    if (stCase.iResult == 0)
    {
        EXPECT_TRUE(UPDATE_ReadTestFile(m_stStaged) == stPackage);
        EXPECT_EQ(UPDATE_ReadTestFile(m_stStat), "Stat:0,DownladRate:100");
    }
    else
    {
        EXPECT_FALSE(std::filesystem::exists(m_stStaged));
        EXPECT_FALSE(std::filesystem::exists(m_stStat));
        EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "101");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, HttpDropTest,
    ::testing::Values(DropCase{.pszName = "ResetOnce",
                               .astServer = {"--reset-after", "50000", "--reset-count", "1"},
                               .iResult = 0,
                               .uiPauses = 1,
                               .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"},
                      DropCase{.pszName = "ResetTwice",
                               .astServer = {"--reset-after", "40000", "--reset-count", "2"},
                               .iResult = 0,
                               .uiPauses = 2,
                               .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"},
                      /* Nothing of the body came: the next attempt asks for all of it. */
                      DropCase{.pszName = "ResetAfterTheHeaders",
                               .astServer = {"--reset-after", "0", "--reset-count", "1"},
                               .iResult = 0,
                               .uiPauses = 1,
                               .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                                         "GET /Program.bin range=- -> 200 sent=*\n"},
                      /* Five resumes after the first drop, then the download fails. */
                      DropCase{.pszName = "ResetEveryAttempt",
                               .astServer = {"--reset-after", "10000"},
                               .iResult = 4,
                               .uiPauses = 5,
                               .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 206 sent=*\n"},
                      /* A server that answers the resume with the whole file adds nothing
                       * to the part, and the download fails. */
                      DropCase{.pszName = "ResetThenRangeIgnored",
                               .astServer = {"--reset-after", "50000", "--reset-count", "1",
                                             "--ignore-range"},
                               .iResult = 4,
                               .uiPauses = 1,
                               .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                                         "GET /Program.bin range=bytes=*- -> 200 sent=*\n"}),
    [](const ::testing::TestParamInfo<DropCase> &stInfo) { return stInfo.param.pszName; });

/* A staged package that an earlier run left (a "-check", say), root's own,
 * is never taken for this URL's answer: the package is downloaded anew and
 * replaces it. */
TEST_F(HttpTest, LeftoverStagedPackageIsDownloadedAnew)
{
    std::filesystem::create_directory(m_stDir.File("www"));
    const std::string stServed = RandomBytes(20000);
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stServed);
    StartServer({});
    UPDATE_WriteTestFile(m_stStaged, "an earlier run's package");
    ASSERT_EQ(chmod(m_stStaged.c_str(), 0600), 0);
    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), 0);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stStaged), stServed);
    EXPECT_NE(UPDATE_ReadTestFile(m_stDir.File("http.log")).find("GET /Program.bin"),
              std::string::npos);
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

/* An option that libcurl refuses ends the download before any request, as a
 * handle that cannot be set up, and leaves no file behind. */
TEST_F(HttpTest, RefusedOptionEndsBeforeTheRequest)
{
    std::filesystem::create_directory(m_stDir.File("www"));
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), RandomBytes(20000));
    StartServer({});
    g_stFetchEnv.lLowSpeedTime = -1;
    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(m_stStaged));
    EXPECT_NE(m_stLog.Text().find("Fail to set curl option " +
                                  std::to_string(static_cast<int>(CURLOPT_LOW_SPEED_TIME)) +
                                  ", err:43"),
              std::string::npos)
        << m_stLog.Text();
    EXPECT_EQ(UPDATE_ReadTestFile(m_stDir.File("http.log")), "");
}

/* The link targets of the descriptors that a program run by the updater
 * holds, one a line, as the program itself lists them. */
std::string ChildDescriptors(bool bShell, const std::string &stOut)
{
    int iRet =
        bShell
            ? FUNC_ExecCmd(("find /proc/self/fd -mindepth 1 -printf '%l\\n' >" + stOut).c_str())
            : FUNC_RunCmdLine(
                  ("/usr/bin/find /proc/self/fd -mindepth 1 -fprintf " + stOut + " %l\\n").c_str());
    EXPECT_EQ(iRet, 0) << (bShell ? "shell" : "no shell");
    return UPDATE_ReadTestFile(stOut);
}

/* While a download writes the package, programs started through the shell
 * and without it hold none of the updater's files (log, package, status and
 * progress files, all in the test's folder), and the connection's socket is
 * closed on exec. (libcurl's own wakeup socket pair is not: no program runs
 * while the updater holds a handle, but this test runs one.) */
TEST_F(HttpTest, ChildrenHoldNoDescriptorOfTheDownload)
{
    std::filesystem::create_directory(m_stDir.File("www"));
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), RandomBytes(300000));
    StartServer({"--rate", "100000"});
    UPDATE_TestDir stOut("fetch-fds");

    std::atomic<bool> bDone{false};
    int iResult = -100;
    std::thread stWorker(
        [&]
        {
            iResult = UPDATE_HttpDownload(Url("/Program.bin").c_str());
            bDone = true;
        });
    auto fnStagedBytes = [&]
    {
        std::error_code stErr;
        std::uintmax_t ulSize = std::filesystem::file_size(m_stStaged, stErr);
        return stErr ? 0 : ulSize;
    };
    for (int iTry = 0; iTry < 1000 && !bDone && fnStagedBytes() == 0; iTry++)
    {
        usleep(10000);
    }
    EXPECT_GT(fnStagedBytes(), 0U) << "no byte arrived";
    int iNetSockets = 0;
    int iInherited = 0;
    for (const auto &stEntry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        int iFd = std::stoi(stEntry.path().filename().string());
        sockaddr_storage stAddr = {};
        socklen_t ulLen = sizeof(stAddr);
        if (getsockname(iFd, reinterpret_cast<sockaddr *>(&stAddr), &ulLen) == 0 &&
            (stAddr.ss_family == AF_INET || stAddr.ss_family == AF_INET6))
        {
            iNetSockets++;
            iInherited += (fcntl(iFd, F_GETFD) & FD_CLOEXEC) == 0 ? 1 : 0;
        }
    }
    std::string stShell = ChildDescriptors(true, stOut.File("shell"));
    std::string stDirect = ChildDescriptors(false, stOut.File("direct"));
    bool bRanDuringDownload = !bDone;
    stWorker.join();
    ASSERT_TRUE(bRanDuringDownload) << "the download ended before the programs ran";
    EXPECT_EQ(iResult, 0);
    EXPECT_GT(iNetSockets, 0) << "no connection seen";
    EXPECT_EQ(iInherited, 0) << "a connection of libcurl is inherited";
    for (const std::string &stList : {stShell, stDirect})
    {
        EXPECT_NE(stList.find("/proc/"), std::string::npos) << "no listing: " << stList;
        EXPECT_EQ(stList.find(m_stDir.Path().string()), std::string::npos) << stList;
    }
}

/* The download's files in a small tmpfs of their own, the device's /tmp in
 * little: the package, the status and the progress file. */
class SmallTmpTest : public HttpTest
{
  protected:
    void SetUp() override
    {
        if (UPDATE_EnterPrivateMounts() != 0)
        {
            GTEST_SKIP() << "no private mounts: " << strerror(UPDATE_EnterPrivateMounts());
        }
        std::filesystem::create_directory(m_stTmp);
    }
    void TearDown() override
    {
        if (m_bMounted)
        {
            (void)umount2(m_stTmp.c_str(), MNT_DETACH);
        }
    }
    void MountTmp(const std::string &stSize)
    {
        ASSERT_EQ(mount("update-small-tmp", m_stTmp.c_str(), "tmpfs", 0,
                        ("size=" + stSize + ",mode=1777").c_str()),
                  0)
            << strerror(errno);
        m_bMounted = true;
        g_stFetchEnv.pszStagedFile = m_stTmpStaged.c_str();
        g_stStatusEnv.pszDownloadStatFile = m_stTmpStat.c_str();
        g_stStatusEnv.pszRateFile = m_stTmpRate.c_str();
    }
    /* Fills the tmpfs to its last byte. */
    void FillTmp()
    {
        UPDATE_FdHolder stFd(open((m_stTmp + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(stFd.IsOpen());
        std::string stBlock(4096, 'f');
        while (write(stFd.Get(), stBlock.data(), stBlock.size()) > 0)
        {
        }
        ASSERT_EQ(errno, ENOSPC);
        while (write(stFd.Get(), stBlock.data(), 1) > 0)
        {
        }
    }

    std::string m_stTmp = m_stDir.File("tmp");
    std::string m_stTmpStaged = m_stTmp + "/Program.bin";
    std::string m_stTmpStat = m_stTmp + "/download_stat.log";
    std::string m_stTmpRate = m_stTmp + "/update_rate.log";
    bool m_bMounted = false;
};

struct RoomCase
{
    const char *pszSize; /* of the tmpfs */
    int iResult;
    bool bStaged;
    const char *pszRate;
};

/* A package whose announced length is more than the free space is refused
 * before its first byte, with the sizes named; one that fits downloads. */
TEST_F(SmallTmpTest, AnnouncedLengthAgainstFreeSpace)
{
    constexpr RoomCase astCases[] = {
        {.pszSize = "128k", .iResult = 4, .bStaged = false, .pszRate = "101"},
        {.pszSize = "1m", .iResult = 0, .bStaged = true, .pszRate = "50"},
    };
    std::filesystem::create_directory(m_stDir.File("www"));
    std::string stPackage = RandomBytes(150000);
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stPackage);
    StartServer({});
    for (const RoomCase &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszSize);
        MountTmp(stCase.pszSize);
        g_stDownloadStat = {};
        std::size_t ulLogBefore = m_stLog.Text().size();
        EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), stCase.iResult);
        EXPECT_EQ(std::filesystem::exists(m_stTmpStaged), stCase.bStaged);
        if (stCase.bStaged)
        {
            EXPECT_TRUE(UPDATE_ReadTestFile(m_stTmpStaged) == stPackage);
        }
        EXPECT_EQ(UPDATE_ReadTestFile(m_stTmpRate), stCase.pszRate);
        std::string stLogged = m_stLog.Text().substr(ulLogBefore);
        EXPECT_EQ(stLogged.find("No room for the package: 150000 bytes announced, ") !=
                      std::string::npos,
                  !stCase.bStaged)
            << stLogged;
        ASSERT_EQ(umount2(m_stTmp.c_str(), MNT_DETACH), 0);
        m_bMounted = false;
    }
}

/* On a /tmp filled to the last byte, where a download still takes every
 * byte that becomes free, the progress file always holds a number: each new
 * value goes over the old one without giving up the file's space, and a
 * failed download ends with 101. */
TEST_F(SmallTmpTest, FullTmpStillTakesTheFailedProgress)
{
    MountTmp("64k");
    UPDATE_SetProgress(20);
    ASSERT_EQ(UPDATE_ReadTestFile(m_stTmpRate), "20");
    FillTmp();
    std::atomic<bool> bStop{false};
    std::thread stHog(
        [&]
        {
            UPDATE_FdHolder stFd(open((m_stTmp + "/filler").c_str(), O_WRONLY | O_APPEND));
            while (!bStop)
            {
                (void)!write(stFd.Get(), "h", 1);
            }
        });
    int iEmpty = 0;
    for (std::uint32_t uiStep = 0; uiStep < 2000; uiStep++)
    {
        UPDATE_SetProgress(uiStep % 2 == 0 ? 30 : 40);
        iEmpty += UPDATE_ReadTestFile(m_stTmpRate).empty() ? 1 : 0;
    }
    EXPECT_NE(UPDATE_HttpDownload("http://127.0.0.1:1/Program.bin"), 0);
    EXPECT_FALSE(std::filesystem::exists(m_stTmpStaged));
    UPDATE_SetFailed(-1);
    bStop = true;
    stHog.join();
    EXPECT_EQ(iEmpty, 0) << "of 2000 progress values";
    EXPECT_EQ(UPDATE_ReadTestFile(m_stTmpRate), "101");
}

} // namespace
