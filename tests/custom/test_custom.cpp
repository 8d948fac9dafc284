/*
 * Runs the custom-package installer on zip archives built on the spot and compares four traces:
 * the return value, the recorded tool calls, the log and what stays in the staging folder. An
 * archive usually goes from a member list through CustomZip and Zip to a file whose path
 * UPDATE_LoadCustom gets. Accepted archives are unpacked, applied in a set order and cleaned up;
 * refused ones return -1 and must leave no unzip line, no tool call and no file. The parameterised
 * suites append odd members to ALL_MEMBERS, so a refusal is down to the added members.
 */
#include "custom/update_custom.h"
#include "custom_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/statvfs.h>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace
{

// One folder entry and the four files the installer applies, in the order in which it applies
// them. Counted from zero these are members 0 to 4, so the first member a refusal test appends is
// number 5, as in the expected messages; another entry here would shift those numbers. The MAC
// address differs from the device's, which lets AllFourMembersInOrder see that it was replaced.
const std::vector<CUSTOM_ZIP_MEMBER_S> ALL_MEMBERS = {
    {.stName = "oem/"},
    {.stName = "oem/manuinfo.txt", .stData = "NAME:pkg\nMAC_ADDRESS:00:00:00:00:00:01\n"},
    {.stName = "oem/cfginfo.txt", .stData = "LANGUAGE:FR\n"},
    {.stName = "oem/bootlogo_non.gz", .stData = "logo bytes"},
    {.stName = "oem/res.zip", .stData = "resource bytes"},
};

class LoadCustomTest : public CustomTest
{
  protected:
    std::string Zip(const std::vector<CUSTOM_ZIP_MEMBER_S> &astMembers) const
    {
        return Write("custom.zip", CustomZip(astMembers));
    }
    std::string Log() const
    {
        return m_stLog.Text();
    }
    // Searches the log as it stands at that moment, so an EXPECT_FALSE on a message has to come
    // before any step that is meant to cause it.
    bool Logged(const std::string &stText) const
    {
        return Log().find(stText) != std::string::npos;
    }
    /* The unpacking line names a new private folder in the staging folder,
     * and unzip never waits for an answer. */
    bool LoggedUnpack(const std::string &stZip) const
    {
        std::string stLog = Log();
        std::string stStart = "]unzip -o " + stZip + " -d " + m_stTmp + "/custom.";
        std::size_t ulAt = stLog.find(stStart);
        // The folder's name ends in six characters that the test cannot predict. They are skipped,
        // and the 13 characters of " </dev/null ." must follow directly behind them, so a suffix
        // of another length fails the match.
        return ulAt != std::string::npos &&
               stLog.compare(ulAt + stStart.size() + 6, 13, " </dev/null .") == 0;
    }
    /* What the staging folder holds, by name. */
    std::vector<std::string> TmpNames() const
    {
        std::vector<std::string> astNames;
        for (const auto &stEntry : std::filesystem::directory_iterator(m_stTmp))
        {
            astNames.push_back(stEntry.path().filename().string());
        }
        // directory_iterator promises no order; sorting lets the tests compare with a fixed list.
        // Just the top level is listed, so a leftover folder shows up as one name.
        std::sort(astNames.begin(), astNames.end());
        return astNames;
    }
    // Ends in a line break so that it matches a whole line, both in Calls() and in the log behind
    // the "]" that closes a line's prefix. The path lies directly in the staging folder and not in
    // oem.
    std::string LogoCall() const
    {
        return "flash_tool w " + m_stTmp + "/bootlogo_non.gz\n";
    }
    std::string ResCall() const
    {
        return "flash_tool w " + m_stTmp + "/res_compress.tar.gz\n";
    }
};

TEST_F(LoadCustomTest, AllFourMembersInOrder)
{
    std::string stZip = Zip(ALL_MEMBERS);
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 0);
    // ManuInfo is loaded from the adapted copy at m_stManuTmp, CfgInfo straight from the unpacked
    // file. The whole string is compared, so an extra, missing or reordered call fails.
    EXPECT_EQ(Calls(), "loadtools " + m_stManuTmp + " ManuInfo\n" + "loadtools " + m_stOem +
                           "/cfginfo.txt CfgInfo\n" + LogoCall() + ResCall());
    // The loaded and written files show what the tools were given; the unpacked originals are
    // already deleted. The archive's address ending in 01 has become the device's, while the NAME
    // line passes unchanged.
    EXPECT_EQ(UPDATE_ReadTestFile(Path("loaded.ManuInfo")),
              "NAME:pkg\nMAC_ADDRESS:00:11:22:33:44:55\n");
    EXPECT_EQ(UPDATE_ReadTestFile(Path("loaded.CfgInfo")), "LANGUAGE:FR\n");
    EXPECT_EQ(UPDATE_ReadTestFile(Path("written.bootlogo_non.gz")), "logo bytes");
    EXPECT_FALSE(Exists("tmp/oem/bootlogo_non.gz"));
    EXPECT_TRUE(Exists("tmp/bootlogo_non.gz"));
    /* The resource archive packs res.zip by its name inside the oem folder. */
    std::string stList = Path("list");
    // system() returns just a status, so the listing is redirected into a file. ASSERT ends the
    // test on failure, as the next line would read a missing or partial list.
    ASSERT_EQ(system(("tar tzf " + m_stTmp + "/res_compress.tar.gz >" + stList).c_str()), 0);
    EXPECT_EQ(UPDATE_ReadTestFile(stList), "res.zip\n");
    EXPECT_TRUE(LoggedUnpack(stZip));
    EXPECT_TRUE(Logged("]" + LogoCall()));
    EXPECT_TRUE(Logged("]" + ResCall()));
    EXPECT_FALSE(Logged("failed"));
    /* What was unpacked is gone; the two files written to flash stay. */
    EXPECT_EQ(TmpNames(), (std::vector<std::string>{"bootlogo_non.gz", "res_compress.tar.gz"}));
}

