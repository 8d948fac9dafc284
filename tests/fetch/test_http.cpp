#include "common/update_exec.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_curl.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "core/update_status.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        g_stFetchEnv.pfnWritePause = CountWritePause;
        s_ulWritePauses = 0;
        s_ulWritePauseUs = 0;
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
    /* The write callback's pauses, counted instead of slept. */
    static int CountWritePause(useconds_t uiMicros)
    {
        s_ulWritePauses++;
        s_ulWritePauseUs += uiMicros;
        return 0;
    }
    static inline std::size_t s_ulWritePauses = 0;
    static inline std::size_t s_ulWritePauseUs = 0;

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

/* The server's log with its byte counts as "*" (a resume's If-Range and what
 * the server made of it stay); every range start checked against the
 * request before it. */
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
                     std::string(stMatch[3]) + " sent=*" + std::string(stMatch.suffix());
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
    ::testing::Values(
        DropCase{.pszName = "ResetOnce",
                 .astServer = {"--reset-after", "50000", "--reset-count", "1"},
                 .iResult = 0,
                 .uiPauses = 1,
                 .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"},
        DropCase{.pszName = "ResetTwice",
                 .astServer = {"--reset-after", "40000", "--reset-count", "2"},
                 .iResult = 0,
                 .uiPauses = 2,
                 .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"},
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
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                           "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"},
        /* A server that answers the resume with the whole file adds nothing
         * to the part: the download starts again from byte 0, without a
         * pause, and brings the whole file. */
        DropCase{.pszName = "ResetThenRangeIgnored",
                 .astServer = {"--reset-after", "50000", "--reset-count", "1", "--ignore-range"},
                 .iResult = 0,
                 .uiPauses = 1,
                 .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                           "GET /Program.bin range=bytes=*- -> 200 sent=* "
                           "if-range=etag:ignored\n"
                           "GET /Program.bin range=- -> 200 sent=*\n"}),
    [](const ::testing::TestParamInfo<DropCase> &stInfo) { return stInfo.param.pszName; });

/* A file that changes on the server between the answers of one download:
 * the first GET drops after 50000 bytes and the later ones serve the
 * changed file (another file of the same size, a shorter one, or the same
 * bytes under new validators). The staged file is never a splice of two:
 * it is the served file or the changed one whole, or nothing. */
struct ChangeCase
{
    const char *pszName;
    std::vector<std::string> astServer;
    int iResult;
    const char *pszStaged; /* "served", "changed" or "none" */
    unsigned int uiPauses;
    const char *pszLog;     /* the server's log, "*" for its byte counts */
    const char *pszMessage; /* a line of the update's log */
};

