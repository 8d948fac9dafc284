/* The shell-safety check: a value is accepted exactly when it is not empty
 * and every byte is printable, not a blank and none of the characters a
 * shell gives a meaning to. The refused set is listed here by code, apart
 * from the check's own table. */
#include "common/update_exec.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace
{

constexpr unsigned char FUZZ_REFUSED_CODES[] = {
    0x60, 0x3B, 0x26, 0x7C, 0x3C, 0x3E, 0x28, 0x29, 0x24, 0x5C, 0x22,
    0x27, 0x2A, 0x3F, 0x5B, 0x5D, 0x7B, 0x7D, 0x21, 0x23, 0x7E, 0x5E,
};

bool FUZZ_MayStand(const std::string &stValue)
{
    if (stValue.empty())
    {
        return false;
    }
    for (unsigned char ucChar : stValue)
    {
        if (ucChar < 0x21 || ucChar > 0x7E)
        {
            return false;
        }
        for (unsigned char ucRefused : FUZZ_REFUSED_CODES)
        {
            if (ucChar == ucRefused)
            {
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    /* The value as a caller holds it: the text up to the first NUL. */
    std::string stValue(reinterpret_cast<const char *>(pucData),
                        strnlen(reinterpret_cast<const char *>(pucData), ulSize));
    std::unique_ptr<char[]> pcValue = FUZZ_ExactText(stValue);
    int iRet = FUNC_CheckShellArg(pcValue.get(), "value");
    bool bExpected = FUZZ_MayStand(stValue);
    FUZZ_REQUIRE(iRet == 0 || iRet == -1, "result %d", iRet);
    FUZZ_REQUIRE((iRet == 0) == bExpected, "value of %zu bytes %s", stValue.size(),
                 bExpected ? "refused" : "accepted");
    FUZZ_REQUIRE(stValue == pcValue.get(), "the value was changed");
    return 0;
}
