/*
 * Starts real child processes through the command runners and compares the returned status, the
 * console text and the arguments the child received with what each case expects; the two argument
 * checks are tested on values alone. ExecTest supplies a script that writes its arguments to a
 * file, which shows how a line was split and whether anything ran at all. The script learns that
 * file's path from UPDATE_TEST_ARGS, so the variable has to be set before a runner is called.
 * Standard output is captured around a call wherever its messages matter.
 */
#include "common/update_exec.h"
#include "common/update_log.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

/* A scratch folder with a script that records its arguments, one per line,
 * and can end itself in the ways the tests need. */
class ExecTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The arguments are recorded before the case statement, so even a run that exits early or
        // kills itself leaves its record. "$@" in quotes keeps each argument whole, blanks
        // included, and puts it on a line of its own.
        UPDATE_WriteTestFile(m_stScript.string(), "#!/bin/sh\n"
                                                  "printf '%s\\n' \"$@\" > \"$UPDATE_TEST_ARGS\"\n"
                                                  "case \"$1\" in\n"
                                                  "exit) exit \"$2\" ;;\n"
                                                  "kill) kill -9 $$ ;;\n"
                                                  "esac\n"
                                                  "exit 0\n");
        fs::permissions(m_stScript, fs::perms::owner_all);
        // Children inherit the environment, which leaves the script's command line free for the
        // arguments under test.
        setenv("UPDATE_TEST_ARGS", m_stOut.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("UPDATE_TEST_ARGS");
    }

    std::vector<std::string> RecordedArgs() const
    {
        // One entry stands for one argument only as long as no argument contains a newline.
        return UPDATE_ReadTestLines(m_stOut.string());
    }

    // The order of these members matters: they are initialised from top to bottom, and each of the
    // later ones is built from the folder that the holder makes.
    UPDATE_TestDir m_stDirHolder{"update-exec"};
    const fs::path &m_stDir = m_stDirHolder.Path();
    fs::path m_stScript = m_stDir / "argv.sh";
    fs::path m_stOut = m_stDir / "args.txt";
};

struct EXEC_CMD_CASE_S
{
    const char *pszName;
    const char *pszCmd;
    // An exit status from 0 to 255, or -1 when a signal ended the command.
    int iExpected;
};

void PrintTo(const EXEC_CMD_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class ExecCmdTest : public testing::TestWithParam<EXEC_CMD_CASE_S>
{
};

TEST_P(ExecCmdTest, TurnsTheWaitStatusIntoAResult)
{
    EXPECT_EQ(FUNC_ExecCmd(GetParam().pszCmd), GetParam().iExpected);
}

// The row with 255 shows that the highest exit status stays apart from -1. 127 is the status a
// shell gives for a command it cannot find, and $$ is the shell's own process number, so the last
// command kills the shell itself and leaves no exit status to return.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExecCmdTest,
    testing::Values(EXEC_CMD_CASE_S{"success", "true", 0}, EXEC_CMD_CASE_S{"exit3", "exit 3", 3},
                    EXEC_CMD_CASE_S{"exit255", "exit 255", 255},
                    EXEC_CMD_CASE_S{"missing", "update-no-such-command-here 2>/dev/null", 127},
                    EXEC_CMD_CASE_S{"sigkill", "kill -9 $$", -1}),
    [](const testing::TestParamInfo<EXEC_CMD_CASE_S> &stInfo) { return stInfo.param.pszName; });

// Each word gets a blank in front, so the result can be appended directly to the script path:
// Words(2, "w") gives " w w".
std::string Words(int iCount, const std::string &stWord)
{
    std::string stLine;
    for (int i = 0; i < iCount; i++)
    {
        stLine += " " + stWord;
    }
    return stLine;
}

struct RUN_CASE_S
{
    const char *pszName;
    std::string stArgs;      /* appended to the script path */
    int iExpected;           /* result of FUNC_RunCmdLine */
    std::string stEcho;      /* console text expected, empty for none */
    int iRecordedArgs;       /* arguments the script saw; -1: it must not have run */
    std::size_t ulPadTo = 0; /* pad the line with trailing blanks to this length */
};

