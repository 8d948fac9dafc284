/* The update worker: the thread that obtains, checks and installs one
 * package pass by pass, writes the version record of a full update and
 * reports its outcome through the status record. */
#ifndef UPDATE_WORKER_H
#define UPDATE_WORKER_H

#include "install/update_ctx.h"
#include "core/update_identity.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr const char *UPDATE_RECORD_FILE = "/var/runtime/log/update_record.log";
constexpr const char *UPDATE_PASS_ALL = "All.bin";
constexpr const char *UPDATE_PASS_UNKNOWN = "unkonw"; /* bits 8 to 10 */

/* Update-type bits that can get a pass of their own: 0 to 10. */
constexpr unsigned int UPDATE_PASS_BITS = 11;

/* Pass names by bit number. */
constexpr std::array<const char *, 8> g_apszUpdateFileName = {
    "uImage.bin",  "Program.bin", "Uboot.bin",  "Config.bin",
    "Bootlog.bin", "Activex.bin", "Update.bin", "Oem.bin",
};

/* The record's date and time buffers. */
constexpr std::size_t UPDATE_RECORD_DATE_LEN = 11;
constexpr std::size_t UPDATE_RECORD_TIME_LEN = 13;
/* The record's two version lines, and its mode. */
constexpr std::size_t UPDATE_RECORD_LINES_LEN = 2 * UPDATE_VERSION_LEN + 128;
constexpr mode_t UPDATE_RECORD_MODE = 0644;

/* The installer of one pass. */
typedef int (*UPDATE_INSTALL_PFN)(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink);

/* Where the worker reads the device identity, which installer runs a pass,
 * where the version record and the mark of an update begun go, and the steps that act on the device
 * outside the package (stopping the application, removing the files in /tmp). The defaults are the
 * device's; tests replace them. */
struct UPDATE_WORKER_ENV_S
{
    const UPDATE_IDENTITY_SRC_S *pstIdentity;
    UPDATE_INSTALL_PFN pfnInstall;
    const char *pszRecordFile;
    void (*pfnKillDaemons)();
    int (*pfnCleanUp)();
    int (*pfnRemoveTmpFiles)();
    const char *pszBegunFile; /* the mark of an update begun; null: none */
};
extern UPDATE_WORKER_ENV_S g_stWorkerEnv;

/* The thread function; pArg is the UPDATE_REQUEST_S, read only. Reports the
 * outcome through UPDATE_SetFailed, UPDATE_SetStatus (check passed) or
 * UPDATE_SetProgress (99, 100); returns null. */
void *UPDATE_LoadUpdate(void *pArg);

/* 1 from the driver's UPDATE_SetWorkerRunning (1), just before it starts the
 * thread, until UPDATE_LoadUpdate has taken its last step; else 0. The driver
 * keeps the request and the log file while it is 1. */
int UPDATE_IsWorkerRunning();
void UPDATE_SetWorkerRunning(int iRunning);

/* True when ulTypes names every bit of the "all" set that the board with
 * ulTypeMask supports, and no other bit of that set. */
bool UPDATE_IsFullUpdate(std::uint32_t ulTypes, std::uint32_t ulTypeMask);

/* One pass of a request: its bits as the list gives them (UPDATE_TYPE_ALL
 * for the "all" pass) and its name. */
struct UPDATE_PASS_S
{
    std::uint32_t ulType;
    const char *pszName;
};
using UPDATE_PASS_LIST_T = std::array<UPDATE_PASS_S, UPDATE_PASS_BITS + 1>;

/* The passes of a request of the update-type bits ulRequestType on the
 * selected board, in order, into astPasses: "All.bin" for a full update,
 * then one pass per remaining bit 0 to 10 in ascending order. Their count. */
std::size_t UPDATE_ListPasses(std::uint32_t ulRequestType, UPDATE_PASS_LIST_T &astPasses);

/* The bits that the installer receives for the pass ulPassType of a request
 * ulRequestType: the board's part of the "all" set for the "all" pass, and
 * the updater bit when the request holds it. */
std::uint32_t UPDATE_PassType(std::uint32_t ulPassType, std::uint32_t ulRequestType);

/* UPDATE_CheckPassImages for every pass of the request, with the bits that
 * each pass will have: 0 when every sub-image that the request writes lies
 * inside the package and fits its partition, else -1 (the refusal's message
 * said which). Leaves the last pass checked in ulUpdateType and pszFileName. */
int UPDATE_CheckRequestImages(UPDATE_INSTALL_CTX_S *pstCtx);

/* Runs the passes of UPDATE_ListPasses. 0, or the failing pass's result
 * (later passes do not run). */
int UPDATE_UpdateByType(UPDATE_INSTALL_CTX_S *pstCtx);

/* Runs one pass through the installer and gives the package its name back
 * when the pass put it aside under a hard link; the installer's result. */
int UPDATE_UpdateOneType(UPDATE_INSTALL_CTX_S *pstCtx);

#endif