void PrintTo(const ChangeCase &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class HttpChangeTest : public HttpTest, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(HttpChangeTest, NeverSplicesTwoFiles)
{
    const ChangeCase &stCase = GetParam();
    std::filesystem::create_directory(m_stDir.File("www"));
    std::string stPackage = RandomBytes(150000);
    std::string stChanged = stPackage;
    std::reverse(stChanged.begin(), stChanged.end());
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stPackage);
    UPDATE_WriteTestFile(m_stDir.File("www/changed.bin"), stChanged);
    UPDATE_WriteTestFile(m_stDir.File("www/short.bin"), stChanged.substr(0, 100000));
    std::vector<std::string> astServer = {"--reset-after", "50000", "--change-after", "1"};
    astServer.insert(astServer.end(), stCase.astServer.begin(), stCase.astServer.end());
    StartServer(astServer);

    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), stCase.iResult) << m_stLog.Text();
    EXPECT_EQ(s_uiPauses, stCase.uiPauses);
    EXPECT_EQ(MaskedLog(UPDATE_ReadTestFile(m_stDir.File("http.log"))), stCase.pszLog);
    EXPECT_NE(m_stLog.Text().find(stCase.pszMessage), std::string::npos) << m_stLog.Text();
    std::string stWant = stCase.pszStaged;
    if (stWant == "none")
    {
        EXPECT_FALSE(std::filesystem::exists(m_stStaged));
        EXPECT_FALSE(std::filesystem::exists(m_stStat));
        EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "101");
    }
    else
    {
        EXPECT_TRUE(UPDATE_ReadTestFile(m_stStaged) ==
                    (stWant == "served" ? stPackage : stChanged));
        EXPECT_EQ(UPDATE_ReadTestFile(m_stStat), "Stat:0,DownladRate:100");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HttpChangeTest,
    ::testing::Values(
        /* If-Range names the old file: the server answers with all of the new one, and
         * the download starts again from byte 0 (no pause) into an emptied file. */
        ChangeCase{.pszName = "FileChanged",
                   .astServer = {"--reset-count", "1", "--change-to", "changed.bin"},
                   .iResult = 0,
                   .pszStaged = "changed",
                   .uiPauses = 1,
                   .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                             "GET /Program.bin range=bytes=*- -> 200 sent=* if-range=etag:stale\n"
                             "GET /Program.bin range=- -> 200 sent=*\n",
                   .pszMessage = "Http download again from byte 0\n"},
        /* The server sends the new file's bytes as the rest of the old one. */
        ChangeCase{
            .pszName = "FileChangedIfRangeIgnored",
            .astServer = {"--reset-count", "1", "--change-to", "changed.bin", "--ignore-if-range"},
            .iResult = 4,
            .pszStaged = "none",
            .uiPauses = 1,
            .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                      "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:ignored\n",
            .pszMessage = "Http resume refused: ETag \"lab-2\", the first answer gave \"lab-1\"\n"},
        /* A shorter file under the old validator: only the total tells. */
        ChangeCase{.pszName = "TotalChanged",
                   .astServer = {"--reset-count", "1", "--change-to", "short.bin",
                                 "--change-keeps-validators"},
                   .iResult = 4,
                   .pszStaged = "none",
                   .uiPauses = 1,
                   .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                             "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n",
                   .pszMessage = "Http resume refused: 100000 bytes announced, the first answer "
                                 "announced 150000\n"},
        /* No validator at all: the resume sends no If-Range and checks the total. */
        ChangeCase{
            .pszName = "TotalChangedWithoutValidators",
            .astServer = {"--reset-count", "1", "--change-to", "short.bin", "--validators", "none"},
            .iResult = 4,
            .pszStaged = "none",
            .uiPauses = 1,
            .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                      "GET /Program.bin range=bytes=*- -> 206 sent=*\n",
            .pszMessage = "Http resume refused: 100000 bytes announced, the first answer "
                          "announced 150000\n"},
        /* The same bytes under a new ETag: the server's whole file is taken anew. */
        ChangeCase{.pszName = "ValidatorChanged",
                   .astServer = {"--reset-count", "1"},
                   .iResult = 0,
                   .pszStaged = "served",
                   .uiPauses = 1,
                   .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                             "GET /Program.bin range=bytes=*- -> 200 sent=* if-range=etag:stale\n"
                             "GET /Program.bin range=- -> 200 sent=*\n",
                   .pszMessage = "Http resume answered with the whole file: it changed on the "
                                 "server\n"},
        ChangeCase{
            .pszName = "ValidatorChangedIfRangeIgnored",
            .astServer = {"--reset-count", "1", "--ignore-if-range"},
            .iResult = 4,
            .pszStaged = "none",
            .uiPauses = 1,
            .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                      "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:ignored\n",
            .pszMessage = "Http resume refused: ETag \"lab-2\", the first answer gave \"lab-1\"\n"},
        /* A weak ETag cannot go into If-Range: the resume names the Last-Modified. */
        ChangeCase{.pszName = "WeakETagResumesByDate",
                   .astServer = {"--reset-count", "1", "--validators", "weak,date",
                                 "--change-keeps-validators"},
                   .iResult = 0,
                   .pszStaged = "served",
                   .uiPauses = 1,
                   .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                             "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=date:match\n",
                   .pszMessage = "Http breakpoint transmission fails. err is 0/206\n"},
        ChangeCase{
            .pszName = "WeakETagDateChangedIfRangeIgnored",
            .astServer = {"--reset-count", "1", "--validators", "weak,date", "--ignore-if-range"},
            .iResult = 4,
            .pszStaged = "none",
            .uiPauses = 1,
            .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                      "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=date:ignored\n",
            .pszMessage = "Http resume refused: Last-Modified Mon, 04 Jan 2027 08:00:02 "
                          "GMT, the first answer gave Mon, 04 Jan 2027 08:00:01 GMT\n"},
        /* A new start counts against the resumes of dropped connections: a server
         * that changes its file and drops every connection ends the download after
         * five (the four drops paused, the new start not). */
        ChangeCase{.pszName = "NewStartWithinTheBound",
                   .astServer = {"--change-to", "changed.bin", "--reset-after", "20000"},
                   .iResult = 4,
                   .pszStaged = "none",
                   .uiPauses = 4,
                   .pszLog = "GET /Program.bin range=- -> 200 sent=*\n"
                             "GET /Program.bin range=bytes=*- -> 200 sent=* if-range=etag:stale\n"
                             "GET /Program.bin range=- -> 200 sent=*\n"
                             "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                             "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n"
                             "GET /Program.bin range=bytes=*- -> 206 sent=* if-range=etag:match\n",
                   .pszMessage = "Fail to call curl_easy_perform, err:56"}),
    [](const ::testing::TestParamInfo<ChangeCase> &stInfo) { return stInfo.param.pszName; });

