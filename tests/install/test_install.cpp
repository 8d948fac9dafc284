/* The slave-chip steps on the build's board and the configuration remount
 * command by board type. The writes themselves run in the lab. */
#include "install/update_install.h"
#include "common/update_text.h"
#include "board/update_mtd.h"
#include "install/update_slave.h"
#include "core/update_request.h"
#include "core/update_status.h"
#include "package/update_check.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

/* A board without slave partitions: every pass, whatever its bits, writes
 * nothing in the slave steps and still reports 90 and then 95. */
TEST(UpdateSlave, BoardWithoutSlavePartitionsOnlyReportsProgress)
{
    ASSERT_EQ(UPDATE_InitMtdMap(&g_pstMtdMap), 0);
    const UPDATE_FLASH_LAYOUT_S *pstLayout = g_pstMtdMap->pstLayout;
    if (pstLayout->astPart[UPDATE_PART_KERNEL_SLAVE].ulSize != 0)
    {
        GTEST_SKIP() << "this board key has slave partitions; the lab covers it";
    }
    UPDATE_TestDir stDir;
    UPDATE_TestLog stLog(stDir.File("update.log"));
    const std::string stRate = stDir.File("update_rate.log");
    UPDATE_STATUS_ENV_S stSavedEnv = g_stStatusEnv;
    g_stStatusEnv.pszRateFile = stRate.c_str();

    /* Every slot filled, so that only the layout can stop a write. */
    UPDATE_FILE_STRUCT_S astTable[16] = {};
    for (UPDATE_FILE_STRUCT_S &stFile : astTable)
    {
        stFile.FileLength = 1000;
        stFile.FileOffset = 4096;
    }
    UPDATE_PACKAGE_S stPkg = {};
    (void)UPDATE_CopyText(stPkg.szBinFile, "/nonexistent/Program.bin");
    constexpr std::uint32_t aulPasses[] = {UPDATE_TYPE_ALL,          UPDATE_TYPE_UBOOT,
                                           UPDATE_TYPE_SLAVEUBOOT,   UPDATE_TYPE_SLAVEKERNEL,
                                           UPDATE_TYPE_SLAVEPROGRAM, 0x7ff};
    for (std::uint32_t ulBits : aulPasses)
    {
        UPDATE_WriteTestFile(stRate, "");
        UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = nullptr,
                                      .ulUpdateType = ulBits,
                                      .pszFileName = "All.bin",
                                      .pstPackage = &stPkg,
                                      .pstFileStruct = astTable,
                                      .ulSubImageCount = 16,
                                      .ulCrcNum = 0};
        EXPECT_EQ(UPDATE_UpdateSlave(&stCtx), 0) << ulBits;
        EXPECT_EQ(UPDATE_ReadTestFile(stRate), "95") << ulBits;
        pthread_mutex_lock(&g_stStatusLock);
        std::uint32_t uiProgress = g_stUpdateStatus.uiProgress;
        pthread_mutex_unlock(&g_stStatusLock);
        EXPECT_EQ(uiProgress, 95U);
    }
    g_stStatusEnv = stSavedEnv;
    EXPECT_EQ(stLog.Text().find("slave"), std::string::npos) << stLog.Text();
    EXPECT_EQ(stLog.Text().find("Begin write flash"), std::string::npos) << stLog.Text();
}

/* Boards of lists B and C remount their configuration as JFFS2, all others
 * as YAFFS2. */
TEST(RemountCmd, ByBoardList)
{
    struct CASE_S
    {
        const char *pszBoard;
        const char *pszCmd;
    };
    const CASE_S astCases[] = {
        {"KX-2101", UPDATE_REMOUNT_JFFS2},  {"KX-2202", UPDATE_REMOUNT_JFFS2},
        {"KX-3101", UPDATE_REMOUNT_JFFS2},  {"KX-3303", UPDATE_REMOUNT_JFFS2},
        {"NVR-LAB", UPDATE_REMOUNT_YAFFS2}, {"KX-2101X", UPDATE_REMOUNT_YAFFS2},
        {"KX-4101", UPDATE_REMOUNT_YAFFS2},
    };
    for (const CASE_S &stCase : astCases)
    {
        std::string stCmd = std::string("echo ") + stCase.pszBoard;
        UPDATE_IDENTITY_SRC_S stSrc = {stCmd.c_str(), stCmd.c_str(), "/nonexistent"};
        EXPECT_STREQ(
            UPDATE_RemountCmd(UPDATE_IsBoardListBFrom(&stSrc), UPDATE_IsBoardListCFrom(&stSrc)),
            stCase.pszCmd)
            << stCase.pszBoard;
    }
    EXPECT_STREQ(UPDATE_REMOUNT_YAFFS2,
                 "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    EXPECT_STREQ(UPDATE_REMOUNT_JFFS2, "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
}

} // namespace
