#define UPDATE_LOG_SOURCE "update_comm.cpp"
#include "install/update_ctx.h"

#include "common/update_log.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

int UPDATE_CreateHardLink(const UPDATE_LINK_S *pstLink)
{
    if (link(pstLink->szTarget, pstLink->szLink) != 0)
    {
        UPDATE_LOG_ECHO("failed to create hard link %s for %s, error %s\n", pstLink->szLink,
                        pstLink->szTarget, strerror(errno));
        return -1;
    }
    UPDATE_LOG("create hard link %s success\n", pstLink->szLink);
    return 0;
}
