/* The mark of an update begun: its text read strictly, its file read with
 * the checks of the other trusted files (the tester's uid standing for
 * root's, another owner the tester's plus one), and a mark that was forged,
 * damaged or cut never read as one. */
#include "package/update_begun.h"
#include "package/update_sign.h"
#include "package_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Sixty-four lower-case hexadecimal digits, the shape of a cover digest. It stands before g_stGood
// because globals of one source file are initialised in the order they are written, and g_stGood
// is built from it.
const std::string g_stCover(64, 'a');
// The reference mark: six lines in fixed order, the last one ended too. Its CRC is the largest
// 32-bit value, so the good text already sits on that limit and 4294967296 is the first value past
// it.
const std::string g_stGood = "PUB:B3102\nINN:B3102.00\nWAS:B3101.07\nSIZE:1004161\n"
                             "CRC:4294967295\nCOVER:" +
                             g_stCover + "\n";

// One row of the text table: a whole mark text and whether the parser must accept it.
struct BEGUN_TEXT_CASE_S
{
    const char *pszName;
    // A std::string rather than a char pointer, because one row holds a NUL inside the text and
    // its length must survive.
    std::string stText;
    bool bGood;
};

/* Every fault of a line, its order or the text's end refuses the whole mark. */
TEST(Begun, TextTable)
{
    // Gives a copy of the good mark with the first occurrence of stFrom exchanged, so a row
    // differs from an accepted text in one place. stFrom must occur in g_stGood: otherwise find
    // returns npos and replace throws std::out_of_range.
    auto Replace = [](const std::string &stFrom, const std::string &stTo)
    {
        std::string stText = g_stGood;
        stText.replace(stText.find(stFrom), stFrom.size(), stTo);
        return stText;
    };
    // Limits come in pairs, the last accepted value beside the first refused one: 128 and 129
    // version characters, or 18446744073709551615 (2^64 - 1) and one more for the size. The NUL
    // row passes the length 8 explicitly, since a plain literal would end at the NUL and test only
    // a shorter version.
    const BEGUN_TEXT_CASE_S astCases[] = {
        {"as written", g_stGood, true},
        {"without a cover record", Replace(g_stCover, "none"), true},
        {"empty", "", false},
        {"no last line end", g_stGood.substr(0, g_stGood.size() - 1), false},
        {"a line more", g_stGood + "PUB:B3103\n", false},
        {"a line missing", Replace("WAS:B3101.07\n", ""), false},
        {"two lines swapped", Replace("PUB:B3102\nINN:B3102.00\n", "INN:B3102.00\nPUB:B3102\n"),
         false},
        {"a tag in lower case", Replace("PUB:", "pub:"), false},
        {"no public version", Replace("PUB:B3102", "PUB:"), false},
        {"no version from before", Replace("WAS:B3101.07", "WAS:"), false},
        {"a blank in a version", Replace("INN:B3102.00", "INN:B3102 00"), false},
        {"a carriage return", Replace("INN:B3102.00", "INN:B3102.00\r"), false},
        {"a NUL in a version", Replace("INN:B3102.00", std::string("INN:B31\0", 8)), false},
        {"a version of 128 characters", Replace("INN:B3102.00", "INN:" + std::string(128, 'B')),
         true},
        {"a version of 129 characters", Replace("INN:B3102.00", "INN:" + std::string(129, 'B')),
         false},
        {"a size with a sign", Replace("SIZE:1004161", "SIZE:+1004161"), false},
        {"a size that is no number", Replace("SIZE:1004161", "SIZE:1e6"), false},
        {"the largest size", Replace("SIZE:1004161", "SIZE:18446744073709551615"), true},
        {"a size past 64 bits", Replace("SIZE:1004161", "SIZE:18446744073709551616"), false},
        {"a CRC past 32 bits", Replace("CRC:4294967295", "CRC:4294967296"), false},
        {"a negative CRC", Replace("CRC:4294967295", "CRC:-1"), false},
        {"no CRC", Replace("CRC:4294967295", "CRC:"), false},
        {"a cover digest one digit short", Replace(g_stCover, g_stCover.substr(1)), false},
        {"a cover digest in capitals", Replace(g_stCover, std::string(64, 'A')), false},
        {"a cover digest not hexadecimal", Replace(g_stCover, std::string(64, 'g')), false},
    };
    for (const BEGUN_TEXT_CASE_S &stCase : astCases)
    {
        UPDATE_BEGUN_S stBegun = {};
        // A value left over from before the call, so that the check below can tell a cleared
        // result from an untouched one.
        stBegun.ullSize = 7;
        int iRet = UPDATE_ParseBegun(stCase.stText.data(), stCase.stText.size(), &stBegun);
        EXPECT_EQ(iRet, stCase.bGood ? 0 : -1) << stCase.pszName;
        if (!stCase.bGood)
        {
            // A refused text must leave an empty mark, not the fields read before the fault: in
            // the row with a bad cover digest, size and public version stand earlier in the text
            // and are well formed.
            EXPECT_EQ(stBegun.ullSize, 0U) << stCase.pszName;
            EXPECT_STREQ(stBegun.szPubVersion, "") << stCase.pszName;
        }
    }
}

