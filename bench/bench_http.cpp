/* HTTP download speed: downloads of a 64 MiB package over loopback by
 * UPDATE_HttpDownload against `curl -o` from the same server (the lab's test
 * server), in one run, in rounds (the first argument, 5 when none). The
 * download pauses 1 ms per UPDATE_WRITE_PAUSE_STEP bytes on purpose; the
 * pauses are counted. Prints each round's times and ratio, the pauses and
 * their bound; then one download paused per 16 KiB (the step of the write
 * callbacks before) for comparison, and the download with one connection
 * reset in the middle (resumed after its 1-second pause) against the clean
 * `curl -o`, and the bytes that the server sent twice. */
#include "fetch/update_http.h"
#include "core/update_status.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr std::size_t BENCH_PACKAGE_LEN = 64UL << 20;
constexpr std::size_t BENCH_OLD_STEP = 16384; /* libcurl's largest write callback */
constexpr int BENCH_ROUNDS = 5;

/* The download's pauses, counted and slept. */
std::size_t g_ulPauses = 0;
int CountedPause(useconds_t uiMicros)
{
    g_ulPauses++;
    return usleep(uiMicros);
}

double Seconds(std::chrono::steady_clock::time_point stStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stStart).count();
}

long FileSize(const std::string &stPath)
{
    struct stat stInfo = {};
    return stat(stPath.c_str(), &stInfo) == 0 ? static_cast<long>(stInfo.st_size) : -1;
}

/* Starts the lab's server on a free port serving stWww with the extra
 * options; its pid and port, port 0 when it did not start. */
std::pair<pid_t, int> StartServer(const std::string &stWww, const std::string &stReady,
                                  const std::vector<std::string> &astExtra)
{
    constexpr const char *pszServer = UPDATE_LAB_SERVERS "/httpserve.py";
    std::vector<std::string> astArgs = {"python3", pszServer, "--root",  stWww,
                                        "--port",  "0",       "--ready", stReady};
    astArgs.insert(astArgs.end(), astExtra.begin(), astExtra.end());
    std::vector<char *> apszArgv;
    for (std::string &stArg : astArgs)
    {
        apszArgv.push_back(stArg.data());
    }
    apszArgv.push_back(nullptr);
    pid_t iServer = fork();
    if (iServer == 0)
    {
        execv("/usr/bin/python3", apszArgv.data());
        _exit(127);
    }
    int iPort = 0;
    for (int iTry = 0; iTry < 200 && iPort == 0; iTry++)
    {
        usleep(50000);
        std::ifstream stIn(stReady);
        long lPid = 0;
        stIn >> lPid >> iPort;
    }
    return {iServer, iPort};
}

/* The body bytes of every request in the server's log. */
long long SentBytes(const std::string &stLog)
{
    std::ifstream stIn(stLog);
    long long llSent = 0;
    for (std::string stLine; std::getline(stIn, stLine);)
    {
        std::size_t ulAt = stLine.rfind("sent=");
        llSent += ulAt == std::string::npos ? 0 : std::stoll(stLine.substr(ulAt + 5));
    }
    return llSent;
}

} // namespace

