/* The download status reader on any file content: a record of the written
 * form "Stat:%u,DownladRate:%u" gives its two numbers, a file that does not
 * begin with "Stat:" gives 0 and 0, a missing file the failed state 4. */
#include "fuzz_support.h"
#include "core/update_status.h"

#include <cstdint>
#include <string>

namespace
{

FUZZ_MEMFILE_S g_stFile;

/* The digits at ulPos (at most nine, so that they fit), or -1. */
long long FUZZ_Number(const std::string &stText, std::size_t *pulPos)
{
    std::size_t ulStart = *pulPos;
    long long llValue = 0;
    while (*pulPos < stText.size() && *pulPos - ulStart < 10 && stText[*pulPos] >= '0' &&
           stText[*pulPos] <= '9')
    {
        llValue = llValue * 10 + (stText[*pulPos] - '0');
        (*pulPos)++;
    }
    std::size_t ulDigits = *pulPos - ulStart;
    bool bMore = *pulPos < stText.size() && stText[*pulPos] >= '0' && stText[*pulPos] <= '9';
    return ulDigits == 0 || ulDigits > 9 || bMore ? -1 : llValue;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stFile = FUZZ_TmpFileCreate("download_stat.log");
    g_stStatusEnv.pszDownloadStatFile = g_stFile.szPath;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_MemFileSet(g_stFile, pucData, ulSize);
    std::string stText(reinterpret_cast<const char *>(pucData), ulSize);
    std::uint32_t ulRate = 0xA5A5A5A5;
    std::uint32_t ulStat = 0xA5A5A5A5;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    FUZZ_REQUIRE(ulRate != 0xA5A5A5A5 && ulStat != 0xA5A5A5A5, "a value not stored");
    if (stText.compare(0, 5, "Stat:") != 0)
    {
        FUZZ_REQUIRE(ulStat == 0 && ulRate == 0, "Stat %u, rate %u without a record", ulStat,
                     ulRate);
        return 0;
    }
    std::size_t ulPos = 5;
    long long llStat = FUZZ_Number(stText, &ulPos);
    if (llStat < 0)
    {
        return 0;
    }
    FUZZ_REQUIRE(ulStat == llStat, "Stat %u, written %lld", ulStat, llStat);
    long long llRate = -1;
    if (stText.compare(ulPos, 13, ",DownladRate:") == 0)
    {
        ulPos += 13;
        llRate = FUZZ_Number(stText, &ulPos);
    }
    else
    {
        FUZZ_REQUIRE(ulRate == 0, "rate %u without its field", ulRate);
    }
    if (llRate >= 0)
    {
        FUZZ_REQUIRE(ulRate == llRate, "rate %u, written %lld", ulRate, llRate);
    }
    return 0;
}
