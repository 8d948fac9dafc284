/* The package gate on hostile header regions: the head text split into its
 * fields (each cut to its length, crcSum converted with saturation), the
 * compatible board list matched over its first 64 entries of 19 characters,
 * and the whole gate UPDATE_CheckUpdateValidFrom: a board that the list does
 * not name is refused, forced or not. The regions are heap blocks of exactly
 * 256 and 1792 bytes without a final NUL, as a package may hold them. */
#include "fuzz_support.h"
#include "package/update_check.h"
#include "package/update_package.h"
#include "package/ver_cmp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

FUZZ_MEMFILE_S g_stVersionFile;
FUZZ_MEMFILE_S g_stBoardFile;
char g_szBoardCmd[128] = {0};

/* The text of a region: up to its first NUL or its end. */
std::string FUZZ_RegionText(const char *pcRegion, std::size_t ulLen)
{
    return std::string(pcRegion, strnlen(pcRegion, ulLen));
}

std::vector<std::string> FUZZ_Split(const std::string &stText)
{
    std::vector<std::string> astFields(1);
    for (char cChar : stText)
    {
        if (cChar == '$')
        {
            astFields.emplace_back();
        }
        else
        {
            astFields.back().push_back(cChar);
        }
    }
    return astFields;
}

std::string FUZZ_Field(const std::vector<std::string> &astFields, std::size_t ulIndex,
                       std::size_t ulMax)
{
    return ulIndex < astFields.size() ? astFields[ulIndex].substr(0, ulMax) : std::string();
}

/* Decimal text to a saturated signed 32-bit value, as strtol reads it:
 * leading white space, an optional sign, digits. */
std::uint32_t FUZZ_CrcOfText(const std::string &stText)
{
    std::size_t ulPos = 0;
    while (ulPos < stText.size() && std::isspace(static_cast<unsigned char>(stText[ulPos])))
    {
        ulPos++;
    }
    bool bNegative = false;
    if (ulPos < stText.size() && (stText[ulPos] == '+' || stText[ulPos] == '-'))
    {
        bNegative = stText[ulPos] == '-';
        ulPos++;
    }
    long long llValue = 0;
    for (; ulPos < stText.size() && std::isdigit(static_cast<unsigned char>(stText[ulPos]));
         ulPos++)
    {
        llValue = llValue * 10 + (stText[ulPos] - '0');
        if (llValue > 1LL << 32)
        {
            llValue = 1LL << 32; /* beyond either limit already */
        }
    }
    llValue = bNegative ? -llValue : llValue;
    llValue = std::min<long long>(std::max<long long>(llValue, INT32_MIN), INT32_MAX);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(llValue));
}

bool FUZZ_ListNames(const std::string &stList, const std::string &stBoard)
{
    std::vector<std::string> astEntries = FUZZ_Split(stList);
    for (std::size_t ulEntry = 0; ulEntry < astEntries.size() && ulEntry < 64; ulEntry++)
    {
        /* An empty entry names no board. */
        std::string stEntry = astEntries[ulEntry].substr(0, 19);
        if (stEntry.c_str()[0] != '\0' && strncmp(stBoard.c_str(), stEntry.c_str(), 19) == 0)
        {
            return true;
        }
    }
    return false;
}

