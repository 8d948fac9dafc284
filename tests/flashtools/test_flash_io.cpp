/*
 * Tests the read and write loops and the helpers that end the program on an error. The loops run
 * against scripted system calls: a test opens its file, arms the script, calls the loop, saves
 * errno, disarms and only then compares. The exits are checked in child processes, which must end
 * with status 1 and the expected message on standard error, while successful calls run in the test
 * process itself.
 */
#include "flashtools/flash_io.h"

#include "common/update_io.h"
#include "common/update_raii.h"
#include "fake_syscalls.h"
#include "flash_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
/* The out-of-memory case asks for an impossible block and expects a null
 * result, not the sanitizer's report. */
extern "C" const char *__asan_default_options()
{
    // The sanitizer's runtime looks this function up by its exact name at startup, hence the C
    // linkage.
    return "allocator_may_return_null=1";
}
#endif

namespace
{

constexpr const char *FLASHTEST_DATA = "0123456789";
// Leaves out the terminating null and must follow the length of the text above.
constexpr std::size_t FLASHTEST_DATA_LEN = 10;

// Serves both loops; the write rows leave ulFileLen at 0 because their test does not use it.
struct LOOP_CASE_S
{
    const char *pszName;
    // Needs to cover only the first calls, as those after the last step reach the real file.
    std::vector<FAKE_STEP_S> astSteps;
    std::size_t ulFileLen; /* bytes in the file (read) */
    ssize_t lExpected;     /* result for a count of FLASHTEST_DATA_LEN */
    // 0 leaves errno unchecked. A row that fails after some data names its errno too, although its
    // result is positive.
    int iErrno;            /* errno after a failure result */
};

void PrintTo(const LOOP_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

std::string CaseName(const testing::TestParamInfo<LOOP_CASE_S> &stInfo)
{
    return stInfo.param.pszName;
}

// A failing step never reaches the file, so neither its offset nor its content changes.
constexpr FAKE_STEP_S FAKE_EINTR{-1, EINTR};
constexpr FAKE_STEP_S FAKE_EIO{-1, EIO};
constexpr FAKE_STEP_S FAKE_ENOSPC{-1, ENOSPC};
constexpr FAKE_STEP_S FAKE_ZERO{0, 0};
// Sets an upper limit for one real call: with FakeBytes(3), a request for 10 bytes is passed on as
// 3.
constexpr FAKE_STEP_S FakeBytes(ssize_t lCount)
{
    return FAKE_STEP_S{lCount, 0};
}

class ReadFullTest : public testing::TestWithParam<LOOP_CASE_S>
{
};

TEST_P(ReadFullTest, GathersWhatTheFileGives)
{
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strPath = stDir.File("src");
    // Takes the first ulFileLen characters of the data, so a row may ask for at most 10.
    UPDATE_WriteTestFile(strPath, std::string(FLASHTEST_DATA, GetParam().ulFileLen));
    UPDATE_FdHolder stFd(open(strPath.c_str(), O_RDONLY));
    ASSERT_TRUE(stFd.IsOpen());

    char acBuf[FLASHTEST_DATA_LEN + 1] = {0};
    // Armed only after the file is open and filled, so that the steps are left for the loop.
    FAKE_Arm(stFd.Get(), GetParam().astSteps);
    // Cleared so that an older error cannot satisfy the check below.
    errno = 0;
    ssize_t lRead = FLASH_ReadFull(stFd.Get(), acBuf, FLASHTEST_DATA_LEN);
    // Saved at once, because later calls may change errno.
    int iErrno = errno;
    FAKE_Disarm();

    EXPECT_EQ(lRead, GetParam().lExpected);
    // A result of -1 must not be turned into a length.
    if (lRead > 0)
    {
        EXPECT_EQ(std::string(acBuf, static_cast<std::size_t>(lRead)),
                  std::string(FLASHTEST_DATA, static_cast<std::size_t>(lRead)));
    }
    if (GetParam().iErrno != 0)
    {
        EXPECT_EQ(iErrno, GetParam().iErrno);
    }
}

// In the row of joined reads the steps give 3, 1 and 4 bytes; the script is then used up, and a
// real read brings the last 2 to make 10. A failure after 3 bytes yields 3 and leaves EIO in
// errno, while a failure before any data yields -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFullTest,
    testing::Values(
        LOOP_CASE_S{"interruptedReadsAreRepeated", {FAKE_EINTR, FAKE_EINTR}, 10, 10, 0},
        LOOP_CASE_S{"shortReadsAreJoined", {FakeBytes(3), FakeBytes(1), FakeBytes(4)}, 10, 10, 0},
        LOOP_CASE_S{"endOfFileGivesWhatWasThere", {}, 4, 4, 0},
        LOOP_CASE_S{"emptyFileGivesZero", {}, 0, 0, 0},
        LOOP_CASE_S{"failureAfterDataGivesTheData", {FakeBytes(3), FAKE_EIO}, 10, 3, EIO},
        LOOP_CASE_S{"failureFirstGivesMinusOne", {FAKE_EIO}, 10, -1, EIO},
        LOOP_CASE_S{"failureAfterInterruptGivesMinusOne", {FAKE_EINTR, FAKE_EIO}, 10, -1, EIO}),
    CaseName);

/* flashcp writes through the common loop; its write calls meet the script. */
class WriteFullTest : public testing::TestWithParam<LOOP_CASE_S>
{
};

TEST_P(WriteFullTest, WritesUntilDoneOrFailed)
{
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strPath = stDir.File("dst");
    UPDATE_FdHolder stFd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(stFd.IsOpen());

    FAKE_Arm(stFd.Get(), GetParam().astSteps);
    errno = 0;
    ssize_t lWritten = UPDATE_WriteFull(stFd.Get(), FLASHTEST_DATA, FLASHTEST_DATA_LEN);
    int iErrno = errno;
    FAKE_Disarm();
    stFd.Close();

    EXPECT_EQ(lWritten, GetParam().lExpected);
    // The file must hold exactly the bytes the result claims, and none after -1.
    std::size_t ulInFile = lWritten > 0 ? static_cast<std::size_t>(lWritten) : 0;
    EXPECT_EQ(UPDATE_ReadTestFile(strPath), std::string(FLASHTEST_DATA, ulInFile));
    if (GetParam().iErrno != 0)
    {
        EXPECT_EQ(iErrno, GetParam().iErrno);
    }
}

// With steps of 3 and 2 bytes, the remaining 5 go out in a real write. In the last row 2 bytes are
// written, the next call takes none, and the loop must return 2 instead of trying again.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFullTest,
    testing::Values(
        LOOP_CASE_S{"wholeCountAtOnce", {}, 0, 10, 0},
        LOOP_CASE_S{"interruptedWritesAreRepeated", {FAKE_EINTR, FAKE_EINTR}, 0, 10, 0},
        LOOP_CASE_S{"shortWritesAreContinued", {FakeBytes(3), FakeBytes(2)}, 0, 10, 0},
        LOOP_CASE_S{"failureAfterDataGivesTheData", {FakeBytes(3), FAKE_ENOSPC}, 0, 3, ENOSPC},
        LOOP_CASE_S{"failureFirstGivesMinusOne", {FAKE_ENOSPC}, 0, -1, ENOSPC},
        /* A device that takes nothing must not keep the loop going. */
        LOOP_CASE_S{"writeTakingNothingEndsTheLoop", {FakeBytes(2), FAKE_ZERO}, 0, 2, 0}),
    CaseName);