// The steps for the three absent files make no tool call, and the result is still 0.
TEST_F(LoadCustomTest, OnlyResourceArchive)
{
    std::string stZip = Zip({{.stName = "oem/res.zip", .stData = "r"}});
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 0);
    EXPECT_EQ(Calls(), ResCall());
    EXPECT_TRUE(LoggedUnpack(stZip));
    EXPECT_TRUE(Exists("tmp/res_compress.tar.gz"));
}

/* Members outside oem apply nothing and are removed with the rest; a
 * second archive with the same names unpacks as the first did, without a
 * question. */
TEST_F(LoadCustomTest, MembersOutsideOemApplyNothing)
{
    std::string stZip = Zip({{.stName = "manuinfo.txt", .stData = "MAC_ADDRESS:1\n"},
                             {.stName = "other/bootlogo_non.gz", .stData = "l"},
                             {.stName = "res.zip", .stData = "r"}});
    for (int iRun = 0; iRun < 2; iRun++)
    {
        EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 0) << iRun;
        EXPECT_EQ(Calls(), "");
        EXPECT_TRUE(TmpNames().empty()) << iRun;
    }
    EXPECT_FALSE(Logged("failed"));
}

/* Whatever another user left at the oem folder's name (here a link to a
 * folder elsewhere) is neither unpacked through nor applied: the archive's
 * own oem folder takes the name, and the link's target stays as it was. */
TEST_F(LoadCustomTest, PlantedOemFolderIsNotUsed)
{
    std::filesystem::create_directory(Path("elsewhere"));
    Write("elsewhere/cfginfo.txt", "LANGUAGE:XX\n");
    // The link has to be in place before the archive is loaded. If it were followed, the
    // cfginfo.txt behind it would add a CfgInfo call to the single ManuInfo call expected below.
    std::filesystem::create_directory_symlink(Path("elsewhere"), m_stOem);
    std::string stZip = Zip({{.stName = "oem/manuinfo.txt", .stData = "NAME:pkg\n"}});
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 0);
    EXPECT_EQ(Calls(), "loadtools " + m_stManuTmp + " ManuInfo\n");
    EXPECT_EQ(UPDATE_ReadTestFile(Path("loaded.ManuInfo")), "NAME:pkg\n");
    std::vector<std::string> astElsewhere;
    for (const auto &stEntry : std::filesystem::directory_iterator(Path("elsewhere")))
    {
        astElsewhere.push_back(stEntry.path().filename().string());
    }
    // A manuinfo.txt would appear here if the archive had been unpacked through the link.
    EXPECT_EQ(astElsewhere, std::vector<std::string>{"cfginfo.txt"});
    EXPECT_TRUE(TmpNames().empty());
}

