/* The command-line parser and what is built from its request: every text
 * field stays terminated inside its array, the type bits are only the
 * board's and the package updater's, the extra words are whole words of the
 * line (a word that does not fit is left out, never cut), a value is a
 * whole word of the line or the line a usage error naming one, the encoded
 * parameter string holds only whole words, the argument vector is left
 * unchanged, and the address check accepts exactly four runs of one to three
 * digits separated by dots. */
#include "fuzz_support.h"
#include "core/update_request.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace
{

/* Words of the line: the input split at NUL bytes, at most this many. */
constexpr std::size_t FUZZ_MAX_WORDS = 40;

bool FUZZ_IsIpv4(const std::string &stText)
{
    int iDots = 0;
    int iRun = 0;
    for (char cChar : stText)
    {
        if (cChar == '.')
        {
            if (iRun < 1 || iRun > 3)
            {
                return false;
            }
            iDots++;
            iRun = 0;
        }
        else if (cChar >= '0' && cChar <= '9')
        {
            iRun++;
        }
        else
        {
            return false;
        }
    }
    return iDots == 3 && iRun >= 1 && iRun <= 3;
}

std::vector<std::string> FUZZ_Words(const char *pszText)
{
    std::vector<std::string> astWords;
    std::string stWord;
    for (const char *pszChar = pszText; *pszChar != '\0'; pszChar++)
    {
        if (*pszChar == ' ')
        {
            astWords.push_back(stWord);
            stWord.clear();
        }
        else
        {
            stWord.push_back(*pszChar);
        }
    }
    if (!stWord.empty())
    {
        astWords.push_back(stWord);
    }
    return astWords;
}

template <std::size_t N> void FUZZ_CheckField(const char (&szField)[N], const char *pszName)
{
    FUZZ_REQUIRE(strnlen(szField, N) < N, "%s not terminated in its %zu bytes", pszName, N);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    if (ulSize < 2)
    {
        return 0;
    }
    /* The first two bytes are the board's type mask; the rest the words. */
    std::uint32_t ulMask = static_cast<std::uint32_t>(pucData[0] | (pucData[1] << 8));
    std::vector<std::string> astWords = {"update"};
    std::string stWord;
    for (std::size_t ulPos = 2; ulPos < ulSize && astWords.size() < FUZZ_MAX_WORDS; ulPos++)
    {
        if (pucData[ulPos] == '\0')
        {
            astWords.push_back(stWord);
            stWord.clear();
        }
        else
        {
            stWord.push_back(static_cast<char>(pucData[ulPos]));
        }
    }
    if (astWords.size() < FUZZ_MAX_WORDS && !stWord.empty())
    {
        astWords.push_back(stWord);
    }

    std::vector<std::unique_ptr<char[]>> apcWords;
    std::vector<char *> apszArgv;
    for (const std::string &stText : astWords)
    {
        apcWords.push_back(FUZZ_ExactText(stText));
        apszArgv.push_back(apcWords.back().get());
    }
    apszArgv.push_back(nullptr);
    int iArgc = static_cast<int>(astWords.size());

    UPDATE_REQUEST_S stReq = {};
    char szExtra[UPDATE_EXTRA_LEN] = {0};
    UPDATE_USAGE_ERROR_S stError = {};
    int iRet = UPDATE_ParseArgsWithMask(iArgc, apszArgv.data(), &stReq, szExtra, ulMask, &stError);
    FUZZ_REQUIRE(iRet == 0 || iRet == -1 || iRet == UPDATE_PARSE_USAGE, "parser gave %d", iRet);
    FUZZ_REQUIRE((iRet == UPDATE_PARSE_USAGE) == (stError.eKind != UPDATE_USAGE_ERROR_E::None),
                 "result %d with usage error kind %d", iRet, static_cast<int>(stError.eKind));
    if (iRet == UPDATE_PARSE_USAGE)
    {
        /* The reason names a word of the line, and a value too long is longer
         * than what its field holds. */
        bool bOwnWord = false;
        for (char *pszArg : apszArgv)
        {
            bOwnWord = bOwnWord || (pszArg != nullptr && pszArg == stError.pszOption);
        }
        FUZZ_REQUIRE(bOwnWord, "usage error names no word of the line");
        FUZZ_REQUIRE(
            stError.eKind != UPDATE_USAGE_ERROR_E::TooLong || stError.ulLength > stError.ulMax,
            "value of %zu characters refused, %zu allowed", stError.ulLength, stError.ulMax);
    }
    for (std::size_t ulWord = 0; ulWord < astWords.size(); ulWord++)
    {
        FUZZ_REQUIRE(astWords[ulWord] == apszArgv[ulWord], "word %zu was changed", ulWord);
    }
    FUZZ_CheckField(stReq.RemoteAddr, "RemoteAddr");
    FUZZ_CheckField(stReq.UserName, "UserName");
    FUZZ_CheckField(stReq.Password, "Password");
    FUZZ_CheckField(stReq.FilePath, "FilePath");
    FUZZ_CheckField(stReq.Url, "Url");
    FUZZ_CheckField(szExtra, "extra words");
    FUZZ_REQUIRE((stReq.UpdateType & ~(ulMask | UPDATE_TYPE_UPDATER)) == 0,
                 "type bits %#x beyond the mask %#x", stReq.UpdateType, ulMask);

    /* A value in the request is a whole word of the line (or the field's
     * start value): a value that does not fit makes the line a usage error. */
    std::set<std::string> astLine(astWords.begin() + 1, astWords.end());
    if (iRet != UPDATE_PARSE_USAGE)
    {
        const struct
        {
            const char *pszValue;
            const char *pszStart;
            const char *pszName;
        } astFields[] = {
            {stReq.RemoteAddr, "", "RemoteAddr"},
            {stReq.UserName, UPDATE_DEFAULT_FTP_USER, "UserName"},
            {stReq.Password, UPDATE_DEFAULT_FTP_PASSWORD, "Password"},
            {stReq.FilePath, "", "FilePath"},
            {stReq.Url, "", "Url"},
        };
        for (const auto &stField : astFields)
        {
            FUZZ_REQUIRE(std::string(stField.pszValue) == stField.pszStart ||
                             astLine.count(stField.pszValue) == 1,
                         "%s is no word of the line", stField.pszName);
        }
    }

    /* Extra words are whole words of the line, each with its blank (told
     * apart where no word of the line holds a blank itself). */
    bool bBlankWords = false;
    for (const std::string &stText : astWords)
    {
        bBlankWords = bBlankWords || stText.find(' ') != std::string::npos;
    }
    std::size_t ulExtraLen = strlen(szExtra);
    FUZZ_REQUIRE(ulExtraLen == 0 || szExtra[ulExtraLen - 1] == ' ', "extra words end in a blank");
    for (const std::string &stExtra : FUZZ_Words(szExtra))
    {
        FUZZ_REQUIRE(bBlankWords || astLine.count(stExtra) == 1,
                     "extra word \"%s\" is not a word of the line", stExtra.c_str());
    }
    if (ulExtraLen > 0)
    {
        FUZZ_REQUIRE(iRet != 0, "extra words with result 0");
    }

    /* The relaunch parameters: whole words only, inside their buffer. */
    char szPara[UPDATE_PARA_LEN] = {0};
    UPDATE_EncodePara(&stReq, szExtra, szPara);
    FUZZ_CheckField(szPara, "parameter string");
    static const std::set<std::string> astOwn = {
        "uImage",      "program",      "uboot", "config", "activex", "slaveuboot",
        "slavekernel", "slaveprogram", "all",   "-f",     "-w",      "-r"};
    for (const std::string &stPara : FUZZ_Words(szPara))
    {
        FUZZ_REQUIRE(bBlankWords || astOwn.count(stPara) == 1 || astLine.count(stPara) == 1,
                     "parameter word \"%s\"", stPara.c_str());
    }

    /* The start lines join the whole line into a bounded buffer. */
    UPDATE_LogStart(iArgc, apszArgv.data(), &stReq);

    /* The address check, on every word and on the parsed address. */
    for (const std::string &stText : astWords)
    {
        int iIp = UPDATE_CheckIpAddr(stText.c_str());
        FUZZ_REQUIRE((iIp == 0) == FUZZ_IsIpv4(stText), "address check of \"%s\" gave %d",
                     stText.c_str(), iIp);
    }
    int iRemote = UPDATE_CheckRemoteAddr(&stReq);
    if (iRemote == 0 &&
        (stReq.TransType == UPDATE_TRANS_TFTP || stReq.TransType == UPDATE_TRANS_FTP))
    {
        FUZZ_REQUIRE(FUZZ_IsIpv4(stReq.RemoteAddr), "remote address \"%s\" accepted",
                     stReq.RemoteAddr);
    }
    return 0;
}
