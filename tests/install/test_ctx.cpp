/* The package's second name: a hard link beside it, refused when the name is
 * taken or the package is missing. */
#include "install/update_ctx.h"

#include "common/update_text.h"
#include "board/update_mtd.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Fills in the two names without touching the disk, so each test decides which files exist before
// the link is asked for. The second name is "ln" plus the pass name in the test's own directory:
// "All.bin" gives lnAll.bin beside Program.bin, on the same file system, as a hard link needs.
UPDATE_LINK_S MakeLink(const UPDATE_TestDir &stDir, const char *pszPass)
{
    UPDATE_LINK_S stLink = {};
    (void)UPDATE_CopyText(stLink.szLink, stDir.File(std::string("ln") + pszPass).c_str());
    (void)UPDATE_CopyText(stLink.szTarget, stDir.File("Program.bin").c_str());
    return stLink;
}

TEST(CreateHardLink, SecondNameLeadsToThePackage)
{
    // The directory is declared before the log because the log file lies in it; destruction runs
    // the other way round, so the log goes first.
    UPDATE_TestDir stDir;
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_WriteTestFile(stDir.File("Program.bin"), "package bytes");
    UPDATE_LINK_S stLink = MakeLink(stDir, "All.bin");

    ASSERT_EQ(UPDATE_CreateHardLink(&stLink), 0);
    struct stat stTarget = {};
    struct stat stSecond = {};
    ASSERT_EQ(stat(stLink.szTarget, &stTarget), 0);
    ASSERT_EQ(stat(stLink.szLink, &stSecond), 0);
    // stat follows symbolic links, so equal inodes alone would also hold for a symlink. The link
    // count of 2 is what shows a real second directory entry, and a copy would fail the inode
    // check.
    EXPECT_EQ(stTarget.st_ino, stSecond.st_ino);
    EXPECT_EQ(stTarget.st_nlink, 2U);
    EXPECT_NE(stLog.Text().find("update_comm.cpp"), std::string::npos);
    EXPECT_NE(stLog.Text().find(std::string("create hard link ") + stLink.szLink + " success\n"),
              std::string::npos)
        << stLog.Text();
}

TEST(CreateHardLink, RefusedWhenTakenOrMissing)
{
    struct CASE_S
    {
        const char *pszName;
        bool bTargetExists;
        bool bLinkExists;
        const char *pszError;
    };
    // The two rows provoke the errors EEXIST and ENOENT; the expected texts are those strerror
    // gives for them in an English or C locale.
    constexpr CASE_S astCases[] = {
        {"link exists", true, true, "File exists"},
        {"no package", false, false, "No such file or directory"},
    };
    for (const CASE_S &stCase : astCases)
    {
        // Each row gets a fresh directory and log, so neither a leftover file nor a message from
        // the row before can satisfy its checks.
        UPDATE_TestDir stDir;
        UPDATE_TestLog stLog(stDir.File("update.log"));
        UPDATE_LINK_S stLink = MakeLink(stDir, "Uboot.bin");
        if (stCase.bTargetExists)
        {
            UPDATE_WriteTestFile(stLink.szTarget, "package");
        }
        if (stCase.bLinkExists)
        {
            UPDATE_WriteTestFile(stLink.szLink, "older file");
        }
        EXPECT_EQ(UPDATE_CreateHardLink(&stLink), -1) << stCase.pszName;
        std::string stWant = std::string("failed to create hard link ") + stLink.szLink + " for " +
                             stLink.szTarget + ", error " + stCase.pszError + "\n";
        EXPECT_NE(stLog.Text().find(stWant), std::string::npos) << stLog.Text();
        if (stCase.bLinkExists)
        {
            // A refusal must leave the file that holds the name as it was: neither replaced by the
            // package nor truncated.
            EXPECT_EQ(UPDATE_ReadTestFile(stLink.szLink), "older file");
        }
    }
}

} // namespace

/* An empty descriptor never reaches the flash writer: the write is skipped
 * with a console line and the step counts as done. */
