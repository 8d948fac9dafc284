#include "package/ver_cmp.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// For a refused version iValid is 0 and the last three fields are not compared.
struct VER_PARSE_CASE_S
{
    const char *pszName;
    const char *pszVersion;
    int iValid;
    const char *pszType; /* as a string: an early NUL ends it */
    const char *pszValue;
    // Expected C flag. In the rows it is 1 when the C part follows the base or a P part, and 0
    // when there is no C part or an L part comes before it.
    int iC;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages in place of the struct's raw bytes.
void PrintTo(const VER_PARSE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class VerParseTest : public testing::TestWithParam<VER_PARSE_CASE_S>
{
};

TEST_P(VerParseTest, FillsTypeValueAndC)
{
    const VER_PARSE_CASE_S &stCase = GetParam();
    char szValue[VER_VALUE_LEN + 1] = {0};
    char szType[VER_TYPE_LEN + 1] = {0};
    // A value that no row expects, so an accepted version that leaves iC unwritten fails the test.
    int iC = -7;
    // The assertion ends the test on a wrong result, before the output buffers are compared.
    ASSERT_EQ(VER_Parse(stCase.pszVersion, szValue, szType, &iC), stCase.iValid);
    if (stCase.iValid == 1)
    {
        EXPECT_STREQ(szType, stCase.pszType);
        EXPECT_STREQ(szValue, stCase.pszValue);
        EXPECT_EQ(iC, stCase.iC);
    }
}

// B3101P05C12345 gives Type 31123, which is "31" and the first three C digits, and Value
// 401050045, which is 4 for B, then 01, P 05, L 00 and the last C digits 45. Absent parts read as
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Versions, VerParseTest,
    testing::Values(
        VER_PARSE_CASE_S{"PThenC", "B3101P05C12345", 1, "31123", "401050045", 1},
        VER_PARSE_CASE_S{"PThenLThenC", "B3101P05L02C12345", 1, "31123", "401050245", 0},
        VER_PARSE_CASE_S{"BaseOnly", "B3116", 1, "31000", "416000000", 0},
        VER_PARSE_CASE_S{"CAfterBase", "A1234C98701", 1, "12987", "134000001", 1},
        VER_PARSE_CASE_S{"LAfterBase", "D1234L07", 1, "12000", "034000700", 0},
        VER_PARSE_CASE_S{"LThenC", "F1234L07CXYZ12", 1, "12XYZ", "534000712", 0},
        VER_PARSE_CASE_S{"PartsNotDigits", "R12abPxy", 1, "12000", "4abxy0000", 0},
        VER_PARSE_CASE_S{"ShortTextEndsValue", "T31", 1, "31000", "2", 0},
        VER_PARSE_CASE_S{"ShortCPartEndsType", "E3101C1", 1, "311", "5010000", 1},
        VER_PARSE_CASE_S{"AfterCNothingExamined", "C3101C12345ZZZ", 1, "31123", "301000045", 1},
        VER_PARSE_CASE_S{"Empty", "", 0, "", "", 0},
        VER_PARSE_CASE_S{"BadStageLetter", "V3101", 0, "", "", 0},
        VER_PARSE_CASE_S{"LowerStageLetter", "b3101", 0, "", "", 0},
        VER_PARSE_CASE_S{"BadAfterBase", "B3101X", 0, "", "", 0},
        VER_PARSE_CASE_S{"BadAfterP", "B3101P05P01", 0, "", "", 0},
        VER_PARSE_CASE_S{"BadAfterL", "B3101L05P01", 0, "", "", 0},
        VER_PARSE_CASE_S{"LAfterPThenL", "B3101P05L01L02", 0, "", "", 0}));

struct VER_COMPARE_CASE_S
{
    const char *pszName;
    const char *pszImg;
    const char *pszBoard;
    int iExpected;
};

void PrintTo(const VER_COMPARE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class VerCompareTest : public testing::TestWithParam<VER_COMPARE_CASE_S>
{
};

TEST_P(VerCompareTest, Result)
{
    const VER_COMPARE_CASE_S &stCase = GetParam();
    EXPECT_EQ(VER_Compare(stCase.pszImg, stCase.pszBoard), stCase.iExpected);
}

// The device's Value picks the form: B3115 gives 415000000, below 41600, so two Type and seven
// Value characters count; a plain B3116 gives 416000000, so five and nine count. Differing Types
// give -1 even for a higher number. A final T on either side gives 1, even where the text does not
// parse.
INSTANTIATE_TEST_SUITE_P(
    Pairs, VerCompareTest,
    testing::Values(VER_COMPARE_CASE_S{"Equal", "B3116", "B3116", 0},
                    VER_COMPARE_CASE_S{"EqualFull", "B3101P05C12345", "B3101P05C12345", 0},
                    VER_COMPARE_CASE_S{"Newer", "B3117", "B3116", 1},
                    VER_COMPARE_CASE_S{"Older", "B3115", "B3116", -1},
                    VER_COMPARE_CASE_S{"NewerPatch", "B3116P02", "B3116P01", 1},
                    VER_COMPARE_CASE_S{"ImgEndsInT", "B3101T", "B3199", 1},
                    VER_COMPARE_CASE_S{"BoardEndsInT", "B3101", "B3199T", 1},
                    VER_COMPARE_CASE_S{"InvalidEndingInT", "XYZT", "B3116", 1},
                    VER_COMPARE_CASE_S{"ShortFormDeviceC", "B3102", "B3101P05C12345", 1},
                    /* A customised device above the threshold against a
                     * plain package: short form, else the Types differ. */
                    VER_COMPARE_CASE_S{"ShortFormCustomisedDevice", "B3117", "B3116C12345", 1},
                    /* A device just below "41600": short form, so the
                     * package's C part does not make the Types differ. */
                    VER_COMPARE_CASE_S{"ShortFormBelowThreshold", "B3116C12345", "B3115", 1},
                    VER_COMPARE_CASE_S{"FullFormTypesDiffer", "B3117C12345", "B3116", -1},
                    VER_COMPARE_CASE_S{"StageDigitDominates", "B3199", "E3101", -1},
                    VER_COMPARE_CASE_S{"OldDeviceShortForm", "B3101C99999", "B3100C12345", 1},
                    VER_COMPARE_CASE_S{"OldDeviceIgnoresCode", "B3100C99999", "B3100C12345", 0},
                    VER_COMPARE_CASE_S{"FullFormNumber", "B3116C12346", "B3116C12345", 1},
                    VER_COMPARE_CASE_S{"TypesDiffer", "B3216", "B3116", -1},
                    VER_COMPARE_CASE_S{"InvalidImg", "V3117", "B3116", 0},
                    VER_COMPARE_CASE_S{"InvalidBoard", "B3117", "B3116Q", 0},
                    VER_COMPARE_CASE_S{"EmptyBoard", "B3117", "", 0},
                    VER_COMPARE_CASE_S{"EmptyImg", "", "B3116", 0}));

TEST(VerCompare, NullArgumentIsMinusOne)
{
    EXPECT_EQ(VER_Compare(nullptr, "B3116"), -1);
    EXPECT_EQ(VER_Compare("B3116", nullptr), -1);
}

TEST(VerCompareFields, TypesThenValuesOverTheirLengths)
{
    // All five Type characters count here, so 123 against 000 decides before the equal Values are
    // looked at.
    EXPECT_EQ(VER_CompareFields("31123", "31000", "4", "4", 5, 9), -1);
    // Only "31" of each Type counts, so the Values decide: 4020000 is above 4010500.
    EXPECT_EQ(VER_CompareFields("31123", "31000", "402000000", "401050045", 2, 7), 1);
    // The Values differ in their last two characters, 45 and 99, which a length of 7 leaves out.
    EXPECT_EQ(VER_CompareFields("31", "31", "401050045", "401050099", 2, 7), 0);
    EXPECT_EQ(VER_CompareFields("31", "31", "401050045", "401050099", 2, 9), -1);
}

struct VER_FLOOR_CASE_S
{
    const char *pszName;
    const char *pszImg;
    const char *pszFloor;
    int iBelow;
};

void PrintTo(const VER_FLOOR_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class VerFloorTest : public testing::TestWithParam<VER_FLOOR_CASE_S>
{
};

/* The floor holds where the comparison with the device's version lets a
 * test build or another Type through; equal to the floor is allowed. */
TEST_P(VerFloorTest, BelowOrNot)
{
    const VER_FLOOR_CASE_S &stCase = GetParam();
    EXPECT_EQ(VER_BelowFloor(stCase.pszImg, stCase.pszFloor), stCase.iBelow);
}

INSTANTIATE_TEST_SUITE_P(
    Floors, VerFloorTest,
    testing::Values(VER_FLOOR_CASE_S{"EqualAllowed", "B3102", "B3102", 0},
                    VER_FLOOR_CASE_S{"AboveAllowed", "B3103", "B3102", 0},
                    VER_FLOOR_CASE_S{"BelowRefused", "B3101", "B3102", 1},
                    VER_FLOOR_CASE_S{"TestBuildBelow", "B3100T", "B3102", 1},
                    VER_FLOOR_CASE_S{"TestBuildEqual", "B3102T", "B3102", 0},
                    VER_FLOOR_CASE_S{"TestBuildAbove", "B3104T", "B3102", 0},
                    VER_FLOOR_CASE_S{"TestBuildOfPatchBelow", "B3102P01T", "B3102P02", 1},
                    VER_FLOOR_CASE_S{"TestBuildInvalidBelowIt", "XYZT", "B3102", 1},
                    VER_FLOOR_CASE_S{"TwoTsInvalid", "B3104TT", "B3102", 1},
                    VER_FLOOR_CASE_S{"OtherTypeOlder", "B2001", "B3102", 1},
                    VER_FLOOR_CASE_S{"OtherTypeNewer", "B3202", "B3102", 1},
                    VER_FLOOR_CASE_S{"OtherTypeTestBuild", "B2001T", "B3102", 1},
                    VER_FLOOR_CASE_S{"PatchAbove", "B3102P01", "B3102", 0},
                    VER_FLOOR_CASE_S{"PatchBelow", "B3102P01", "B3102P02", 1},
                    VER_FLOOR_CASE_S{"PatchWithLEqual", "B3102P01L02", "B3102P01L02", 0},
                    VER_FLOOR_CASE_S{"LBelow", "B3102P01L01", "B3102P01L02", 1},
                    VER_FLOOR_CASE_S{"LWithoutPAbove", "B3102L03", "B3102", 0},
                    VER_FLOOR_CASE_S{"CPartSameCode", "B3102C12346", "B3102C12345", 0},
                    VER_FLOOR_CASE_S{"CPartNumberBelow", "B3102C12344", "B3102C12345", 1},
                    VER_FLOOR_CASE_S{"CPartOtherCode", "B3105C99901", "B3102C12345", 1},
                    VER_FLOOR_CASE_S{"CPartMissing", "B3105", "B3102C12345", 1},
                    VER_FLOOR_CASE_S{"CPartAgainstPlainFloor", "B3105C12345", "B3102", 1},
                    VER_FLOOR_CASE_S{"StageBEqualsR", "R3102", "B3102", 0},
                    VER_FLOOR_CASE_S{"StageEAboveB", "E3101", "B3102", 0},
                    VER_FLOOR_CASE_S{"StageTBelowB", "T3199", "B3102", 1},
                    VER_FLOOR_CASE_S{"StageDLowest", "D3199", "A3100", 1},
                    VER_FLOOR_CASE_S{"StageLetterInvalid", "V3199", "B3102", 1},
                    VER_FLOOR_CASE_S{"ImgEmpty", "", "B3102", 1},
                    VER_FLOOR_CASE_S{"ImgTruncated", "B31", "B3100", 1},
                    VER_FLOOR_CASE_S{"ImgTrailingJunk", "B3105X", "B3102", 1},
                    VER_FLOOR_CASE_S{"FloorInvalid", "B3105", "B3102X", 1},
                    VER_FLOOR_CASE_S{"FloorTestBuild", "B3105", "B3102T", 1},
                    VER_FLOOR_CASE_S{"FloorShort", "B3105", "B31", 1},
                    VER_FLOOR_CASE_S{"FloorEmpty", "B3105", "", 1}));

TEST(VerFloor, NullArgumentIsBelow)
{
    EXPECT_EQ(VER_BelowFloor(nullptr, "B3102"), 1);
    EXPECT_EQ(VER_BelowFloor("B3102", nullptr), 1);
    EXPECT_FALSE(VER_IsFloor(nullptr));
}

} // namespace