/* What UPDATE_FormatBegun writes is what UPDATE_ParseBegun reads, field for field. */
TEST(Begun, FormatReadsBack)
{
    UPDATE_BEGUN_S stBegun = {};
    ASSERT_EQ(UPDATE_ParseBegun(g_stGood.data(), g_stGood.size(), &stBegun), 0);
    EXPECT_STREQ(stBegun.szPubVersion, "B3102");
    EXPECT_STREQ(stBegun.szInnerVersion, "B3102.00");
    EXPECT_STREQ(stBegun.szPrevInner, "B3101.07");
    EXPECT_EQ(stBegun.ullSize, 1004161U);
    EXPECT_EQ(stBegun.uCrcNum, 4294967295U);
    EXPECT_EQ(stBegun.szCover, g_stCover);
    char acText[UPDATE_BEGUN_FILE_MAX + 1] = {};
    // The text is taken by the returned length, so a wrong count shows up as a difference just as
    // a wrong byte does.
    std::size_t ulLen = UPDATE_FormatBegun(&stBegun, acText);
    EXPECT_EQ(std::string(acText, ulLen), g_stGood);
}

// Makes the mark files for the table below. PathOf is protected in the base class and is made
// public here because the table's functions call it on a BegunFileTest reference, which protected
// access would not allow.
class BegunFileTest : public PackageDirTest
{
  public:
    using PackageDirTest::PathOf;
    /* The mark NAME with stText, mode 0644; its path. */
    std::string Mark(const char *pszName, const std::string &stText) const
    {
        std::string stPath = WriteFile(pszName, stText);
        // Set explicitly, since the mode of a newly created file depends on the umask of whoever
        // runs the test.
        EXPECT_EQ(chmod(stPath.c_str(), 0644), 0);
        return stPath;
    }
    /* A folder NAME (mode ulMode, set after the mark was made in it) with a
     * good mark "update_begun.log"; the mark's path. */
    std::string MarkBelow(const char *pszName, mode_t ulMode) const
    {
        std::string stDir = PathOf(pszName);
        EXPECT_EQ(mkdir(stDir.c_str(), 0755), 0);
        std::string stPath = stDir + "/update_begun.log";
        UPDATE_WriteTestFile(stPath, g_stGood);
        EXPECT_EQ(chmod(stPath.c_str(), 0644), 0);
        // Comes last, and through chmod rather than mkdir, because the umask would take bits away
        // from a mode such as 0777.
        EXPECT_EQ(chmod(stDir.c_str(), ulMode), 0);
        return stPath;
    }
};

// One row of the file table. The result is 1 for a mark that was read, 0 for no mark there, and -1
// for one that is present but refused.
struct BEGUN_FILE_CASE_S
{
    const char *pszName;
    std::function<std::string(const BegunFileTest &)> fnMake; /* the mark's path */
    int iResult;
};

/* Only a mark that root alone could have written counts: whatever another
 * user could have put there or changed is no mark. */
