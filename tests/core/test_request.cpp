/*
 * Tests the path of an update command line from argv to a request and back to text. The parser
 * fills an UPDATE_REQUEST_S, collects words it does not know, and reports options with a missing
 * or oversized value; later checks judge the request's sub-images and its server address. The
 * encoders then turn a request into words again, and the start message is checked for hidden
 * passwords. Most tests are tables of rows run through one body, with buffers that start zeroed.
 * Tests that swap the global board map put the old one back, since the tests share one process.
 */
#include "common/update_text.h"
#include "board/update_mtd.h"
#include "core/update_request.h"
#include "core/update_usage.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace
{

/* An argument vector "update" + the words, followed by one more word past
 * argc, so a parser that reads past the last word picks it up visibly. */
class TEST_ARGV_S
{
  public:
    // Takes a plain brace list of literals. It copies them into strings first, because the parser
    // wants writable char pointers and literals are not writable.
    TEST_ARGV_S(std::initializer_list<const char *> astWords)
        : TEST_ARGV_S(std::vector<std::string>(astWords.begin(), astWords.end()))
    {
    }
    explicit TEST_ARGV_S(const std::vector<const char *> &astWords)
        : TEST_ARGV_S(std::vector<std::string>(astWords.begin(), astWords.end()))
    {
    }
    // The other two constructors end here. The words must all be stored before the first pointer
    // is taken: when the vector grows it moves its strings, and a short string keeps its
    // characters inside the object, so a pointer taken earlier would dangle.
    explicit TEST_ARGV_S(const std::vector<std::string> &astWords)
    {
        m_astWords.emplace_back("update");
        m_astWords.insert(m_astWords.end(), astWords.begin(), astWords.end());
        m_astWords.emplace_back("PAST-THE-END");
        for (std::string &stWord : m_astWords)
        {
            m_apszArgv.push_back(stWord.data());
        }
        // A real argv ends with a null pointer after its last word. Here it comes one place later,
        // behind the extra word.
        m_apszArgv.push_back(nullptr);
    }
    // Counts the program name but not the trailing word. For the single word "-fix" three strings
    // are stored and this gives 2.
    int Argc() const
    {
        return static_cast<int>(m_astWords.size()) - 1;
    }
    char **Argv()
    {
        return m_apszArgv.data();
    }

  private:
    std::vector<std::string> m_astWords;
    // Points into the strings of m_astWords. A copied object would still point at the strings of
    // the one it was copied from, so pass it by reference.
    std::vector<char *> m_apszArgv;
};

/* One parser row: the words after the program name, the board's type mask
 * and every request field the parse must leave, with the starting values as
 * defaults. */
struct PARSE_CASE_S
{
    const char *pszName;
    std::vector<const char *> astWords;
    // Type bits the board supports; the parser drops the others. Rows that need the slave types
    // widen it to 0x7ff.
    std::uint32_t ulMask = 0xff;
    // 0 means the line was understood, -1 that its word count was wrong or that unknown words were
    // found. Lines with a bad option value give UPDATE_PARSE_USAGE and have their own table below.
    int iResult = 0;
    // An update line also gets the updater bit, even when no type word matched. Lines with a query
    // or -loop do not get it.
    std::uint16_t usUpdateType = 0;
    // Help is also what a line without a query leaves, so this value alone does not tell that help
    // was asked for.
    std::uint16_t usQueryType = UPDATE_QUERY_HELP;
    std::uint16_t usTransType = UPDATE_TRANS_TFTP;
    std::uint16_t usForce = 0;
    // The request is zeroed before the call, so the 1 comes from the parser. Rows refused for
    // their word count expect it too, which means the starting values are set before the count is
    // checked.
    std::uint16_t usReboot = 1;
    std::uint16_t usPath = 0;
    std::uint16_t usCheck = 0;
    std::uint16_t usFix = 0;
    // The words "0" and "1" set this wherever they stand, and the last one wins: "1", "0", "1" in
    // one row leaves 1 while the fix flag stays 0.
    std::uint16_t usFixValue = 0;
    const char *pszRemote = "";
    const char *pszUser = UPDATE_DEFAULT_FTP_USER;
    const char *pszPassword = UPDATE_DEFAULT_FTP_PASSWORD;
    const char *pszFilePath = "";
    const char *pszUrl = "";
    // Unknown words in their order, each followed by one blank. A word that itself contains a
    // blank or tab is left out: "x -f" would otherwise read back as a word and an option.
    const char *pszExtra = "";
};

void PrintTo(const PARSE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// What "all" gives on an update line with the default mask: the word's own bits plus the updater
// bit.
constexpr std::uint16_t ALL_AND_UPDATER = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATER;

class ParseArgsTest : public testing::TestWithParam<PARSE_CASE_S>
{
};

TEST_P(ParseArgsTest, Fields)
{
    const PARSE_CASE_S &stCase = GetParam();
    TEST_ARGV_S stArgv(stCase.astWords);
    // Zeroed, so that a nonzero default in a row proves that the parser wrote it.
    UPDATE_REQUEST_S stReq = {};
    char szExtra[UPDATE_EXTRA_LEN] = {0};

    EXPECT_EQ(
        UPDATE_ParseArgsWithMask(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra, stCase.ulMask),
        stCase.iResult);
    EXPECT_EQ(stReq.UpdateType, stCase.usUpdateType);
    EXPECT_EQ(stReq.QueryType, stCase.usQueryType);
    EXPECT_EQ(stReq.TransType, stCase.usTransType);
    EXPECT_EQ(stReq.ForceFlag, stCase.usForce);
    EXPECT_EQ(stReq.RebootFlag, stCase.usReboot);
    EXPECT_EQ(stReq.PathFlag, stCase.usPath);
    EXPECT_EQ(stReq.CheckFlag, stCase.usCheck);
    EXPECT_EQ(stReq.FixFlag, stCase.usFix);
    EXPECT_EQ(stReq.FixValue, stCase.usFixValue);
    EXPECT_STREQ(stReq.RemoteAddr, stCase.pszRemote);
    EXPECT_STREQ(stReq.UserName, stCase.pszUser);
    EXPECT_STREQ(stReq.Password, stCase.pszPassword);
    EXPECT_STREQ(stReq.FilePath, stCase.pszFilePath);
    EXPECT_STREQ(stReq.Url, stCase.pszUrl);
    EXPECT_STREQ(szExtra, stCase.pszExtra);
}

// The count limits depend on the first word: -tftp refuses 1 value alone and 10 words, -ftp takes
// 13 and refuses 14, -fix takes exactly one value. These refusals come before the words are read,
// so the address stays empty. After that, words act from left to right. "-w" clears the reboot
// flag but a later "-local" sets it again, while "-local /d -w" keeps it at 0. In the same way
// "all -ver" ends with no type, whereas "-version all" keeps it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseArgsTest,
    testing::Values(
        PARSE_CASE_S{.pszName = "TftpAll",
                     .astWords = {"-tftp", "192.168.1.10", "all"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .pszRemote = "192.168.1.10"},
        PARSE_CASE_S{.pszName = "TftpAddressOnlyFailsFirstWordCheck",
                     .astWords = {"-tftp", "192.168.1.10"},
                     .iResult = -1},
        PARSE_CASE_S{
            .pszName = "TftpTenWordsTooMany",
            .astWords = {"-tftp", "1.2.3.4", "all", "-f", "-w", "-c", "-r", "-f", "-w", "-c"},
            .iResult = -1},
        PARSE_CASE_S{.pszName = "FtpThirteenWords",
                     .astWords = {"-ftp", "1.2.3.4", "all", "-u", "bob", "-p", "pw", "-P", "/fw",
                                  "-f", "-w", "-c", "-r"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .usTransType = UPDATE_TRANS_FTP,
                     .usForce = 1,
                     .usReboot = 1,
                     .usPath = 1,
                     .usCheck = 1,
                     .pszRemote = "1.2.3.4",
                     .pszUser = "bob",
                     .pszPassword = "pw",
                     .pszFilePath = "/fw"},
        PARSE_CASE_S{.pszName = "FtpFourteenWordsTooMany",
                     .astWords = {"-ftp", "1.2.3.4", "all", "-u", "bob", "-p", "pw", "-P", "/fw",
                                  "-f", "-w", "-c", "-r", "-f"},
                     .iResult = -1},
        PARSE_CASE_S{.pszName = "FixWithValue",
                     .astWords = {"-fix", "1"},
                     .usUpdateType = UPDATE_TYPE_UPDATER,
                     .usFix = 1,
                     .usFixValue = 1},
        PARSE_CASE_S{.pszName = "FixAloneFails", .astWords = {"-fix"}, .iResult = -1},
        PARSE_CASE_S{
            .pszName = "FixThreeWordsFails", .astWords = {"-fix", "1", "all"}, .iResult = -1},
        PARSE_CASE_S{
            .pszName = "NimbusTwoWordsFails", .astWords = {"-nimbus", "http://h/p"}, .iResult = -1},
        PARSE_CASE_S{.pszName = "WebAloneFails", .astWords = {"-web"}, .iResult = -1},
        PARSE_CASE_S{.pszName = "WebAndItsValueAreExtraWords",
                     .astWords = {"-web", "http://h/p", "all"},
                     .iResult = -1,
                     .usUpdateType = ALL_AND_UPDATER,
                     .pszExtra = "-web http://h/p "},
        PARSE_CASE_S{.pszName = "LocalSetsPathAndReboot",
                     .astWords = {"-local", "/mnt/usb", "program"},
                     .usUpdateType = UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UPDATER,
                     .usTransType = UPDATE_TRANS_LOCAL,
                     .usPath = 1,
                     .pszFilePath = "/mnt/usb"},
        PARSE_CASE_S{.pszName = "NimbusSetsUrl",
                     .astWords = {"-nimbus", "https://h/p?a=1", "all"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .usTransType = UPDATE_TRANS_NIMBUS,
                     .pszUrl = "https://h/p?a=1"},
        PARSE_CASE_S{
            .pszName = "VersionAlone", .astWords = {"-v"}, .usQueryType = UPDATE_QUERY_VERSION},
        PARSE_CASE_S{.pszName = "InnerVersionLongWord",
                     .astWords = {"-innerversion"},
                     .usQueryType = UPDATE_QUERY_INNER},
        PARSE_CASE_S{.pszName = "QueryAfterTypeClearsIt",
                     .astWords = {"all", "-ver"},
                     .usQueryType = UPDATE_QUERY_VERSION},
        PARSE_CASE_S{.pszName = "TypeAfterQueryRunsWithoutUpdater",
                     .astWords = {"-version", "all"},
                     .usUpdateType = UPDATE_TYPE_ALL,
                     .usQueryType = UPDATE_QUERY_VERSION},
        PARSE_CASE_S{.pszName = "HelpAfterInner",
                     .astWords = {"-i", "-h"},
                     .usQueryType = UPDATE_QUERY_HELP},
        PARSE_CASE_S{.pszName = "LoopAlonePrintsUsage", .astWords = {"-loop"}},
        PARSE_CASE_S{.pszName = "LoopKeepsTypeWithoutUpdater",
                     .astWords = {"-local", "/tmp", "uImage", "-loop"},
                     .usUpdateType = UPDATE_TYPE_UIMAGE,
                     .usTransType = UPDATE_TRANS_LOCAL,
                     .usPath = 1,
                     .pszFilePath = "/tmp"},
        PARSE_CASE_S{.pszName = "WaitBeforeLocalIsOverridden",
                     .astWords = {"-wait", "-local", "/d", "all"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .usTransType = UPDATE_TRANS_LOCAL,
                     .usReboot = 1,
                     .usPath = 1,
                     .pszFilePath = "/d"},
        PARSE_CASE_S{.pszName = "WaitAfterLocalHolds",
                     .astWords = {"-local", "/d", "-w", "all"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .usTransType = UPDATE_TRANS_LOCAL,
                     .usReboot = 0,
                     .usPath = 1,
                     .pszFilePath = "/d"},
        PARSE_CASE_S{.pszName = "CapitalPSetsPathSmallPSetsPassword",
                     .astWords = {"-tftp", "1.2.3.4", "all", "-P", "/fw", "-p", "secret"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .usPath = 1,
                     .pszRemote = "1.2.3.4",
                     .pszPassword = "secret",
                     .pszFilePath = "/fw"},
        PARSE_CASE_S{.pszName = "LongOptionNames",
                     .astWords = {"-local", "/d", "config", "-username", "u1", "-password", "p1",
                                  "-path", "/x", "-force", "-check"},
                     .usUpdateType = UPDATE_TYPE_CONFIG | UPDATE_TYPE_UPDATER,
                     .usTransType = UPDATE_TRANS_LOCAL,
                     .usForce = 1,
                     .usPath = 1,
                     .usCheck = 1,
                     .pszUser = "u1",
                     .pszPassword = "p1",
                     .pszFilePath = "/x"},
        PARSE_CASE_S{.pszName = "ZeroAndOneSetFixValueAnywhere",
                     .astWords = {"-tftp", "1.2.3.4", "1", "all", "0", "1"},
                     .usUpdateType = ALL_AND_UPDATER,
                     .usFixValue = 1,
                     .pszRemote = "1.2.3.4"},
        PARSE_CASE_S{.pszName = "SlaveBootLoaderWord",
                     .astWords = {"-tftp", "1.2.3.4", "slvaeuboot"},
                     .ulMask = 0x7ff,
                     .usUpdateType = UPDATE_TYPE_SLAVEUBOOT | UPDATE_TYPE_UPDATER,
                     .pszRemote = "1.2.3.4"},
        PARSE_CASE_S{.pszName = "CorrectlySpelledSlaveWordIsExtra",
                     .astWords = {"-tftp", "1.2.3.4", "slaveuboot"},
                     .ulMask = 0x7ff,
                     .iResult = -1,
                     .usUpdateType = UPDATE_TYPE_UPDATER,
                     .pszRemote = "1.2.3.4",
                     .pszExtra = "slaveuboot "},
        PARSE_CASE_S{.pszName = "TypeTheBoardLacksChangesNothing",
                     .astWords = {"-tftp", "1.2.3.4", "activex", "all"},
                     .ulMask = 0x1f,
                     .usUpdateType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UPDATER,
                     .pszRemote = "1.2.3.4"},
        PARSE_CASE_S{.pszName = "UpdaterBitEvenWithoutMask",
                     .astWords = {"-tftp", "1.2.3.4", "all"},
                     .ulMask = 0,
                     .usUpdateType = UPDATE_TYPE_UPDATER,
                     .pszRemote = "1.2.3.4"},
        PARSE_CASE_S{.pszName = "UnknownWordsKeptInOrder",
                     .astWords = {"-tftp", "1.2.3.4", "uImage.bin", "ALL", "uImage"},
                     .iResult = -1,
                     .usUpdateType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UPDATER,
                     .pszRemote = "1.2.3.4",
                     .pszExtra = "uImage.bin ALL "},
        PARSE_CASE_S{.pszName = "UnknownWordWithBlankOrTabLeftOut",
                     .astWords = {"-tftp", "1.2.3.4", "all", "x -f", "y\t-w", "z"},
                     .iResult = -1,
                     .usUpdateType = ALL_AND_UPDATER,
                     .pszRemote = "1.2.3.4",
                     .pszExtra = "z "}),
    [](const testing::TestParamInfo<PARSE_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* A line that cannot run as it stands: an option without its value, or a
 * value that its field cannot hold whole (a cut address, path or account
 * names another one). The line is refused whatever else it holds, also
 * unknown words that would otherwise hand it over. */
struct USAGE_CASE_S
{
    const char *pszName;
    // Strings rather than literals, since the oversized values are built at run time.
    std::vector<std::string> astWords;
    UPDATE_USAGE_ERROR_E eKind;
    // The option as it was typed, so "-username" is expected back and not its short form "-u".
    const char *pszOption;
    // Length of the value as given, not of what would fit. It is 0, like the limit, when the value
    // is missing.
    std::size_t ulLength;
    // The most characters the field can hold, which is its size less the closing NUL.
    std::size_t ulMax;
};

void PrintTo(const USAGE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class UsageErrorTest : public testing::TestWithParam<USAGE_CASE_S>
{
};

TEST_P(UsageErrorTest, RefusedWithTheReason)
{
    const USAGE_CASE_S &stCase = GetParam();
    TEST_ARGV_S stArgv(stCase.astWords);
    UPDATE_REQUEST_S stReq = {};
    char szExtra[UPDATE_EXTRA_LEN] = {0};
    // Starts with a null option pointer, so the check for non-null below shows that the parser
    // filled it in.
    UPDATE_USAGE_ERROR_S stError = {};

    EXPECT_EQ(
        UPDATE_ParseArgsWithMask(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra, 0xff, &stError),
        UPDATE_PARSE_USAGE);
    EXPECT_EQ(stError.eKind, stCase.eKind);
    ASSERT_NE(stError.pszOption, nullptr);
    EXPECT_STREQ(stError.pszOption, stCase.pszOption);
    EXPECT_EQ(stError.ulLength, stCase.ulLength);
    EXPECT_EQ(stError.ulMax, stCase.ulMax);
    /* Nothing of the refused value reached the request. */
    for (const char *pszField :
         {stReq.RemoteAddr, stReq.FilePath, stReq.Url, stReq.UserName, stReq.Password})
    {
        // The oversized values are long runs of x, so a cut copy would still contain eight in a
        // row. Searching for that instead of expecting empty fields lets an earlier good value
        // stay, as "/d" may in the last row.
        EXPECT_EQ(std::string(pszField).find("xxxxxxxx"), std::string::npos) << pszField;
    }
}

// One character more than the 31 that an address, user name or password can hold.
const std::string LONG_ADDR(32, 'x');
// The slash and 511 more make 512 characters, one over the limit for a path.
const std::string LONG_PATH = "/" + std::string(511, 'x');
/* 274 characters, as a cloud address that was cut to 255 and fetched another file. */
const std::string LONG_URL = "https://updates.example.com/nvr/" + std::string(242, 'x');

// The missing-value rows end with the option, so the next pointer in argv is the "PAST-THE-END"
// word; a parser that ignored argc would take it as the value and not refuse. The limits differ by
// field: 31 for addresses and accounts, 511 for paths, 255 for the cloud address. Two rows put
// "newword" before the bad option, because unknown words alone would give -1 and the usage error
// has to win. The last row shows that a good value does not excuse a later oversized one for the
// same option.
INSTANTIATE_TEST_SUITE_P(
    Lines, UsageErrorTest,
    testing::Values(
        USAGE_CASE_S{"PasswordLast",
                     {"-tftp", "1.2.3.4", "all", "-p"},
                     UPDATE_USAGE_ERROR_E::NoValue,
                     "-p",
                     0,
                     0},
        USAGE_CASE_S{"PathLastAfterQuery",
                     {"-loop", "all", "-P"},
                     UPDATE_USAGE_ERROR_E::NoValue,
                     "-P",
                     0,
                     0},
        USAGE_CASE_S{"AddressLast", {"all", "-tftp"}, UPDATE_USAGE_ERROR_E::NoValue, "-tftp", 0, 0},
        USAGE_CASE_S{
            "UserLast", {"-local", "/d", "all", "-u"}, UPDATE_USAGE_ERROR_E::NoValue, "-u", 0, 0},
        USAGE_CASE_S{"NoValueBeatsUnknownWords",
                     {"-local", "/d", "newword", "-nimbus"},
                     UPDATE_USAGE_ERROR_E::NoValue,
                     "-nimbus",
                     0,
                     0},
        USAGE_CASE_S{"TftpAddress",
                     {"-tftp", LONG_ADDR, "all"},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-tftp",
                     32,
                     31},
        USAGE_CASE_S{"FtpAddress",
                     {"all", "-ftp", LONG_ADDR},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-ftp",
                     32,
                     31},
        USAGE_CASE_S{"User", {"all", "-u", LONG_ADDR}, UPDATE_USAGE_ERROR_E::TooLong, "-u", 32, 31},
        USAGE_CASE_S{"UserLongWord",
                     {"all", "-username", LONG_ADDR},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-username",
                     32,
                     31},
        USAGE_CASE_S{
            "Password", {"all", "-p", LONG_ADDR}, UPDATE_USAGE_ERROR_E::TooLong, "-p", 32, 31},
        USAGE_CASE_S{"PasswordLongWord",
                     {"all", "-password", LONG_ADDR},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-password",
                     32,
                     31},
        USAGE_CASE_S{"LocalDirectory",
                     {"-local", LONG_PATH, "all"},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-local",
                     512,
                     511},
        USAGE_CASE_S{"ServerPath",
                     {"-ftp", "1.2.3.4", "all", "-path", LONG_PATH},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-path",
                     512,
                     511},
        USAGE_CASE_S{"ServerPathShortWord",
                     {"all", "-P", LONG_PATH},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-P",
                     512,
                     511},
        USAGE_CASE_S{"CloudAddress",
                     {"-nimbus", LONG_URL, "all"},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-nimbus",
                     274,
                     255},
        USAGE_CASE_S{"TooLongBeatsUnknownWords",
                     {"newword", "-nimbus", LONG_URL, "all"},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-nimbus",
                     274,
                     255},
        USAGE_CASE_S{"TooLongAfterAGoodValue",
                     {"-local", "/d", "all", "-local", LONG_PATH},
                     UPDATE_USAGE_ERROR_E::TooLong,
                     "-local",
                     512,
                     511}),
    [](const testing::TestParamInfo<USAGE_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* A value as long as its field holds (the field less its NUL) is taken whole. */
TEST(ParseArgsLimits, ValuesThatFillTheirFieldAreTakenWhole)
{
    // Sizes come from the constants, so the test follows the fields if they change. Each value
    // uses its own character, which shows up a value stored in the wrong field, except among the
    // three that share stAddr.
    const std::string stAddr(UPDATE_ADDR_LEN - 1, '7');
    const std::string stPath(UPDATE_PATH_LEN - 1, 'p');
    const std::string stUrl(UPDATE_URL_LEN - 1, 'u');
    // The explicit vector is needed because the words mix literals and strings, which the
    // brace-list constructor does not accept. Nine words stay within the -ftp count limit.
    TEST_ARGV_S stArgv(
        std::vector<std::string>{"-ftp", stAddr, "all", "-u", stAddr, "-p", stAddr, "-P", stPath});
    UPDATE_REQUEST_S stReq = {};
    char szExtra[UPDATE_EXTRA_LEN] = {0};
    UPDATE_USAGE_ERROR_S stError = {};
    EXPECT_EQ(
        UPDATE_ParseArgsWithMask(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra, 0xff, &stError), 0);
    EXPECT_EQ(stError.eKind, UPDATE_USAGE_ERROR_E::None);
    EXPECT_EQ(std::string(stReq.RemoteAddr), stAddr);
    EXPECT_EQ(std::string(stReq.UserName), stAddr);
    EXPECT_EQ(std::string(stReq.Password), stAddr);
    EXPECT_EQ(std::string(stReq.FilePath), stPath);

    // Two protocol options on one line: the address and the directory are both stored, each in its
    // own field.
    TEST_ARGV_S stCloud(std::vector<std::string>{"-nimbus", stUrl, "all", "-local", stPath});
    // Cleared so that the path left by the first parse cannot satisfy the check of the second.
    stReq = {};
    EXPECT_EQ(UPDATE_ParseArgsWithMask(stCloud.Argc(), stCloud.Argv(), &stReq, szExtra, 0xff), 0);
    EXPECT_EQ(std::string(stReq.Url), stUrl);
    EXPECT_EQ(std::string(stReq.FilePath), stPath);
}

/* The usage text, then one line that names the fault. */
TEST(ReportUsageError, UsageThenTheReason)
{
    // The error records are filled by hand, so the wording is tested apart from the parser. The
    // lengths appear just in the "too long" text.
    struct
    {
        UPDATE_USAGE_ERROR_S stError;
        const char *pszLine;
    } const astCases[] = {
        {{UPDATE_USAGE_ERROR_E::NoValue, "-password", 0, 0}, "Option -password needs a value\n"},
        {{UPDATE_USAGE_ERROR_E::TooLong, "-nimbus", 274, 255},
         "Value of -nimbus is too long: 274 characters, at most 255\n"},
    };
    testing::internal::CaptureStdout();
    UPDATE_Usage();
    fflush(stdout);
    const std::string stUsage = testing::internal::GetCapturedStdout();
    // Stops the test if the usage text was not captured. With an empty stUsage the comparisons
    // below would be about the last line alone.
    ASSERT_NE(stUsage.find("Usage: update PROTOCOL"), std::string::npos);
    for (const auto &stCase : astCases)
    {
        testing::internal::CaptureStdout();
        UPDATE_ReportUsageError(&stCase.stError);
        // Compared whole, so that nothing may come between the usage text and the reason, or after
        // it.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stUsage + stCase.pszLine);
    }
}

/* A line that would install nothing: an update line without a sub-image word,
 * or whose words name only what the board lacks. Queries, check-only runs and
 * lines that name a sub-image are not. */
TEST(NamesNoSubImage, OnlyUpdateLinesWithoutASubImageOfTheBoard)
{
    // The mask decides as much as the words do: "slavekernel" names nothing with 0xff, where the
    // parser drops its bit, but counts with 0x7ff. In the same way "all" with mask 0 leaves no
    // sub-image. The rows with -check, -loop, -v and -h give false for another reason: they are
    // not lines that set out to install something.
    struct
    {
        std::vector<const char *> astWords;
        std::uint32_t ulMask;
        bool bNamesNone;
    } const astCases[] = {
        {{"-local", "/d"}, 0xff, true},
        {{"-local", "/d", "-w", "-f"}, 0xff, true},
        {{"-tftp", "1.2.3.4", "-r"}, 0xff, true},
        {{"-nimbus", "http://h/p", "-f"}, 0xff, true},
        {{"-local", "/d", "slavekernel"}, 0xff, true},
        {{"-local", "/d", "all"}, 0, true},
        {{"-local", "/d", "slavekernel"}, 0x7ff, false},
        {{"-local", "/d", "all"}, 0xff, false},
        {{"-local", "/d", "config"}, 0xff, false},
        {{"-local", "/d", "-check"}, 0xff, false},
        {{"-local", "/d", "-loop"}, 0xff, false},
        {{"-v", "all"}, 0xff, false},
        {{"-h"}, 0xff, false},
    };
    for (const auto &stCase : astCases)
    {
        TEST_ARGV_S stArgv(stCase.astWords);
        UPDATE_REQUEST_S stReq = {};
        char szExtra[UPDATE_EXTRA_LEN] = {0};
        // These lines all parse without error, so the parser's result cannot tell an empty update
        // from a real one. The type field is not zero either, since the updater bit is set even
        // with mask 0; the function has to look past that bit.
        ASSERT_EQ(
            UPDATE_ParseArgsWithMask(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra, stCase.ulMask),
            0);
        EXPECT_EQ(UPDATE_NamesNoSubImage(&stReq), stCase.bNamesNone)
            << stCase.astWords[0] << " " << stCase.astWords[stCase.astWords.size() - 1] << " mask "
            << stCase.ulMask;
    }
}

/* Unknown words that no longer fit whole are left out of the 511-character
 * text, and nothing is written past it. */
TEST(ParseArgsLimits, ExtraWordsNeverOverrun)
{
    // The known words in front show that they take no room in the extra text.
    std::vector<std::string> astWords = {"-local", "/d", "-u", "bob", "all"};
    for (int i = 0; i < 30; i++)
    {
        /* Appended, not "literal" + string: the ARM compiler's -Wrestrict
         * misreads that form. */
        std::string stWord = "extra-word-";
        stWord += std::to_string(100 + i);
        astWords.push_back(stWord);
    }
    TEST_ARGV_S stArgv(astWords);
    UPDATE_REQUEST_S stReq = {};
    // One byte longer than the parser's buffer, to hold the guard.
    char szExtra[UPDATE_EXTRA_LEN + 1] = {0};
    szExtra[UPDATE_EXTRA_LEN] = 'G'; /* guard byte just past the buffer */
    // Views the first UPDATE_EXTRA_LEN bytes as an array of that size, so the parser gets a buffer
    // of the usual type and the guard lies directly behind it.
    auto &szExtraBuf = reinterpret_cast<char(&)[UPDATE_EXTRA_LEN]>(szExtra);

    EXPECT_EQ(UPDATE_ParseArgsWithMask(stArgv.Argc(), stArgv.Argv(), &stReq, szExtraBuf, 0xff), -1);

    /* 30 words of 14 characters and a blank: 34 fit in 511, so all 30 do;
     * then a line of longer words overflows and only whole words remain. */
    std::string stExtra(szExtra);
    // Each word takes 14 characters and a blank, so 30 of them give 450. A smaller size would mean
    // a word was dropped although there was room.
    EXPECT_EQ(stExtra.size(), 30u * 15u);
    EXPECT_EQ(szExtra[UPDATE_EXTRA_LEN], 'G');

    std::vector<std::string> astMany;
    for (int i = 0; i < 40; i++)
    {
        // 27 characters and a two-digit number make 29, or 30 with the blank. Forty of these need
        // 1200 characters, well over the buffer.
        astMany.push_back("a-rather-long-unknown-word-" + std::to_string(10 + i));
    }
    TEST_ARGV_S stManyArgv(astMany);
    // Clears the buffer but stops before the guard byte, which has to survive both parses.
    std::memset(szExtra, 0, UPDATE_EXTRA_LEN);
    EXPECT_EQ(
        UPDATE_ParseArgsWithMask(stManyArgv.Argc(), stManyArgv.Argv(), &stReq, szExtraBuf, 0xff),
        -1);
    stExtra = szExtra;
    std::string stExpected;
    for (const std::string &stWord : astMany)
    {
        // Counts the blank with the word and keeps one byte for the NUL. After 17 words the text
        // has 510 characters; the eighteenth would make 540 and is left out. Stopping at the first
        // miss is enough because the words are equally long, so no later one could fit.
        if (stExpected.size() + stWord.size() + 1 >= UPDATE_EXTRA_LEN)
        {
            break;
        }
        stExpected += stWord + " ";
    }
    EXPECT_EQ(stExtra, stExpected);
    EXPECT_EQ(szExtra[UPDATE_EXTRA_LEN], 'G');
}

/* The driver's entry keeps only the selected map's bits, none without a map. */
TEST(ParseArgsBoardMap, UsesTheSelectedMapsTypeMask)
{
    // The map pointer is global and is aimed at a local variable below, so it must be restored
    // before the test returns. The checks are EXPECT and not ASSERT for that reason: a failed one
    // does not skip the last line.
    const UPDATE_MTD_MAP_S *pstSaved = g_pstMtdMap;
    TEST_ARGV_S stArgv({"-tftp", "1.2.3.4", "all", "config"});
    UPDATE_REQUEST_S stReq = {};
    char szExtra[UPDATE_EXTRA_LEN] = {0};

    // Without a map no type bit is accepted, so "all" and "config" are known words that add
    // nothing. The result is still 0 and just the updater bit remains.
    g_pstMtdMap = nullptr;
    EXPECT_EQ(UPDATE_ParseArgs(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra), 0);
    EXPECT_EQ(stReq.UpdateType, UPDATE_TYPE_UPDATER);

    UPDATE_MTD_MAP_S stMap = {};
    // "all" is cut down to the program bit and "config" adds its own. The other bits of "all" must
    // not show up in the result.
    stMap.ulTypeMask = UPDATE_TYPE_PROGRAM | UPDATE_TYPE_CONFIG;
    g_pstMtdMap = &stMap;
    stReq = {};
    EXPECT_EQ(UPDATE_ParseArgs(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra), 0);
    EXPECT_EQ(stReq.UpdateType, UPDATE_TYPE_PROGRAM | UPDATE_TYPE_CONFIG | UPDATE_TYPE_UPDATER);
    g_pstMtdMap = pstSaved;
}

// googletest allows one capture of stdout at a time and aborts on a second, so call this before
// starting a capture, not inside one.
std::string UsageText()
{
    testing::internal::CaptureStdout();
    UPDATE_Usage();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

struct IP_CASE_S
{
    const char *pszName;
    const char *pszAddr;
    int iResult;
    // The exact console output. Some refusals print nothing, so the result and the text are
    // checked separately.
    const char *pszOutput;
};

void PrintTo(const IP_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class CheckIpAddrTest : public testing::TestWithParam<IP_CASE_S>
{
};

TEST_P(CheckIpAddrTest, ResultAndMessage)
{
    const IP_CASE_S &stCase = GetParam();
    testing::internal::CaptureStdout();
    int iRet = UPDATE_CheckIpAddr(stCase.pszAddr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszOutput);
    EXPECT_EQ(iRet, stCase.iResult);
}

// Printed when the address as a whole does not end up as four groups, or when its last run of
// digits has a wrong length.
constexpr const char *IP_ERR_I = "ip address  error(i)\n";
// Printed when a run that ends at a dot is empty or longer than three digits.
constexpr const char *IP_ERR_J = "ip address  error(j)\n";

INSTANTIATE_TEST_SUITE_P(
    Addresses, CheckIpAddrTest,
    testing::Values(IP_CASE_S{"Plain", "192.168.1.10", 0, ""},
                    IP_CASE_S{"ValuesNotComparedWith255", "999.999.999.999", 0, ""},
                    IP_CASE_S{"ThreeGroups", "192.168.1", -1, IP_ERR_I},
                    IP_CASE_S{"FiveGroups", "1.2.3.4.5", -1, IP_ERR_I},
                    IP_CASE_S{"TrailingDot", "1.2.3.4.", -1, IP_ERR_I},
                    IP_CASE_S{"LastRunTooLong", "1.2.3.1234", -1, IP_ERR_I},
                    IP_CASE_S{"Empty", "", -1, IP_ERR_I},
                    IP_CASE_S{"EmptyRunBeforeDot", "192..168.1", -1, IP_ERR_J},
                    IP_CASE_S{"LeadingDot", ".1.2.3", -1, IP_ERR_J},
                    IP_CASE_S{"FourDigitsBeforeDot", "1234.1.1.1", -1, IP_ERR_J},
                    IP_CASE_S{"LetterFailsSilently", "192.168.1.10a", -1, ""},
                    IP_CASE_S{"BlankFailsSilently", "1.2.3.4 ", -1, ""}),
    [](const testing::TestParamInfo<IP_CASE_S> &stInfo) { return stInfo.param.pszName; });

struct REMOTE_CASE_S
{
    const char *pszName;
    std::uint16_t usTransType;
    const char *pszAddr;
    int iResult;
    std::string stOutput; /* "USAGE" stands for the usage text */
};

void PrintTo(const REMOTE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class CheckRemoteAddrTest : public testing::TestWithParam<REMOTE_CASE_S>
{
};

TEST_P(CheckRemoteAddrTest, ResultAndMessages)
{
    const REMOTE_CASE_S &stCase = GetParam();
    UPDATE_TestDir stDir("update-remote");
    // Declared after the directory that holds its file, so it is destroyed first.
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_REQUEST_S stReq = {};
    // The request is built by hand, which allows transports and addresses that a parsed line would
    // not bring together, such as web with "bad".
    stReq.TransType = stCase.usTransType;
    UPDATE_CopyText(stReq.RemoteAddr, stCase.pszAddr);

    // The usage text is captured before the capture below begins, as two captures cannot overlap.
    std::string stExpected = stCase.stOutput == "USAGE" ? UsageText() : stCase.stOutput;
    testing::internal::CaptureStdout();
    int iRet = UPDATE_CheckRemoteAddr(&stReq);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), stExpected);
    EXPECT_EQ(iRet, stCase.iResult);
    // Rows with the usage text or with no output have no address message, so the log is not
    // searched for them.
    if (stCase.stOutput != "USAGE" && !stExpected.empty())
    {
        /* The address messages are logged as well as echoed. */
        EXPECT_NE(stLog.Text().find("]invalid remote address: "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CheckRemoteAddrTest,
    testing::Values(REMOTE_CASE_S{"LocalNeedsNone", UPDATE_TRANS_LOCAL, "", 0, ""},
                    REMOTE_CASE_S{"WebNeedsNone", UPDATE_TRANS_WEB, "bad", 0, ""},
                    REMOTE_CASE_S{"NimbusNeedsNone", UPDATE_TRANS_NIMBUS, "", 0, ""},
                    REMOTE_CASE_S{"TftpGood", UPDATE_TRANS_TFTP, "10.0.0.1", 0, ""},
                    REMOTE_CASE_S{"FtpEmptyPrintsUsage", UPDATE_TRANS_FTP, "", -1, "USAGE"},
                    REMOTE_CASE_S{"TftpAltEmptyPrintsUsage", UPDATE_TRANS_TFTP_ALT, "", -1,
                                  "USAGE"},
                    REMOTE_CASE_S{"LetterInAddress", UPDATE_TRANS_TFTP, "192.168.1.10a", -1,
                                  "invalid remote address: 192.168.1.10a\n"},
                    REMOTE_CASE_S{"ThreeGroups", UPDATE_TRANS_FTP, "192.168.1", -1,
                                  "ip address  error(i)\ninvalid remote address: 192.168.1\n"},
                    REMOTE_CASE_S{"EmptyRun", UPDATE_TRANS_TFTP, "192..168.1", -1,
                                  "ip address  error(j)\ninvalid remote address: 192..168.1\n"}),
    [](const testing::TestParamInfo<REMOTE_CASE_S> &stInfo) { return stInfo.param.pszName; });

struct ENCODE_TYPE_CASE_S
{
    const char *pszName;
    unsigned int uiType;
    // Decides what a type without a word of its own becomes: with 0 the encoder falls back to "all
    // ", with 1 it appends nothing.
    int bNoDefault;
    const char *pszExpected;
};

void PrintTo(const ENCODE_TYPE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class EncodeTypeTest : public testing::TestWithParam<ENCODE_TYPE_CASE_S>
{
};

/* The encoders append to what the buffer already holds. */
TEST_P(EncodeTypeTest, AppendsTheWord)
{
    const ENCODE_TYPE_CASE_S &stCase = GetParam();
    // Not empty at the start, so an encoder that overwrote the buffer would lose the "-x " and
    // fail.
    char szPara[UPDATE_PARA_LEN] = "-x ";
    UPDATE_EncodeType(stCase.uiType, stCase.bNoDefault, szPara);
    EXPECT_EQ(std::string(szPara), std::string("-x ") + stCase.pszExpected);
}

// A word is chosen by the whole value and not bit by bit. Program and boot loader together match
// no single word, so the pair gives "all " with the default and nothing without it. The words
// carry their own trailing blank, which lets the next one follow directly.
INSTANTIATE_TEST_SUITE_P(
    Types, EncodeTypeTest,
    testing::Values(
        ENCODE_TYPE_CASE_S{"Kernel", UPDATE_TYPE_UIMAGE, 1, "uImage "},
        ENCODE_TYPE_CASE_S{"Program", UPDATE_TYPE_PROGRAM, 1, "program "},
        ENCODE_TYPE_CASE_S{"BootLoader", UPDATE_TYPE_UBOOT, 1, "uboot "},
        ENCODE_TYPE_CASE_S{"Config", UPDATE_TYPE_CONFIG, 0, "config "},
        ENCODE_TYPE_CASE_S{"ActiveX", UPDATE_TYPE_ACTIVEX, 1, "activex "},
        ENCODE_TYPE_CASE_S{"SlaveBootLoaderSpelledRight", UPDATE_TYPE_SLAVEUBOOT, 1, "slaveuboot "},
        ENCODE_TYPE_CASE_S{"SlaveKernel", UPDATE_TYPE_SLAVEKERNEL, 1, "slavekernel "},
        ENCODE_TYPE_CASE_S{"SlaveProgram", UPDATE_TYPE_SLAVEPROGRAM, 0, "slaveprogram "},
        ENCODE_TYPE_CASE_S{"All", UPDATE_TYPE_ALL, 1, "all "},
        ENCODE_TYPE_CASE_S{"CombinationDefault", UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT, 0,
                           "all "},
        ENCODE_TYPE_CASE_S{"CombinationNoDefault", UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT, 1, ""},
        ENCODE_TYPE_CASE_S{"BitWithoutWordDefault", UPDATE_TYPE_BOOTLOGO, 0, "all "},
        ENCODE_TYPE_CASE_S{"BitWithoutWordNoDefault", UPDATE_TYPE_OEM, 1, ""},
        ENCODE_TYPE_CASE_S{"ZeroNoDefault", 0, 1, ""}),
    [](const testing::TestParamInfo<ENCODE_TYPE_CASE_S> &stInfo) { return stInfo.param.pszName; });

// These flags carry a leading blank and no trailing one, so they attach to a text that ends
// without a blank. The reboot choice is always written, as -r or -w; -f appears for force alone
// and comes first.
TEST(EncodeFlags, ForceThenRebootOrWait)
{
    struct
    {
        std::uint16_t usForce;
        std::uint16_t usReboot;
        const char *pszExpected;
    } const astCases[] = {
        {0, 1, "all -r"},
        {1, 1, "all -f -r"},
        {1, 0, "all -f -w"},
        {0, 0, "all -w"},
    };
    for (const auto &stCase : astCases)
    {
        char szPara[UPDATE_PARA_LEN] = "all";
        UPDATE_EncodeFlags(stCase.usForce, stCase.usReboot, szPara);
        EXPECT_STREQ(szPara, stCase.pszExpected) << stCase.usForce << stCase.usReboot;
    }
}

// The updater bit is removed before the type is encoded; left in, "program" with that bit would
// match no word. A mixed type gives no word at all, so the fourth row starts with "-f". Unlike
// UPDATE_EncodeFlags, this form puts the blank after each flag and writes nothing for a reboot,
// which is the parser's default: type "all" with force 1 and reboot 0 gives "all -f -w ", then the
// extra words follow unchanged.
TEST(EncodePara, TypeWithoutUpdaterThenFlagsThenExtraWords)
{
    struct
    {
        std::uint16_t usType;
        std::uint16_t usForce;
        std::uint16_t usReboot;
        const char *pszExtra;
        const char *pszExpected;
    } const astCases[] = {
        {UPDATE_TYPE_ALL, 1, 0, "foo ", "all -f -w foo "},
        {ALL_AND_UPDATER, 0, 1, "", "all "},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UPDATER, 0, 0, "", "program -w "},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UPDATER, 1, 1, "x y ", "-f x y "},
        {UPDATE_TYPE_UPDATER, 0, 1, "slaveuboot ", "slaveuboot "},
    };
    for (const auto &stCase : astCases)
    {
        UPDATE_REQUEST_S stReq = {};
        stReq.UpdateType = stCase.usType;
        stReq.ForceFlag = stCase.usForce;
        stReq.RebootFlag = stCase.usReboot;
        char szPara[UPDATE_PARA_LEN] = {0};
        UPDATE_EncodePara(&stReq, stCase.pszExtra, szPara);
        EXPECT_STREQ(szPara, stCase.pszExpected);
    }
}

/* Near the end of the 511 characters a word is appended whole or not at all. */
TEST(EncodeLimits, WordsThatDoNotFitAreLeftOutWhole)
{
    char szPara[UPDATE_PARA_LEN + 1] = {0};
    szPara[UPDATE_PARA_LEN] = 'G';
    auto &szBuf = reinterpret_cast<char(&)[UPDATE_PARA_LEN]>(szPara);
    // With a limit of 511 this is 506 characters, which puts the next appends right at the edge.
    std::string stFill(UPDATE_PARA_LEN - 1 - 5, 'x'); /* room for five more characters */
    UPDATE_CopyText(szBuf, stFill.c_str());

    UPDATE_EncodeType(UPDATE_TYPE_SLAVEPROGRAM, 1, szBuf); /* 13: left out */
    EXPECT_EQ(std::string(szPara), stFill);
    // A short word still fits after a longer one was left out: a miss does not close the buffer.
    // The text now has 510 characters.
    UPDATE_EncodeType(UPDATE_TYPE_ALL, 1, szBuf); /* 4: fits */
    EXPECT_EQ(std::string(szPara), stFill + "all ");
    // One character is left and each flag needs three, so the text must stay the same. Half a flag
    // would read as a different word.
    UPDATE_EncodeFlags(1, 0, szBuf); /* " -f" would leave no room for " -w" */
    EXPECT_EQ(std::string(szPara), stFill + "all ");

    UPDATE_REQUEST_S stReq = {};
    // Keeps "-w " out of the result. The type is 0 and gives no word, so the extra text is the
    // sole candidate.
    stReq.RebootFlag = 1;
    // Longer than the whole buffer, so it is left out rather than cut and the result stays empty.
    std::string stLongExtra(600, 'e');
    char szFresh[UPDATE_PARA_LEN] = {0};
    UPDATE_EncodePara(&stReq, stLongExtra.c_str(), szFresh);
    EXPECT_STREQ(szFresh, "");
    EXPECT_EQ(szPara[UPDATE_PARA_LEN], 'G');
}

class LogStartTest : public testing::Test
{
  protected:
    UPDATE_TestDir m_stDir{"update-logstart"};
    // Built from m_stDir, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    UPDATE_TestLog m_stLog{m_stDir.File("update.log")};
};

TEST_F(LogStartTest, PasswordShownAsAsterisksOnConsoleAndInLog)
{
    // Both spellings of the option are covered, and in the second row a word follows the password,
    // which shows that the hiding ends after one word.
    struct
    {
        std::vector<const char *> astWords;
        const char *pszLine;
    } const astCases[] = {
        {{"-ftp", "1.2.3.4", "all", "-u", "bob", "-p", "s3cret"},
         "update -ftp 1.2.3.4 all -u bob -p ****** "},
        {{"-ftp", "1.2.3.4", "-password", "s3cret", "all"},
         "update -ftp 1.2.3.4 -password ****** all "},
    };
    for (const auto &stCase : astCases)
    {
        TEST_ARGV_S stArgv(stCase.astWords);
        UPDATE_REQUEST_S stReq = {};
        char szExtra[UPDATE_EXTRA_LEN] = {0};
        // The parse comes first because the start message also reports fields of the request,
        // password included.
        ASSERT_EQ(UPDATE_ParseArgsWithMask(stArgv.Argc(), stArgv.Argv(), &stReq, szExtra, 0xff), 0);
        testing::internal::CaptureStdout();
        UPDATE_LogStart(stArgv.Argc(), stArgv.Argv(), &stReq);
        std::string stConsole = testing::internal::GetCapturedStdout();

        std::string stStart = std::string("Start update process: ") + stCase.pszLine + "\n";
        // An exact match: the console gets this one line, so the request line checked below must
        // be in the log alone.
        EXPECT_EQ(stConsole, stStart);
        std::string stLogText = m_stLog.Text();
        // The bracket closes the prefix that the log puts before a message. With it the match has
        // to begin at the message's first character.
        EXPECT_NE(stLogText.find("]" + stStart), std::string::npos) << stLogText;
        // 1 is the FTP transport and 227 the value of "all" with the updater bit under mask 0xff.
        // The user name is read from the request because the second row gives none and gets the
        // default.
        std::string stRequest = "]TransType:1, UpdateType:227, ForceFlag:0, remote:1.2.3.4, user:" +
                                std::string(stReq.UserName) + ", password:******\n";
        EXPECT_NE(stLogText.find(stRequest), std::string::npos) << stLogText;
        // Searches the whole log text, so the password may not appear in a different line either.
        EXPECT_EQ(stLogText.find("s3cret"), std::string::npos);
        EXPECT_EQ(stLogText.find("PAST-THE-END"), std::string::npos);
    }
}

// Each word takes 15 characters and a blank, so the full line has 7 + 60 * 16 = 967 characters. It
// is cut at UPDATE_PATH_LEN - 1, which may fall inside a word. That is enough for a message,
// whereas the encoders drop whole words because their text is parsed again.
TEST_F(LogStartTest, LongLineIsCutInsideItsBuffer)
{
    std::vector<std::string> astWords;
    for (int i = 0; i < 60; i++)
    {
        /* Appended, not joined with operator+: g++ 12 reports a false
         * overlap (-Wrestrict) in the joined form on 32-bit targets. */
        std::string stWord = "word-number-";
        stWord += std::to_string(100 + i);
        astWords.push_back(stWord);
    }
    TEST_ARGV_S stArgv(astWords);
    UPDATE_REQUEST_S stReq = {};
    testing::internal::CaptureStdout();
    UPDATE_LogStart(stArgv.Argc(), stArgv.Argv(), &stReq);
    std::string stConsole = testing::internal::GetCapturedStdout();

    std::string stFull = "update ";
    for (const std::string &stWord : astWords)
    {
        stFull += stWord + " ";
    }
    EXPECT_EQ(stConsole, "Start update process: " + stFull.substr(0, UPDATE_PATH_LEN - 1) + "\n");
}

} // namespace

/* The words the parser takes as a password's value, and only those: the
 * start of the update empties them in argv. */
TEST(NextPasswordValue, TheParsersPasswordValues)
{
    struct
    {
        std::vector<const char *> astWords;
        std::vector<int> aiValues;
    } const astCases[] = {
        {{"-ftp", "1.2.3.4", "-p", "pw", "all"}, {4}},
        {{"-ftp", "1.2.3.4", "-password", "pw"}, {4}},
        {{"-ftp", "1.2.3.4", "-p", "a", "-password", "b"}, {4, 6}},
        {{"-u", "-p", "all"}, {}}, /* "-p" is the user's name */
        {{"-u", "-p", "-p", "pw"}, {4}},
        {{"-p", "-u", "x"}, {2}},               /* "-u" is the password */
        {{"-ftp", "1.2.3.4", "all", "-p"}, {}}, /* the word past argc is no value */
        {{"-tftp", "1.2.3.4", "all"}, {}},
    };
    for (const auto &stCase : astCases)
    {
        TEST_ARGV_S stArgv(stCase.astWords);
        std::vector<int> aiFound;
        // Starts at 1 to pass over the program name. The search goes on behind the value found,
        // not at it, so that a password such as "-u" is not taken for an option. A result of argc
        // or more means that no value is left and ends the loop.
        for (int i = UPDATE_NextPasswordValue(stArgv.Argc(), stArgv.Argv(), 1); i < stArgv.Argc();
             i = UPDATE_NextPasswordValue(stArgv.Argc(), stArgv.Argv(), i + 1))
        {
            aiFound.push_back(i);
        }
        EXPECT_EQ(aiFound, stCase.aiValues) << stCase.astWords.size() << " words";
    }
}
