/* Shared by the CRC and digest benchmarks: 64 MiB of fixed pseudo-random
 * bytes in memory, and a 256 MiB package of them under /tmp, written once so
 * that it sits in the page cache. */
#pragma once

#include "bench_ratio.h"
#include "common/update_raii.h"
#include "package/update_package.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

constexpr std::size_t BENCH_MEM_LEN = 64UL << 20;
constexpr std::size_t BENCH_FILE_LEN = 256UL << 20;

inline const std::vector<unsigned char> &BenchData()
{
    static const std::vector<unsigned char> s_aucData = []
    {
        std::vector<unsigned char> aucData(BENCH_MEM_LEN);
        // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
        std::mt19937_64 stRng(1);
        for (std::size_t ulPos = 0; ulPos < aucData.size(); ulPos += 8)
        {
            std::uint64_t ullWord = stRng();
            std::memcpy(aucData.data() + ulPos, &ullWord, 8);
        }
        return aucData;
    }();
    return s_aucData;
}

struct BENCH_PACKAGE_S
{
    std::string stDir;
    std::string stPath;
    std::uint32_t uCrc = 0;
};

/* 0, or -1 when the package cannot be written. */
inline int BenchMakePackage(BENCH_PACKAGE_S *pstPkg)
{
    char szTemplate[] = "/tmp/update-bench-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return -1;
    }
    pstPkg->stDir = szTemplate;
    pstPkg->stPath = pstPkg->stDir + "/Program.bin";
    UPDATE_FdHolder stFd(open(pstPkg->stPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    const std::vector<unsigned char> &aucData = BenchData();
    for (std::size_t ulDone = 0; ulDone < BENCH_FILE_LEN; ulDone += aucData.size())
    {
        if (write(stFd.Get(), aucData.data(), aucData.size()) !=
            static_cast<ssize_t>(aucData.size()))
        {
            return -1;
        }
    }
    return UPDATE_CountFileCrc(stFd.Get(), &pstPkg->uCrc);
}

inline void BenchRemovePackage(const BENCH_PACKAGE_S &stPkg)
{
    (void)unlink(stPkg.stPath.c_str());
    (void)rmdir(stPkg.stDir.c_str());
}

/* Writes the package, runs the benchmarks that the command line chooses with
 * pstReporter, and removes the package. 0, or 1 when it cannot be written. */
inline int BenchRunOnPackage(int *piArgc, char **argv, const char *pszName, BENCH_PACKAGE_S *pstPkg,
                             BenchRatioReporter *pstReporter)
{
    if (BenchMakePackage(pstPkg) != 0)
    {
        fprintf(stderr, "%s: cannot write the test package under /tmp\n", pszName);
        return 1;
    }
    benchmark::Initialize(piArgc, argv);
    benchmark::RunSpecifiedBenchmarks(pstReporter);
    benchmark::Shutdown();
    BenchRemovePackage(*pstPkg);
    return 0;
}