TEST_F(BegunFileTest, FileTable)
{
    const uid_t uiOwner = geteuid();
    // Hands a file or folder to the next uid and leaves its group alone (-1). Giving a file away
    // needs privilege, so without it the expectation here fails.
    auto Foreign = [uiOwner](const std::string &stPath)
    { EXPECT_EQ(chown(stPath.c_str(), uiOwner + 1, static_cast<gid_t>(-1)), 0); };
    const BEGUN_FILE_CASE_S astCases[] = {
        {"a good mark", [](const BegunFileTest &stT) { return stT.Mark("good", g_stGood); }, 1},
        {"no mark", [](const BegunFileTest &stT) { return stT.PathOf("absent"); }, 0},
        {"a folder on the way missing",
         [](const BegunFileTest &stT) { return stT.PathOf("none") + "/update_begun.log"; }, 0},
        {"a damaged mark",
         [](const BegunFileTest &stT) { return stT.Mark("cut", g_stGood.substr(0, 40)); }, -1},
        {"longer than a mark may be",
         [](const BegunFileTest &stT)
         { return stT.Mark("long", g_stGood + std::string(UPDATE_BEGUN_FILE_MAX, '\n')); },
         -1},
        {"a mark of another owner",
         [Foreign](const BegunFileTest &stT)
         {
             std::string stPath = stT.Mark("foreign", g_stGood);
             Foreign(stPath);
             return stPath;
         },
         -1},
        {"writable by others",
         [](const BegunFileTest &stT)
         {
             std::string stPath = stT.Mark("open", g_stGood);
             // 0644 plus the write bit for others; owner and content stay good, so the mode alone
             // must cause the refusal.
             EXPECT_EQ(chmod(stPath.c_str(), 0646), 0);
             return stPath;
         },
         -1},
        {"with a second name",
         [](const BegunFileTest &stT)
         {
             std::string stPath = stT.Mark("first", g_stGood);
             // A hard link: both names lead to the same file, whose link count becomes 2. The path
             // returned is the first name, which looks ordinary apart from that count.
             EXPECT_EQ(link(stPath.c_str(), stT.PathOf("second").c_str()), 0);
             return stPath;
         },
         -1},
        {"a link to a good mark",
         [](const BegunFileTest &stT)
         {
             std::string stPath = stT.Mark("target", g_stGood);
             // The target would be accepted under its own name, so the refusal must come from the
             // symbolic link.
             EXPECT_EQ(symlink(stPath.c_str(), stT.PathOf("link").c_str()), 0);
             return stT.PathOf("link");
         },
         -1},
        {"a FIFO",
         [](const BegunFileTest &stT)
         {
             // Nobody ever opens the other end, so a loader that waited for a writer when opening
             // it would hang the test.
             EXPECT_EQ(mkfifo(stT.PathOf("fifo").c_str(), 0644), 0);
             return stT.PathOf("fifo");
         },
         -1},
        {"in a folder of another owner",
         [Foreign](const BegunFileTest &stT)
         {
             // The mark itself keeps the right owner and mode 0644; only the folder above it
             // changes hands.
             std::string stPath = stT.MarkBelow("above-foreign", 0755);
             Foreign(stT.PathOf("above-foreign"));
             return stPath;
         },
         -1},
        {"in a folder writable by others",
         [](const BegunFileTest &stT) { return stT.MarkBelow("above-open", 0777); }, -1},
    };
    for (const BEGUN_FILE_CASE_S &stCase : astCases)
    {
        // The files of the rows share one scratch folder, which is why the rows use different
        // names.
        std::string stPath = stCase.fnMake(*this);
        UPDATE_BEGUN_S stBegun = {};
        // Not zero beforehand, so the check after the call proves that the result was cleared for
        // a missing mark as well as for a refused one.
        stBegun.uCrcNum = 1;
        EXPECT_EQ(UPDATE_LoadBegun(stPath.c_str(), uiOwner, &stBegun), stCase.iResult)
            << stCase.pszName;
        EXPECT_EQ(stBegun.uCrcNum, stCase.iResult == 1 ? 4294967295U : 0U) << stCase.pszName;
    }
    UPDATE_BEGUN_S stBegun = {};
    // A null path counts as no mark, not as an error.
    EXPECT_EQ(UPDATE_LoadBegun(nullptr, uiOwner, &stBegun), 0);
}