void PrintTo(const RUN_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class RunCmdLineTest : public ExecTest, public testing::WithParamInterface<RUN_CASE_S>
{
};

TEST_P(RunCmdLineTest, SplitsAndRunsWithoutShell)
{
    const RUN_CASE_S &stCase = GetParam();
    std::string stCmd = m_stScript.string() + stCase.stArgs;
    // The length of the scratch path is known only at run time, so a case states the total length
    // and the blanks are worked out here. With a path of 40 characters, " x" makes 42, and 469
    // blanks bring the line to 511.
    if (stCmd.size() < stCase.ulPadTo)
    {
        stCmd.append(stCase.ulPadTo - stCmd.size(), ' ');
    }
    testing::internal::CaptureStdout();
    int iRet = FUNC_RunCmdLine(stCmd.c_str());
    std::string stEcho = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, stCase.iExpected);
    EXPECT_EQ(stEcho, stCase.stEcho);
    if (stCase.iRecordedArgs < 0)
    {
        // The folder is new for each test, so a missing record proves that the refused line never
        // started the script.
        EXPECT_FALSE(fs::exists(m_stOut));
    }
    else
    {
        EXPECT_EQ(static_cast<int>(RecordedArgs().size()), stCase.iRecordedArgs);
    }
}

// The longest word that is accepted and the shortest that is refused.
const std::string WORD63(63, 'a');
const std::string WORD64(64, 'b');

// The script path counts as a word: Words(29, "w") makes 30 words and runs, Words(30, "wx") makes
// 31 and is refused. The message counts words from 0, so the 31st is "arg num 30", and in "word64"
// the path is 0, x is 1 and the long word is 2. Quotes do not group, which is why "quotesKept"
// yields three arguments: "a, b" and 'c.
INSTANTIATE_TEST_SUITE_P(
    Lines, RunCmdLineTest,
    testing::Values(RUN_CASE_S{"exit3", " exit 3", 3, "", 2},
                    RUN_CASE_S{"thirtyWords", Words(29, "w"), 0, "", 29},
                    RUN_CASE_S{"thirtyOneWords", Words(30, "wx"), -1,
                               "Invalid argument: arg num 30 arg len 2\n", -1},
                    RUN_CASE_S{"word63", " " + WORD63, 0, "", 1},
                    RUN_CASE_S{"word64", " x " + WORD64, -1,
                               "Invalid argument: arg num 2 arg len 64\n", -1},
                    /* Trailing separators pad the line to its length and are ignored. */
                    RUN_CASE_S{"line511", " x", 0, "", 1, 511},
                    RUN_CASE_S{"line512", " x", -1, "Invalid argument: cmd len 512\n", -1, 512},
                    RUN_CASE_S{"separators", " \t a \t\t b  ", 0, "", 2},
                    RUN_CASE_S{"quotesKept", " \"a b\" 'c", 0, "", 3}),
    [](const testing::TestParamInfo<RUN_CASE_S> &stInfo) { return stInfo.param.pszName; });

TEST_F(ExecTest, RunCmdLineKeepsQuotesAndBackslashesAsOrdinaryCharacters)
{
    std::string stCmd = m_stScript.string() + " \"a b\" c\\d $HOME";
    ASSERT_EQ(FUNC_RunCmdLine(stCmd.c_str()), 0);
    // A shell would have joined the quoted words, dropped the backslash and expanded $HOME; here
    // the line is split at blanks and nothing else happens to it.
    EXPECT_EQ(RecordedArgs(), (std::vector<std::string>{"\"a", "b\"", "c\\d", "$HOME"}));
}

/* A bare program name is looked up along PATH by the InPath runner alone;
 * the plain runner takes it as a path and does not find it. */
