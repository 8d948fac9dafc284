/* Lab driver of the customization steps, on the build's board map:
 *   update_custom_probe slot           prints the customization archive's slot
 *   update_custom_probe package BINFILE  extracts that slot to /tmp/custom.zip
 *                                      and loads it, as the installer does
 *   update_custom_probe custom ZIP     loads the archive ZIP
 *   update_custom_probe language       loads the language of the capability file
 * with the log appended to /var/log/update.log when it can be opened. It
 * prints "result N" and exits with N (modulo 256). */
#include "common/update_raii.h"
#include "custom/update_custom.h"
#include "custom/update_language.h"
#include "board/update_mtd.h"
#include "package/update_package.h"
#include "support/update_probe_support.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr const char *PROBE_CUSTOM_ZIP = "/tmp/custom.zip";
constexpr int PROBE_CUSTOM_SLOT_STEP = 5; /* above the web resources' slot */

int Usage()
{
    fprintf(stderr, "usage: update_custom_probe slot | package BINFILE | custom ZIP | language\n");
    return 2;
}

unsigned long CustomSlot()
{
    return static_cast<unsigned long>(g_pstMtdMap->astEntry[UPDATE_MTD_ACTIVEX].iFileIndex) +
           PROBE_CUSTOM_SLOT_STEP;
}

/* The installer's customization step: an empty slot loads nothing. */
int LoadFromPackage(const char *pszBinFile)
{
    unsigned long ulCount = 0;
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(UPDATE_GetFileStruct(pszBinFile, &ulCount));
    if (!stTable.IsSet())
    {
        return -1;
    }
    unsigned long ulSlot = CustomSlot();
    if (ulSlot >= ulCount || stTable.Get()[ulSlot].FileLength == 0)
    {
        return 0;
    }
    const UPDATE_FILE_STRUCT_S &stFile = stTable.Get()[ulSlot];
    int iRet =
        UPDATE_UnpackFile(pszBinFile, stFile.FileOffset, stFile.FileLength, PROBE_CUSTOM_ZIP);
    if (iRet != 0)
    {
        return iRet;
    }
    return UPDATE_LoadCustom(PROBE_CUSTOM_ZIP);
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
    if (strcmp(argv[1], "slot") == 0 && argc == 2)
    {
        printf("%lu\n", CustomSlot());
        return 0;
    }

    UPDATE_ProbeLog stLog;
    int iRet = 0;
    if (strcmp(argv[1], "package") == 0 && argc == 3)
    {
        iRet = LoadFromPackage(argv[2]);
    }
    else if (strcmp(argv[1], "custom") == 0 && argc == 3)
    {
        iRet = UPDATE_LoadCustom(argv[2]);
    }
    else if (strcmp(argv[1], "language") == 0 && argc == 2)
    {
        UPDATE_LoadLanguage();
    }
    else
    {
        iRet = Usage();
    }
    printf("result %d\n", iRet);
    return iRet & 0xff;
}