/* An archive that announces more unpacked bytes than the staging folder has
 * free is refused before unzip runs, whichever of its two lists announces
 * it. */
struct ROOM_CASE_S
{
    const char *pszName;
    // Chooses which of a member's two size fields gets the huge value: the central directory's or
    // the local record's.
    bool bCentral;
};

// GoogleTest finds this function by argument-dependent lookup when it shows the parameter, so it
// has to stay in the namespace of the struct. Without it the raw bytes would be printed.
void PrintTo(const ROOM_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class ArchiveRoomTest : public LoadCustomTest, public testing::WithParamInterface<ROOM_CASE_S>
{
};

TEST_P(ArchiveRoomTest, MoreThanTheFreeSpaceIsRefused)
{
    struct statvfs stFs = {};
    ASSERT_EQ(statvfs(m_stTmp.c_str(), &stFs), 0);
    // f_bavail counts blocks of f_frsize bytes open to unprivileged users. The cast comes first so
    // that the product is formed in 64 bits even where the field's type is narrower.
    const std::uint64_t ullFree = static_cast<std::uint64_t>(stFs.f_bavail) * stFs.f_frsize;
    // Stays just below 0xffffffff, which the zip format reserves for sizes kept in a ZIP64 field.
    const std::uint32_t uEach = 0xfffffff0U;
    std::vector<CUSTOM_ZIP_MEMBER_S> astMembers = ALL_MEMBERS;
    // Adds members until the announced sum is strictly above the free space. With 10,000,000,000
    // bytes free the sum goes 0, 4294967280, 8589934560, 12884901840, which makes three members;
    // with nothing free there is still one. Each holds a single byte, so the archive itself stays
    // small.
    for (std::uint64_t ullSum = 0; ullSum <= ullFree; ullSum += uEach)
    {
        // The vector's size keeps the names distinct: big5, big6 and so on. The conditional below
        // selects one of the two size fields to assign, and the other keeps its default.
        CUSTOM_ZIP_MEMBER_S stBig = {.stName = "big" + std::to_string(astMembers.size()),
                                     .stData = "x"};
        (GetParam().bCentral ? stBig.uCentralSize : stBig.uLocalSize) = uEach;
        astMembers.push_back(stBig);
    }
    std::string stZip = Zip(astMembers);
    testing::internal::CaptureStdout();
    // -1 marks a refusal by the checks, whereas the damaged archives in CorruptArchive give 1. The
    // reason goes to stdout, the general failure line to the log.
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), -1);
    std::string stOut = testing::internal::GetCapturedStdout();
    std::string stStart = "Refused archive " + stZip + ": it unpacks to ";
    // The byte counts depend on the disk, so just the fixed text around them is compared.
    EXPECT_EQ(stOut.compare(0, stStart.size(), stStart), 0) << stOut;
    EXPECT_NE(stOut.find(" free.\n"), std::string::npos) << stOut;
    EXPECT_TRUE(Logged("tar file " + stZip + " failed."));
    EXPECT_FALSE(Logged("unzip"));
    EXPECT_EQ(Calls(), "");
    EXPECT_TRUE(TmpNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, ArchiveRoomTest,
                         testing::Values(ROOM_CASE_S{"CentralDirectory", true},
                                         ROOM_CASE_S{"LocalRecords", false}));