/* The headers of an answer that a resume keeps, each line into a cleared
 * answer. */
struct HeaderCase
{
    const char *pszName;
    std::string stLine;
    std::string stETag;
    const char *pszLastModified;
    long long llRangeTotal;
};

TEST(HttpAnswer, HeaderLines)
{
    const HeaderCase astCases[] = {
        {"ETag", "ETag: \"lab-1\"\r\n", "\"lab-1\"", "", -1},
        {"WeakETagAnyCase", "etag:\t W/\"x\" \r\n", "W/\"x\"", "", -1},
        {"LastModified", "Last-Modified: Mon, 04 Jan 2027 08:00:01 GMT\r\n", "",
         "Mon, 04 Jan 2027 08:00:01 GMT", -1},
        {"ContentRange", "Content-Range: bytes 100-299/300\r\n", "", "", 300},
        {"ContentRangeUnknownTotal", "Content-Range: bytes 100-299/*\r\n", "", "", -1},
        {"BareLineEnd", "ETag: \"a\"\n", "\"a\"", "", -1},
        /* Sent back in a request, a carriage return would start a header of its own. */
        {"CarriageReturnInside", "ETag: \"a\"\rX-Injected: 1\r\n", "", "", -1},
        {"NulInside", std::string("ETag: \"a\0b\"\r\n", 12), "", "", -1},
        {"TooLong", "ETag: \"" + std::string(UPDATE_VALIDATOR_LEN, 'v') + "\"\r\n", "", "", -1},
        {"LongestKept", "ETag: " + std::string(UPDATE_VALIDATOR_LEN - 1, 'v') + "\r\n",
         std::string(UPDATE_VALIDATOR_LEN - 1, 'v'), "", -1},
        {"OtherHeaderOfThatStart", "ETags: \"a\"\r\n", "", "", -1},
        {"OtherHeaderEndingSo", "X-ETag: \"a\"\r\n", "", "", -1},
        {"ContentLength", "Content-Length: 300\r\n", "", "", -1},
    };
    for (const HeaderCase &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        UPDATE_HTTP_ANSWER_S stAnswer = {};
        UPDATE_ClearAnswer(&stAnswer);
        UPDATE_ParseAnswerHeader(stCase.stLine.data(), stCase.stLine.size(), &stAnswer);
        EXPECT_EQ(stAnswer.szETag, stCase.stETag);
        EXPECT_STREQ(stAnswer.szLastModified, stCase.pszLastModified);
        EXPECT_EQ(stAnswer.llRangeTotal, stCase.llRangeTotal);
        EXPECT_EQ(stAnswer.llLength, -1);
    }
}

