/* The start of every lab probe: the build's board map, and the updater's log
 * appended to /var/log/update.log while the probe runs. */
#ifndef UPDATE_PROBE_SUPPORT_H
#define UPDATE_PROBE_SUPPORT_H

#include "board/update_mtd.h"
#include "common/update_log.h"

#include <cstdio>

/* Selects the build's board map into g_pstMtdMap; false, after "no map for
 * board key" on standard error, when the build's key has none. */
inline bool UPDATE_ProbeSelectMap()
{
    if (UPDATE_InitMtdMap(&g_pstMtdMap) != 0)
    {
        fprintf(stderr, "no map for board key\n");
        return false;
    }
    return true;
}

/* g_pfUpdateLog appending to the log file for the holder's life, when the
 * file can be opened; without it the steps log nothing. */
class UPDATE_ProbeLog
{
  public:
    UPDATE_ProbeLog()
    {
        g_pfUpdateLog = fopen(UPDATE_LOG_FILE, "ae");
    }
    ~UPDATE_ProbeLog()
    {
        if (g_pfUpdateLog != nullptr)
        {
            (void)fclose(g_pfUpdateLog);
            g_pfUpdateLog = nullptr;
        }
    }
    UPDATE_ProbeLog(const UPDATE_ProbeLog &) = delete;
    UPDATE_ProbeLog &operator=(const UPDATE_ProbeLog &) = delete;
};

#endif
