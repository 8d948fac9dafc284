/* The capability-file language reader on any file: it answers 0 or -1,
 * writes its two results only with 0, and accepts only a usable pair: some
 * language known, and a default that is either absent or supported. */
#include "custom/update_language.h"
#include "custom/update_manu.h"
#include "fuzz_support.h"

#include <cstdint>

namespace
{

FUZZ_MEMFILE_S g_stDevCap;
UPDATE_CUSTOM_PATHS_S g_stPaths;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stDevCap = FUZZ_MemFileCreate("devcap.xml");
    g_stPaths = *g_pstCustomPaths;
    g_stPaths.pszDevCap = g_stDevCap.szPath;
    g_pstCustomPaths = &g_stPaths;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_MemFileSet(g_stDevCap, pucData, ulSize);
    std::uint32_t uiSupport = 0xA5A5A5A5;
    std::uint8_t ucDefault = 0xA5;
    int iRet = UPDATE_GetXmlLanguage(&uiSupport, &ucDefault);
    FUZZ_REQUIRE(iRet == 0 || iRet == -1, "reader gave %d", iRet);
    if (iRet != 0)
    {
        FUZZ_REQUIRE(uiSupport == 0xA5A5A5A5 && ucDefault == 0xA5, "results written on failure");
        return 0;
    }
    FUZZ_REQUIRE(uiSupport != 0 || ucDefault != UPDATE_LANGUAGE_NONE, "no language at all");
    bool bSupported = ucDefault < 32 && ((uiSupport >> ucDefault) & 1U) != 0;
    FUZZ_REQUIRE(uiSupport == 0 || ucDefault == UPDATE_LANGUAGE_NONE || bSupported,
                 "default %u not in the mask %#x", ucDefault, uiSupport);
    return 0;
}