/* The device's first board-type line, as the identity reader takes it. */
std::string FUZZ_BoardOf(const std::string &stBoardFile)
{
    if (stBoardFile.empty())
    {
        return "Unknown";
    }
    std::string stLine = stBoardFile.substr(0, stBoardFile.find('\n'));
    stLine = stLine.substr(0, 255);
    return std::string(stLine.c_str()).substr(0, UPDATE_VERSION_LEN - 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    g_stVersionFile = FUZZ_MemFileCreate("version");
    g_stBoardFile = FUZZ_MemFileCreate("board_type");
    snprintf(g_szBoardCmd, sizeof(g_szBoardCmd), "cat %s", g_stBoardFile.szPath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FUZZ_RestartAfterAlarm();
    FuzzedDataProvider stInput(pucData, ulSize);
    unsigned short usForce = stInput.ConsumeBool() ? 1 : 0;
    std::string stBoard = stInput.ConsumeRandomLengthString(40);
    /* A device version of printable non-blanks, so that the version file
     * reader takes it whole. */
    std::string stDevicePub;
    for (char cChar : stInput.ConsumeRandomLengthString(30))
    {
        if (cChar > ' ' && cChar < 0x7F)
        {
            stDevicePub.push_back(cChar);
        }
    }
    std::vector<char> acHead = stInput.ConsumeBytes<char>(UPDATE_HEAD_TEXT_LEN);
    acHead.resize(UPDATE_HEAD_TEXT_LEN, '\0');
    std::vector<char> acList = stInput.ConsumeRemainingBytes<char>();
    acList.resize(UPDATE_COMPAT_LIST_LEN, '\0');

    std::unique_ptr<char[]> pcHead = FUZZ_ExactCopy(acHead.data(), acHead.size());
    std::unique_ptr<char[]> pcList = FUZZ_ExactCopy(acList.data(), acList.size());
    std::string stHeadText = FUZZ_RegionText(acHead.data(), acHead.size());
    std::string stListText = FUZZ_RegionText(acList.data(), acList.size());
    std::vector<std::string> astHead = FUZZ_Split(stHeadText);

    /* Head split on its own. */
    UPDATE_HEAD_INFO_S stInfo = {};
    UPDATE_SplitHead(pcHead.get(), &stInfo);
    std::string stInner = FUZZ_Field(astHead, 0, UPDATE_VERSION_LEN);
    std::string stPub = FUZZ_Field(astHead, 2, UPDATE_VERSION_LEN);
    std::string stCrcSum = FUZZ_Field(astHead, 3, UPDATE_CRCSUM_LEN);
    FUZZ_REQUIRE(stInner == stInfo.szInnerVersion, "inner version");
    FUZZ_REQUIRE(FUZZ_Field(astHead, 1, UPDATE_HEAD_SKIP_LEN) == stInfo.szField1, "field 1");
    FUZZ_REQUIRE(stPub == stInfo.szPubVersion, "public version");
    FUZZ_REQUIRE(stCrcSum == stInfo.szCrcSum, "crcSum text");
    FUZZ_REQUIRE(FUZZ_CrcOfText(stCrcSum) == stInfo.uCrcNum, "crcSum %s gave %u", stCrcSum.c_str(),
                 stInfo.uCrcNum);
    if (astHead.size() > 1)
    {
        FUZZ_REQUIRE(strnlen(pcHead.get(), UPDATE_HEAD_TEXT_LEN) == astHead[0].size(),
                     "the split head does not end after its first field");
    }

    /* Board list on its own, on a fresh copy. */
    std::unique_ptr<char[]> pcListCopy = FUZZ_ExactCopy(acList.data(), acList.size());
    bool bNamed = FUZZ_ListNames(stListText, stBoard);
    int iCompat = UPDATE_CheckBoardCompatible(pcListCopy.get(), stBoard.c_str());
    FUZZ_REQUIRE(iCompat == (bNamed ? 0 : -1), "board list gave %d", iCompat);

    /* The whole gate, with the device's board type and version file. */
    std::string stBoardFile = stBoard.empty() ? std::string() : stBoard + "\n";
    FUZZ_MemFileSet(g_stBoardFile, reinterpret_cast<const unsigned char *>(stBoardFile.data()),
                    stBoardFile.size());
    std::string stVersionFile = "PUB:" + stDevicePub + "\n";
    FUZZ_MemFileSet(g_stVersionFile, reinterpret_cast<const unsigned char *>(stVersionFile.data()),
                    stVersionFile.size());
    UPDATE_IDENTITY_SRC_S stSrc = {g_szBoardCmd, g_szBoardCmd, g_stVersionFile.szPath};
    std::unique_ptr<char[]> pcGateHead = FUZZ_ExactCopy(acHead.data(), acHead.size());
    std::uint32_t uCrc = 0;
    int iGate = UPDATE_CheckUpdateValidFrom(&stSrc, usForce, pcGateHead.get(), pcList.get(), &uCrc);
    FUZZ_REQUIRE(uCrc == stInfo.uCrcNum, "gate CRC %u, split CRC %u", uCrc, stInfo.uCrcNum);
    std::string stDeviceBoard = FUZZ_BoardOf(stBoardFile);
    if (!FUZZ_ListNames(stListText, stDeviceBoard))
    {
        FUZZ_REQUIRE(iGate == -3, "board not named, gate %d", iGate);
        return 0;
    }
    if (usForce == 1)
    {
        FUZZ_REQUIRE(iGate == 0, "forced, gate %d", iGate);
        return 0;
    }
    int iNewer = VER_Compare(stPub.c_str(), stDevicePub.c_str());
    FUZZ_REQUIRE(iGate == (iNewer > 0 ? 0 : -2), "gate %d, comparison %d", iGate, iNewer);
    return 0;
}
