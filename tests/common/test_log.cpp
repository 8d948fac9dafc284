/*
 * Writes entries through the logging macros into a file in a scratch folder, then compares that
 * file's text and the captured stdout with what is expected. The time() defined here answers from
 * g_tTestNow when a test sets it, which makes the stamp of an entry predictable. The fixture sets
 * the zone to UTC before each test and returns the clock to real time after it.
 */
#include "common/update_log.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

/* The log reads the clock with time(); this test program supplies its own,
 * so that an entry's date and time are known in advance. */
static time_t g_tTestNow = 0;
extern "C" time_t time(time_t *ptOut)
{
    time_t tNow = g_tTestNow;
    // Zero stands for "no fixed time", so the real clock is read through clock_gettime; calling
    // time() here would recurse.
    if (tNow == 0)
    {
        struct timespec stTs;
        clock_gettime(CLOCK_REALTIME, &stTs);
        tNow = stTs.tv_sec;
    }
    if (ptOut != nullptr)
    {
        *ptOut = tNow;
    }
    return tNow;
}

namespace
{

class LogTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The expected stamps are in UTC, so a zone already set on the machine is overwritten, and
        // tzset makes the C library take it up.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        g_tTestNow = 0;
    }

    /* Read through a descriptor of its own: what is there has been flushed,
     * without closing the log stream. */
    std::string FileText() const
    {
        return m_stLog.Text();
    }

    // Must stay declared before m_stLog, whose path is built from it; destruction then runs the
    // other way round.
    UPDATE_TestDir m_stDir{"update-log"};
    UPDATE_TestLog m_stLog{m_stDir.File("update.log")};
};

TEST_F(LogTest, EntryHasDateTimeSourceAndLineBeforeTheMessage)
{
    testing::internal::CaptureStdout();
    // The macro call has to stay on the very next line, or the number expected in the entry is
    // wrong.
    const int iLine = __LINE__ + 1;
    UPDATE_LOG_ECHO("Begin to start watch!\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Begin to start watch!\n");

    std::smatch stMatch;
    std::string stText = FileText();
    ASSERT_TRUE(std::regex_match(stText, stMatch,
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[(\S+) (\d+)\])"
                                            R"(Begin to start watch!\n)")))
        << stText;
    EXPECT_EQ(stMatch[1], "test_log.cpp");
    EXPECT_EQ(stMatch[2], std::to_string(iLine));
}

TEST_F(LogTest, DateAndTimeAreZeroPadded)
{
    g_tTestNow = 1454490307; /* 2016-02-03 09:05:07 UTC */
    UPDATE_LOG("x\n");
    // The stamp takes 19 characters, and the 20th is the bracket that opens the source name.
    EXPECT_EQ(FileText().substr(0, 20), "2016-02-03 09:05:07[");
}

TEST_F(LogTest, MessageWithoutLineEndRunsIntoTheNextEntry)
{
    g_tTestNow = 1454490307;
    UPDATE_LOG("failed to open");
    UPDATE_LOG("next\n");
    std::string stText = FileText();
    // The single line end comes from "next\n": the log adds none of its own.
    EXPECT_EQ(std::count(stText.begin(), stText.end(), '\n'), 1) << stText;
    EXPECT_NE(stText.find("failed to open2016-02-03 09:05:07["), std::string::npos) << stText;
}

TEST_F(LogTest, LogOnlyEntryPrintsNothingOnTheConsole)
{
    testing::internal::CaptureStdout();
    UPDATE_LOG("only in the file %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(FileText().find("]only in the file 7\n"), std::string::npos);
}

TEST_F(LogTest, WithoutLogFileOnlyTheConsoleLineIsPrinted)
{
    m_stLog.Close();
    testing::internal::CaptureStdout();
    UPDATE_LOG("lost\n");
    UPDATE_LOG_ECHO("shown %s\n", "here");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown here\n");
    EXPECT_EQ(FileText(), "");
}

TEST_F(LogTest, EchoEvaluatesItsArgumentsOnce)
{
    int iCalls = 0;
    // Expanding the argument once for the console and again for the file would leave iCalls at 2
    // and put different numbers in the two outputs.
    auto pfnNext = [&iCalls]() { return ++iCalls; };
    testing::internal::CaptureStdout();
    UPDATE_LOG_ECHO("call %d\n", pfnNext());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "call 1\n");
    EXPECT_EQ(iCalls, 1);
    EXPECT_NE(FileText().find("]call 1\n"), std::string::npos);
}

} // namespace
