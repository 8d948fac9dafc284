/* The line editor of the boot-loader question, on any key sequence and any
 * buffer size from 1 to 512 bytes: it never writes past the buffer, stores at
 * most its size less one printable characters, ends the line only on a
 * carriage return and leaves an empty answer at the end of input. */
#include "fuzz_support.h"
#include "install/update_confirm.h"

#include <cstdint>

namespace
{

FUZZ_MEMFILE_S g_stKeys;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stKeys = FUZZ_MemFileCreate("keys");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    if (ulSize == 0)
    {
        return 0;
    }
    /* The first byte picks the buffer: 1 to 256 bytes, or the answer's 512. */
    std::size_t ulBufLen = pucData[0] == 0xFF ? UPDATE_ANSWER_LEN : pucData[0] + 1U;
    const std::uint8_t *pucKeys = pucData + 1;
    std::size_t ulKeys = ulSize - 1;
    FUZZ_MemFileSet(g_stKeys, pucKeys, ulKeys);
    if (dup2(g_stKeys.iFd, STDIN_FILENO) < 0 || lseek(STDIN_FILENO, 0, SEEK_SET) != 0)
    {
        perror("keys on standard input");
        abort();
    }

    std::unique_ptr<char[]> pcBuf(new char[ulBufLen]);
    std::memset(pcBuf.get(), 'x', ulBufLen);
    int iRet = UPDATE_ReadLine(pcBuf.get(), ulBufLen);
    bool bReturn = std::memchr(pucKeys, 13, ulKeys) != nullptr;
    FUZZ_REQUIRE(iRet == (bReturn ? 0 : -1), "result %d, carriage return %d", iRet, bReturn);
    std::size_t ulLen = strnlen(pcBuf.get(), ulBufLen);
    FUZZ_REQUIRE(ulLen < ulBufLen, "answer not terminated in its %zu bytes", ulBufLen);
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        unsigned char ucChar = static_cast<unsigned char>(pcBuf[ulPos]);
        FUZZ_REQUIRE(ucChar >= 32 && ucChar <= 126, "control byte %u stored", ucChar);
    }
    if (!bReturn)
    {
        FUZZ_REQUIRE(ulLen == 0, "an answer without carriage return");
    }
    /* The keys read stop at the carriage return that ends the line. */
    std::size_t ulUsed =
        bReturn
            ? static_cast<std::size_t>(
                  static_cast<const std::uint8_t *>(std::memchr(pucKeys, 13, ulKeys)) - pucKeys) +
                  1
            : ulKeys;
    FUZZ_REQUIRE(lseek(STDIN_FILENO, 0, SEEK_CUR) == static_cast<off_t>(ulUsed),
                 "read past the end of the line");
    return 0;
}
