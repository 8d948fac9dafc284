/* The header lines of an HTTP answer as a resume reads them: the input is
 * split at its line ends into header lines, each taken into one answer. A
 * kept ETag or Last-Modified is the value of one of the lines without its
 * blanks, fits its buffer and holds no control character (it goes back
 * into a request's If-Range); the validator is the strong ETag, else
 * Last-Modified; and an answer to a resume that names the same total and
 * validators as the first answer is taken. */
#include "fuzz_support.h"
#include "fetch/update_http.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace
{

/* The kept value is NUL-terminated in its buffer, free of control
 * characters and a part of the input. */
void FUZZ_CheckValue(const char *pszValue, std::size_t ulSize, const std::string &stInput)
{
    std::size_t ulLen = strnlen(pszValue, ulSize);
    FUZZ_REQUIRE(ulLen < ulSize, "a value without its NUL");
    for (std::size_t ulAt = 0; ulAt < ulLen; ulAt++)
    {
        auto ucByte = static_cast<unsigned char>(pszValue[ulAt]);
        FUZZ_REQUIRE(ucByte >= 0x20 && ucByte != 0x7f, "control byte 0x%02x kept", ucByte);
    }
    FUZZ_REQUIRE(ulLen == 0 || stInput.find(pszValue) != std::string::npos,
                 "value \"%s\" not in the input", pszValue);
    FUZZ_REQUIRE(ulLen == 0 || (pszValue[0] != ' ' && pszValue[ulLen - 1] != ' '),
                 "value \"%s\" with its blanks", pszValue);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    std::string stInput(reinterpret_cast<const char *>(pucData), ulSize);
    UPDATE_HTTP_ANSWER_S stAnswer = {};
    UPDATE_ClearAnswer(&stAnswer);
    stAnswer.lCode = 200;
    std::size_t ulStart = 0;
    while (ulStart < stInput.size())
    {
        std::size_t ulEnd = stInput.find('\n', ulStart);
        ulEnd = ulEnd == std::string::npos ? stInput.size() : ulEnd + 1;
        UPDATE_ParseAnswerHeader(stInput.data() + ulStart, ulEnd - ulStart, &stAnswer);
        ulStart = ulEnd;
    }
    FUZZ_REQUIRE(stAnswer.lCode == 200 && stAnswer.llLength == -1, "status or length changed");
    FUZZ_REQUIRE(stAnswer.llRangeTotal >= -1, "total %lld", stAnswer.llRangeTotal);
    FUZZ_CheckValue(stAnswer.szETag, sizeof(stAnswer.szETag), stInput);
    FUZZ_CheckValue(stAnswer.szLastModified, sizeof(stAnswer.szLastModified), stInput);

    const char *pszValidator = UPDATE_AnswerValidator(&stAnswer);
    std::size_t ulETag = strlen(stAnswer.szETag);
    bool bStrong = ulETag >= 2 && stAnswer.szETag[0] == '"' && stAnswer.szETag[ulETag - 1] == '"';
    const char *pszWant = bStrong                              ? stAnswer.szETag
                          : stAnswer.szLastModified[0] != '\0' ? stAnswer.szLastModified
                                                               : nullptr;
    FUZZ_REQUIRE(pszValidator == pszWant, "validator \"%s\"",
                 pszValidator != nullptr ? pszValidator : "(none)");

    /* The rest of the same file: a 206 that names the first answer's total
     * and validators. */
    UPDATE_HTTP_ANSWER_S stRest = stAnswer;
    stRest.lCode = 206;
    stRest.llRangeTotal = UPDATE_AnswerTotal(&stAnswer);
    FUZZ_REQUIRE(UPDATE_JudgeAnswer(&stAnswer, &stRest, 1) == UPDATE_ANSWER_TAKE,
                 "the same file refused");
    stRest.lCode = 200;
    FUZZ_REQUIRE(UPDATE_JudgeAnswer(&stAnswer, &stRest, 1) == UPDATE_ANSWER_RESTART,
                 "a whole file taken as the rest");
    return 0;
}