/* A later line of the same header replaces the earlier one's value, a
 * refused one too (no value then). */
TEST(HttpAnswer, LaterHeaderReplaces)
{
    UPDATE_HTTP_ANSWER_S stAnswer = {};
    UPDATE_ClearAnswer(&stAnswer);
    const std::string astLines[] = {"ETag: \"a\"\r\n", "Last-Modified: D1\r\n", "ETag: \"b\"\r\n"};
    for (const std::string &stLine : astLines)
    {
        UPDATE_ParseAnswerHeader(stLine.data(), stLine.size(), &stAnswer);
    }
    EXPECT_STREQ(stAnswer.szETag, "\"b\"");
    EXPECT_STREQ(stAnswer.szLastModified, "D1");
    const std::string stBad = "ETag: \"c\x01\"\r\n";
    UPDATE_ParseAnswerHeader(stBad.data(), stBad.size(), &stAnswer);
    EXPECT_STREQ(stAnswer.szETag, "");
}

UPDATE_HTTP_ANSWER_S Answer(long lCode, long long llLength, long long llRangeTotal,
                            const char *pszETag, const char *pszDate)
{
    UPDATE_HTTP_ANSWER_S stAnswer = {};
    UPDATE_ClearAnswer(&stAnswer);
    stAnswer.lCode = lCode;
    stAnswer.llLength = llLength;
    stAnswer.llRangeTotal = llRangeTotal;
    UPDATE_CopyText(stAnswer.szETag, pszETag);
    UPDATE_CopyText(stAnswer.szLastModified, pszDate);
    return stAnswer;
}

/* An answer judged against the download's first answer, and the validator
 * that a resume of the first answer sends. */
struct JudgeCase
{
    const char *pszName;
    UPDATE_HTTP_ANSWER_S stFirst;
    UPDATE_HTTP_ANSWER_S stThis;
    long long llFrom;
    UPDATE_ANSWER_E eAnswer;
    const char *pszValidator; /* nullptr: none */
    long long llFirstTotal;
};

