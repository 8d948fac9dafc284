#include "common/update_io.h"
#include "common/update_raii.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace
{

volatile sig_atomic_t g_iAlarms = 0;

/* Bytes that show a lost, repeated or moved piece. */
std::string Pattern(std::size_t ulLen)
{
    std::string stData(ulLen, '\0');
    for (std::size_t ulPos = 0; ulPos < ulLen; ulPos++)
    {
        stData[ulPos] = static_cast<char>((ulPos * 131U) % 251U);
    }
    return stData;
}

/* A pipe, both ends closed at the end of the scope. */
struct TestPipe
{
    UPDATE_FdHolder stRead;
    UPDATE_FdHolder stWrite;

    bool Open()
    {
        int aiPipe[2] = {-1, -1};
        if (pipe(aiPipe) != 0)
        {
            return false;
        }
        stRead.Reset(aiPipe[0]);
        stWrite.Reset(aiPipe[1]);
        return true;
    }
};

/* SIGALRM every 10 ms without SA_RESTART, so that a write blocked on a full
 * pipe fails with EINTR and one that has moved some bytes returns short;
 * undone at the end of its scope. */
class AlarmRain
{
  public:
    AlarmRain()
    {
        struct sigaction stAction = {};
        stAction.sa_handler = [](int) { g_iAlarms = g_iAlarms + 1; };
        sigemptyset(&stAction.sa_mask);
        stAction.sa_flags = 0;
        EXPECT_EQ(sigaction(SIGALRM, &stAction, &m_stSaved), 0);
        struct itimerval stTimer = {{0, 10000}, {0, 10000}};
        EXPECT_EQ(setitimer(ITIMER_REAL, &stTimer, nullptr), 0);
    }
    ~AlarmRain()
    {
        struct itimerval stOff = {};
        setitimer(ITIMER_REAL, &stOff, nullptr);
        sigaction(SIGALRM, &m_stSaved, nullptr);
    }
    AlarmRain(const AlarmRain &) = delete;
    AlarmRain &operator=(const AlarmRain &) = delete;

  private:
    struct sigaction m_stSaved = {};
};

/* The writer meets a full pipe whose reader pauses 100 ms and then drains it
 * in small reads: the alarms interrupt it while nothing has gone out, and cut
 * its writes short once the reader takes part of them. All the bytes arrive,
 * once and in order. */
TEST(WriteFullThreads, InterruptedAndShortWritesToAPipeAreContinued)
{
    TestPipe stPipe;
    ASSERT_TRUE(stPipe.Open());
    UPDATE_FdHolder &stWrite = stPipe.stWrite;

    int iFlags = fcntl(stWrite.Get(), F_GETFL);
    ASSERT_EQ(fcntl(stWrite.Get(), F_SETFL, iFlags | O_NONBLOCK), 0);
    std::string stFill;
    for (;;)
    {
        char acByte[1] = {'f'};
        if (write(stWrite.Get(), acByte, 1) != 1)
        {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        stFill += 'f';
    }
    ASSERT_EQ(fcntl(stWrite.Get(), F_SETFL, iFlags), 0);

    /* The reader runs with SIGALRM blocked, so that the writer takes every
     * alarm. */
    sigset_t stAlarm;
    sigset_t stOld;
    sigemptyset(&stAlarm);
    sigaddset(&stAlarm, SIGALRM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stAlarm, &stOld), 0);
    std::string stArrived;
    std::thread stReader(
        [&stArrived, iFd = stPipe.stRead.Get()]
        {
            usleep(100000);
            char acBuf[4096];
            ssize_t lRead = 0;
            while ((lRead = read(iFd, acBuf, sizeof(acBuf))) > 0)
            {
                stArrived.append(acBuf, static_cast<std::size_t>(lRead));
                usleep(200);
            }
        });
    pthread_sigmask(SIG_SETMASK, &stOld, nullptr);

    const std::string stData = Pattern(1U << 20);
    sig_atomic_t iBefore = g_iAlarms;
    ssize_t lWritten = 0;
    {
        AlarmRain stAlarms;
        lWritten = UPDATE_WriteFull(stWrite.Get(), stData.data(), stData.size());
    }
    sig_atomic_t iDuring = g_iAlarms - iBefore;
    stWrite.Close();
    stReader.join();

    EXPECT_EQ(lWritten, static_cast<ssize_t>(stData.size()));
    EXPECT_GT(iDuring, 0) << "no alarm reached the writer";
    EXPECT_TRUE(stArrived == stFill + stData)
        << stArrived.size() << " bytes arrived, " << stFill.size() + stData.size() << " sent";
}

/* A reader that has gone: the first write fails, nothing is counted. */
TEST(WriteFull, BrokenPipeGivesMinusOne)
{
    TestPipe stPipe;
    ASSERT_TRUE(stPipe.Open());
    stPipe.stRead.Close();
    struct sigaction stIgnore = {};
    struct sigaction stOld = {};
    stIgnore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &stIgnore, &stOld), 0);
    errno = 0;
    EXPECT_EQ(UPDATE_WriteFull(stPipe.stWrite.Get(), "0123456789", 10), -1);
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &stOld, nullptr);
}