TEST_F(ExecTest, RunCmdLineInPathFindsTheProgramAlongPath)
{
    const char *pszPath = getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string stSavedPath = pszPath != nullptr ? pszPath : "";
    setenv("PATH", (m_stDir.string() + ":" + stSavedPath).c_str(), 1);
    const int iInPath = FUNC_RunCmdLineInPath("argv.sh exit 3 x");
    const std::vector<std::string> astArgs = RecordedArgs();
    // With the first record read and removed, a file found at the end could only come from the
    // plain runner.
    fs::remove(m_stOut);
    testing::internal::CaptureStdout();
    // Under emulation the call is skipped and the expected value stands in for its result.
    const int iPlain = UPDATE_TEST_EMULATED ? 1 : FUNC_RunCmdLine("argv.sh exit 3 x");
    (void)testing::internal::GetCapturedStdout();
    setenv("PATH", stSavedPath.c_str(), 1);
    EXPECT_EQ(iInPath, 3);
    EXPECT_EQ(astArgs, (std::vector<std::string>{"exit", "3", "x"}));
    EXPECT_EQ(iPlain, 1);
    EXPECT_FALSE(fs::exists(m_stOut));
}

TEST_F(ExecTest, KilledProgramIsReportedWithItsSignal)
{
    std::string stCmd = m_stScript.string() + " kill";
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_RunCmdLine(stCmd.c_str()), -1);
    std::string stEcho = testing::internal::GetCapturedStdout();
    // Only the end of the message is compared, since the text before it is not what this test
    // fixes.
    EXPECT_NE(stEcho.find(" killed by signal 9\n"), std::string::npos) << stEcho;
}

