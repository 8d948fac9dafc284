/* The sub-image installer: one installation pass, either handed over to the
 * updater that the package carries, or carried out with this updater's own
 * code (kernel, program, web resources, boot loader, configuration, then the
 * slave chip). */
#ifndef UPDATE_INSTALL_H
#define UPDATE_INSTALL_H

#include "install/update_ctx.h"

constexpr const char *UPDATE_OEM_DIR = "/tmp/oem";
constexpr const char *UPDATE_CUSTOM_ZIP = "/tmp/custom.zip";
constexpr const char *UPDATE_RAM_UPDATE = "/tmp/update";

/* The customization archive lies this many slots after the web resources'. */
constexpr int UPDATE_CUSTOM_SLOT_STEP = 5;

constexpr const char *UPDATE_REMOUNT_YAFFS2 =
    "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime";
constexpr const char *UPDATE_REMOUNT_JFFS2 =
    "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime";

/* The program whose bytes /tmp/busybox must hold for the flash tools: the
 * running updater (/proc/self/exe), unless a lab probe that runs one pass
 * names the updater that it stands for. */
extern const char *g_pszOwnUpdater;

/* The remount command of the configuration pass: the boards of lists B and C
 * keep their configuration on JFFS2, every other board on YAFFS2. */
const char *UPDATE_RemountCmd(int bBoardListB, int bBoardListC);

/* Checks every sub-image that the pass of pstCtx would write with this
 * updater's own code, the slave steps' included, with UPDATE_CheckEntry; a
 * pass that the package's updater takes writes none. 0, or -1 for the first
 * refused one. */
int UPDATE_CheckPassImages(const UPDATE_INSTALL_CTX_S *pstCtx);

/* Runs one pass. 0 when it succeeded; UPDATE_RESULT_BAD_CRC when the CRC
 * that the held package's read measured is not the announced one (unless
 * forced); -1 when the executable path cannot be read or a sub-image of the
 * pass is refused (UPDATE_CheckPassImages, before anything is written);
 * otherwise the failing step's result (a failed web or configuration write
 * lets the pass go on and gives its result at the end, unless a slave
 * write fails), or the handed-over updater's result. pstLink reports the
 * second name given to the package before a hand-over. */
int UPDATE_InstallImages(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink);

#endif