TEST(ReadExact, GivesTheCountAndReadsNothingForZero)
{
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strPath = stDir.File("src");
    UPDATE_WriteTestFile(strPath, FLASHTEST_DATA);
    UPDATE_FdHolder stFd(open(strPath.c_str(), O_RDONLY));
    ASSERT_TRUE(stFd.IsOpen());

    char acBuf[FLASHTEST_DATA_LEN] = {0};
    // An empty script changes no call but still counts them, which is how the next check proves
    // that a count of 0 makes no read at all.
    FAKE_Arm(stFd.Get(), {});
    EXPECT_EQ(FLASH_ReadExact(stFd.Get(), acBuf, 0), 0);
    EXPECT_EQ(FAKE_Calls(), 0);
    EXPECT_EQ(FLASH_ReadExact(stFd.Get(), acBuf, 4), 4);
    FAKE_Disarm();
    EXPECT_EQ(std::string(acBuf, 4), "0123");
}

using FlashIoDeathTest = testing::Test;

TEST_F(FlashIoDeathTest, ReadExactEndsOnAShortFileOrAFailure)
{
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strPath = stDir.File("src");
    UPDATE_WriteTestFile(strPath, "0123");
    UPDATE_FdHolder stFd(open(strPath.c_str(), O_RDONLY));
    ASSERT_TRUE(stFd.IsOpen());
    char acBuf[FLASHTEST_DATA_LEN] = {0};
    // The file holds 4 bytes and 10 are asked for. The call runs in a child process, so its exit
    // does not end the test.
    EXPECT_EXIT(FLASH_ReadExact(stFd.Get(), acBuf, sizeof(acBuf)), testing::ExitedWithCode(1),
                "^update: short read\n$");
    // A read on descriptor -1 fails outright, yet the message is the same as for a file that is
    // too short.
    EXPECT_EXIT(FLASH_ReadExact(-1, acBuf, sizeof(acBuf)), testing::ExitedWithCode(1),
                "^update: short read\n$");
}