TEST(WriteEntry, EmptyDescriptorIsSkipped)
{
    ASSERT_EQ(UPDATE_InitMtdMap(&g_pstMtdMap), 0);
    const int iKernelSlot = g_pstMtdMap->astEntry[UPDATE_MTD_KERNEL].iFileIndex;
    struct CASE_S
    {
        const char *pszName;
        std::uint32_t ulCount;
        std::uint32_t ulKernelLength;
    };
    const CASE_S astCases[] = {
        {"length 0", static_cast<std::uint32_t>(iKernelSlot) + 1, 0},
        {"slot at the count", static_cast<std::uint32_t>(iKernelSlot), 5000},
        {"no table", 0, 5000},
    };
    for (const CASE_S &stCase : astCases)
    {
        UPDATE_TestDir stDir;
        UPDATE_TestLog stLog(stDir.File("update.log"));
        UPDATE_FILE_STRUCT_S astTable[8] = {};
        astTable[iKernelSlot].FileLength = stCase.ulKernelLength;
        astTable[iKernelSlot].FileOffset = 4096;
        UPDATE_PACKAGE_S stPkg = {};
        (void)UPDATE_CopyText(stPkg.szBinFile, "/nonexistent/Program.bin");
        UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = nullptr,
                                      .ulUpdateType = 0x01,
                                      .pszFileName = "uImage.bin",
                                      .pstPackage = &stPkg,
                                      .pstFileStruct = astTable,
                                      .ulSubImageCount = stCase.ulCount,
                                      .ulCrcNum = 0};
        EXPECT_EQ(UPDATE_WriteEntry(&stCtx, UPDATE_MTD_KERNEL, true), 0) << stCase.pszName;
        std::string stWant = "package slot " + std::to_string(iKernelSlot) +
                             " is empty, nothing written to " +
                             g_pstMtdMap->astEntry[UPDATE_MTD_KERNEL].pszMtdDev + ".\n";
        EXPECT_NE(stLog.Text().find(stWant), std::string::npos) << stLog.Text();
        EXPECT_EQ(stLog.Text().find("Begin write flash"), std::string::npos) << stCase.pszName;
        EXPECT_EQ(stLog.Text().find("read FileName"), std::string::npos) << stCase.pszName;
    }
}

