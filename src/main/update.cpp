#define UPDATE_LOG_SOURCE "update.cpp"
#include "main/update.h"

#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_result.h"
#include "common/update_text.h"
#include "fetch/update_path.h"
#include "board/update_mtd.h"
#include "install/update_worker.h"
#include "main/update_applet.h"
#include "core/update_identity.h"
#include "core/update_proc.h"
#include "core/update_request.h"
#include "core/update_status.h"
#include "core/update_usage.h"
#include "update_config.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

void UPDATE_CloseLog()
{
    if (g_pfUpdateLog != nullptr)
    {
        (void)fclose(g_pfUpdateLog);
        g_pfUpdateLog = nullptr;
    }
}

/* Waits until the worker has taken its last step, at most
 * UPDATE_WORKER_END_WAIT_MS; true when it has. */
bool UPDATE_WaitWorkerEnd()
{
    const timespec stPoll = {.tv_sec = 0, .tv_nsec = UPDATE_WORKER_END_POLL_MS * 1000000L};
    for (long lWaited = 0; UPDATE_IsWorkerRunning() != 0; lWaited += UPDATE_WORKER_END_POLL_MS)
    {
        if (lWaited >= UPDATE_WORKER_END_WAIT_MS)
        {
            return false;
        }
        (void)nanosleep(&stPoll, nullptr);
    }
    return true;
}

/* The run with the log file, the worker and its supervision, up to the
 * reboot decision. Sets *pbKeep when the worker may still use the request and the
 * log file, which then stay until the process ends. */
int UPDATE_RunSupervised(int argc, char *argv[], UPDATE_REQUEST_S *pstReq, bool *pbKeep)
{
    UPDATE_CloseLog();
    g_pfUpdateLog = UPDATE_OpenLogFile(UPDATE_LOG_FILE);
    if (g_pfUpdateLog == nullptr)
    {
        UPDATE_Console("Open log file %s failed\n", UPDATE_LOG_FILE);
    }

    UPDATE_LogStart(argc, argv, pstReq);

    int iRet = UPDATE_CheckRemoteAddr(pstReq);
    if (iRet != 0)
    {
        return iRet;
    }

    if (UPDATE_InitLock() != 0)
    {
        UPDATE_LOG_ECHO("Init mutex failed!\n");
        UPDATE_CloseLog();
        UPDATE_Reboot();
        return -1;
    }

    UPDATE_SetWorkerRunning(1);
    if (UPDATE_StartThread(UPDATE_LoadUpdate, pstReq) != 0)
    {
        UPDATE_SetWorkerRunning(0);
        UPDATE_LOG_ECHO("load or update failed!\n");
        UPDATE_CloseLog();
        UPDATE_Reboot();
        return -1;
    }

    iRet = UPDATE_Watch();
    if (iRet != 0)
    {
        if (pstReq->CheckFlag == 1)
        {
            UPDATE_LOG_ECHO("load or update failed!err:%d\n", iRet);
            pstReq->RebootFlag = 0;
            (void)UPDATE_CleanUp();
        }
        else
        {
            UPDATE_LOG_ECHO("Update failed. System reboot soon...\n");
            pstReq->RebootFlag = 1;
        }
    }

    UPDATE_UnlockFlash();

    if (iRet == 0 && pstReq->RebootFlag == 1 && pstReq->CheckFlag == 0)
    {
        UPDATE_LOG_ECHO("Update success. System reboot now...");
        UPDATE_Reboot();
    }
    else if (iRet != 0 && pstReq->RebootFlag == 1)
    {
        UPDATE_Reboot();
    }

    /* After 100 % or a failure report the worker is on its last steps (the
     * version record, the clean-up), which a "-wait" run must not cut off;
     * after a stall it may never end. */
    *pbKeep =
        iRet == UPDATE_RESULT_STALLED ? UPDATE_IsWorkerRunning() != 0 : !UPDATE_WaitWorkerEnd();
    return iRet;
}

/* Takes the password's words out of argv, which every local user reads in
 * /proc/PID/cmdline for as long as the update runs; the log masks them all
 * the same. In the image that the move into RAM started, the emptied word
 * is filled from the environment that the move gave it. True when the line
 * names a password. */
bool UPDATE_HidePassword(int argc, char *argv[], UPDATE_REQUEST_S *pstReq)
{
    bool bNamed = false;
    for (int i = UPDATE_NextPasswordValue(argc, argv, 1); i < argc;
         i = UPDATE_NextPasswordValue(argc, argv, i + 1))
    {
        UPDATE_WipeArgWord(argv[i]);
        bNamed = true;
    }
    char szPassword[UPDATE_ADDR_LEN] = {};
    if (UPDATE_TakeRelocatedPassword(szPassword) && bNamed && pstReq->Password[0] == '\0')
    {
        (void)UPDATE_CopyText(pstReq->Password, szPassword);
    }
    UPDATE_WipeArgWord(szPassword);
    return bNamed;
}

/* True when another update runs, and this one must not go on. The lock
 * holds whatever name and path each update was started by; the relocated
 * image takes it over, and so does the package's updater of a hand-over.
 * Only when no lock file can be made at all (something that cannot be
 * removed stands at its name) does the count by name decide: it also counts
 * updates that are being refused at the same moment, so that beside the
 * lock it would refuse the lock's holder as well. */
bool UPDATE_AnotherUpdateRuns(const char *pszName)
{
    int iLock = UPDATE_TakeInstanceLock();
    return iLock == 1 || (iLock != 0 && FUNC_CountPid(pszName) > 1);
}

} // namespace