TEST_F(FlashIoDeathTest, OpenReportsThePathAndTheError)
{
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strMissing = stDir.File("missing");
    // The expected text is a regular expression, so the message's parentheses are escaped.
    EXPECT_EXIT(FLASH_OpenOrExit(strMissing.c_str(), O_RDONLY), testing::ExitedWithCode(1),
                "^update: can't open '" + strMissing +
                    "' \\(error No such file or directory\\)\n$");

    std::string strPath = stDir.File("present");
    UPDATE_WriteTestFile(strPath, FLASHTEST_DATA);
    // Success returns the open descriptor, which the holder then owns.
    UPDATE_FdHolder stFd(FLASH_OpenOrExit(strPath.c_str(), O_RDONLY));
    EXPECT_TRUE(stFd.IsOpen());
}

TEST_F(FlashIoDeathTest, SeekNamesTheOffsetOnlyForSeekSet)
{
    // A pipe cannot be positioned, so each seek on it fails with "Illegal seek" whatever the
    // offset.
    int aiPipe[2] = {-1, -1};
    ASSERT_EQ(pipe(aiPipe), 0);
    UPDATE_FdHolder stRead(aiPipe[0]);
    UPDATE_FdHolder stWrite(aiPipe[1]);
    EXPECT_EXIT(FLASH_SeekOrExit(stRead.Get(), 256, SEEK_SET), testing::ExitedWithCode(1),
                "^update: lseek\\(256\\) \\(error Illegal seek\\)\n$");
    EXPECT_EXIT(FLASH_SeekOrExit(stRead.Get(), 256, SEEK_CUR), testing::ExitedWithCode(1),
                "^update: lseek \\(error Illegal seek\\)\n$");

    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strPath = stDir.File("src");
    UPDATE_WriteTestFile(strPath, FLASHTEST_DATA);
    UPDATE_FdHolder stFd(open(strPath.c_str(), O_RDONLY));
    ASSERT_TRUE(stFd.IsOpen());
    // The result is the position from the start of the file: 4, then 2 further on, which is 6.
    EXPECT_EQ(FLASH_SeekOrExit(stFd.Get(), 4, SEEK_SET), 4);
    EXPECT_EQ(FLASH_SeekOrExit(stFd.Get(), 2, SEEK_CUR), 6);
}

/* A package offset from 2 GiB up (-g takes 32 bits) is reached on a 32-bit
 * target too: the sparse file holds its only data there. */