namespace
{

/* The NAND partition sizes that the size query reports in CheckEntryTest. */
std::uint64_t g_ullFakeDevSize = 0;
// Stands in for the device query through g_pfnMtdSize, so NAND rows need no MTD device. It ignores
// the device name; on failure it sets errno, which the refusal message goes on to report, and
// leaves the output untouched.
int FakeMtdSize(const char *, std::uint64_t *pullSize)
{
    if (g_ullFakeDevSize == 0)
    {
        errno = ENOTTY;
        return -1;
    }
    *pullSize = g_ullFakeDevSize;
    return 0;
}

/* The bad-block map that the bad-block query reads in CheckEntryTest: the
 * bad erase blocks of the device, and what the query answers. */
constexpr std::uint32_t FAKE_ERASE_SIZE = 0x20000;
std::vector<std::uint32_t> g_aulFakeBadBlocks;
int g_iFakeBadQuery = 0; /* 0: counted, else the query's result (errno EIO for -1) */
int g_iFakeBadQueries = 0;
int FakeMtdBadBlocks(const char *, UPDATE_BAD_BLOCKS_S *pstBad)
{
    g_iFakeBadQueries++;
    if (g_iFakeBadQuery != 0)
    {
        errno = EIO;
        return g_iFakeBadQuery;
    }
    std::uint32_t ulBad = 0;
    for (std::uint64_t ullOffset = 0; ullOffset < g_ullFakeDevSize; ullOffset += FAKE_ERASE_SIZE)
    {
        const auto ulBlock = static_cast<std::uint32_t>(ullOffset / FAKE_ERASE_SIZE);
        if (std::find(g_aulFakeBadBlocks.begin(), g_aulFakeBadBlocks.end(), ulBlock) !=
            g_aulFakeBadBlocks.end())
        {
            ulBad++;
        }
    }
    *pstBad = {FAKE_ERASE_SIZE, ulBad};
    return 0;
}

/* One descriptor against the package and its partition. */
struct CHECK_CASE_S
{
    const char *pszName;
    std::int32_t iKey;
    std::size_t ulEntry;
    std::uint32_t ulFileOffset;
    std::uint32_t ulFileLength;
    std::uint32_t ulFlashOffset;
    std::uint64_t ullDevSize;                     /* NAND: what MEMGETINFO says; 0: it fails */
    const char *pszRefusal;                       /* null: accepted */
    std::vector<std::uint32_t> aulBadBlocks = {}; /* NAND: the device's bad erase blocks */
    int iBadQuery = 0; /* the bad-block query: 0 counts them, else its result */
};

constexpr std::uint32_t KERNEL_SIZE = 0x800000;                    /* key 0's kernel, 64 blocks */
constexpr std::uint32_t KERNEL_GOOD_1 = KERNEL_SIZE - 0x20000;     /* 8257536: 1 bad block */
constexpr std::uint32_t KERNEL_GOOD_3 = KERNEL_SIZE - 3 * 0x20000; /* 7995392: 3 bad blocks */

// 8396800 bytes. The longest NAND kernel row ends at 4096 + 0x800001 = 0x801001, still inside the
// package, so its refusal can only come from the partition size.
constexpr std::uint32_t PACKAGE_SIZE = 0x800000 + 0x2000; /* a sparse package file */

// clang-format off
const CHECK_CASE_S CHECK_CASES[] = {
    /* NOR (key 3): the range in the chip must lie inside the role's partition. */
    {"NOR kernel in place", 3, UPDATE_MTD_KERNEL, 4096, 300000, 0x270000, 0, nullptr},
    {"NOR kernel filling its partition", 3, UPDATE_MTD_KERNEL, 4096, 0x300000, 0x270000, 0, nullptr},
    {"NOR kernel at the chip's start", 3, UPDATE_MTD_KERNEL, 4096, 300000, 0, 0,
     "refused image.bin (package slot 3): 0x493e0 bytes at 0x0 of the chip, outside partition "
     "kernel (/dev/mtd4: 0x300000 bytes at 0x270000)\n"},
    {"NOR kernel one byte into the program", 3, UPDATE_MTD_KERNEL, 4096, 0x300001, 0x270000, 0,
     "refused image.bin (package slot 3): 0x300001 bytes at 0x270000 of the chip, outside "
     "partition kernel (/dev/mtd4: 0x300000 bytes at 0x270000)\n"},
    {"NOR offset wrapping 32 bits", 3, UPDATE_MTD_KERNEL, 4096, 0x270002, 0xffffffff, 0,
     "outside partition kernel"},
    {"NOR boot loader at 0", 3, UPDATE_MTD_UBOOT, 4096, 0x60000, 0, 0, nullptr},
    {"NOR slave kernel past the chip", 3, UPDATE_MTD_KERNEL_SLAVE, 4096, 100000, 0x2000000, 0,
     "outside partition kernel_slave (/dev/mtd10: 0x300000 bytes at 0x1700000)"},
    {"NOR board without web partition", 4, UPDATE_MTD_ACTIVEX, 4096, 100, 0xb0000, 0,
     "refused image.bin (package slot 5): this board has no partition for /dev/mtd7\n"},
    /* NAND (key 0): the length against the device's size; FlashOffset is not read. */
    {"NAND kernel fitting", 0, UPDATE_MTD_KERNEL, 4096, 0x800000, 0x12345678, 0x800000, nullptr},
    {"NAND kernel one byte too long", 0, UPDATE_MTD_KERNEL, 4096, 0x800001, 0, 0x800000,
     "refused image.bin (package slot 3): 8388609 bytes, larger than partition kernel "
     "(/dev/mtd4: 8388608 bytes)\n"},
    {"NAND size unknown", 0, UPDATE_MTD_PROGRAM, 4096, 100, 0, 0,
     "refused image.bin (package slot 4): size of /dev/mtd5 unknown, error "},
    /* The package must hold the bytes, on either flash. */
    {"ends at the package's end", 0, UPDATE_MTD_KERNEL, PACKAGE_SIZE - 100, 100, 0, 0x800000,
     nullptr},
    {"one byte past the package's end", 3, UPDATE_MTD_KERNEL, PACKAGE_SIZE - 100, 101, 0x270000,
     0, "refused image.bin (package slot 3): 101 bytes at 8396700 of the package, which ends "
        "at 8396800\n"},
    {"offset wrapping 32 bits", 0, UPDATE_MTD_KERNEL, 0xffffff00, 0x200, 0, 0x800000,
     "of the package, which ends at 8396800\n"},
    /* NAND with bad blocks: the writer skips them, so the length is held to
     * the good blocks; on NOR and where the query is not supported, to the
     * whole size. */
    {"NAND kernel filling the good blocks", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_GOOD_1, 0,
     KERNEL_SIZE, nullptr, {1}},
    {"NAND kernel one byte past the good blocks", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_GOOD_1 + 1, 0,
     KERNEL_SIZE,
     "refused image.bin (package slot 3): 8257537 bytes, larger than the good blocks of "
     "partition kernel (/dev/mtd4: 8257536 good bytes of 8388608, 1 bad block)\n", {1}},
    {"NAND kernel 4 KiB short of the partition", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_SIZE - 4096, 0,
     KERNEL_SIZE, "8384512 bytes, larger than the good blocks of partition kernel", {40}},
    {"NAND kernel around bad first middle last", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_GOOD_3, 0,
     KERNEL_SIZE, nullptr, {0, 31, 63}},
    {"NAND kernel past bad first middle last", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_GOOD_3 + 1, 0,
     KERNEL_SIZE,
     "refused image.bin (package slot 3): 7995393 bytes, larger than the good blocks of "
     "partition kernel (/dev/mtd4: 7995392 good bytes of 8388608, 3 bad blocks)\n",
     {0, 31, 63}},
    {"NAND bad-block query not supported", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_SIZE, 0, KERNEL_SIZE,
     nullptr, {1}, UPDATE_BAD_BLOCKS_UNKNOWN},
    {"NAND query not supported, one byte too long", 0, UPDATE_MTD_KERNEL, 4096, KERNEL_SIZE + 1, 0,
     KERNEL_SIZE,
     "refused image.bin (package slot 3): 8388609 bytes, larger than partition kernel "
     "(/dev/mtd4: 8388608 bytes)\n", {1}, UPDATE_BAD_BLOCKS_UNKNOWN},
    {"NAND bad-block query failing", 0, UPDATE_MTD_KERNEL, 4096, 100, 0, KERNEL_SIZE,
     "refused image.bin (package slot 3): bad blocks of /dev/mtd4 unknown, error Input/output "
     "error\n", {}, -1},
    {"NOR never asks for bad blocks", 3, UPDATE_MTD_KERNEL, 4096, 0x300000, 0x270000, 0, nullptr,
     {}, -1},
    /* Key 7's slave partitions go through the same check. */
    {"NAND slave kernel past its good blocks", 7, UPDATE_MTD_KERNEL_SLAVE, 4096, 0x2e0001, 0,
     0x300000,
     "refused image.bin (package slot 12): 3014657 bytes, larger than the good blocks of "
     "partition kernel_slave (/dev/mtd10: 3014656 good bytes of 3145728, 1 bad block)\n", {5}},
    {"NAND slave program filling its good blocks", 7, UPDATE_MTD_PROGRAM_SLAVE, 4096,
     0x840000 - 2 * 0x20000, 0, 0x840000, nullptr, {0, 65}},
    /* Only erased: neither the package nor the partition is asked. */
    {"configuration past the package", 0, UPDATE_MTD_CONFIG, PACKAGE_SIZE, 0x7fffffff, 0, 0,
     nullptr},
};
// clang-format on

/* A failing row is named, not dumped as bytes. */
void PrintTo(const CHECK_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class CheckEntryTest : public ::testing::TestWithParam<CHECK_CASE_S>
{
  protected:
    void SetUp() override
    {
        m_pstSavedMap = g_pstMtdMap;
        m_pfnSavedSize = g_pfnMtdSize;
        m_pfnSavedBadBlocks = g_pfnMtdBadBlocks;
        g_pfnMtdSize = FakeMtdSize;
        g_pfnMtdBadBlocks = FakeMtdBadBlocks;
        g_aulFakeBadBlocks.clear();
        g_iFakeBadQuery = 0;
        g_iFakeBadQueries = 0;
    }
    void TearDown() override
    {
        /* The selected map is one record: select the build's key again. */
        g_pstMtdMap = m_pstSavedMap;
        if (m_pstSavedMap != nullptr)
        {
            (void)UPDATE_InitMtdMap(&g_pstMtdMap);
        }
        g_pfnMtdSize = m_pfnSavedSize;
        g_pfnMtdBadBlocks = m_pfnSavedBadBlocks;
    }
    UPDATE_TestDir m_stDir{"update-check-entry"};
    UPDATE_TestLog m_stLog{m_stDir.File("update.log")};

  private:
    const UPDATE_MTD_MAP_S *m_pstSavedMap = nullptr;
    UPDATE_MTD_SIZE_PFN m_pfnSavedSize = nullptr;
    UPDATE_MTD_BAD_BLOCKS_PFN m_pfnSavedBadBlocks = nullptr;
};

TEST_P(CheckEntryTest, RefusesWhatDoesNotFit)
{
    const CHECK_CASE_S &stCase = GetParam();
    ASSERT_EQ(UPDATE_InitMtdMapOfKey(stCase.iKey, &g_pstMtdMap), 0);
    g_ullFakeDevSize = stCase.ullDevSize;
    g_aulFakeBadBlocks = stCase.aulBadBlocks;
    g_iFakeBadQuery = stCase.iBadQuery;
    const std::string stPackage = m_stDir.File("Program.bin");
    UPDATE_WriteTestFile(stPackage, "");
    ASSERT_EQ(truncate(stPackage.c_str(), PACKAGE_SIZE), 0);

    UPDATE_FILE_STRUCT_S astTable[UPDATE_SUB_IMAGE_SLOTS] = {};
    const int iSlot = g_pstMtdMap->astEntry[stCase.ulEntry].iFileIndex;
    UPDATE_FILE_STRUCT_S &stFile = astTable[iSlot];
    (void)UPDATE_CopyText(stFile.FileName, "image.bin");
    stFile.FileOffset = stCase.ulFileOffset;
    stFile.FileLength = stCase.ulFileLength;
    stFile.FlashOffset = stCase.ulFlashOffset;
    UPDATE_PACKAGE_S stPkg = {};
    ASSERT_EQ(UPDATE_HoldPackage(open(stPackage.c_str(), O_RDONLY | O_CLOEXEC), stPackage.c_str(),
                                 &stPkg),
              0);
    UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = nullptr,
                                  .ulUpdateType = 0,
                                  .pszFileName = "All.bin",
                                  .pstPackage = &stPkg,
                                  .pstFileStruct = astTable,
                                  .ulSubImageCount = UPDATE_SUB_IMAGE_SLOTS,
                                  .ulCrcNum = 0};

    if (g_pstMtdMap->ulFlashType == UPDATE_FLASH_NOR)
    {
        /* NOR has no bad blocks to ask for. */
        EXPECT_EQ(UPDATE_CheckEntry(&stCtx, stCase.ulEntry), stCase.pszRefusal == nullptr ? 0 : -1);
        EXPECT_EQ(g_iFakeBadQueries, 0);
    }
    if (stCase.pszRefusal == nullptr)
    {
        EXPECT_EQ(UPDATE_CheckEntry(&stCtx, stCase.ulEntry), 0) << m_stLog.Text();
        EXPECT_EQ(m_stLog.Text().find("refused"), std::string::npos) << m_stLog.Text();
        return;
    }
    EXPECT_EQ(UPDATE_CheckEntry(&stCtx, stCase.ulEntry), -1);
    EXPECT_NE(m_stLog.Text().find(stCase.pszRefusal), std::string::npos) << m_stLog.Text();
    /* The write refuses it too, before the writer starts. */
    EXPECT_EQ(UPDATE_WriteEntry(&stCtx, stCase.ulEntry, false), -1);
    EXPECT_NE(m_stLog.Text().find("read FileName:image.bin"), std::string::npos);
    EXPECT_EQ(m_stLog.Text().find("Begin write flash"), std::string::npos) << m_stLog.Text();
}

INSTANTIATE_TEST_SUITE_P(Descriptors, CheckEntryTest, ::testing::ValuesIn(CHECK_CASES),
                         [](const ::testing::TestParamInfo<CHECK_CASE_S> &stInfo)
                         {
                             // GoogleTest does not accept blanks or punctuation in parameter
                             // names, so "NOR boot loader at 0" becomes NOR_boot_loader_at_0. Row
                             // names must still differ after this replacement.
                             std::string stName;
                             for (const char *pszC = stInfo.param.pszName; *pszC != '\0'; ++pszC)
                             {
                                 // The cast matters where char is signed: a negative value other
                                 // than EOF is undefined for isalnum.
                                 stName += std::isalnum(static_cast<unsigned char>(*pszC)) != 0
                                               ? *pszC
                                               : '_';
                             }
                             return stName;
                         });

/* The writer reads the package by its name: a name that no longer leads to
 * the held file (another file put there, or none) is refused before the
 * writer starts, so that nothing is erased for bytes that were not checked. */
TEST_F(CheckEntryTest, NameThatLeadsElsewhereIsRefused)
{
    ASSERT_EQ(UPDATE_InitMtdMapOfKey(3, &g_pstMtdMap), 0);
    UPDATE_FILE_STRUCT_S astTable[UPDATE_SUB_IMAGE_SLOTS] = {};
    astTable[3] = {"image.bin", 1000, 4096, 0x270000, 0};
    const std::string stPackage = m_stDir.File("Program.bin");
    UPDATE_WriteTestFile(stPackage, "genuine");
    ASSERT_EQ(truncate(stPackage.c_str(), PACKAGE_SIZE), 0);
    UPDATE_PACKAGE_S stPkg = {};
    ASSERT_EQ(UPDATE_HoldPackage(open(stPackage.c_str(), O_RDONLY | O_CLOEXEC), stPackage.c_str(),
                                 &stPkg),
              0);
    UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = nullptr,
                                  .ulUpdateType = 0,
                                  .pszFileName = "All.bin",
                                  .pstPackage = &stPkg,
                                  .pstFileStruct = astTable,
                                  .ulSubImageCount = UPDATE_SUB_IMAGE_SLOTS,
                                  .ulCrcNum = 0};
    ASSERT_EQ(UPDATE_CheckEntry(&stCtx, UPDATE_MTD_KERNEL), 0) << m_stLog.Text();
    for (bool bReplaced : {true, false})
    {
        ASSERT_EQ(unlink(stPackage.c_str()), 0) << bReplaced;
        if (bReplaced)
        {
            UPDATE_WriteTestFile(stPackage, "other");
            ASSERT_EQ(truncate(stPackage.c_str(), PACKAGE_SIZE), 0);
        }
        EXPECT_EQ(UPDATE_WriteEntry(&stCtx, UPDATE_MTD_KERNEL, false), -1) << bReplaced;
        EXPECT_NE(m_stLog.Text().find("update refused: " + stPackage +
                                      " is no longer the package that was checked.\n"),
                  std::string::npos)
            << m_stLog.Text();
        EXPECT_EQ(m_stLog.Text().find("Begin write flash"), std::string::npos) << m_stLog.Text();
    }
}

} // namespace
