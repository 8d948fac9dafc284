/* The /proc/mtd counter: the number of lines that begin with "mtd", however
 * long the lines and whatever bytes they hold. */
#include "fuzz_support.h"
#include "board/update_mtd.h"

#include <cstdint>
#include <string>

namespace
{

FUZZ_MEMFILE_S g_stFile;

// Tests each byte position on its own, so "mtd0\nxmtd\nmtd1" gives 2: the "mtd" after the x does
// not follow a line end.
int FUZZ_CountLines(const std::string &stText)
{
    int iCount = 0;
    for (std::size_t ulPos = 0; ulPos < stText.size(); ulPos++)
    {
        bool bLineStart = ulPos == 0 || stText[ulPos - 1] == '\n';
        // compare() clamps to the bytes left, so a text ending in "mt" is simply unequal and
        // nothing past the end is read.
        if (bLineStart && stText.compare(ulPos, 3, "mtd") == 0)
        {
            iCount++;
        }
    }
    return iCount;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stFile = FUZZ_MemFileCreate("mtd");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_MemFileSet(g_stFile, pucData, ulSize);
    // The explicit length keeps NUL bytes, so lines after one still count towards the expected
    // number.
    std::string stText(reinterpret_cast<const char *>(pucData), ulSize);
    int iCount = UPDATE_CountMtdPartsIn(g_stFile.szPath);
    int iExpected = FUZZ_CountLines(stText);
    FUZZ_REQUIRE(iCount == iExpected, "%d partitions counted, %d lines begin with mtd", iCount,
                 iExpected);
    return 0;
}
