/* Replacing a file whole: the new content under the file's name, nothing
 * left beside it, whatever a cut left at the sibling's name replaced rather
 * than written through, and the old file untouched when the replacement
 * cannot be made. */
#include "common/update_replace.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

struct REPLACE_CASE_S
{
    const char *pszName;
    // Lays something at the sibling's name before the replacement; stDir gives access to "record"
    // and "victim", which some cases link to.
    void (*pfnPlant)(const std::string &stSibling, const std::string &stDir);
};

TEST(Replace, WhateverStandsAtTheSiblingIsReplaced)
{
    // Each case would go wrong in its own way if the sibling were simply opened and written: the
    // symbolic link would lead into "victim", the hard link would change the old file itself, and
    // opening the FIFO for writing would block with no reader at the other end.
    const REPLACE_CASE_S astCases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"a sibling that a cut left", [](const std::string &stSibling, const std::string &)
         { UPDATE_WriteTestFile(stSibling, "Previous Verion: B3101.07\n"); }},
        {"a link to another file", [](const std::string &stSibling, const std::string &stDir)
         { ASSERT_EQ(symlink((stDir + "/victim").c_str(), stSibling.c_str()), 0); }},
        {"a second name of the file itself",
         [](const std::string &stSibling, const std::string &stDir)
         { ASSERT_EQ(link((stDir + "/record").c_str(), stSibling.c_str()), 0); }},
        {"a FIFO", [](const std::string &stSibling, const std::string &)
         { ASSERT_EQ(mkfifo(stSibling.c_str(), 0644), 0); }},
    };
    for (const REPLACE_CASE_S &stCase : astCases)
    {
        UPDATE_TestDir stDir("update-replace");
        const std::string stPath = stDir.File("record");
        const std::string stSibling = stPath + UPDATE_REPLACE_SUFFIX;
        UPDATE_WriteTestFile(stPath, "old\n");
        UPDATE_WriteTestFile(stDir.File("victim"), "precious\n");
        stCase.pfnPlant(stSibling, stDir.Path());
        ASSERT_EQ(UPDATE_ReplaceFile(stPath.c_str(), "new\n", 4, 0640), 0) << stCase.pszName;
        EXPECT_EQ(UPDATE_ReadTestFile(stPath), "new\n") << stCase.pszName;
        EXPECT_EQ(UPDATE_ReadTestFile(stDir.File("victim")), "precious\n") << stCase.pszName;
        // symlink_status looks at the name itself, so a link left behind counts even if its target
        // is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(stSibling))) << stCase.pszName;
        struct stat stSt = {};
        ASSERT_EQ(stat(stPath.c_str(), &stSt), 0);
        // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
        // bits.
        EXPECT_EQ(stSt.st_mode & 07777, 0640U) << stCase.pszName;
        // One link shows that the name now holds a file of its own, not one still shared with a
        // second name.
        EXPECT_EQ(stSt.st_nlink, 1U) << stCase.pszName;
    }
}

/* Until the commit the file keeps its old content; an abandoned or failed
 * replacement leaves it so and removes the sibling. */
TEST(Replace, OldFileUntilTheCommit)
{
    UPDATE_TestDir stDir("update-replace");
    const std::string stPath = stDir.File("record");
    UPDATE_WriteTestFile(stPath, "old\n");

    UPDATE_REPLACE_S stRep = {};
    ASSERT_EQ(UPDATE_ReplaceOpen(stPath.c_str(), 0644, &stRep), 0);
    // The bytes go to the sibling through the descriptor in stRep, so reading the file by its name
    // still gives the old content.
    ASSERT_EQ(write(stRep.stFd.Get(), "new\n", 4), 4);
    EXPECT_EQ(UPDATE_ReadTestFile(stPath), "old\n");
    UPDATE_ReplaceAbandon(&stRep);
    EXPECT_EQ(UPDATE_ReadTestFile(stPath), "old\n");
    EXPECT_FALSE(fs::exists(stPath + UPDATE_REPLACE_SUFFIX));

    // The same structure is opened again after the abandon, this time to reach a commit that
    // fails.
    ASSERT_EQ(UPDATE_ReplaceOpen(stPath.c_str(), 0644, &stRep), 0);
    ASSERT_EQ(write(stRep.stFd.Get(), "new\n", 4), 4);
    /* The file's name taken by a folder: the rename fails. */
    ASSERT_EQ(unlink(stPath.c_str()), 0);
    // The folder is made only after the open has succeeded, so the commit is the step that fails.
    // It must then return -1, leave the folder in place and still remove the sibling.
    ASSERT_EQ(mkdir(stPath.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((stPath + "/inside").c_str(), 0755), 0);
    EXPECT_EQ(UPDATE_ReplaceCommit(&stRep), -1);
    EXPECT_TRUE(fs::is_directory(stPath));
    EXPECT_FALSE(fs::exists(stPath + UPDATE_REPLACE_SUFFIX));

    errno = 0;
    // The parent folder does not exist, so no sibling can be created; errno was cleared first, so
    // ENOENT comes from this call.
    EXPECT_EQ(UPDATE_ReplaceFile(stDir.File("missing/record").c_str(), "x", 1, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Replace, RemovalSynced)
{
    UPDATE_TestDir stDir("update-replace");
    const std::string stPath = stDir.File("mark");
    UPDATE_WriteTestFile(stPath, "x");
    EXPECT_EQ(UPDATE_RemoveSynced(stPath.c_str()), 0);
    EXPECT_FALSE(fs::exists(stPath));
    // Removing a name that is already gone counts as success, so the call can be repeated. A
    // missing parent folder, as in the next check, is a failure.
    EXPECT_EQ(UPDATE_RemoveSynced(stPath.c_str()), 0);
    EXPECT_EQ(UPDATE_RemoveSynced(stDir.File("missing/mark").c_str()), -1);
}

} // namespace
