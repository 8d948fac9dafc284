/* Lab driver of the flash writer: selects the build's board map, then runs
 *   update_flash_probe write DEV BINFILE FLASHTYPE FILEOFFSET FILELENGTH FLASHOFFSET
 *   update_flash_probe killgc
 * with the log appended to /var/log/update.log when it can be opened. It
 * prints "result N" with the writer's result and exits with it (modulo 256). */
#include "install/update_flash.h"
#include "support/update_probe_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* A number in C notation (decimal, 0x hexadecimal) that fills the word and
 * fits 32 bits. */
bool ParseU32(const char *pszText, std::uint32_t *pulValue)
{
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, 0);
    if (errno != 0 || pszEnd == pszText || *pszEnd != '\0' || ullValue > 0xffffffffULL)
    {
        return false;
    }
    *pulValue = static_cast<std::uint32_t>(ullValue);
    return true;
}

int Usage()
{
    fprintf(stderr, "usage: update_flash_probe write DEV BINFILE FLASHTYPE FILEOFFSET FILELENGTH "
                    "FLASHOFFSET\n       update_flash_probe killgc\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
    {
        return Usage();
    }
    bool bWrite = strcmp(argv[1], "write") == 0 && argc == 8;
    bool bKillGc = strcmp(argv[1], "killgc") == 0 && argc == 2;
    std::uint32_t aulNum[4] = {0, 0, 0, 0};
    if (bWrite)
    {
        for (int iArg = 0; iArg < 4; iArg++)
        {
            if (!ParseU32(argv[4 + iArg], &aulNum[iArg]))
            {
                return Usage();
            }
        }
    }
    else if (!bKillGc)
    {
        return Usage();
    }

    if (!UPDATE_ProbeSelectMap())
    {
        return 2;
    }
    UPDATE_ProbeLog stLog;

    int iRet = 0;
    if (bWrite)
    {
        iRet = UPDATE_WriteFlash(argv[2], argv[3], aulNum[0], aulNum[1], aulNum[2], aulNum[3]);
    }
    else
    {
        UPDATE_KillJffs2Gc();
    }
    printf("result %d\n", iRet);
    return iRet & 0xff;
}
