/* The boot-loader question on a real pseudo-terminal: each row types its keys
 * once the terminal is in raw mode and checks the stored answer, what the
 * terminal showed after the prompt, the result, and that the terminal's
 * attributes are back as they were. */
#include "install/update_confirm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr const char *PROMPT_POWER =
    "please make sure the device will not be powered off or rebooted while updating!";
constexpr const char *PROMPT_CONFIRM = "please confirm (y/n):";

struct CONFIRM_ROW_S
{
    const char *pszName = "";
    std::string stKeys = {}; /* typed once raw mode is on */
    bool bHangUp = false;    /* then the terminal goes away: end of input */
    std::string stAnswer = {};
    std::string stScreen = {}; /* what follows the prompt */
    int iResult = 0;
};

void PrintTo(const CONFIRM_ROW_S &stRow, std::ostream *pstOut)
{
    *pstOut << stRow.pszName;
}

bool SameAttributes(const termios &stA, const termios &stB)
{
    return stA.c_iflag == stB.c_iflag && stA.c_oflag == stB.c_oflag && stA.c_cflag == stB.c_cflag &&
           stA.c_lflag == stB.c_lflag && memcmp(stA.c_cc, stB.c_cc, sizeof(stA.c_cc)) == 0;
}

/* Everything the master can read now. */
std::string Drain(int iMaster)
{
    std::string stOut;
    char acBuf[1024];
    for (;;)
    {
        pollfd stPoll = {iMaster, POLLIN, 0};
        if (poll(&stPoll, 1, 50) <= 0 || (stPoll.revents & POLLIN) == 0)
        {
            return stOut;
        }
        ssize_t lRead = read(iMaster, acBuf, sizeof(acBuf));
        if (lRead <= 0)
        {
            return stOut;
        }
        stOut.append(acBuf, static_cast<std::size_t>(lRead));
    }
}

/* Runs fnCall with standard input iIn and standard output iOut. */
template <typename FN> auto WithStdio(int iIn, int iOut, FN fnCall)
{
    fflush(stdout);
    int iSavedIn = dup(STDIN_FILENO);
    int iSavedOut = dup(STDOUT_FILENO);
    dup2(iIn, STDIN_FILENO);
    dup2(iOut, STDOUT_FILENO);
    auto xResult = fnCall();
    fflush(stdout);
    dup2(iSavedIn, STDIN_FILENO);
    dup2(iSavedOut, STDOUT_FILENO);
    close(iSavedIn);
    close(iSavedOut);
    return xResult;
}

/* A pipe that holds pszInput and then ends; its read end. */
int InputPipe(const char *pszInput)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
    {
        return -1;
    }
    (void)!write(aiPipe[1], pszInput, strlen(pszInput));
    close(aiPipe[1]);
    return aiPipe[0];
}

class ConfirmTest : public ::testing::TestWithParam<CONFIRM_ROW_S>
{
};

TEST_P(ConfirmTest, KeysGiveAnswerScreenAndResult)
{
    const CONFIRM_ROW_S &stRow = GetParam();
    int iMaster = -1;
    int iSlave = -1;
    ASSERT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
    termios stBefore = {};
    ASSERT_EQ(tcgetattr(iSlave, &stBefore), 0);
    ASSERT_NE(stBefore.c_lflag & ICANON, 0U);

    /* The typist waits for raw mode (canonical input off), takes what the
     * terminal showed until then, and types. */
    std::string stBeforeKeys;
    std::atomic<bool> bRawSeen{false};
    std::thread stTypist(
        [&]
        {
            for (int iTry = 0; iTry < 2000; iTry++)
            {
                termios stNow = {};
                if (tcgetattr(iMaster, &stNow) == 0 && (stNow.c_lflag & ICANON) == 0)
                {
                    bRawSeen = true;
                    break;
                }
                usleep(1000);
            }
            stBeforeKeys = Drain(iMaster);
            if (!stRow.stKeys.empty())
            {
                (void)!write(iMaster, stRow.stKeys.data(), stRow.stKeys.size());
            }
            if (stRow.bHangUp)
            {
                /* The question's output still waits in the terminal: keep it
                 * for the check below by reading it before hanging up. */
                usleep(100000);
                stBeforeKeys += Drain(iMaster);
                close(iMaster);
            }
        });

    int iResult = WithStdio(iSlave, iSlave, [] { return UPDATE_ConfirmUboot(); });
    stTypist.join();
    termios stAfter = {};
    int iAfter = tcgetattr(iSlave, &stAfter);

    std::string stScreen = stBeforeKeys;
    if (!stRow.bHangUp)
    {
        stScreen += Drain(iMaster);
        close(iMaster);
    }
    close(iSlave);

    EXPECT_TRUE(bRawSeen) << "the terminal never went into raw mode";
    EXPECT_EQ(iResult, stRow.iResult);
    EXPECT_EQ(std::string(g_szConfirmAnswer), stRow.stAnswer);
    /* Both prompt texts were on the terminal before the first key came. */
    EXPECT_NE(stBeforeKeys.find(PROMPT_POWER), std::string::npos) << stBeforeKeys;
    std::size_t ulPrompt = stBeforeKeys.find(PROMPT_CONFIRM);
    ASSERT_NE(ulPrompt, std::string::npos) << stBeforeKeys;
    EXPECT_EQ(stScreen.substr(ulPrompt + strlen(PROMPT_CONFIRM)), stRow.stScreen);
    /* A terminal that hung up has no attributes left to look at. */
    if (!stRow.bHangUp)
    {
        ASSERT_EQ(iAfter, 0);
        EXPECT_TRUE(SameAttributes(stAfter, stBefore)) << "terminal left in another mode";
    }
}