int main(int argc, char **argv)
{
    int iRounds = BENCH_ROUNDS;
    if (argc > 1)
    {
        char *pcEnd = nullptr;
        const long lRounds = strtol(argv[1], &pcEnd, 10);
        if (pcEnd == argv[1] || *pcEnd != '\0' || lRounds < 1 || lRounds > 1000)
        {
            fprintf(stderr, "usage: update_bench_http [ROUNDS 1..1000]\n");
            return 2;
        }
        iRounds = static_cast<int>(lRounds);
    }
    char szDir[] = "/tmp/update-bench-http-XXXXXX";
    if (mkdtemp(szDir) == nullptr)
    {
        perror("mkdtemp");
        return 1;
    }
    std::string stDir = szDir;
    std::string stWww = stDir + "/www";
    mkdir(stWww.c_str(), 0755);
    {
        // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
        std::mt19937_64 stGen(7);
        std::vector<std::uint64_t> aullData(BENCH_PACKAGE_LEN / sizeof(std::uint64_t));
        for (std::uint64_t &ullWord : aullData)
        {
            ullWord = stGen();
        }
        std::ofstream stOut(stWww + "/Program.bin", std::ios::binary);
        stOut.write(reinterpret_cast<const char *>(aullData.data()),
                    static_cast<std::streamsize>(BENCH_PACKAGE_LEN));
    }

    auto [iServer, iPort] = StartServer(stWww, stDir + "/ready", {});
    if (iPort == 0)
    {
        fprintf(stderr, "the test server did not start\n");
        return 1;
    }
    std::string stUrl = "http://127.0.0.1:" + std::to_string(iPort) + "/Program.bin";

    std::string stStaged = stDir + "/Program.bin";
    std::string stStat = stDir + "/download_stat.log";
    std::string stRate = stDir + "/update_rate.log";
    g_stFetchEnv.pszStagedFile = stStaged.c_str();
    g_stStatusEnv.pszDownloadStatFile = stStat.c_str();
    g_stStatusEnv.pszRateFile = stRate.c_str();

    g_stFetchEnv.pfnWritePause = CountedPause;
    double dMiB = static_cast<double>(BENCH_PACKAGE_LEN) / (1 << 20);
    std::string stCurlOut = stDir + "/curl.bin";
    std::string stCmd = "curl -s -o " + stCurlOut + " " + stUrl;
    printf("package                %.0f MiB over loopback HTTP, %d rounds\n", dMiB, iRounds);
    int iRet = 0;
    int iCurl = 0;
    double dCurl = 0;
    std::vector<double> adRatios;
    std::size_t ulPauses = 0;
    for (int iRound = 1; iRound <= iRounds; iRound++)
    {
        (void)unlink(stStaged.c_str());
        g_ulPauses = 0;
        auto stStart = std::chrono::steady_clock::now();
        iRet |= UPDATE_HttpDownload(stUrl.c_str());
        double dUpdate = Seconds(stStart);
        ulPauses = g_ulPauses;
        stStart = std::chrono::steady_clock::now();
        iCurl |= system(stCmd.c_str());
        dCurl = Seconds(stStart);
        adRatios.push_back(dUpdate / dCurl);
        printf("round %d: UPDATE_HttpDownload %.3f s (%.0f MiB/s, %ld bytes), curl -o %.3f s "
               "(%.0f MiB/s, %ld bytes), ratio %.2f\n",
               iRound, dUpdate, dMiB / dUpdate, FileSize(stStaged), dCurl, dMiB / dCurl,
               FileSize(stCurlOut), dUpdate / dCurl);
    }
    std::sort(adRatios.begin(), adRatios.end());
    printf("ratio UPDATE_HttpDownload / curl: median %.2f, %.2f to %.2f (results %d, %d)\n",
           adRatios[adRatios.size() / 2], adRatios.front(), adRatios.back(), iRet, iCurl);
    double dBound =
        static_cast<double>(UPDATE_WRITE_PAUSE_STEP) / (UPDATE_WRITE_PAUSE_US * 1e-6) / (1 << 20);
    printf("pauses: %zu of %u us, one per %zu bytes; their bound %.0f MiB/s, at least %.3f s\n",
           ulPauses, UPDATE_WRITE_PAUSE_US, UPDATE_WRITE_PAUSE_STEP, dBound, dMiB / dBound);

    /* The same pause per 16 KiB received, as after every write callback of
     * 16 KiB before. */
    (void)unlink(stStaged.c_str());
    g_ulPauses = 0;
    g_stFetchEnv.ulPauseStep = BENCH_OLD_STEP;
    auto stStart = std::chrono::steady_clock::now();
    iRet |= UPDATE_HttpDownload(stUrl.c_str());
    double dOld = Seconds(stStart);
    g_stFetchEnv.ulPauseStep = UPDATE_WRITE_PAUSE_STEP;
    printf("paused per %zu bytes:  %.2f s, %zu pauses, ratio to the last curl -o %.1f\n",
           BENCH_OLD_STEP, dOld, g_ulPauses, dOld / dCurl);

    kill(iServer, SIGTERM);
    waitpid(iServer, nullptr, 0);

    /* One reset half-way through the package, then the resume. */
    std::string stLog = stDir + "/reset.log";
    auto [iResetServer, iResetPort] =
        StartServer(stWww, stDir + "/ready-reset",
                    {"--log", stLog, "--reset-after", std::to_string(BENCH_PACKAGE_LEN / 2),
                     "--reset-count", "1"});
    if (iResetPort == 0)
    {
        fprintf(stderr, "the test server did not start\n");
        return 1;
    }
    (void)unlink(stStaged.c_str());
    std::string stResetUrl = "http://127.0.0.1:" + std::to_string(iResetPort) + "/Program.bin";
    stStart = std::chrono::steady_clock::now();
    int iReset = UPDATE_HttpDownload(stResetUrl.c_str());
    double dReset = Seconds(stStart);
    kill(iResetServer, SIGTERM);
    waitpid(iResetServer, nullptr, 0);
    std::string stCmp = "cmp -s " + stStaged + " " + stWww + "/Program.bin";
    int iSame = system(stCmp.c_str());
    long long llTwice = SentBytes(stLog) - static_cast<long long>(BENCH_PACKAGE_LEN);
    printf("with one reset         %.2f s, %.1f MiB/s (result %d, %s)\n", dReset, dMiB / dReset,
           iReset, iSame == 0 ? "the package byte for byte" : "NOT the package");
    printf("ratio with one reset / curl: %.1f (1 s of it the pause before the resume)\n",
           dReset / dCurl);
    printf("bytes sent twice: %lld (sent before the reset, never read)\n", llTwice);

    std::string stClean = "rm -rf " + stDir;
    return system(stClean.c_str()) == 0 && iRet == 0 && iCurl == 0 && iReset == 0 && iSame == 0 ? 0
                                                                                                : 1;
}