TEST(HttpAnswer, JudgedAgainstTheFirstAnswer)
{
    const UPDATE_HTTP_ANSWER_S stFirst = Answer(200, 300, -1, "\"a\"", "D1");
    const UPDATE_HTTP_ANSWER_S stWeak = Answer(200, 300, -1, "W/\"a\"", "D1");
    const UPDATE_HTTP_ANSWER_S stBare = Answer(200, 300, -1, "", "");
    const JudgeCase astCases[] = {
        {"FirstRequestTakesAny", stBare, Answer(200, 10, -1, "", ""), 0, UPDATE_ANSWER_TAKE,
         nullptr, 300},
        {"SameFile", stFirst, Answer(206, 200, 300, "\"a\"", "D1"), 100, UPDATE_ANSWER_TAKE,
         "\"a\"", 300},
        {"OtherETag", stFirst, Answer(206, 200, 300, "\"b\"", "D1"), 100, UPDATE_ANSWER_VALIDATOR,
         "\"a\"", 300},
        {"NoETag", stFirst, Answer(206, 200, 300, "", "D1"), 100, UPDATE_ANSWER_VALIDATOR, "\"a\"",
         300},
        {"WeakFormOfTheETag", stFirst, Answer(206, 200, 300, "W/\"a\"", "D1"), 100,
         UPDATE_ANSWER_VALIDATOR, "\"a\"", 300},
        /* The strong ETag decides; the date may differ. */
        {"SameETagOtherDate", stFirst, Answer(206, 200, 300, "\"a\"", "D2"), 100,
         UPDATE_ANSWER_TAKE, "\"a\"", 300},
        {"SmallerTotal", stFirst, Answer(206, 100, 200, "\"a\"", "D1"), 100, UPDATE_ANSWER_TOTAL,
         "\"a\"", 300},
        {"LargerTotal", stFirst, Answer(206, 300, 400, "\"a\"", "D1"), 100, UPDATE_ANSWER_TOTAL,
         "\"a\"", 300},
        {"TotalNotNamed", stFirst, Answer(206, 200, -1, "\"a\"", "D1"), 100, UPDATE_ANSWER_TOTAL,
         "\"a\"", 300},
        {"WholeFileAgain", stFirst, Answer(200, 300, -1, "\"a\"", "D1"), 100, UPDATE_ANSWER_RESTART,
         "\"a\"", 300},
        {"WeakETagSameDate", stWeak, Answer(206, 200, 300, "W/\"b\"", "D1"), 100,
         UPDATE_ANSWER_TAKE, "D1", 300},
        {"WeakETagOtherDate", stWeak, Answer(206, 200, 300, "W/\"a\"", "D2"), 100,
         UPDATE_ANSWER_VALIDATOR, "D1", 300},
        {"NoValidatorSameTotal", stBare, Answer(206, 200, 300, "\"x\"", ""), 100,
         UPDATE_ANSWER_TAKE, nullptr, 300},
        {"NoValidatorOtherTotal", stBare, Answer(206, 200, 299, "", ""), 100, UPDATE_ANSWER_TOTAL,
         nullptr, 300},
        {"FirstWithoutLength", Answer(200, -1, -1, "\"a\"", ""), Answer(206, 899, 999, "\"a\"", ""),
         100, UPDATE_ANSWER_TAKE, "\"a\"", -1},
        /* The first answer of a 206 (no range was asked) names its total by its range. */
        {"FirstByItsRange", Answer(206, 100, 300, "", ""), Answer(206, 200, 300, "", ""), 100,
         UPDATE_ANSWER_TAKE, nullptr, 300},
        /* Another status ends the download by itself. */
        {"ErrorPage", stFirst, Answer(404, 100, -1, "", ""), 100, UPDATE_ANSWER_TAKE, "\"a\"", 300},
    };
    for (const JudgeCase &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        EXPECT_EQ(UPDATE_JudgeAnswer(&stCase.stFirst, &stCase.stThis, stCase.llFrom),
                  stCase.eAnswer);
        const char *pszValidator = UPDATE_AnswerValidator(&stCase.stFirst);
        EXPECT_STREQ(pszValidator, stCase.pszValidator);
        EXPECT_EQ(UPDATE_AnswerTotal(&stCase.stFirst), stCase.llFirstTotal);
    }
}

/* The resume that an attempt's end asks for, with the judgement of its
 * answer first. */
struct ResumeCase
{
    const char *pszName;
    UPDATE_HTTP_ATTEMPT_S stAttempt;
    long long llTotal;
    UPDATE_RESUME_E eResume;
};

TEST(HttpAnswer, ResumeAfterAnAttempt)
{
    auto fnAttempt = [](int eRc, long lCode, long long llReceived, long long llLength,
                        long long llAnnounced, UPDATE_ANSWER_E eAnswer)
    {
        return UPDATE_HTTP_ATTEMPT_S{.eRc = eRc,
                                     .lCode = lCode,
                                     .llFrom = 0,
                                     .llReceived = llReceived,
                                     .llLength = llLength,
                                     .llAnnounced = llAnnounced,
                                     .eAnswer = eAnswer};
    };
    const ResumeCase astCases[] = {
        {"Complete", fnAttempt(CURLE_OK, 200, 300, 300, 300, UPDATE_ANSWER_TAKE), 300,
         UPDATE_RESUME_NONE},
        {"StallWithData",
         fnAttempt(CURLE_OPERATION_TIMEDOUT, 200, 100, 300, 300, UPDATE_ANSWER_TAKE), 100,
         UPDATE_RESUME_STALL},
        {"StallWithoutData",
         fnAttempt(CURLE_OPERATION_TIMEDOUT, 200, 0, 300, 300, UPDATE_ANSWER_TAKE), 0,
         UPDATE_RESUME_NONE},
        {"Reset", fnAttempt(CURLE_RECV_ERROR, 206, 100, 200, 300, UPDATE_ANSWER_TAKE), 200,
         UPDATE_RESUME_DROP},
        {"ResetOfAnErrorPage", fnAttempt(CURLE_RECV_ERROR, 404, 100, 200, 300, UPDATE_ANSWER_TAKE),
         100, UPDATE_RESUME_NONE},
        {"CleanEndShortOfTheTotal", fnAttempt(CURLE_OK, 206, 100, 100, 300, UPDATE_ANSWER_TAKE),
         200, UPDATE_RESUME_DROP},
        {"WholeFileToAResume",
         fnAttempt(CURLE_WRITE_ERROR, 200, 0, 300, 300, UPDATE_ANSWER_RESTART), 100,
         UPDATE_RESUME_RESTART},
        /* A refused answer ends the download, whatever libcurl made of it. */
        {"RefusedTotal", fnAttempt(CURLE_RECV_ERROR, 206, 0, 100, 200, UPDATE_ANSWER_TOTAL), 100,
         UPDATE_RESUME_NONE},
        {"RefusedValidator", fnAttempt(CURLE_OK, 206, 0, 200, 300, UPDATE_ANSWER_VALIDATOR), 100,
         UPDATE_RESUME_NONE},
    };
    for (const ResumeCase &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        EXPECT_EQ(UPDATE_ResumeKind(&stCase.stAttempt, stCase.llTotal), stCase.eResume);
    }
}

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

