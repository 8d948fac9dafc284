// Drives both the check of the slave images and their later writing from one table of three steps.
// Both walks ask UPDATE_RunsSlaveStep, so for the same pass bits and board map the check covers
// the steps that the write will take. Steps run in table order and the first refusal or failure
// ends the walk. g_pstMtdMap must be selected before either entry point is called, since it is
// read without a null test.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "install/update_slave.h"

#include "common/update_log.h"
#include "board/update_mtd.h"
#include "core/update_request.h"
#include "core/update_status.h"

#include <array>

namespace
{

/* One slave step: the pass bits that ask for it, its map entry and layout
 * record, its messages, and the progress reported after it (0: none). */
struct UPDATE_SLAVE_STEP_S
{
    // One matching bit is enough: a pass with UPDATE_TYPE_UIMAGE but not UPDATE_TYPE_SLAVEKERNEL
    // still asks for the slave kernel.
    std::uint32_t ulTypeBits;
    std::size_t ulEntry;
    std::size_t ulPart;
    const char *pszStart;
    const char *pszFailed;
    std::uint32_t ulProgressAfter;
};

constexpr std::array<UPDATE_SLAVE_STEP_S, 3> UPDATE_SLAVE_STEPS = {{
    {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVEKERNEL, UPDATE_MTD_KERNEL_SLAVE,
     UPDATE_PART_KERNEL_SLAVE, "update slave uImage......\n", "update slave uImage failed.\n", 90},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVEPROGRAM, UPDATE_MTD_PROGRAM_SLAVE,
     UPDATE_PART_PROGRAM_SLAVE, "update slave program......\n", "update slave program failed.\n",
     95},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVEUBOOT, UPDATE_MTD_UBOOT_SLAVE, UPDATE_PART_UBOOT_SLAVE,
     "loading slave u-boot.bin....\n", "update uboot failed.\n", 0},
}};

/* True when the pass of pstCtx runs the slave step stStep. */
bool UPDATE_RunsSlaveStep(const UPDATE_INSTALL_CTX_S *pstCtx, const UPDATE_SLAVE_STEP_S &stStep)
{
    const UPDATE_FLASH_LAYOUT_S *pstLayout = g_pstMtdMap->pstLayout;
    // A map without a layout or a record of size 0 skips the step and is no error. The null test
    // has to stay ahead of the record access.
    return (pstCtx->ulUpdateType & stStep.ulTypeBits) != 0 && pstLayout != nullptr &&
           pstLayout->astPart[stStep.ulPart].ulSize != 0;
}

} // namespace

int UPDATE_CheckSlaveImages(const UPDATE_INSTALL_CTX_S *pstCtx)
{
    for (const UPDATE_SLAVE_STEP_S &stStep : UPDATE_SLAVE_STEPS)
    {
        if (UPDATE_RunsSlaveStep(pstCtx, stStep) && UPDATE_CheckEntry(pstCtx, stStep.ulEntry) != 0)
        {
            return -1;
        }
    }
    return 0;
}

int UPDATE_UpdateSlave(const UPDATE_INSTALL_CTX_S *pstCtx)
{
    for (const UPDATE_SLAVE_STEP_S &stStep : UPDATE_SLAVE_STEPS)
    {
        if (UPDATE_RunsSlaveStep(pstCtx, stStep))
        {
            UPDATE_LOG_ECHO("%s", stStep.pszStart);
            int iRet = UPDATE_WriteEntry(pstCtx, stStep.ulEntry, false);
            if (iRet != 0)
            {
                UPDATE_LOG("%s", stStep.pszFailed);
                return iRet;
            }
        }
        // Stands outside the test above, so a pass without slave images still moves on to 90 and
        // 95. A failed write has returned before this point.
        if (stStep.ulProgressAfter != 0)
        {
            UPDATE_SetProgress(stStep.ulProgressAfter);
        }
    }
    return 0;
}