struct SHORT_CASE_S
{
    const char *pszName;
    bool bPositional; /* UPDATE_PWriteFull from lOffset, else UPDATE_WriteFull */
    off_t lOffset;
};

void PrintTo(const SHORT_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class ShortWriteTest : public testing::TestWithParam<SHORT_CASE_S>
{
};

/* A file size limit of 6 bytes: the first write of the 10 takes what fits and
 * returns short, the next one fails with EFBIG. The count of what went out
 * comes back, the failure's error stays in errno, and a positional write
 * leaves the descriptor where it was. */
TEST_P(ShortWriteTest, FailureAfterAShortWriteGivesWhatWentOut)
{
    const SHORT_CASE_S &stCase = GetParam();
    UPDATE_TestDir stDir{"io-test"};
    std::string stPath = stDir.File("out");
    UPDATE_WriteTestFile(stPath, "abc");
    UPDATE_FdHolder stFd(open(stPath.c_str(), O_WRONLY));
    ASSERT_TRUE(stFd.IsOpen());
    /* write starts at the position, pwrite at its offset whatever the position. */
    off_t lPosition = stCase.bPositional ? 1 : stCase.lOffset;
    ASSERT_EQ(lseek(stFd.Get(), lPosition, SEEK_SET), lPosition);

    struct sigaction stIgnore = {};
    struct sigaction stSavedAction = {};
    stIgnore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &stIgnore, &stSavedAction), 0);
    struct rlimit stSavedLimit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &stSavedLimit), 0);
    struct rlimit stLimit = stSavedLimit;
    stLimit.rlim_cur = 6;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &stLimit), 0);
    errno = 0;
    ssize_t lWritten = stCase.bPositional
                           ? UPDATE_PWriteFull(stFd.Get(), "0123456789", 10, stCase.lOffset)
                           : UPDATE_WriteFull(stFd.Get(), "0123456789", 10);
    int iErrno = errno;
    setrlimit(RLIMIT_FSIZE, &stSavedLimit);
    sigaction(SIGXFSZ, &stSavedAction, nullptr);

    EXPECT_EQ(lWritten, 6 - stCase.lOffset);
    EXPECT_EQ(iErrno, EFBIG);
    EXPECT_EQ(lseek(stFd.Get(), 0, SEEK_CUR), stCase.bPositional ? lPosition : 6);
    stFd.Close();
    std::string stExpected = std::string("abc").substr(0, static_cast<std::size_t>(stCase.lOffset));
    stExpected += std::string("0123456789").substr(0, static_cast<std::size_t>(6 - stCase.lOffset));
    EXPECT_EQ(UPDATE_ReadTestFile(stPath), stExpected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortWriteTest,
                         testing::Values(SHORT_CASE_S{"atThePosition", false, 2},
                                         SHORT_CASE_S{"atAnOffset", true, 2}),
                         [](const testing::TestParamInfo<SHORT_CASE_S> &stInfo)
                         { return std::string(stInfo.param.pszName); });

} // namespace