/* The write callback pauses once per step of data, however the data is cut
 * into callbacks, and writes every byte in order. */
struct WritePauseCase
{
    const char *pszName;
    std::size_t ulStep;
    std::vector<std::size_t> aulCalls; /* the bytes of each callback */
    std::size_t ulPauses;
};

TEST_F(HttpTest, WriteCallbackPausesPerStepOfData)
{
    const WritePauseCase astCases[] = {
        {.pszName = "many small callbacks",
         .ulStep = 1000,
         .aulCalls = std::vector<std::size_t>(20, 100),
         .ulPauses = 2},
        {.pszName = "few large callbacks", .ulStep = 1000, .aulCalls = {2500, 2500}, .ulPauses = 5},
        {.pszName = "the rest carries over",
         .ulStep = 1000,
         .aulCalls = {999, 1, 999},
         .ulPauses = 1},
        {.pszName = "less than a step", .ulStep = 1000, .aulCalls = {999}, .ulPauses = 0},
        {.pszName = "the device's step",
         .ulStep = UPDATE_WRITE_PAUSE_STEP,
         .aulCalls = std::vector<std::size_t>(129, 16384),
         .ulPauses = 2},
    };
    for (const WritePauseCase &stCase : astCases)
    {
        s_ulWritePauses = 0;
        s_ulWritePauseUs = 0;
        g_stFetchEnv.ulPauseStep = stCase.ulStep;
        std::string stWant;
        {
            UPDATE_FileHolder stFile(fopen(m_stStaged.c_str(), "wb"));
            ASSERT_TRUE(stFile.IsOpen());
            UPDATE_WRITE_SINK_S stSink = {.pfFile = stFile.Get(), .ulUnpaused = 0};
            for (std::size_t ulLen : stCase.aulCalls)
            {
                std::string stData = RandomBytes(ulLen);
                EXPECT_EQ(UPDATE_CurlWrite(stData.data(), 1, ulLen, &stSink), ulLen);
                stWant += stData;
            }
        }
        EXPECT_EQ(s_ulWritePauses, stCase.ulPauses) << stCase.pszName;
        EXPECT_EQ(s_ulWritePauseUs, stCase.ulPauses * UPDATE_WRITE_PAUSE_US) << stCase.pszName;
        EXPECT_TRUE(UPDATE_ReadTestFile(m_stStaged) == stWant) << stCase.pszName;
    }
}

/* A whole download pauses once per step of the bytes it receives, also
 * across a resume, and its file is the package byte for byte. On the
 * device's step a 3 MiB package pays 3 pauses, where libcurl makes at
 * least 192 callbacks of it (16 KiB at most each); a package larger than
 * the write buffer that drops between two of its flushes resumes behind
 * the bytes that reached the file. */
