/* Payload CRC speed: UPDATE_Crc32 over 64 MiB in memory beside the plain
 * one-lookup-per-byte loop and Boost.CRC, and UPDATE_CheckCrc on a 256 MiB
 * page-cached package beside a plain read() loop with the same buffer size.
 * Prints the ratios against their targets after the runs. */
#include "bench_data.h"
#include "bench_ratio.h"
#include "common/update_raii.h"
#include "package/update_crc.h"
#include "package/update_package.h"

#include <benchmark/benchmark.h>
#include <boost/crc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using BENCH_BOOST_CRC = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false>;

// Reference version of the CRC: it continues from the uCrc passed in and applies no final XOR, so
// its result can be compared directly with UPDATE_Crc32 when both start from the same value.
std::uint32_t BenchByteLoop(const unsigned char *pucData, std::size_t ulLen, std::uint32_t uCrc)
{
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        // Most significant bit first: the register's top byte, XORed with the data byte, picks the
        // table entry. With a register of 0xFFFFFFFF and the byte 0x31 the index is 0xFF ^ 0x31 =
        // 0xCE.
        uCrc = (uCrc << 8) ^ UPDATE_CRC_TABLE[((uCrc >> 24) ^ pucData[ulPos]) & 0xFF];
    }
    return uCrc;
}

// Global because the benchmark functions take only the state. BenchRunOnPackage fills it before
// the runs and deletes the file after them, so the path is valid only in between.
BENCH_PACKAGE_S g_stPackage;

void BM_UpdateCrc32(benchmark::State &stState)
{
    // Fetched outside the timed loop, so that building the data on a first call is never measured.
    const std::vector<unsigned char> &aucData = BenchData();
    for (auto _ : stState)
    {
        // Keeps the otherwise unused result alive; without it the compiler could drop the call
        // being timed.
        benchmark::DoNotOptimize(UPDATE_Crc32(aucData.data(), aucData.size(), UPDATE_CRC_INIT));
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * aucData.size()));
}

void BM_ByteLoop(benchmark::State &stState)
{
    const std::vector<unsigned char> &aucData = BenchData();
    for (auto _ : stState)
    {
        benchmark::DoNotOptimize(BenchByteLoop(aucData.data(), aucData.size(), UPDATE_CRC_INIT));
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * aucData.size()));
}

void BM_BoostCrc(benchmark::State &stState)
{
    const std::vector<unsigned char> &aucData = BenchData();
    for (auto _ : stState)
    {
        // A new object per iteration restarts from the initial remainder; a reused one would carry
        // on from the previous pass.
        BENCH_BOOST_CRC stCrc;
        stCrc.process_bytes(aucData.data(), aucData.size());
        benchmark::DoNotOptimize(stCrc.checksum());
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * aucData.size()));
}

void BM_CheckCrc(benchmark::State &stState)
{
    for (auto _ : stState)
    {
        if (UPDATE_CheckCrc(g_stPackage.uCrc, g_stPackage.stPath.c_str()) != 0)
        {
            stState.SkipWithError("CRC check failed");
            // SkipWithError only marks the run as failed, so the loop has to be left explicitly.
            break;
        }
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * BENCH_FILE_LEN));
}

/* The I/O floor: the same file from offset 4096, the same 256 KiB heap
 * buffer, nothing done with the bytes. */
void BM_ReadFloor(benchmark::State &stState)
{
    std::vector<unsigned char> aucBuf(UPDATE_IO_CHUNK);
    for (auto _ : stState)
    {
        // Opened in each iteration because the previous pass ended at end of file.
        UPDATE_FdHolder stFd(open(g_stPackage.stPath.c_str(), O_RDONLY));
        (void)lseek(stFd.Get(), static_cast<off_t>(UPDATE_PACKAGE_HEAD_SIZE), SEEK_SET);
        std::size_t ulTotal = 0;
        for (ssize_t lRead; (lRead = read(stFd.Get(), aucBuf.data(), aucBuf.size())) > 0;)
        {
            ulTotal += static_cast<std::size_t>(lRead);
        }
        benchmark::DoNotOptimize(ulTotal);
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * BENCH_FILE_LEN));
}

// MinTime becomes part of the reported name ("/min_time:1.000"), which main looks up; change both
// together.
BENCHMARK(BM_UpdateCrc32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ByteLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BoostCrc)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CheckCrc)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The caller decides bMet because the targets point in different directions: at least 5 for the
// speedups, at most 1.8 for the file pass.
void PrintRatio(const char *pszWhat, double dRatio, const char *pszTarget, bool bMet)
{
    printf("%-44s %6.2f   target %s: %s\n", pszWhat, dRatio, pszTarget, bMet ? "met" : "MISSED");
}

} // namespace

int main(int argc, char *argv[])
{
    /* The three CRCs agree before anything is timed. */
    const unsigned char aucCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    BENCH_BOOST_CRC stBoost;
    stBoost.process_bytes(aucCheck, sizeof(aucCheck));
    const std::vector<unsigned char> &aucData = BenchData();
    // The nine digits pin the absolute value for UPDATE_Crc32 and Boost.CRC; the 64 MiB comparison
    // then checks UPDATE_Crc32 on long input against the plain loop.
    if (UPDATE_Crc32(aucCheck, sizeof(aucCheck), UPDATE_CRC_INIT) != 0x0376E6E7 ||
        stBoost.checksum() != 0x0376E6E7 ||
        UPDATE_Crc32(aucData.data(), aucData.size(), UPDATE_CRC_INIT) !=
            BenchByteLoop(aucData.data(), aucData.size(), UPDATE_CRC_INIT))
    {
        fprintf(stderr, "update_bench_crc: the CRCs disagree\n");
        return 1;
    }
    BenchRatioReporter stReporter;
    // Has to come before the TimeOf calls, since the runs fill the reporter.
    if (BenchRunOnPackage(&argc, argv, "update_bench_crc", &g_stPackage, &stReporter) != 0)
    {
        return 1;
    }

    // TimeOf gives 0.0 for a name that did not run, for example one filtered out on the command
    // line.
    double dCrc = stReporter.TimeOf("BM_UpdateCrc32/min_time:1.000");
    double dByte = stReporter.TimeOf("BM_ByteLoop/min_time:1.000");
    double dBoost = stReporter.TimeOf("BM_BoostCrc/min_time:1.000");
    double dCheck = stReporter.TimeOf("BM_CheckCrc/min_time:2.000");
    double dFloor = stReporter.TimeOf("BM_ReadFloor/min_time:2.000");
    printf("\n");
    // Skips the ratios, and a division by zero, unless all three ran. Both sides process the same
    // bytes, so the time ratio is the speedup: 200 ms against 25 ms prints 8.00, met.
    if (dCrc > 0 && dByte > 0 && dBoost > 0)
    {
        PrintRatio("byte loop time / UPDATE_Crc32 time", dByte / dCrc, ">= 5", dByte / dCrc >= 5);
        PrintRatio("Boost.CRC time / UPDATE_Crc32 time", dBoost / dCrc, ">= 5", dBoost / dCrc >= 5);
    }
    // Here lower is better: 90 ms over a 60 ms floor gives 1.50, met.
    if (dCheck > 0 && dFloor > 0)
    {
        PrintRatio("UPDATE_CheckCrc time / read() floor time", dCheck / dFloor, "<= 1.8",
                   dCheck / dFloor <= 1.8);
    }
    // A missed target is only printed; it does not change the exit status.
    return 0;
}
