/*
 * Feeds small capability files to the language loader and checks its messages, the configuration
 * file handed to loadtools and the clean-up. A table row goes through DevCap into devcap.xml,
 * UPDATE_LoadLanguage takes the default language and the support mask from it, and the outcome is
 * compared with the row's messages and lines. Further tests call UPDATE_GetXmlLanguage directly,
 * make the tool or the file creation fail, and check the order of the language table.
 */
#include "custom/update_language.h"
#include "custom_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

// Frame of the generated file. The expected content is this head, the row's lines and the end, so
// the rows list just what lies between.
constexpr const char *CFG_HEAD = "@@\r\nE_CONFIG_VER:1.00\r\n";
constexpr const char *CFG_END = "$$\r\n";

struct LANGUAGE_CASE_S
{
    const char *pszName;
    const char *pszBody;                  /* inside <DevCap>; null: no capability file */
    std::vector<std::string> astMessages; /* in order; "%s" stands for the file's path */
    // An empty string differs from null: loadtools is still called, with a file of just head and
    // end.
    const char *pszLoaded;                /* lines loadtools got; null: no loadtools call */
};

void PrintTo(const LANGUAGE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

std::string DevCap(const char *pszBody)
{
    return std::string("<?xml version=\"1.0\"?>\n<DevCap>\n") + pszBody + "</DevCap>\n";
}

class LoadLanguageTest : public CustomTest, public testing::WithParamInterface<LANGUAGE_CASE_S>
{
};

/* Each message goes to the console and the log; the file loadtools gets has
 * CR LF line ends and is removed afterwards. */
TEST_P(LoadLanguageTest, FileOrMessages)
{
    const LANGUAGE_CASE_S &stCase = GetParam();
    if (stCase.pszBody != nullptr)
    {
        // An empty body is a case of its own: the file then has no bytes at all, not even the
        // DevCap element.
        Write("devcap.xml", stCase.pszBody[0] == '\0' ? "" : DevCap(stCase.pszBody));
    }
    testing::internal::CaptureStdout();
    UPDATE_LoadLanguage();
    std::string stConsole = testing::internal::GetCapturedStdout();

    std::string stExpected;
    std::string stLog = m_stLog.Text();
    // Taken by value because the path is put in for "%s". The rows are built without a fixture
    // object, so they cannot contain its path themselves.
    for (std::string stMessage : stCase.astMessages)
    {
        std::size_t ulAt = stMessage.find("%s");
        if (ulAt != std::string::npos)
        {
            stMessage.replace(ulAt, 2, m_stDevCap);
        }
        stExpected += stMessage;
        // In the log a message stands behind its line's prefix, which ends in "]". On the console
        // the messages are joined with nothing between them, so stExpected is a plain
        // concatenation; comparing it whole also catches a wrong order or extra output.
        EXPECT_NE(stLog.find("]" + stMessage), std::string::npos) << stMessage;
    }
    EXPECT_EQ(stConsole, stExpected);
    if (stCase.pszLoaded == nullptr)
    {
        EXPECT_EQ(Calls(), "");
    }
    else
    {
        EXPECT_EQ(Calls(), "loadtools " + m_stLangCfg + " CfgInfo\n");
        // The generated file is already removed, so its content is read from the copy that the
        // tool call left.
        EXPECT_EQ(UPDATE_ReadTestFile(Path("loaded.CfgInfo")),
                  std::string(CFG_HEAD) + stCase.pszLoaded + CFG_END);
    }
    EXPECT_FALSE(Exists("tmp/cfginfo.txt"));
}

// Default N is accepted if bit N of the mask is set: with mask 3, 1 passes (2 & 3) and 2 fails (4
// & 3 is 0). Mask 0 skips this test, and so does 255, the value for a missing or non-numeric
// default. Defaults are cut to eight bits, so 300 becomes 44. The mask is read as decimal and
// written as hexadecimal: 33554432, or 1 << 25, becomes 2000000. Larger masks stop at 2147483647,
// and -1 becomes ffffffff. A default beyond the table, such as 40, gets no DEFAULT_LANGUAGE line.
INSTANTIATE_TEST_SUITE_P(
    DevCap, LoadLanguageTest,
    testing::Values(
        LANGUAGE_CASE_S{.pszName = "NoFile",
                        .pszBody = nullptr,
                        .astMessages = {"%s inexistence"},
                        .pszLoaded = nullptr},
        LANGUAGE_CASE_S{
            .pszName = "DefaultNotSupported",
            .pszBody = "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>",
            .astMessages = {"Default language(2) is not in support language(3)."},
            .pszLoaded = nullptr},
        LANGUAGE_CASE_S{
            .pszName = "EnglishOfTwo",
            .pszBody = "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>",
            .astMessages = {"Get xml language default:1, support:3."},
            .pszLoaded = "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n"},
        LANGUAGE_CASE_S{.pszName = "Bit25Nested",
                        .pszBody = "<Cfg><Inner><ACustomCfg SupportLanguage=\"33554432\"/></Inner>"
                                   "</Cfg>\n<CurLanguage>25</CurLanguage>",
                        .astMessages = {"Get xml language default:25, support:33554432."},
                        .pszLoaded = "DEFAULT_LANGUAGE:HU\r\nSUPPORT_LANGUAGE:2000000\r\n"},
        LANGUAGE_CASE_S{
            .pszName = "TextNotANumber",
            .pszBody = "<ACustomCfg SupportLanguage=\"4\"/><CurLanguage>abc</CurLanguage>",
            .astMessages = {"Failed to change current language(abc).",
                            "Get xml language default:255, support:4."},
            .pszLoaded = "SUPPORT_LANGUAGE:4\r\n"},
        LANGUAGE_CASE_S{
            .pszName = "DefaultBeyondTableNoMask",
            .pszBody = "<ACustomCfg SupportLanguage=\"0\"/><CurLanguage>40</CurLanguage>",
            .astMessages = {"Get xml language default:40, support:0."},
            .pszLoaded = ""},
        LANGUAGE_CASE_S{
            .pszName = "LowEightBits",
            .pszBody = "<ACustomCfg SupportLanguage=\"1\"/><CurLanguage>300</CurLanguage>",
            .astMessages = {"Default language(44) is not in support language(1)."},
            .pszLoaded = nullptr},
        LANGUAGE_CASE_S{.pszName = "NeitherElement",
                        .pszBody = "<Other/>",
                        .astMessages = {"A custom node is NULL.", "Current language node is NULL.",
                                        "Default and support language are inexistence."},
                        .pszLoaded = nullptr},
        LANGUAGE_CASE_S{.pszName = "EmptyCodeAndFirstWord",
                        .pszBody = "<ACustomCfg SupportLanguage=\"536870913\"/>"
                                   "<CurLanguage> 29 7</CurLanguage>",
                        .astMessages = {"Get xml language default:29, support:536870913."},
                        .pszLoaded = "DEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:20000001\r\n"},
        LANGUAGE_CASE_S{.pszName = "MaskSaturates",
                        .pszBody = "<ACustomCfg SupportLanguage=\"99999999999\"/>"
                                   "<CurLanguage>0</CurLanguage>",
                        .astMessages = {"Get xml language default:0, support:2147483647."},
                        .pszLoaded = "DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:7fffffff\r\n"},
        LANGUAGE_CASE_S{.pszName = "MaskMinusOne",
                        .pszBody = "<ACustomCfg SupportLanguage=\"-1\"/>",
                        .astMessages = {"Current language node is NULL.",
                                        "Get xml language default:255, support:-1."},
                        .pszLoaded = "SUPPORT_LANGUAGE:ffffffff\r\n"},
        LANGUAGE_CASE_S{.pszName = "NoAttributeNoText",
                        .pszBody = "<ACustomCfg/><CurLanguage></CurLanguage>",
                        .astMessages = {"Default and support language are inexistence."},
                        .pszLoaded = nullptr},
        LANGUAGE_CASE_S{.pszName = "EmptyFile",
                        .pszBody = "",
                        .astMessages = {"XmlNode is NULL."},
                        .pszLoaded = nullptr}));

/* The out-parameters are written only for a usable pair. */
TEST_F(CustomTest, GetXmlLanguageOutputs)
{
    // Neither file below contains these values, so an untouched out-parameter can be told from a
    // written one.
    std::uint32_t uiSupport = 77;
    std::uint8_t ucDefault = 7;
    Write("devcap.xml", DevCap("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>"));
    testing::internal::CaptureStdout();
    // Language 2 needs bit 2, value 4, which mask 3 lacks, so the pair is unusable.
    EXPECT_EQ(UPDATE_GetXmlLanguage(&uiSupport, &ucDefault), -1);
    // The text is dropped, but the capture has to be ended: GoogleTest allows one stdout capture
    // at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(uiSupport, 77U);
    EXPECT_EQ(ucDefault, 7);

    Write("devcap.xml", DevCap("<ACustomCfg SupportLanguage=\"6\"/><CurLanguage>2</CurLanguage>"));
    // 6 is 4 + 2, so bit 2 is set and both values are written.
    EXPECT_EQ(UPDATE_GetXmlLanguage(&uiSupport, &ucDefault), 0);
    EXPECT_EQ(uiSupport, 6U);
    EXPECT_EQ(ucDefault, 2);
}

TEST_F(CustomTest, LanguageLoadFails)
{
    Write("devcap.xml", DevCap("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>0</CurLanguage>"));
    FailTool("loadtools", "CfgInfo", 6);
    testing::internal::CaptureStdout();
    UPDATE_LoadLanguage();
    // Two messages run together, as neither ends in a line break; the 6 is the status that
    // loadtools was made to return.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Get xml language default:0, support:3.Failed to load " + m_stLangCfg + ", 6.");
    EXPECT_FALSE(Exists("tmp/cfginfo.txt"));

    /* No staging folder: the file cannot be created and nothing is loaded. */
    m_stPaths.pszLangCfg = "/nonexistent-dir/cfginfo.txt";
    testing::internal::CaptureStdout();
    UPDATE_LoadLanguage();
    // The language pair is still valid here, so its message comes before the one about the file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Get xml language default:0, support:3.Failed to open /nonexistent-dir/cfginfo.txt.");
    // Still just the call of the first run: the record is not cleared between the two.
    EXPECT_EQ(Calls(), "loadtools " + m_stLangCfg + " CfgInfo\n");
}

// A row's index has to equal its language number, which is also its bit in the support mask. A row
// inserted in the middle would break the check from there on. The highest row read by number is
// 29, so the table needs at least 30.
TEST(LanguageTable, NumbersAndCodes)
{
    for (std::size_t ulIdx = 0; ulIdx < UPDATE_LANGUAGE_NUM; ulIdx++)
    {
        EXPECT_EQ(g_astLanguage[ulIdx].ulLanguage, ulIdx);
    }
    EXPECT_STREQ(g_astLanguage[2].szCode, "ZH_TW");
    EXPECT_STREQ(g_astLanguage[23].szCode, "DU");
    EXPECT_STREQ(g_astLanguage[28].szCode, "LV");
    EXPECT_STREQ(g_astLanguage[29].szCode, "");
}

} // namespace
