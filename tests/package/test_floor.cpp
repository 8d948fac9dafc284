/* The device's version floor file: read with the checks of the trust keys
 * (the tester's uid standing for root's, another owner the tester's plus
 * one), and every fault of a file that exists refusing every package. */
#include "common/update_result.h"
#include "package/update_floor.h"
#include "package/update_sign.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Writes floor files of many shapes into the test's own folder, loads each through
// UPDATE_LoadFloor and compares the two flags and the version text with a table; a second test
// hands ready-made floors to UPDATE_CheckFloor and checks its results and messages. The table's
// lambdas are not members and get the fixture by const reference, so PathOf and WriteFile are made
// public here. Both helpers set the exact mode with chmod, because the modes of files and folders
// being made are cut by the umask.
class FloorTest : public PackageDirTest
{
  public:
    using PackageDirTest::PathOf;
    using PackageDirTest::WriteFile;
    /* The floor file NAME with stText, mode 0644; its path. */
    std::string Floor(const char *pszName, const std::string &stText) const
    {
        std::string stPath = WriteFile(pszName, stText);
        // The value-returning helpers use EXPECT, since a gtest ASSERT returns without a value and
        // does not compile here.
        EXPECT_EQ(chmod(stPath.c_str(), 0644), 0);
        return stPath;
    }
    /* A folder NAME (mode ulMode, set after it was made) holding a good
     * floor file "minimum-version"; the file's path. */
    std::string FloorBelow(const char *pszName, mode_t ulMode) const
    {
        std::string stDir = PathOf(pszName);
        // Made with 0755 first so that the file can be put into it whatever ulMode is.
        EXPECT_EQ(mkdir(stDir.c_str(), 0755), 0);
        std::string stPath = stDir + "/minimum-version";
        UPDATE_WriteTestFile(stPath, "B3102\n");
        EXPECT_EQ(chmod(stPath.c_str(), 0644), 0);
        // The mode goes on last and by chmod: mkdir with 0777 under a umask of 022 would leave
        // 0755, and the folder open to others would not be one.
        EXPECT_EQ(chmod(stDir.c_str(), ulMode), 0);
        return stPath;
    }
};

// One row of the file table. The two flags give three outcomes: neither for no floor, bSet for a
// floor read, bBroken for a file that exists but is refused; no row expects both. The version text
// is empty in each row without bSet.
struct FLOOR_CASE_S
{
    const char *pszName;
    // Called in the loop, not when the table is built, so a row's files appear just before they
    // are loaded.
    std::function<std::string(const FloorTest &)> fnMake; /* the floor file's path */
    bool bSet;
    bool bBroken;
    const char *pszVersion;
};