/* unzip's status is the result; nothing is applied. */
TEST_F(LoadCustomTest, CorruptArchive)
{
    std::string stWhole = CustomZip(ALL_MEMBERS);
    // Three kinds of damage: no zip structure at all, an archive cut in half, which loses the end
    // record that a zip reader starts from, and an empty file.
    for (const std::string &stBytes : {std::string("this is no zip archive"),
                                       stWhole.substr(0, stWhole.size() / 2), std::string()})
    {
        std::string stZip = Write("custom.zip", stBytes);
        EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 1) << stBytes.size();
        EXPECT_TRUE(Logged("tar file " + stZip + " failed."));
    }
    EXPECT_EQ(UPDATE_LoadCustom(Path("absent.zip").c_str()), 1);
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(Logged("UPDATE_LoadManuInfo file"));
}

// A failing step is logged and the steps after it still run. UPDATE_LoadCustom returns 0 all the
// same, so the log is where such a failure shows.
TEST_F(LoadCustomTest, FailingStepsDoNotStopTheRest)
{
    FailTool("loadtools", "ManuInfo", 2);
    FailTool("flash_tool", "bootlogo_non.gz", 3);
    FailTool("flash_tool", "res_compress.tar.gz", 4);
    std::string stZip = Zip(ALL_MEMBERS);
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 0);
    EXPECT_EQ(Calls(), "loadtools " + m_stManuTmp + " ManuInfo\n" + "loadtools " + m_stOem +
                           "/cfginfo.txt CfgInfo\n" + LogoCall() + ResCall());
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed."));
    EXPECT_FALSE(Logged("UPDATE_LoadCfgInfo failed."));
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed."));
    // The resource step also logs under the name UPDATE_LoadLogoFile; the file name tells the two
    // lines apart.
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile res.zip failed."));

    /* The installer empties the oem folder before each pass. */
    std::filesystem::remove_all(m_stOem);
    // CfgInfo is made to fail only now, since the EXPECT_FALSE above needs a pass in which that
    // step succeeds.
    FailTool("loadtools", "CfgInfo", 5);
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), 0);
    EXPECT_TRUE(Logged("UPDATE_LoadCfgInfo failed."));
}

// Called on their own, the steps pass the tool's status on: a missing member gives 0 without a
// call, a failing flash_tool gives its 7.
TEST_F(LoadCustomTest, MissingMembersReturnZeroAlone)
{
    std::filesystem::create_directory(m_stOem);
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 0);
    EXPECT_EQ(Calls(), "");
    Write("tmp/oem/res.zip", "r");
    FailTool("flash_tool", "res_compress.tar.gz", 7);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 7);
}

/* Archives whose members would land outside the folder they are unpacked
 * into are refused before anything is unpacked. */
struct HOSTILE_CASE_S
{
    const char *pszName;
    std::vector<CUSTOM_ZIP_MEMBER_S> astMembers;
    // The text behind "member " in the message: the member's number counted from zero, then the
    // reason.
    const char *pszReason;
};

void PrintTo(const HOSTILE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class HostileArchiveTest : public LoadCustomTest, public testing::WithParamInterface<HOSTILE_CASE_S>
{
};

// The message is compared whole, so exactly one refusal is printed, that of the first offending
// member: LinkThenMemberThroughIt stops at the link, number 5, and does not mention 6.
TEST_P(HostileArchiveTest, RefusedBeforeUnpacking)
{
    const HOSTILE_CASE_S &stCase = GetParam();
    std::vector<CUSTOM_ZIP_MEMBER_S> astMembers = ALL_MEMBERS;
    astMembers.insert(astMembers.end(), stCase.astMembers.begin(), stCase.astMembers.end());
    std::string stZip = Zip(astMembers);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustom(stZip.c_str()), -1);
    std::string stOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stOut, "Refused archive " + stZip + ": member " + stCase.pszReason + ".\n");
    EXPECT_TRUE(Logged("tar file " + stZip + " failed."));
    EXPECT_FALSE(Logged("unzip"));
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(Exists("tmp/oem"));
    EXPECT_TRUE(std::filesystem::is_empty(m_stTmp));
}