TEST(FlashIo, SeekAndReadPastTwoGiB)
{
    // Four bytes past 2 GiB, one range beyond what a signed 32-bit offset can hold.
    constexpr std::uint32_t ulOffset = 0x80000004U;
    UPDATE_TestDir stDir{"flashtools-test"};
    std::string strPath = stDir.File("sparse");
    UPDATE_FdHolder stFd(open(strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(stFd.IsOpen());
    // pwrite leaves the file offset at 0, so the read below finds the data only if the seek
    // worked.
    ASSERT_EQ(pwrite(stFd.Get(), "far", 3, ulOffset), 3) << strerror(errno);

    EXPECT_EQ(FLASH_SeekOrExit(stFd.Get(), ulOffset, SEEK_SET), static_cast<off_t>(ulOffset));
    char acBuf[3] = {0};
    EXPECT_EQ(FLASH_ReadExact(stFd.Get(), acBuf, sizeof(acBuf)), 3);
    EXPECT_EQ(std::string(acBuf, sizeof(acBuf)), "far");
}

// malloc may answer a size of 0 with null, so null counts as out of memory only for other sizes.
// No allocator can supply SIZE_MAX bytes, which forces the failure.
TEST_F(FlashIoDeathTest, MallocFailsOnlyForANonZeroSize)
{
    UPDATE_HeapHolder<void> stZero(FLASH_MallocOrExit(0)); /* may be null, never an exit */
    UPDATE_HeapHolder<void> stBlock(FLASH_MallocOrExit(8192));
    EXPECT_TRUE(stBlock.IsSet());
    /* Not anchored at the start: a sanitizer warns before the message. */
    EXPECT_EXIT(FLASH_MallocOrExit(SIZE_MAX), testing::ExitedWithCode(1),
                "update: out-of-memory\n$");
}

// In both numbers 4d is the letter M of the MTD requests and the last byte is the request; the
// digits before them give the argument's size, 0x20 or 32 bytes for the info structure and 8 for
// the erase structure.
TEST_F(FlashIoDeathTest, IoctlShowsTheRequestNumber)
{
    UPDATE_FdHolder stNull(open("/dev/null", O_RDWR));
    ASSERT_TRUE(stNull.IsOpen());
    struct mtd_info_user stInfo
    {
    };
    EXPECT_EXIT(FLASH_IoctlOrExit(stNull.Get(), MEMGETINFO, &stInfo), testing::ExitedWithCode(1),
                std::string("^update: ioctl 0x80204d01 failed \\(error ") +
                    FLASHTEST_NOT_MTD_ERROR + "\\)\n$");
    struct erase_info_user stErase
    {
    };
    EXPECT_EXIT(FLASH_IoctlOrExit(stNull.Get(), MEMERASE, &stErase), testing::ExitedWithCode(1),
                std::string("^update: ioctl 0x40084d02 failed \\(error ") +
                    FLASHTEST_NOT_MTD_ERROR + "\\)\n$");

    int aiPipe[2] = {-1, -1};
    ASSERT_EQ(pipe(aiPipe), 0);
    UPDATE_FdHolder stRead(aiPipe[0]);
    UPDATE_FdHolder stWrite(aiPipe[1]);
    // Starts at -1, so the 0 expected below must have been stored by the request on the empty
    // pipe.
    int iQueued = -1;
    EXPECT_EQ(FLASH_IoctlOrExit(stRead.Get(), FIONREAD, &iQueued), 0);
    EXPECT_EQ(iQueued, 0);
}

TEST_F(FlashIoDeathTest, StatReportsThePath)
{
    struct stat stStat
    {
    };
    // The status is asked of the descriptor and the path serves only the message, so /dev/mtd9
    // need not exist.
    EXPECT_EXIT(FLASH_StatOrExit(-1, "/dev/mtd9", &stStat), testing::ExitedWithCode(1),
                "^update: can't stat '/dev/mtd9' \\(error Bad file descriptor\\)\n$");
}

} // namespace
