/* Lab driver of the package fetch: selects the build's board map, opens the
 * log /var/log/update.log, then runs one step of the fetch for an update
 * command line (the words that follow the program name of `update`):
 *   update_fetch_probe http URL           the HTTP download alone
 *   update_fetch_probe fetch WORDS...     paths and fetch with head reading
 *   update_fetch_probe getfile WORDS...   the hand-over to the package's updater
 * Before the step, "--low-speed-time SECONDS" shortens the time that a
 * download may stall before it is given up (30 s on the device).
 * It prints "result N" with the step's result and exits with it (modulo 256). */
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "fetch/update_obtain.h"
#include "fetch/update_path.h"
#include "core/update_request.h"
#include "support/update_probe_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

int Usage()
{
    fprintf(stderr,
            "usage: update_fetch_probe [--low-speed-time SECONDS] http URL\n"
            "       update_fetch_probe [--low-speed-time SECONDS] fetch|getfile WORDS...\n");
    return 2;
}

/* The worker's first step: the paths of the request, the fetch, the head. */
int Fetch(const UPDATE_REQUEST_S *pstReq)
{
    char szRemote[UPDATE_PATH_LEN] = {};
    char szStaged[UPDATE_PATH_LEN] = {};
    UPDATE_GetBinPath(pstReq, szRemote, szStaged);
    printf("remote %s staged %s\n", szRemote, szStaged);
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    char szCompat[UPDATE_COMPAT_LIST_LEN + 1] = {};
    UPDATE_PACKAGE_S stPkg = {};
    int iRet = UPDATE_ObtainPackage(pstReq, false, &stPkg);
    if (iRet == 0 && UPDATE_ReadHeldHead(&stPkg, szHead, szCompat) == 0)
    {
        printf("head %s\ncompat %s\n", szHead, szCompat);
    }
    return iRet;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && strcmp(argv[1], "--low-speed-time") == 0)
    {
        char *pszEnd = nullptr;
        long lSeconds = strtol(argv[2], &pszEnd, 10);
        if (*argv[2] == '\0' || *pszEnd != '\0' || lSeconds < 1)
        {
            return Usage();
        }
        g_stFetchEnv.lLowSpeedTime = lSeconds;
        /* The step's words as if the option had not been there. */
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3)
    {
        return Usage();
    }
    bool bHttp = strcmp(argv[1], "http") == 0 && argc == 3;
    bool bFetch = strcmp(argv[1], "fetch") == 0;
    bool bGetFile = strcmp(argv[1], "getfile") == 0;
    if (!bHttp && !bFetch && !bGetFile)
    {
        return Usage();
    }
    if (!UPDATE_ProbeSelectMap())
    {
        return 2;
    }
    UPDATE_ProbeLog stLog;

    int iRet = 0;
    if (bHttp)
    {
        iRet = UPDATE_HttpDownload(argv[2]);
    }
    else
    {
        /* The words as the driver sees them: argv[1] becomes the program name. */
        UPDATE_REQUEST_S stReq = {};
        char szExtra[UPDATE_EXTRA_LEN] = {};
        int iParsed = UPDATE_ParseArgs(argc - 1, argv + 1, &stReq, szExtra);
        printf("parsed %d extra '%s'\n", iParsed, szExtra);
        fflush(stdout);
        iRet = bFetch ? Fetch(&stReq) : UPDATE_GetFile(&stReq, szExtra);
    }
    printf("\nresult %d\n", iRet);
    return iRet & 0xff;
}