struct DownloadPauseCase
{
    const char *pszName;
    std::size_t ulSize;
    std::size_t ulStep;
    std::vector<std::string> astServer;
    std::size_t ulPauses;
};

void PrintTo(const DownloadPauseCase &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class HttpPauseTest : public HttpTest, public ::testing::WithParamInterface<DownloadPauseCase>
{
};

TEST_P(HttpPauseTest, PausedPerStepOfData)
{
    const DownloadPauseCase &stCase = GetParam();
    std::filesystem::create_directory(m_stDir.File("www"));
    std::string stPackage = RandomBytes(stCase.ulSize);
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), stPackage);
    StartServer(stCase.astServer);
    g_stFetchEnv.ulPauseStep = stCase.ulStep;

    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), 0) << m_stLog.Text();
    EXPECT_EQ(s_ulWritePauses, stCase.ulPauses);
    EXPECT_TRUE(UPDATE_ReadTestFile(m_stStaged) == stPackage)
        << "staged " << UPDATE_ReadTestFile(m_stStaged).size() << " bytes";
    EXPECT_EQ(UPDATE_ReadTestFile(m_stStat), "Stat:0,DownladRate:100");
    EXPECT_EQ(UPDATE_ReadTestFile(m_stRate), "50");
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, HttpPauseTest,
    ::testing::Values(DownloadPauseCase{.pszName = "DeviceStep",
                                        .ulSize = (3UL << 20) + 5,
                                        .ulStep = UPDATE_WRITE_PAUSE_STEP,
                                        .astServer = {},
                                        .ulPauses = 3},
                      DownloadPauseCase{.pszName = "SmallStep",
                                        .ulSize = 150000,
                                        .ulStep = 4096,
                                        .astServer = {},
                                        .ulPauses = 36},
                      DownloadPauseCase{.pszName = "ResetBetweenFlushes",
                                        .ulSize = 1000000,
                                        .ulStep = 4096,
                                        .astServer = {"--reset-after",
                                                      std::to_string(UPDATE_WRITE_BUF_LEN + 70000),
                                                      "--reset-count", "1"},
                                        .ulPauses = 244}),
    [](const ::testing::TestParamInfo<DownloadPauseCase> &stInfo) { return stInfo.param.pszName; });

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

/* libcurl is loaded by the first transfer, not by the program's start. The
 * loader names the library and the reason when it is missing or is not
 * libcurl; without it neither download sends a request or stages a byte. */
TEST_F(HttpTest, WithoutLibcurlNothingIsFetched)
{
    UPDATE_CURL_API_S stApi = {};
    EXPECT_EQ(UPDATE_CurlLoad("libupdate-no-such-curl.so.4", &stApi), -1);
    EXPECT_NE(m_stLog.Text().find("cannot load libupdate-no-such-curl.so.4: "), std::string::npos)
        << m_stLog.Text();
    EXPECT_EQ(UPDATE_CurlLoad("libc.so.6", &stApi), -1);
    EXPECT_NE(m_stLog.Text().find("cannot use libc.so.6: "), std::string::npos) << m_stLog.Text();
    EXPECT_EQ(stApi.pfnEasyInit, nullptr);
    ASSERT_EQ(UPDATE_CurlLoad(UPDATE_CURL_LIBRARY, &stApi), 0);
    EXPECT_NE(stApi.pfnSlistFreeAll, nullptr);

    std::filesystem::create_directory(m_stDir.File("www"));
    UPDATE_WriteTestFile(m_stDir.File("www/Program.bin"), RandomBytes(20000));
    StartServer({});
    g_stFetchEnv.pfnCurlApi = []() -> const UPDATE_CURL_API_S * { return nullptr; };
    EXPECT_EQ(UPDATE_HttpDownload(Url("/Program.bin").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(m_stStaged));
    EXPECT_EQ(UPDATE_FtpDownload("127.0.0.1", "Program.bin", "admin", "secret"), -1);
    EXPECT_FALSE(std::filesystem::exists(m_stStaged));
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