// A member has one name in the central directory and one in its local record. pszLocalName makes
// them differ, and it is enough that either is unsafe. In LocalNameAfterStreamedMember the local
// record of member 6 is found only by stepping correctly over the streamed member 5. The s suffix
// keeps the zero byte and what follows it in the name; a plain literal would end after the two
// dots.
INSTANTIATE_TEST_SUITE_P(
    Members, HostileArchiveTest,
    testing::Values(
        HOSTILE_CASE_S{"ParentStep", {{.stName = "../x", .stData = "x"}}, "5 has an unsafe name"},
        HOSTILE_CASE_S{"Absolute", {{.stName = "/x", .stData = "x"}}, "5 has an unsafe name"},
        HOSTILE_CASE_S{
            "ParentStepInside", {{.stName = "oem/../../x", .stData = "x"}}, "5 has an unsafe name"},
        HOSTILE_CASE_S{
            "TrailingParent", {{.stName = "oem/..", .stData = ""}}, "5 has an unsafe name"},
        HOSTILE_CASE_S{"LinkThenMemberThroughIt",
                       {{.stName = "oem/l", .stData = "/etc", .bSymlink = true},
                        {.stName = "oem/l/x", .stData = "x"}},
                       "5 is a symbolic link"},
        HOSTILE_CASE_S{"LoneLink",
                       {{.stName = "l", .stData = "/etc", .bSymlink = true}},
                       "5 is a symbolic link"},
        HOSTILE_CASE_S{"LocalNameDiffers",
                       {{.stName = "oem/x", .stData = "x", .pszLocalName = "../x"}},
                       "5 has an unsafe name"},
        HOSTILE_CASE_S{"LocalNameAfterStreamedMember",
                       {{.stName = "oem/s", .stData = "streamed", .bStreamed = true},
                        {.stName = "oem/x", .stData = "x", .pszLocalName = "../x"}},
                       "6 has an unsafe name"},
        /* The central entries before it carry extra fields and comments,
         * and the streamed one's size is found behind them. */
        HOSTILE_CASE_S{
            "AfterCentralExtrasAndComments",
            {{.stName = "oem/c",
              .stData = "c",
              .stExtra = "UT\x05\x00\x03\x00\x00\x00\x00"s,
              .stComment = "first"},
             {.stName = "oem/s", .stData = "streamed", .bStreamed = true, .stComment = "second"},
             {.stName = "../x", .stData = "x"}},
            "7 has an unsafe name"},
        HOSTILE_CASE_S{"CentralNameDiffers",
                       {{.stName = "../x", .stData = "x", .pszLocalName = "oem/x"}},
                       "5 has an unsafe name"},
        HOSTILE_CASE_S{
            "NulInName", {{.stName = "..\0x"s, .stData = "x"}}, "5 has an unsafe name"}));

/* Names that only look like steps up stay where they are. */
TEST_F(LoadCustomTest, DotsInsideNamesAccepted)
{
    // "oem/./d" has to arrive as oem/d. The two streamed members stand in a row so that the second
    // is reached across the first.
    std::string stZip = Zip({{.stName = "oem/..x", .stData = "1"},
                             {.stName = "oem/a..b/c", .stData = "2"},
                             {.stName = "oem/./d", .stData = "3"},
                             {.stName = "oem/e", .stData = "4", .bStreamed = true},
                             {.stName = "oem/f", .stData = "5", .bStreamed = true}});
    EXPECT_EQ(UPDATE_CheckZipMembers(stZip.c_str()), 0);
    // Filled by UPDATE_UnpackCustom and handed back to UPDATE_RemoveCustom, which needs it to
    // clear up. The members themselves are found under tmp/oem between the two calls.
    char szStage[UPDATE_PATH_LEN] = {};
    EXPECT_EQ(UPDATE_UnpackCustom(stZip.c_str(), szStage), 0);
    EXPECT_TRUE(Exists("tmp/oem/..x"));
    EXPECT_TRUE(Exists("tmp/oem/a..b/c"));
    EXPECT_TRUE(Exists("tmp/oem/d"));
    EXPECT_EQ(UPDATE_ReadTestFile(Path("tmp/oem/f")), "5");
    UPDATE_RemoveCustom(szStage);
    EXPECT_TRUE(TmpNames().empty());
}

} // namespace
