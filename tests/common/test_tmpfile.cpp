#include "common/update_raii.h"
#include "common/update_tmpfile.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

/* The user that plays "another user": nobody. */
constexpr uid_t TMP_OTHER_UID = 65534;
constexpr const char *TMP_PRECIOUS = "precious\n";

/* What stands at the fixed name before the call, laid in stDir (which also
 * holds "victim", a file that nothing may change). */
struct TMP_CASE_S
{
    const char *pszName;
    // Called from SetUp once the victim exists; stName is the full path to occupy.
    void (*pfnPlant)(const std::string &stName, const std::string &stDir);
    bool bOwn;          /* the updater's own file: reused, readable */
    const char *pszOld; /* what a reused file still holds */
};

void PrintTo(const TMP_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

// The mode is set by chmod because the umask can trim the mode of a newly created file. uiOwner
// serves as the group id too, and giving a file to another user needs root. A failed ASSERT leaves
// only this function, not the calling test.
void PlantFile(const std::string &stName, const char *pszText, mode_t ulMode, uid_t uiOwner)
{
    UPDATE_WriteTestFile(stName, pszText);
    ASSERT_EQ(chmod(stName.c_str(), ulMode), 0);
    ASSERT_EQ(chown(stName.c_str(), uiOwner, uiOwner), 0);
}

// Only "OwnFile" counts as reusable: the same owner with mode 0666, or a second link to the
// victim, is enough to lose that. "DanglingLink" points at a file that does not exist, so an open
// that followed it with O_CREAT would make "created-through" appear.
const TMP_CASE_S TMP_CASES[] = {
    {"Nothing", [](const std::string &, const std::string &) {}, false, nullptr},
    {"OwnFile",
     [](const std::string &stName, const std::string &)
     { PlantFile(stName, "old", 0644, geteuid()); },
     true, "old"},
    {"Link",
     [](const std::string &stName, const std::string &stDir)
     { fs::create_symlink(stDir + "/victim", stName); },
     false, nullptr},
    {"DanglingLink",
     [](const std::string &stName, const std::string &stDir)
     { fs::create_symlink(stDir + "/created-through", stName); },
     false, nullptr},
    {"Fifo",
     [](const std::string &stName, const std::string &)
     { ASSERT_EQ(mkfifo(stName.c_str(), 0666), 0); },
     false, nullptr},
    {"OtherUsersFile",
     [](const std::string &stName, const std::string &)
     { PlantFile(stName, "theirs", 0644, TMP_OTHER_UID); },
     false, nullptr},
    {"OwnFileOthersCanWrite",
     [](const std::string &stName, const std::string &)
     { PlantFile(stName, "old", 0666, geteuid()); },
     false, nullptr},
    {"SecondNameOfTheVictim",
     [](const std::string &stName, const std::string &stDir)
     { fs::create_hard_link(stDir + "/victim", stName); },
     false, nullptr},
    {"EmptyFolder",
     [](const std::string &stName, const std::string &) { fs::create_directory(stName); }, false,
     nullptr},
};

class TmpNameTest : public testing::TestWithParam<TMP_CASE_S>
{
  protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "needs root to lay another user's file";
        }
        // The victim comes first because a hard link can only be made to an existing file.
        PlantFile(m_stDir.File("victim"), TMP_PRECIOUS, 0644, geteuid());
        GetParam().pfnPlant(m_stName, m_stDir.Path().string());
    }
    void ExpectVictimUntouched() const
    {
        EXPECT_EQ(UPDATE_ReadTestFile(m_stDir.File("victim")), TMP_PRECIOUS);
        EXPECT_FALSE(fs::exists(m_stDir.File("created-through")));
    }
    /* The name holds a regular file of ours with one link and ulMode. */
    void ExpectOwnFile(int iFd, mode_t ulMode) const
    {
        struct stat stByFd = {};
        struct stat stByName = {};
        ASSERT_EQ(fstat(iFd, &stByFd), 0);
        // lstat does not follow a link, so a symlink left at the name would show up as one instead
        // of as its target.
        ASSERT_EQ(lstat(m_stName.c_str(), &stByName), 0);
        EXPECT_TRUE(S_ISREG(stByName.st_mode));
        // Equal inode numbers tie the descriptor to what the name holds now, not to a file that
        // was replaced.
        EXPECT_EQ(stByName.st_ino, stByFd.st_ino);
        EXPECT_EQ(stByName.st_uid, geteuid());
        EXPECT_EQ(stByName.st_nlink, 1U);
        // The mask takes in the setuid, setgid and sticky bits, so none of them may be set unless
        // ulMode asks for it.
        EXPECT_EQ(stByName.st_mode & 07777, ulMode);
        // The descriptor handed back must block as usual and must not be inherited across exec.
        EXPECT_EQ(fcntl(iFd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(iFd, F_GETFD) & FD_CLOEXEC, 0);
    }

    UPDATE_TestDir m_stDir{"update-tmpname"};
    std::string m_stName = m_stDir.File("fixed");
};