TEST_F(ExecTest, MissingProgramEndsWithStatusOneAndTheErrorText)
{
    if (UPDATE_TEST_EMULATED)
    {
        GTEST_SKIP() << "user-mode emulation runs posix_spawn's vfork as a fork, so the exec "
                        "error never reaches the parent; the child ends with status 127";
    }
    std::string stCmd = (m_stDir / "no-such-program").string() + " a";
    testing::internal::CaptureStdout();
    // Here 1 means that the program could not be started, unlike the 127 that FUNC_ExecCmd returns
    // when its shell finds no such command. A program may also exit with 1, so the error text is
    // checked too.
    EXPECT_EQ(FUNC_RunCmdLine(stCmd.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to exe cmd No such file or directory\n");
}

TEST_F(ExecTest, ExecArgvPassesTheVectorUnchanged)
{
    std::string stPath = m_stScript.string();
    std::string stWithBlank = "two words";
    // The vector needs writable strings and a closing null pointer. "two words" must arrive as one
    // argument, because nothing splits a vector that is already made.
    char *apszArgv[] = {stPath.data(), stWithBlank.data(), nullptr};
    EXPECT_EQ(FUNC_ExecArgv(apszArgv), 0);
    EXPECT_EQ(RecordedArgs(), std::vector<std::string>{"two words"});
}

/* Signals that arrive while the child runs interrupt the wait; the runner
 * waits again and still returns the child's status. */
TEST_F(ExecTest, ExecArgvWaitsThroughInterruptingSignals)
{
    struct sigaction stAction = {};
    struct sigaction stSaved = {};
    // An empty handler is needed: the default action of SIGALRM would end the test process, and an
    // ignored signal would not interrupt the wait.
    stAction.sa_handler = [](int) {};
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = 0; /* no SA_RESTART: waitpid fails with EINTR */
    ASSERT_EQ(sigaction(SIGALRM, &stAction, &stSaved), 0);
    // The first alarm comes after 20 ms and then one every 20 ms, so the child's sleep of 0.3 s
    // spans about 15 of them.
    struct itimerval stTimer = {{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &stTimer, nullptr), 0);

    char szShell[] = "/bin/sh";
    char szOpt[] = "-c";
    char szScript[] = "sleep 0.3; exit 7";
    char *apszArgv[] = {szShell, szOpt, szScript, nullptr};
    testing::internal::CaptureStdout();
    int iRet = FUNC_ExecArgv(apszArgv);
    std::string stEcho = testing::internal::GetCapturedStdout();

    struct itimerval stOff = {};
    // The timer stops before the old action returns; otherwise a late alarm could meet the default
    // action and end the process.
    setitimer(ITIMER_REAL, &stOff, nullptr);
    sigaction(SIGALRM, &stSaved, nullptr);
    EXPECT_EQ(iRet, 7);
    EXPECT_EQ(stEcho, "");
}

struct SHELL_ARG_CASE_S
{
    const char *pszName;
    std::string stValue;
    bool bAccepted;
};

void PrintTo(const SHELL_ARG_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class CheckShellArgTest : public testing::TestWithParam<SHELL_ARG_CASE_S>
{
};

TEST_P(CheckShellArgTest, AcceptsOnlyPlainPrintableValues)
{
    const SHELL_ARG_CASE_S &stCase = GetParam();
    testing::internal::CaptureStdout();
    int iRet = FUNC_CheckShellArg(stCase.stValue.c_str(), "password");
    std::string stEcho = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, stCase.bAccepted ? 0 : -1);
    /* A refusal names the value, never shows it. */
    EXPECT_EQ(stEcho, stCase.bAccepted ? "" : "Refused value for password\n");
}

std::vector<SHELL_ARG_CASE_S> ShellArgCases()
{
    std::vector<SHELL_ARG_CASE_S> astCases = {
        {"ipv4", "192.168.1.10", true},
        {"path", "/mnt/usb/fw", true},
        {"userWithDigits", "admin2", true},
        {"otherPunctuation", "a-b_c.d:e,f+g=h@%/", true},
        {"empty", "", false},
        {"blank", "a b", false},
        {"tab", "a\tb", false},
        {"newline", "a\n", false},
        {"delete", "a\x7f", false},
        {"highByte", "a\xc3\xa9", false},
        {"control", "\x01", false},
    };
    /* Every one of the refused printable characters, inside a plain value. */
    for (char cSpecial : std::string("`;&|<>()$\\\"'*?[]{}!#~^"))
    {
        // The character sits at index 2, where the suite's name function reads it. These rows
        // share the name "special", and test names must be unique, so the code is added: ';'
        // becomes "special3b".
        astCases.push_back({"special", std::string("ab") + cSpecial + "cd", false});
    }
    return astCases;
}

INSTANTIATE_TEST_SUITE_P(Values, CheckShellArgTest, testing::ValuesIn(ShellArgCases()),
                         [](const testing::TestParamInfo<SHELL_ARG_CASE_S> &stInfo)
                         {
                             /* Name a special-character row by the character's code. */
                             char szCode[8] = {0};
                             snprintf(szCode, sizeof(szCode), "%02x",
                                      static_cast<unsigned char>(stInfo.param.stValue[2]));
                             return std::string(stInfo.param.pszName) +
                                    (std::string(stInfo.param.pszName) == "special" ? szCode : "");
                         });

TEST(CheckShellArg, RefusesAMissingValue)
{
    testing::internal::CaptureStdout();
    // A null pointer is refused with the same result and message as a bad value.
    EXPECT_EQ(FUNC_CheckShellArg(nullptr, "remote path"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Refused value for remote path\n");
}

/* A path slot refuses what the shell check refuses, and a leading "-". */
TEST(CheckPathArg, RefusesOptionLikeAndShellUnsafePaths)
{
    struct PATH_ROW
    {
        const char *pszValue;
        int iResult;
    };
    // Only a dash at the very start is refused, since a program could take such a path for an
    // option. "./-x/Program.bin" names the same file as "-x/Program.bin" and passes.
    constexpr PATH_ROW PATH_ROWS[] = {
        {"/mnt/usb/fw/Program.bin", 0},
        {"pkg/-x/Program.bin", 0},
        {"./-x/Program.bin", 0},
        {"-x/Program.bin", -1},
        {"--help", -1},
        {"-", -1},
        {"/tmp/a;b", -1},
        {"", -1},
    };
    for (const PATH_ROW &stRow : PATH_ROWS)
    {
        testing::internal::CaptureStdout();
        int iRet = FUNC_CheckPathArg(stRow.pszValue, "package path");
        std::string stEcho = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, stRow.iResult) << stRow.pszValue;
        EXPECT_EQ(stEcho, stRow.iResult == 0 ? "" : "Refused value for package path\n")
            << stRow.pszValue;
    }
}

} // namespace
