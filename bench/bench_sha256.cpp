/* The cover record's SHA-256, which every read of a package computes beside
 * the payload CRC: UPDATE_Sha256Update and UPDATE_Crc32 over 64 MiB in
 * memory, libcrypto's SHA-256 over the same bytes for comparison, and the
 * one read (UPDATE_MeasurePackage: CRC and cover record) on a 256 MiB
 * page-cached package beside the CRC pass alone (UPDATE_CheckCrc). Prints
 * the rates and ratios after the runs. */
#include "bench_data.h"
#include "bench_ratio.h"
#include "common/update_raii.h"
#include "common/update_sha256.h"
#include "package/update_crc.h"
#include "package/update_held.h"
#include "package/update_package.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

BENCH_PACKAGE_S g_stPackage;

void SetBytes(benchmark::State &stState, std::size_t ulLen)
{
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * ulLen));
}

void BM_UpdateCrc32(benchmark::State &stState)
{
    const std::vector<unsigned char> &aucData = BenchData();
    for (auto _ : stState)
    {
        benchmark::DoNotOptimize(UPDATE_Crc32(aucData.data(), aucData.size(), UPDATE_CRC_INIT));
    }
    SetBytes(stState, aucData.size());
}

void BM_UpdateSha256(benchmark::State &stState)
{
    const std::vector<unsigned char> &aucData = BenchData();
    for (auto _ : stState)
    {
        UPDATE_SHA256_S stSha = {};
        UPDATE_Sha256Init(&stSha);
        UPDATE_Sha256Update(&stSha, aucData.data(), aucData.size());
        std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {};
        UPDATE_Sha256Final(&stSha, aucDigest);
        benchmark::DoNotOptimize(aucDigest[0]);
    }
    SetBytes(stState, aucData.size());
}

void BM_LibcryptoSha256(benchmark::State &stState)
{
    const std::vector<unsigned char> &aucData = BenchData();
    for (auto _ : stState)
    {
        unsigned char aucDigest[UPDATE_SHA256_LEN] = {};
        unsigned int uLen = 0;
        if (EVP_Digest(aucData.data(), aucData.size(), aucDigest, &uLen, EVP_sha256(), nullptr) !=
            1)
        {
            stState.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(aucDigest[0]);
    }
    SetBytes(stState, aucData.size());
}

/* The CRC pass alone, as before the cover record. */
void BM_CheckCrc(benchmark::State &stState)
{
    for (auto _ : stState)
    {
        if (UPDATE_CheckCrc(g_stPackage.uCrc, g_stPackage.stPath.c_str()) != 0)
        {
            stState.SkipWithError("CRC check failed");
            break;
        }
    }
    SetBytes(stState, BENCH_FILE_LEN);
}

/* The one read of an update: the CRC and the cover record's digest (no
 * signature digest, as on a device without trust keys). */
void BM_MeasurePackage(benchmark::State &stState)
{
    for (auto _ : stState)
    {
        UPDATE_FdHolder stFd(open(g_stPackage.stPath.c_str(), O_RDONLY | O_CLOEXEC));
        UPDATE_PACKAGE_S stPkg = {};
        if (UPDATE_MeasurePackage(stFd.Get(), -1, BENCH_FILE_LEN, false, &stPkg) != 0 ||
            stPkg.uCrcNum != g_stPackage.uCrc)
        {
            stState.SkipWithError("the read failed");
            break;
        }
    }
    SetBytes(stState, BENCH_FILE_LEN);
}

BENCHMARK(BM_UpdateCrc32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UpdateSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibcryptoSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CheckCrc)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MeasurePackage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char *argv[])
{
    /* Ours and libcrypto's digest agree before anything is timed. */
    const std::vector<unsigned char> &aucData = BenchData();
    UPDATE_SHA256_S stSha = {};
    UPDATE_Sha256Init(&stSha);
    UPDATE_Sha256Update(&stSha, aucData.data(), aucData.size());
    std::uint8_t aucOurs[UPDATE_SHA256_LEN] = {};
    UPDATE_Sha256Final(&stSha, aucOurs);
    unsigned char aucTheirs[UPDATE_SHA256_LEN] = {};
    unsigned int uLen = 0;
    if (EVP_Digest(aucData.data(), aucData.size(), aucTheirs, &uLen, EVP_sha256(), nullptr) != 1 ||
        memcmp(aucOurs, aucTheirs, sizeof(aucOurs)) != 0)
    {
        fprintf(stderr, "update_bench_sha256: the digests disagree\n");
        return 1;
    }
    BenchRatioReporter stReporter;
    if (BenchRunOnPackage(&argc, argv, "update_bench_sha256", &g_stPackage, &stReporter) != 0)
    {
        return 1;
    }

    const double dMiB = static_cast<double>(BENCH_MEM_LEN) / (1 << 20);
    const double dFileMiB = static_cast<double>(BENCH_FILE_LEN) / (1 << 20);
    /* The reporter's times are in the benchmarks' unit, milliseconds. */
    double dCrc = stReporter.TimeOf("BM_UpdateCrc32/min_time:1.000");
    double dSha = stReporter.TimeOf("BM_UpdateSha256/min_time:1.000");
    double dLib = stReporter.TimeOf("BM_LibcryptoSha256/min_time:1.000");
    double dCheck = stReporter.TimeOf("BM_CheckCrc/min_time:2.000");
    double dMeasure = stReporter.TimeOf("BM_MeasurePackage/min_time:2.000");
    printf("\n");
    if (dCrc > 0 && dSha > 0 && dLib > 0 && dCheck > 0 && dMeasure > 0)
    {
        printf("UPDATE_Crc32       %7.0f MiB/s\n", dMiB / dCrc * 1000);
        printf("UPDATE_Sha256      %7.0f MiB/s (%.2f times the CRC's time)\n", dMiB / dSha * 1000,
               dSha / dCrc);
        printf("libcrypto SHA-256  %7.0f MiB/s\n", dMiB / dLib * 1000);
        printf("CRC pass alone     %7.0f MiB/s\n", dFileMiB / dCheck * 1000);
        printf("the one read       %7.0f MiB/s (CRC and cover record: %.2f times the CRC "
               "pass)\n",
               dFileMiB / dMeasure * 1000, dMeasure / dCheck);
    }
    return 0;
}