TEST_P(TmpNameTest, ReusedOnlyWhenOwnElseReplaced)
{
    const TMP_CASE_S &stCase = GetParam();
    // Asked before the open, since afterwards the name holds a file of our own in every case.
    EXPECT_EQ(UPDATE_IsOwnTmpFile(m_stName.c_str()), stCase.bOwn);
    UPDATE_FdHolder stFd(UPDATE_OpenTmpName(m_stName.c_str(), O_RDWR, 0600, UPDATE_TMP_REUSE));
    ASSERT_TRUE(stFd.IsOpen()) << strerror(errno);
    // A reused file keeps its 0644 although 0600 was requested; only a newly made one gets the
    // requested mode.
    ExpectOwnFile(stFd.Get(), stCase.bOwn ? 0644 : 0600);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stName), stCase.bOwn ? stCase.pszOld : "");
    // Written before the victim is checked, so a descriptor that led to the victim would be
    // noticed by its changed text.
    ASSERT_EQ(write(stFd.Get(), "new", 3), 3);
    ExpectVictimUntouched();
}

TEST_P(TmpNameTest, NewIsAlwaysAnEmptyFileOfOurOwn)
{
    UPDATE_FdHolder stFd(UPDATE_OpenTmpName(m_stName.c_str(), O_WRONLY, 0755, UPDATE_TMP_NEW));
    ASSERT_TRUE(stFd.IsOpen()) << strerror(errno);
    // Even "OwnFile" must come out empty with mode 0755 here, where reuse would have kept "old"
    // and 0644.
    ExpectOwnFile(stFd.Get(), 0755);
    EXPECT_EQ(UPDATE_ReadTestFile(m_stName), "");
    ExpectVictimUntouched();
}

TEST_P(TmpNameTest, TruncatesOnlyAFileOfOurOwn)
{
    UPDATE_FdHolder stFd(
        UPDATE_OpenTmpName(m_stName.c_str(), O_WRONLY | O_TRUNC, 0600, UPDATE_TMP_REUSE));
    ASSERT_TRUE(stFd.IsOpen()) << strerror(errno);
    // For "OwnFile" the text "old" is cut away; in the other cases the file is empty because it is
    // new. Truncation through a link would show as an emptied victim.
    EXPECT_EQ(UPDATE_ReadTestFile(m_stName), "");
    ExpectVictimUntouched();
}

TEST_P(TmpNameTest, ReadOnlyFromAFileOfOurOwn)
{
    const TMP_CASE_S &stCase = GetParam();
    UPDATE_FdHolder stFd(UPDATE_OpenOwnFileForRead(m_stName.c_str()));
    if (!stCase.bOwn)
    {
        EXPECT_FALSE(stFd.IsOpen());
        // A missing name is reported as such, while anything present but not acceptable gives
        // EPERM.
        EXPECT_EQ(errno, std::string(stCase.pszName) == "Nothing" ? ENOENT : EPERM);
        return;
    }
    ASSERT_TRUE(stFd.IsOpen()) << strerror(errno);
    char acBuf[16] = {};
    // Both possible failures are covered: "old" is 3 bytes, and the zeroed rest of the buffer ends
    // the string for the next comparison.
    EXPECT_EQ(read(stFd.Get(), acBuf, sizeof(acBuf)), 3);
    EXPECT_EQ(std::string(acBuf), stCase.pszOld);
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Planted, TmpNameTest, testing::ValuesIn(TMP_CASES),
                         [](const testing::TestParamInfo<TMP_CASE_S> &stInfo)
                         { return std::string(stInfo.param.pszName); });

