/* Version parsing and comparison: the parser reads a version only up to its
 * NUL and writes only the 10 bytes of Value and the 6 of Type (heap blocks of
 * exactly those sizes here); a valid version yields a stage digit, a
 * terminated Value and Type and a C flag that matches the text; the
 * comparison answers -1, 0 or 1, finds a valid version equal to itself, and
 * is antisymmetric where both sides are compared on the same form. */
#include "common/update_defs.h"
#include "fuzz_support.h"
#include "package/ver_cmp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace
{

struct FUZZ_PARSED_S
{
    int iValid = 0;
    int iC = -1;
    std::string stValue;
    std::string stType;
};

char FUZZ_StageDigit(char cLetter)
{
    switch (cLetter)
    {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return '\0';
    }
}

FUZZ_PARSED_S FUZZ_Parse(const std::string &stVersion)
{
    std::unique_ptr<char[]> pcVersion = FUZZ_ExactText(stVersion);
    std::unique_ptr<char[]> pcValue(new char[VER_VALUE_LEN + 1]);
    std::unique_ptr<char[]> pcType(new char[VER_TYPE_LEN + 1]);
    FUZZ_PARSED_S stParsed;
    stParsed.iValid = VER_Parse(pcVersion.get(), pcValue.get(), pcType.get(), &stParsed.iC);
    FUZZ_REQUIRE(stParsed.iValid == 0 || stParsed.iValid == 1, "parse gave %d", stParsed.iValid);
    FUZZ_REQUIRE(stVersion == pcVersion.get(), "the version was changed");
    if (stParsed.iValid == 1)
    {
        FUZZ_REQUIRE(pcValue[VER_VALUE_LEN] == '\0' && pcType[VER_TYPE_LEN] == '\0',
                     "Value or Type not terminated");
        stParsed.stValue = pcValue.get();
        stParsed.stType = pcType.get();
        char cAt5 = stVersion.size() > 5 ? stVersion[5] : '\0';
        char cAt8 = stVersion.size() > 8 ? stVersion[8] : '\0';
        FUZZ_REQUIRE(pcValue[0] == FUZZ_StageDigit(stVersion[0]), "stage digit of %c",
                     stVersion[0]);
        int iExpectC = cAt5 == 'C' || (cAt5 == 'P' && cAt8 == 'C') ? 1 : 0;
        FUZZ_REQUIRE(stParsed.iC == iExpectC, "C %d, expected %d", stParsed.iC, iExpectC);
    }
    else
    {
        FUZZ_REQUIRE(stVersion.empty() || FUZZ_StageDigit(stVersion[0]) == '\0' ||
                         stVersion.size() > 5,
                     "a base of five characters or less with a stage letter is valid");
    }
    return stParsed;
}

int FUZZ_Compare(const std::string &stImage, const std::string &stBoard)
{
    std::unique_ptr<char[]> pcImage = FUZZ_ExactText(stImage);
    std::unique_ptr<char[]> pcBoard = FUZZ_ExactText(stBoard);
    int iRet = VER_Compare(pcImage.get(), pcBoard.get());
    FUZZ_REQUIRE(iRet >= -1 && iRet <= 1, "comparison gave %d", iRet);
    return iRet;
}

bool FUZZ_EndsInT(const std::string &stVersion)
{
    std::string stText(stVersion.c_str());
    return !stText.empty() && stText.back() == 'T';
}

/* Compared on the full form both ways: both Values at or above the old-board
 * mark, and the same C flag. */
bool FUZZ_SameForm(const FUZZ_PARSED_S &stA, const FUZZ_PARSED_S &stB)
{
    return stA.stValue >= VER_OLD_BOARD_VALUE && stB.stValue >= VER_OLD_BOARD_VALUE &&
           stA.iC == stB.iC;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pucData, std::size_t ulSize)
{
    FuzzedDataProvider stInput(pucData, ulSize);
    std::string stA = stInput.ConsumeRandomLengthString(UPDATE_VERSION_LEN);
    std::string stB = stInput.ConsumeRemainingBytesAsString().substr(0, UPDATE_VERSION_LEN);
    stA = stA.c_str();
    stB = stB.c_str();
    FUZZ_PARSED_S stParsedA = FUZZ_Parse(stA);
    FUZZ_PARSED_S stParsedB = FUZZ_Parse(stB);

    int iSelf = FUZZ_Compare(stA, stA);
    FUZZ_REQUIRE(iSelf == (FUZZ_EndsInT(stA) ? 1 : 0), "%s against itself gave %d", stA.c_str(),
                 iSelf);

    int iAB = FUZZ_Compare(stA, stB);
    int iBA = FUZZ_Compare(stB, stA);
    if (FUZZ_EndsInT(stA) || FUZZ_EndsInT(stB))
    {
        FUZZ_REQUIRE(iAB == 1 && iBA == 1, "a version ending in T: %d and %d", iAB, iBA);
        return 0;
    }
    if (stParsedA.iValid == 0 || stParsedB.iValid == 0)
    {
        FUZZ_REQUIRE(iAB == 0 && iBA == 0, "an invalid version: %d and %d", iAB, iBA);
        return 0;
    }
    if (stParsedA.stType != stParsedB.stType && FUZZ_SameForm(stParsedA, stParsedB))
    {
        FUZZ_REQUIRE(iAB == -1 && iBA == -1, "different Types: %d and %d", iAB, iBA);
    }
    else if (FUZZ_SameForm(stParsedA, stParsedB))
    {
        FUZZ_REQUIRE(iAB == -iBA, "%s and %s: %d and %d", stA.c_str(), stB.c_str(), iAB, iBA);
        FUZZ_REQUIRE((iAB == 0) == (stParsedA.stValue == stParsedB.stValue), "equal Values");
    }
    return 0;
}
