/* The manufacturing-info adapter on any file: the copy holds the input's
 * lines (read in pieces of at most 511 characters, each written up to its
 * first NUL) in their order, except that a piece whose key begins with a
 * kept key is replaced by the device store's first line holding that key;
 * a kept key that the store lacks leaves the piece as it was. */
#include "custom/update_manu.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace
{

FUZZ_MEMFILE_S g_stInput;
FUZZ_MEMFILE_S g_stStore;
std::string g_stOutput;
UPDATE_CUSTOM_PATHS_S g_stPaths;

/* The device's store: two of the three kept keys. */
constexpr const char FUZZ_STORE[] = "OTHER_KEY:1\n"
                                    "DEVICE_SERIAL_NUMBER:SN-OF-THE-DEVICE\n"
                                    "MAC_ADDRESS:00:11:22:33:44:55\n"
                                    "MAC_ADDRESS:66:77:88:99:aa:bb\n";

std::string FUZZ_StoreLine(const char *pszKey)
{
    std::string stStore = FUZZ_STORE;
    std::size_t ulAt = stStore.find(pszKey);
    if (ulAt == std::string::npos)
    {
        return std::string();
    }
    std::size_t ulStart = stStore.rfind('\n', ulAt);
    ulStart = ulStart == std::string::npos ? 0 : ulStart + 1;
    return stStore.substr(ulStart, stStore.find('\n', ulAt) + 1 - ulStart);
}

/* The kept key that the piece's key begins with: the key is the first
 * ':'-separated token after leading ':'. */
const char *FUZZ_KeptKey(const std::string &stPiece)
{
    std::size_t ulStart = stPiece.find_first_not_of(':');
    std::string stKey = ulStart == std::string::npos ? std::string() : stPiece.substr(ulStart);
    stKey = stKey.substr(0, stKey.find(':'));
    for (const char *pszKept : {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"})
    {
        if (stKey.compare(0, strlen(pszKept), pszKept) == 0)
        {
            return pszKept;
        }
    }
    return nullptr;
}

std::string FUZZ_Expected(const std::string &stInput)
{
    std::string stOut;
    std::size_t ulPos = 0;
    while (ulPos < stInput.size())
    {
        /* A piece as a 512-byte line read takes it: through the line end, at
         * most 511 bytes; what is written stops at its first NUL. */
        std::size_t ulEnd = stInput.find('\n', ulPos);
        std::size_t ulLen = ulEnd == std::string::npos ? stInput.size() - ulPos : ulEnd - ulPos + 1;
        ulLen = std::min<std::size_t>(ulLen, UPDATE_MANU_LINE_LEN - 1);
        std::string stPiece = stInput.substr(ulPos, ulLen);
        ulPos += ulLen;
        stPiece = std::string(stPiece.c_str());
        const char *pszKey = FUZZ_KeptKey(stPiece);
        std::string stStore = pszKey != nullptr ? FUZZ_StoreLine(pszKey) : std::string();
        stOut += stStore.empty() ? stPiece : stStore;
    }
    return stOut;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stInput = FUZZ_MemFileCreate("manuinfo.txt");
    g_stStore = FUZZ_MemFileCreate("nvram");
    FUZZ_MemFileSet(g_stStore, reinterpret_cast<const unsigned char *>(FUZZ_STORE),
                    sizeof(FUZZ_STORE) - 1);
    static char szDir[] = "/tmp/fuzz-manu-XXXXXX";
    if (mkdtemp(szDir) == nullptr)
    {
        perror("mkdtemp");
        abort();
    }
    static std::string stTmp = std::string(szDir) + "/manuinfoTmp.txt";
    g_stPaths = *g_pstCustomPaths;
    g_stPaths.pszNvram = g_stStore.szPath;
    g_stPaths.pszManuInfoTmp = stTmp.c_str();
    g_pstCustomPaths = &g_stPaths;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_RestartAfterAlarm();
    FUZZ_MemFileSet(g_stInput, pucData, ulSize);
    std::string stInput(reinterpret_cast<const char *>(pucData), ulSize);
    int iRet = UPDATE_AdaptManuInfo(g_stInput.szPath, g_stPaths.pszManuInfoTmp);
    FUZZ_REQUIRE(iRet == 0, "adapter gave %d", iRet);
    FILE *pfOut = fopen(g_stPaths.pszManuInfoTmp, "r");
    FUZZ_REQUIRE(pfOut != nullptr, "no adapted copy");
    std::string stOut;
    char acBuf[4096];
    for (std::size_t ulRead; (ulRead = fread(acBuf, 1, sizeof(acBuf), pfOut)) > 0;)
    {
        stOut.append(acBuf, ulRead);
    }
    (void)fclose(pfOut);
    std::string stExpected = FUZZ_Expected(stInput);
    FUZZ_REQUIRE(stOut == stExpected, "copy of %zu bytes, %zu expected", stOut.size(),
                 stExpected.size());
    return 0;
}
