/* Lab driver of the process control and progress steps. Selects the build's
 * board map, appends the log to /var/log/update.log when it can, then runs
 *   update_proc_probe relocate [WORD...]  move into /tmp/memupdate; the image
 *                                         that runs prints "exe PATH" and its
 *                                         arguments, one "arg WORD" a line
 *   update_proc_probe count NAME          "count N" from FUNC_CountPid
 *   update_proc_probe reboot              the reboot sequence, then "returned"
 *   update_proc_probe unlock              the flash unlock
 *   update_proc_probe progress N          one progress report of N
 *   update_proc_probe removetmp|cleanup   "result N" of the removal
 * and exits with the step's result (modulo 256). */
#include "common/update_defs.h"
#include "core/update_proc.h"
#include "core/update_status.h"
#include "support/update_probe_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

int Usage()
{
    fprintf(stderr, "usage: update_proc_probe relocate [WORD...] | count NAME | reboot | unlock |"
                    " progress N | removetmp | cleanup\n");
    return 2;
}

int Relocate(int argc, char *argv[])
{
    int iRet = UPDATE_RelocateSelf(argv);
    if (iRet != 0)
    {
        printf("result %d\n", iRet);
        return iRet;
    }
    char szExe[UPDATE_PATH_LEN] = {0};
    ssize_t lLen = readlink(UPDATE_SELF_EXE, szExe, sizeof(szExe) - 1);
    printf("exe %s\n", lLen > 0 ? szExe : "?");
    for (int i = 0; i < argc; i++)
    {
        printf("arg %s\n", argv[i]);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
    {
        return Usage();
    }
    if (!UPDATE_ProbeSelectMap())
    {
        return 2;
    }
    UPDATE_ProbeLog stLog;

    const char *pszStep = argv[1];
    int iRet = 0;
    if (strcmp(pszStep, "relocate") == 0)
    {
        iRet = Relocate(argc, argv);
    }
    else if (strcmp(pszStep, "count") == 0 && argc == 3)
    {
        iRet = FUNC_CountPid(argv[2]);
        printf("count %d\n", iRet);
    }
    else if (strcmp(pszStep, "reboot") == 0 && argc == 2)
    {
        UPDATE_Reboot();
        printf("returned\n");
    }
    else if (strcmp(pszStep, "unlock") == 0 && argc == 2)
    {
        UPDATE_UnlockFlash();
    }
    else if (strcmp(pszStep, "progress") == 0 && argc == 3)
    {
        UPDATE_SetProgress(static_cast<std::uint32_t>(strtoul(argv[2], nullptr, 10)));
    }
    else if (strcmp(pszStep, "removetmp") == 0 && argc == 2)
    {
        iRet = UPDATE_RemoveTmpFiles();
        printf("result %d\n", iRet);
    }
    else if (strcmp(pszStep, "cleanup") == 0 && argc == 2)
    {
        iRet = UPDATE_CleanUp();
        printf("result %d\n", iRet);
    }
    else
    {
        return Usage();
    }
    fflush(stdout);
    return iRet;
}