TEST_F(FloorTest, FileTable)
{
    // Files made by this process belong to its effective uid, so that is the owner the loader is
    // told to accept.
    const uid_t uiOwner = geteuid();
    // A group of -1 leaves the group alone, so only the owner changes. Giving a file to another
    // uid takes privilege on Linux; without it the EXPECT here fails.
    auto Foreign = [uiOwner](const std::string &stPath)
    { EXPECT_EQ(chown(stPath.c_str(), uiOwner + 1, static_cast<gid_t>(-1)), 0); };
    // Each refused row departs from a good file in one point. The overlong one holds "B3102" and
    // UPDATE_FLOOR_FILE_MAX letters more, five bytes over that limit.
    const FLOOR_CASE_S astCases[] = {
        {"no file", [](const FloorTest &stT) { return stT.PathOf("absent"); }, false, false, ""},
        {"a folder on the way missing",
         [](const FloorTest &stT) { return stT.PathOf("none") + "/minimum-version"; }, false, false,
         ""},
        {"one line", [](const FloorTest &stT) { return stT.Floor("line", "B3102\n"); }, true, false,
         "B3102"},
        {"no line end", [](const FloorTest &stT) { return stT.Floor("bare", "B3102P01"); }, true,
         false, "B3102P01"},
        {"with a C part", [](const FloorTest &stT) { return stT.Floor("c", "B3102C12345\n"); },
         true, false, "B3102C12345"},
        {"empty", [](const FloorTest &stT) { return stT.Floor("empty", ""); }, false, true, ""},
        {"a test build", [](const FloorTest &stT) { return stT.Floor("t", "B3102T\n"); }, false,
         true, ""},
        {"not a version", [](const FloorTest &stT) { return stT.Floor("junk", "latest\n"); }, false,
         true, ""},
        {"two lines", [](const FloorTest &stT) { return stT.Floor("two", "B3102\nB3103\n"); },
         false, true, ""},
        {"a blank inside it", [](const FloorTest &stT) { return stT.Floor("inside", "B3 02\n"); },
         false, true, ""},
        {"a blank after it", [](const FloorTest &stT) { return stT.Floor("blank", "B3102 \n"); },
         false, true, ""},
        {"longer than a file may be",
         [](const FloorTest &stT)
         { return stT.Floor("long", "B3102" + std::string(UPDATE_FLOOR_FILE_MAX, 'P')); },
         false, true, ""},
        {"a file of another owner",
         [Foreign](const FloorTest &stT)
         {
             // Text and mode are those of the good "one line" row, which leaves the owner as the
             // only reason to refuse.
             std::string stPath = stT.Floor("foreign", "B3102\n");
             Foreign(stPath);
             return stPath;
         },
         false, true, ""},
        {"writable by its group",
         [](const FloorTest &stT)
         {
             std::string stPath = stT.Floor("group", "B3102\n");
             EXPECT_EQ(chmod(stPath.c_str(), 0664), 0);
             return stPath;
         },
         false, true, ""},
        {"a link to a good file",
         [](const FloorTest &stT)
         {
             // The target would load under its own path, so the refusal comes from the link.
             std::string stPath = stT.Floor("target", "B3102\n");
             EXPECT_EQ(symlink(stPath.c_str(), stT.PathOf("link").c_str()), 0);
             return stT.PathOf("link");
         },
         false, true, ""},
        {"a FIFO",
         [](const FloorTest &stT)
         {
             // Nothing writes to this FIFO: a plain blocking open for reading would wait forever
             // and hang the test.
             EXPECT_EQ(mkfifo(stT.PathOf("fifo").c_str(), 0644), 0);
             return stT.PathOf("fifo");
         },
         false, true, ""},
        {"a folder", [](const FloorTest &stT) { return stT.PathOf(""); }, false, true, ""},
        {"in a folder of another owner",
         [Foreign](const FloorTest &stT)
         {
             // The file stays the tester's own; only the folder above it changes hands.
             std::string stPath = stT.FloorBelow("above-foreign", 0755);
             Foreign(stT.PathOf("above-foreign"));
             return stPath;
         },
         false, true, ""},
        {"in a folder writable by others",
         [](const FloorTest &stT) { return stT.FloorBelow("above-open", 0777); }, false, true, ""},
        {"in a sticky folder of root's",
         [](const FloorTest &stT) { return stT.FloorBelow("above-sticky", 01777); }, true, false,
         "B3102"},
    };
    for (const FLOOR_CASE_S &stCase : astCases)
    {
        std::string stPath = stCase.fnMake(*this);
        UPDATE_FLOOR_S stFloor = {};
        // Both flags start as the opposite of what the row expects, so a loader that leaves one
        // untouched fails: "no file" starts with both true and must end with both false.
        stFloor.bSet = !stCase.bSet;
        stFloor.bBroken = !stCase.bBroken;
        UPDATE_LoadFloor(stPath.c_str(), uiOwner, &stFloor);
        EXPECT_EQ(stFloor.bSet, stCase.bSet) << stCase.pszName;
        EXPECT_EQ(stFloor.bBroken, stCase.bBroken) << stCase.pszName;
        EXPECT_STREQ(stFloor.szVersion, stCase.pszVersion) << stCase.pszName;
    }
}

/* The gate's check: no floor passes everything, a floor what is at or above
 * it, and a broken or missing record nothing. */
TEST(Floor, CheckOfThePackagesVersion)
{
    const UPDATE_FLOOR_S stNone = {};
    const UPDATE_FLOOR_S stSet = {.szVersion = "B3102", .bSet = true, .bBroken = false};
    const UPDATE_FLOOR_S stBroken = {.szVersion = "", .bSet = false, .bBroken = true};
    // One capture spans all six checks; the messages are looked up in it afterwards.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckFloor(&stNone, "B2001"), 0);
    EXPECT_EQ(UPDATE_CheckFloor(&stSet, "B3102"), 0);
    EXPECT_EQ(UPDATE_CheckFloor(&stSet, "B3101"), UPDATE_RESULT_BELOW_FLOOR);
    EXPECT_EQ(UPDATE_CheckFloor(&stSet, "B3100T"), UPDATE_RESULT_BELOW_FLOOR);
    // B3105 would pass the floor B3102, but with a floor that cannot be read no version is high
    // enough, and a null floor counts the same.
    EXPECT_EQ(UPDATE_CheckFloor(&stBroken, "B3105"), UPDATE_RESULT_BELOW_FLOOR);
    EXPECT_EQ(UPDATE_CheckFloor(nullptr, "B3105"), UPDATE_RESULT_BELOW_FLOOR);
    std::string stOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(stOut.find("update refused, nothing written: version B3101 is below this device's "
                         "floor B3102.\n"),
              std::string::npos);
    EXPECT_NE(stOut.find("update refused, nothing written: this device's version floor cannot "
                         "be read.\n"),
              std::string::npos);
}

} // namespace
