/* The package's second name: a hard link beside it, refused when the name is
 * taken or the package is missing. */
#include "install/update_ctx.h"

#include "common/update_text.h"
#include "board/update_mtd.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace
{

UPDATE_LINK_S MakeLink(const UPDATE_TestDir &stDir, const char *pszPass)
{
    UPDATE_LINK_S stLink = {};
    (void)UPDATE_CopyText(stLink.szLink, stDir.File(std::string("ln") + pszPass).c_str());
    (void)UPDATE_CopyText(stLink.szTarget, stDir.File("Program.bin").c_str());
    return stLink;
}

TEST(CreateHardLink, SecondNameLeadsToThePackage)
{
    UPDATE_TestDir stDir;
    UPDATE_TestLog stLog(stDir.File("update.log"));
    UPDATE_WriteTestFile(stDir.File("Program.bin"), "package bytes");
    UPDATE_LINK_S stLink = MakeLink(stDir, "All.bin");

    ASSERT_EQ(UPDATE_CreateHardLink(&stLink), 0);
    struct stat stTarget = {};
    struct stat stSecond = {};
    ASSERT_EQ(stat(stLink.szTarget, &stTarget), 0);
    ASSERT_EQ(stat(stLink.szLink, &stSecond), 0);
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
    constexpr CASE_S astCases[] = {
        {"link exists", true, true, "File exists"},
        {"no package", false, false, "No such file or directory"},
    };
    for (const CASE_S &stCase : astCases)
    {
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
        char szBinFile[] = "/nonexistent/Program.bin";
        UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = nullptr,
                                      .ulUpdateType = 0x01,
                                      .pszFileName = "uImage.bin",
                                      .pszBinFile = szBinFile,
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
