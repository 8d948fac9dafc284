/* The device identity readers on hostile files: the version file reader
 * fills the public and inner version (128 bytes), build date (11) and time
 * (9) only within those blocks, with values that hold no blank or line end,
 * and leaves a value alone when its tag is absent; the first-line reader of
 * /proc entries gives the first line without its end, cut to 127 characters,
 * or "Unknown" for an empty answer. */
#include "fuzz_support.h"
#include "core/update_identity.h"

#include <cstdint>
#include <string>

namespace
{

FUZZ_MEMFILE_S g_stFile;
char g_szCatCmd[128] = {0};

void FUZZ_CheckValue(const char *pcValue, std::size_t ulSize, const char *pszName)
{
    std::size_t ulLen = strnlen(pcValue, ulSize);
    FUZZ_REQUIRE(ulLen < ulSize, "%s not terminated in its %zu bytes", pszName, ulSize);
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        char cChar = pcValue[ulPos];
        FUZZ_REQUIRE(cChar != ' ' && cChar != '\t' && cChar != '\r' && cChar != '\n',
                     "%s holds a blank or line end", pszName);
    }
}

/* True when some line of stText (after a line end, or at the start) begins
 * with pszTag. A line read in pieces may begin a piece with a tag too, so
 * the absence of the tag anywhere is what the check relies on. */
bool FUZZ_Mentions(const std::string &stText, const char *pszTag)
{
    return stText.find(pszTag) != std::string::npos;
}

void FUZZ_CheckVersionFile(const std::string &stText)
{
    std::unique_ptr<char[]> pcPub(new char[UPDATE_VERSION_LEN]);
    std::unique_ptr<char[]> pcInner(new char[UPDATE_VERSION_LEN]);
    std::unique_ptr<char[]> pcDate(new char[UPDATE_BUILD_DATE_LEN]);
    std::unique_ptr<char[]> pcTime(new char[UPDATE_BUILD_TIME_LEN]);
    snprintf(pcPub.get(), UPDATE_VERSION_LEN, "%s", UPDATE_UNKNOWN);
    snprintf(pcInner.get(), UPDATE_VERSION_LEN, "%s", UPDATE_UNKNOWN);
    pcDate[0] = '\0';
    pcTime[0] = '\0';
    int iRet = UPDATE_ReadVersionFileAt(g_stFile.szPath, pcPub.get(), pcInner.get(), pcDate.get(),
                                        pcTime.get());
    FUZZ_REQUIRE(iRet == 0, "version file reader gave %d", iRet);
    FUZZ_CheckValue(pcPub.get(), UPDATE_VERSION_LEN, "public version");
    FUZZ_CheckValue(pcInner.get(), UPDATE_VERSION_LEN, "inner version");
    FUZZ_CheckValue(pcDate.get(), UPDATE_BUILD_DATE_LEN, "build date");
    FUZZ_CheckValue(pcTime.get(), UPDATE_BUILD_TIME_LEN, "build time");
    if (!FUZZ_Mentions(stText, "PUB:"))
    {
        FUZZ_REQUIRE(strcmp(pcPub.get(), UPDATE_UNKNOWN) == 0, "public version without PUB:");
    }
    if (!FUZZ_Mentions(stText, "INN:"))
    {
        FUZZ_REQUIRE(strcmp(pcInner.get(), UPDATE_UNKNOWN) == 0, "inner version without INN:");
    }
    if (!FUZZ_Mentions(stText, "BUILD:"))
    {
        FUZZ_REQUIRE(pcDate[0] == '\0' && pcTime[0] == '\0', "build date without BUILD:");
    }
}

void FUZZ_CheckFirstLine(const std::string &stText)
{
    std::unique_ptr<char[]> pcOut(new char[UPDATE_VERSION_LEN]);
    int iRet = UPDATE_ReadCmdFirstLine(g_szCatCmd, pcOut.get());
    std::string stExpected = UPDATE_UNKNOWN;
    if (!stText.empty())
    {
        /* The first line as one read of at most 255 characters takes it,
         * without its line end, up to a NUL, cut to the buffer. */
        std::string stLine =
            stText.substr(0, stText.find('\n')).substr(0, UPDATE_PIPE_LINE_LEN - 1);
        stExpected = std::string(stLine.c_str()).substr(0, UPDATE_VERSION_LEN - 1);
    }
    FUZZ_REQUIRE(iRet == (stText.empty() ? -1 : 0), "first-line reader gave %d", iRet);
    FUZZ_REQUIRE(stExpected == pcOut.get(), "first line \"%s\", expected \"%s\"", pcOut.get(),
                 stExpected.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stFile = FUZZ_MemFileCreate("identity");
    snprintf(g_szCatCmd, sizeof(g_szCatCmd), "cat %s", g_stFile.szPath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_RestartAfterAlarm();
    FUZZ_MemFileSet(g_stFile, pucData, ulSize);
    std::string stText(reinterpret_cast<const char *>(pucData), ulSize);
    FUZZ_CheckVersionFile(stText);
    FUZZ_CheckFirstLine(stText);
    return 0;
}