/* What the helper refuses, leaving everything as it was. */
TEST(TmpNameRefusals, FolderOrNameThatCannotBeMadeOurs)
{
    UPDATE_TestDir stDir("update-tmpname");
    /* A folder with something in it is not removed: root would follow
     * what its owner swaps into it meanwhile. */
    std::string stFull = stDir.File("full");
    fs::create_directory(stFull);
    UPDATE_WriteTestFile(stFull + "/kept", "kept");
    errno = 0;
    EXPECT_EQ(UPDATE_OpenTmpName(stFull.c_str(), O_WRONLY, 0600, UPDATE_TMP_NEW), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(UPDATE_ReadTestFile(stFull + "/kept"), "kept");

    /* In a folder that others can write and that is not sticky, anyone
     * could rename our file away and put theirs in its place. */
    std::string stShared = stDir.File("shared");
    fs::create_directory(stShared);
    ASSERT_EQ(chmod(stShared.c_str(), 0777), 0);
    std::string stName = stShared + "/fixed";
    errno = 0;
    EXPECT_EQ(UPDATE_OpenTmpName(stName.c_str(), O_WRONLY, 0600, UPDATE_TMP_REUSE), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(fs::exists(stName));
    EXPECT_EQ(UPDATE_OpenOwnFileForRead(stName.c_str()), -1);
    EXPECT_FALSE(UPDATE_IsOwnTmpFile(stName.c_str()));

    /* Sticky, as /tmp is: the name is ours once we made it. */
    ASSERT_EQ(chmod(stShared.c_str(), 01777), 0);
    UPDATE_FdHolder stFd(UPDATE_OpenTmpName(stName.c_str(), O_WRONLY, 0600, UPDATE_TMP_REUSE));
    EXPECT_TRUE(stFd.IsOpen()) << strerror(errno);
    EXPECT_TRUE(UPDATE_IsOwnTmpFile(stName.c_str()));
    EXPECT_TRUE(UPDATE_IsInSharedFolder(stName.c_str()));
    EXPECT_FALSE(UPDATE_IsInSharedFolder(stFull.c_str()));
    stFd.Reset(-1);

    /* Sticky, but another user's: its owner may rename our file away and
     * put theirs in its place, so the name is never ours there. */
    ASSERT_EQ(chown(stShared.c_str(), TMP_OTHER_UID, TMP_OTHER_UID), 0);
    std::string stOther = stShared + "/other";
    errno = 0;
    EXPECT_EQ(UPDATE_OpenTmpName(stOther.c_str(), O_WRONLY, 0600, UPDATE_TMP_NEW), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(fs::exists(stOther));
    EXPECT_FALSE(UPDATE_IsOwnTmpFile(stName.c_str()));
    EXPECT_EQ(UPDATE_OpenOwnFileForRead(stName.c_str()), -1);
}

/* A tree goes as "rm -rf" takes it: files, nested folders, links (never
 * what they point at, a folder outside included), and a name where nothing
 * stands is no failure. */
TEST(RemoveTree, TakesTheTreeNotWhatItsLinksReach)
{
    UPDATE_TestDir stDir("update-rmtree");
    std::string stOutside = stDir.File("outside");
    fs::create_directory(stOutside);
    UPDATE_WriteTestFile(stOutside + "/kept", TMP_PRECIOUS);
    std::string stTree = stDir.File("oem");
    fs::create_directories(stTree + "/a/b/c");
    UPDATE_WriteTestFile(stTree + "/top", "x");
    UPDATE_WriteTestFile(stTree + "/a/b/c/deep", "x");
    fs::create_directory_symlink(stOutside, stTree + "/a/to-outside");
    fs::create_symlink(stOutside + "/kept", stTree + "/a/b/to-kept");
    std::string stLink = stDir.File("link");
    fs::create_directory_symlink(stOutside, stLink);

    EXPECT_EQ(UPDATE_RemoveTree(stTree.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stTree)));
    EXPECT_EQ(UPDATE_RemoveTree(stLink.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stLink)));
    EXPECT_EQ(UPDATE_ReadTestFile(stOutside + "/kept"), TMP_PRECIOUS);
    EXPECT_EQ(UPDATE_RemoveTree(stTree.c_str()), 0);
    EXPECT_EQ(UPDATE_RemoveTree(stDir.File("missing/name").c_str()), 0);
}

} // namespace