int UPDATE_Fix(std::uint8_t ucValue)
{
    (void)ucValue;
    return 0;
}

namespace
{

/* The build's identity, one line: "update VERSION UPDATE_BOARD_KEY=N flash
 * NOR|NAND signatures on|off". The marker "UPDATE_BOARD_KEY=N flash " is one
 * literal, so that a host can read the key from the binary file without
 * running it; "signatures" tells whether the gate's signature check is built
 * in (UPDATE_SIGNATURES). */
constexpr const char *UPDATE_BUILD_LINE =
    "update %s UPDATE_BOARD_KEY=" UPDATE_BOARD_KEY_TEXT " flash %s signatures %s\n";
constexpr const char *UPDATE_BUILD_SIGNATURES = UPDATE_SIGNATURES ? "on" : "off";

int UPDATE_PrintBuild()
{
    const UPDATE_MTD_MAP_S *pstMap = UPDATE_FindMtdMap(UPDATE_BOARD_KEY);
    const char *pszFlash = "none";
    if (pstMap != nullptr)
    {
        pszFlash = pstMap->ulFlashType == UPDATE_FLASH_NOR ? "NOR" : "NAND";
    }
    printf(UPDATE_BUILD_LINE, UPDATE_TOOL_VERSION, pszFlash, UPDATE_BUILD_SIGNATURES);
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int UPDATE_Main(int argc, char *argv[])
{
    char szExtra[UPDATE_EXTRA_LEN] = {};
    memset(&g_stUpdateStatus, 0, sizeof(g_stUpdateStatus));
    memset(&g_stDownloadStat, 0, sizeof(g_stDownloadStat));

    if (argc <= 1)
    {
        UPDATE_Usage();
        fflush(stdout);
        return -1;
    }

    /* "update" re-enters the driver with the rest of the line, and the
     * updater's copy in /tmp is run as "/tmp/busybox flashcp ...". */
    int iResult = 0;
    if (UPDATE_DispatchApplet(argc, argv, &iResult))
    {
        return iResult;
    }

    /* Fetches nothing, locks nothing, never reaches the reboot sequence. */
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
    {
        return UPDATE_PrintBuild();
    }

    if (UPDATE_InitMtdMap(&g_pstMtdMap) != 0)
    {
        return -1;
    }

    UPDATE_HeapHolder<UPDATE_REQUEST_S> stReq = UPDATE_CallocArray<UPDATE_REQUEST_S>(1);
    if (!stReq.IsSet())
    {
        UPDATE_Reboot();
        return -1;
    }
    UPDATE_REQUEST_S *pstReq = stReq.Get();

    UPDATE_USAGE_ERROR_S stUsageError = {};
    int iParsed = UPDATE_ParseArgs(argc, argv, pstReq, szExtra, &stUsageError);
    if (iParsed == UPDATE_PARSE_USAGE)
    {
        UPDATE_ReportUsageError(&stUsageError);
        return -1;
    }
    bool bPassword = UPDATE_HidePassword(argc, argv, pstReq);
    if (iParsed == -1)
    {
        /* Words this updater does not know: the package's own updater may.
         * It replaces /tmp/busybox and updates: one update at a time. */
        if (UPDATE_AnotherUpdateRuns(argv[0]))
        {
            UPDATE_Console("Update is running, please wait.\n");
            return -1;
        }
        UPDATE_REQUEST_S stCopy = *pstReq;
        stReq.Reset(nullptr);
        /* The gate's refusals on this route reach the log as on the
         * ordinary one. */
        UPDATE_CloseLog();
        g_pfUpdateLog = UPDATE_OpenLogFile(UPDATE_LOG_FILE);
        int iRet = UPDATE_GetFile(&stCopy, szExtra);
        UPDATE_CloseLog();
        return iRet;
    }

    if (pstReq->FixFlag == 1)
    {
        const std::uint8_t ucValue = static_cast<std::uint8_t>(pstReq->FixValue);
        stReq.Reset(nullptr);
        return UPDATE_Fix(ucValue);
    }

    if (pstReq->UpdateType == 0)
    {
        if (pstReq->QueryType == UPDATE_QUERY_INNER || pstReq->QueryType == UPDATE_QUERY_VERSION)
        {
            UPDATE_PrintVersion(pstReq->QueryType);
        }
        else if (pstReq->QueryType == UPDATE_QUERY_HELP)
        {
            UPDATE_Usage();
        }
        fflush(stdout);
        return 0;
    }

    /* Without a sub-image the run would stop the application, install
     * nothing and still report success: refused before anything is done. */
    if (UPDATE_NamesNoSubImage(pstReq))
    {
        UPDATE_Usage();
        UPDATE_Console("Nothing to update: the line names no sub-image of this board\n");
        return -1;
    }

    /* A second update is refused before it relocates: its copy would
     * replace /tmp/memupdate, the file the running update executes, which
     * then no longer finds itself for its copy to /tmp/busybox. */
    if (UPDATE_AnotherUpdateRuns(argv[0]))
    {
        UPDATE_Console("Update is running, please wait.\n");
        return -1;
    }

    if (UPDATE_RelocateSelf(argv, bPassword ? pstReq->Password : nullptr) != 0)
    {
        stReq.Reset(nullptr);
        UPDATE_Reboot();
        return -1;
    }

    bool bKeep = false;
    iResult = UPDATE_RunSupervised(argc, argv, pstReq, &bKeep);
    if (bKeep)
    {
        /* The worker may still read both; the process's end releases them. */
        (void)stReq.Release();
        return iResult;
    }
    UPDATE_CloseLog();
    return iResult;
}
