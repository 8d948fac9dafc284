/* The signature check against the payload CRC pass over the same page-cached
 * package of 32 MiB: UPDATE_SignCheckFd (SHA-512 over the covered bytes and
 * one Ed25519 verification) beside UPDATE_CheckCrc. Prints the ratio. */
#include "bench_ratio.h"
#include "common/update_raii.h"
#include "package/update_package.h"
#include "package/update_sign.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The size of the finished file, signature record included, so both benchmarks report their rates
// over the same length.
constexpr std::size_t BENCH_FILE_LEN = 32UL << 20;

std::string g_stPackage;
std::uint32_t g_uPackageCrc = 0;
UPDATE_TRUST_SET_S g_stSet = {};

void BM_SignCheck(benchmark::State &stState)
{
    for (auto _ : stState)
    {
        // The open is timed on purpose or not at all in neither loop: UPDATE_CheckCrc gets a path,
        // so this side opens the file in each iteration as well.
        UPDATE_FdHolder stFd(open(g_stPackage.c_str(), O_RDONLY | O_CLOEXEC));
        std::size_t ulKey = 0;
        if (UPDATE_SignCheckFd(stFd.Get(), &g_stSet, &ulKey) != UPDATE_SIGN_OK)
        {
            stState.SkipWithError("signature check failed");
            break;
        }
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * BENCH_FILE_LEN));
}

void BM_CheckCrc(benchmark::State &stState)
{
    for (auto _ : stState)
    {
        if (UPDATE_CheckCrc(g_uPackageCrc, g_stPackage.c_str()) != 0)
        {
            stState.SkipWithError("CRC check failed");
            break;
        }
    }
    stState.SetBytesProcessed(static_cast<std::int64_t>(stState.iterations() * BENCH_FILE_LEN));
}

// The minimum time shows up in the run's name as "/min_time:2.000", which main uses for its
// lookup; keep the two in step.
BENCHMARK(BM_SignCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CheckCrc)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/* A package of random bytes, 32 MiB with its record, signed with a new key
 * (the set's only trust key) the way pkgtool signs, its CRC computed last. */
int MakePackage(std::string *pstDir)
{
    char szTemplate[] = "/tmp/update-bench-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr)
    {
        return -1;
    }
    *pstDir = szTemplate;
    g_stPackage = *pstDir + "/Program.bin";
    UPDATE_FdHolder stFd(open(g_stPackage.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Leaves room for the record at the end: the covered bytes plus the record make up
    // BENCH_FILE_LEN.
    const std::uint64_t ullCovered = BENCH_FILE_LEN - UPDATE_SIGN_RECORD_SIZE;
    std::vector<unsigned char> aucData(ullCovered);
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
    std::mt19937_64 stRng(1);
    for (unsigned char &ucByte : aucData)
    {
        ucByte = static_cast<unsigned char>(stRng());
    }
    if (write(stFd.Get(), aucData.data(), aucData.size()) != static_cast<ssize_t>(aucData.size()))
    {
        return -1;
    }
    // Both OpenSSL objects are freed on every return path by their deleters. A failed creation
    // leaves a null pointer, which is tested before first use.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pstKey(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> pstCtx(EVP_MD_CTX_new(),
                                                                   &EVP_MD_CTX_free);
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
    unsigned char aucMsg[UPDATE_SIGN_MESSAGE_LEN] = {};
    UPDATE_SIGN_RECORD_S stRec = {};
    // Both lengths go in as the capacity of their field and come back as the number of bytes
    // written.
    std::size_t ulKeyLen = sizeof(stRec.aucKey);
    std::size_t ulSigLen = sizeof(stRec.aucSignature);
    // The digest is taken while the file holds only the covered bytes; the record cannot be part
    // of it, as it carries the signature made from this digest.
    if (!pstKey || !pstCtx || UPDATE_SignDigest(stFd.Get(), ullCovered, aucDigest) != 0)
    {
        return -1;
    }
    // The signed message is built from the covered length and the digest, so the signature binds
    // both and not the file bytes directly.
    UPDATE_SignMessage(ullCovered, aucDigest, aucMsg);
    // Ed25519 does its own hashing, so OpenSSL wants no digest name here and signs in one
    // EVP_DigestSign call, without separate updates.
    if (EVP_PKEY_get_raw_public_key(pstKey.get(), stRec.aucKey, &ulKeyLen) != 1 ||
        EVP_DigestSignInit(pstCtx.get(), nullptr, nullptr, nullptr, pstKey.get()) != 1 ||
        EVP_DigestSign(pstCtx.get(), stRec.aucSignature, &ulSigLen, aucMsg, sizeof(aucMsg)) != 1)
    {
        return -1;
    }
    stRec.ullCovered = ullCovered;
    stRec.uRecordSize = UPDATE_SIGN_RECORD_SIZE;
    memcpy(stRec.acMagic, UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size());
    // Written at the descriptor's current offset, which has to be the end of the covered bytes for
    // the record to close the file.
    if (write(stFd.Get(), &stRec, sizeof(stRec)) != static_cast<ssize_t>(sizeof(stRec)))
    {
        return -1;
    }
    // The check needs the matching public key in the set. Only entry 0 is filled, which is why the
    // count is 1.
    memcpy(g_stSet.astKey[0].aucKey, stRec.aucKey, sizeof(stRec.aucKey));
    g_stSet.ulCount = 1;
    g_stSet.bEnforce = true;
    // The CRC has to include the record just appended, or UPDATE_CheckCrc would compare the whole
    // file with a value for a shorter one.
    return UPDATE_CountFileCrc(stFd.Get(), &g_uPackageCrc);
}

} // namespace

int main(int argc, char *argv[])
{
    std::string stDir;
    if (MakePackage(&stDir) != 0)
    {
        fprintf(stderr, "update_bench_sign: cannot write the signed test package under /tmp\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter stReporter;
    benchmark::RunSpecifiedBenchmarks(&stReporter);
    benchmark::Shutdown();
    // Unlinked before rmdir, which fails on a directory that still has an entry.
    unlink(g_stPackage.c_str());
    rmdir(stDir.c_str());

    double dSign = stReporter.TimeOf("BM_SignCheck/min_time:2.000");
    double dCrc = stReporter.TimeOf("BM_CheckCrc/min_time:2.000");
    // A time of 0 means that the run is not in the reporter, so the ratio is left out. With 60 ms
    // and 20 ms the line shows 3.00.
    if (dSign > 0 && dCrc > 0)
    {
        printf("\nsignature check time / CRC pass time (32 MiB)   %6.2f\n", dSign / dCrc);
    }
    return 0;
}