const std::string LONG_KEYS = std::string(600, 'a') + "\r";

INSTANTIATE_TEST_SUITE_P(
    Keys, ConfirmTest,
    ::testing::Values(
        CONFIRM_ROW_S{
            .pszName = "y", .stKeys = "y\r", .stAnswer = "y", .stScreen = "y", .iResult = 0},
        CONFIRM_ROW_S{.pszName = "yes",
                      .stKeys = "yes\r",
                      .stAnswer = "yes",
                      .stScreen = "yes",
                      .iResult = 0},
        CONFIRM_ROW_S{
            .pszName = "upper_y", .stKeys = "Y\r", .stAnswer = "Y", .stScreen = "Y", .iResult = -1},
        CONFIRM_ROW_S{.pszName = "upper_yes",
                      .stKeys = "YES\r",
                      .stAnswer = "YES",
                      .stScreen = "YES",
                      .iResult = -1},
        CONFIRM_ROW_S{.pszName = "yes_blank",
                      .stKeys = "yes \r",
                      .stAnswer = "yes ",
                      .stScreen = "yes ",
                      .iResult = -1},
        CONFIRM_ROW_S{
            .pszName = "n", .stKeys = "n\r", .stAnswer = "n", .stScreen = "n", .iResult = -1},
        CONFIRM_ROW_S{
            .pszName = "empty", .stKeys = "\r", .stAnswer = "", .stScreen = "", .iResult = -1},
        CONFIRM_ROW_S{.pszName = "y_x_backspace",
                      .stKeys = "yx\b\r",
                      .stAnswer = "y",
                      .stScreen = "yx\b \b",
                      .iResult = 0},
        CONFIRM_ROW_S{.pszName = "backspace_first",
                      .stKeys = "\b\by\r",
                      .stAnswer = "y",
                      .stScreen = "y",
                      .iResult = 0},
        CONFIRM_ROW_S{.pszName = "cursor_keys",
                      .stKeys = "\x1b[Ay\x1b[B\x1b[Ce\x1b[Ds\r",
                      .stAnswer = "yes",
                      .stScreen = "yes",
                      .iResult = 0},
        CONFIRM_ROW_S{.pszName = "escape_then_A",
                      .stKeys = "\x1b"
                                "A\r",
                      .stAnswer = "A",
                      .stScreen = "A",
                      .iResult = -1},
        CONFIRM_ROW_S{.pszName = "controls_ignored",
                      .stKeys = "y\x01\x7f\xc3\r",
                      .stAnswer = "y",
                      .stScreen = "y",
                      .iResult = 0},
        CONFIRM_ROW_S{.pszName = "line_feed_does_not_end",
                      .stKeys = "y\nes\r",
                      .stAnswer = "yes",
                      .stScreen = "yes",
                      .iResult = 0},
        CONFIRM_ROW_S{.pszName = "end_of_input",
                      .stKeys = "y",
                      .bHangUp = true,
                      .stAnswer = "",
                      .stScreen = "y",
                      .iResult = -1},
        CONFIRM_ROW_S{.pszName = "chars_600",
                      .stKeys = LONG_KEYS,
                      .stAnswer = std::string(511, 'a'),
                      .stScreen = std::string(511, 'a'),
                      .iResult = -1}),
    [](const ::testing::TestParamInfo<CONFIRM_ROW_S> &stInfo)
    { return std::string(stInfo.param.pszName); });

/* Standard input that is no terminal: the attribute calls fail, the line is
 * read all the same, and the end of input refuses at once. */
TEST(ConfirmNoTerminal, PipeIsReadAndEndOfInputRefuses)
{
    struct CASE_S
    {
        const char *pszInput;
        int iResult;
    };
    constexpr CASE_S astCases[] = {{"yes\r", 0}, {"yes", -1}, {"", -1}};
    int iNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(iNull, 0);
    for (const CASE_S &stCase : astCases)
    {
        int iIn = InputPipe(stCase.pszInput);
        ASSERT_GE(iIn, 0);
        int iResult = WithStdio(iIn, iNull, [] { return UPDATE_ConfirmUboot(); });
        close(iIn);
        EXPECT_EQ(iResult, stCase.iResult) << stCase.pszInput;
    }
    close(iNull);
}

/* A line longer than the buffer never writes past it. */
TEST(ReadLineBound, KeysBeyondTheBufferAreDropped)
{
    constexpr std::size_t ulLen = 8;
    char acArea[ulLen + 8];
    memset(acArea, '#', sizeof(acArea));
    int iIn = InputPipe("abcdefghijklmnop\r");
    int iNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(iIn, 0);
    ASSERT_GE(iNull, 0);
    int iRet = WithStdio(iIn, iNull, [&] { return UPDATE_ReadLine(acArea, ulLen); });
    close(iIn);
    close(iNull);
    EXPECT_EQ(iRet, 0);
    EXPECT_STREQ(acArea, "abcdefg");
    EXPECT_EQ(std::string(acArea + ulLen, 8), std::string(8, '#'));
}

} // namespace