/* A mark names one package's bytes and versions: a package that differs in
 * any of them, or that was not measured, is another one. */
TEST_F(BegunFileTest, NamesOnlyItsPackage)
{
    const std::string stPath = WriteFile("Program.bin", std::string(5000, 'p'));
    UPDATE_PACKAGE_S stPkg = {};
    ASSERT_EQ(
        UPDATE_HoldPackage(open(stPath.c_str(), O_RDONLY | O_CLOEXEC), stPath.c_str(), &stPkg), 0);
    UPDATE_BEGUN_S stBegun = {};
    // The package is held but not yet measured, so there is no mark to make from it.
    EXPECT_EQ(UPDATE_BegunOfPackage(&stPkg, "B3102", "B3102.00", "B3101.07", &stBegun), -1);
    ASSERT_EQ(UPDATE_MeasurePackage(stPkg.stFd.Get(), -1, stPkg.ullSize, false, &stPkg), 0);
    // Measured now, but an empty public version is refused, matching the parser, which does not
    // accept an empty "PUB:" line.
    EXPECT_EQ(UPDATE_BegunOfPackage(&stPkg, "", "B3102.00", "B3101.07", &stBegun), -1);
    ASSERT_EQ(UPDATE_BegunOfPackage(&stPkg, "B3102", "B3102.00", "B3101.07", &stBegun), 0);
    EXPECT_EQ(stBegun.ullSize, 5000U);
    EXPECT_EQ(stBegun.uCrcNum, stPkg.uCrcNum);
    EXPECT_STREQ(stBegun.szCover, UPDATE_BEGUN_NO_COVER);

    /* Saved and read back, it is the same mark. */
    const std::string stMark = PathOf("update_begun.log");
    ASSERT_EQ(UPDATE_SaveBegun(stMark.c_str(), &stBegun), 0);
    UPDATE_BEGUN_S stRead = {};
    ASSERT_EQ(UPDATE_LoadBegun(stMark.c_str(), geteuid(), &stRead), 1);
    // The version from before is not passed here: the comparison covers size, CRC, cover, public
    // and inner version.
    EXPECT_TRUE(UPDATE_BegunIsPackage(&stRead, &stPkg, "B3102", "B3102.00"));

    struct NAMES_CASE_S
    {
        const char *pszName;
        std::function<void(UPDATE_BEGUN_S &)> fnChange;
    };
    // Each change touches one field: the size goes from 5000 to 5001, the CRC has its lowest bit
    // flipped, "B3102" becomes "B3103" and "B3102.00" becomes "B3102.01".
    const NAMES_CASE_S astOther[] = {
        {"another size", [](UPDATE_BEGUN_S &stB) { stB.ullSize++; }},
        {"another CRC", [](UPDATE_BEGUN_S &stB) { stB.uCrcNum ^= 1; }},
        {"a cover record", [](UPDATE_BEGUN_S &stB) { memset(stB.szCover, 'a', 64); }},
        {"another public version", [](UPDATE_BEGUN_S &stB) { stB.szPubVersion[4] = '3'; }},
        {"another inner version", [](UPDATE_BEGUN_S &stB) { stB.szInnerVersion[7] = '1'; }},
    };
    for (const NAMES_CASE_S &stCase : astOther)
    {
        // A fresh copy per row, so that changes do not add up and a mismatch is due to the row's
        // own field.
        UPDATE_BEGUN_S stOther = stRead;
        stCase.fnChange(stOther);
        EXPECT_FALSE(UPDATE_BegunIsPackage(&stOther, &stPkg, "B3102", "B3102.00"))
            << stCase.pszName;
    }
    EXPECT_FALSE(UPDATE_BegunIsPackage(nullptr, &stPkg, "B3102", "B3102.00"));
}

} // namespace
