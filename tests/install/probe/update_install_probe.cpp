/* Lab driver of the installation pass and the boot-loader question:
 *   update_install_probe install BINFILE PASSNAME TYPEBITS [force]
 *   update_install_probe confirm
 * "install" selects the build's board map, obtains the package BINFILE (a
 * path ending in "Program.bin") as the update worker does, reads its
 * descriptor table and announced CRC, runs one pass as the worker does (the
 * request holds only the force flag) and afterwards gives the package its own
 * name back when the pass created a second one. It stands for the updater
 * beside it in its folder ("update"), whose copy /tmp/busybox must be for
 * the flash tools. It prints "result N" and
 * "link N LINK TARGET"; "confirm" asks the question and prints "result N".
 * The log is appended to /var/log/update.log when it can be opened. Exits
 * with the result modulo 256. */
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_obtain.h"
#include "install/update_confirm.h"
#include "install/update_install.h"
#include "core/update_proc.h"
#include "core/update_request.h"
#include "package/update_held.h"
#include "package/update_package.h"
#include "support/update_probe_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace
{

int Usage()
{
    fprintf(stderr, "usage: update_install_probe install BINFILE PASSNAME TYPEBITS [force]\n"
                    "       update_install_probe confirm\n");
    return 2;
}

int RunPass(const char *pszBinFile, const char *pszPass, std::uint32_t ulTypeBits, bool bForce)
{
    UPDATE_REQUEST_S stRequest = {};
    stRequest.ForceFlag = bForce ? 1 : 0;
    std::uint32_t uCrcNum = 0;
    unsigned long ulCount = 0;
    if (UPDATE_ReadHeadCrc(pszBinFile, &uCrcNum) != 0)
    {
        fprintf(stderr, "cannot read the head of %s\n", pszBinFile);
        return 2;
    }
    /* Obtained as the worker obtains a local package: in place, or copied
     * into the staged package. */
    UPDATE_REQUEST_S stLocal = {};
    stLocal.TransType = UPDATE_TRANS_LOCAL;
    stLocal.PathFlag = 1;
    (void)UPDATE_CopyText(stLocal.FilePath, pszBinFile);
    char *pszSlash = strrchr(stLocal.FilePath, '/');
    if (pszSlash == nullptr || strcmp(pszSlash + 1, "Program.bin") != 0)
    {
        fprintf(stderr, "%s is no folder's Program.bin\n", pszBinFile);
        return 2;
    }
    *pszSlash = '\0';
    UPDATE_PACKAGE_S stPkg = {};
    if (UPDATE_ObtainPackage(&stLocal, false, &stPkg) != 0)
    {
        fprintf(stderr, "cannot obtain %s\n", pszBinFile);
        return 2;
    }
    UPDATE_HeapHolder<UPDATE_FILE_STRUCT_S> stTable(
        UPDATE_ReadFileStruct(stPkg.stFd.Get(), pszBinFile, &ulCount));
    if (!stTable.IsSet())
    {
        fprintf(stderr, "cannot read the descriptors of %s\n", pszBinFile);
        return 2;
    }
    UPDATE_INSTALL_CTX_S stCtx = {.pstRequest = &stRequest,
                                  .ulUpdateType = ulTypeBits,
                                  .pszFileName = pszPass,
                                  .pstPackage = &stPkg,
                                  .pstFileStruct = stTable.Get(),
                                  .ulSubImageCount = static_cast<std::uint32_t>(ulCount),
                                  .ulCrcNum = uCrcNum};
    UPDATE_LINK_S stLink = {};
    int iRet = UPDATE_InstallImages(&stCtx, &stLink);
    if (stLink.iLinkCreated == 1 && rename(stLink.szLink, stLink.szTarget) != 0)
    {
        fprintf(stderr, "rename %s: %s\n", stLink.szLink, strerror(errno));
    }
    printf("result %d\nlink %d %s %s\n", iRet, stLink.iLinkCreated, stLink.szLink, stLink.szTarget);
    return iRet;
}

} // namespace

int main(int argc, char *argv[])
{
    bool bInstall = argc >= 5 && argc <= 6 && strcmp(argv[1], "install") == 0;
    bool bConfirm = argc == 2 && strcmp(argv[1], "confirm") == 0;
    if (!bInstall && !bConfirm)
    {
        return Usage();
    }
    if (!UPDATE_ProbeSelectMap())
    {
        return 2;
    }
    UPDATE_ProbeLog stLog;
    char szSelf[UPDATE_EXE_PATH_LEN] = {};
    static char s_szUpdater[UPDATE_PATH_LEN] = {};
    if (UPDATE_ReadSelfExe(szSelf) == 0 && strrchr(szSelf, '/') != nullptr)
    {
        *strrchr(szSelf, '/') = '\0';
        (void)snprintf(s_szUpdater, sizeof(s_szUpdater), "%s/update", szSelf);
        g_pszOwnUpdater = s_szUpdater;
    }

    int iRet = 0;
    if (bInstall)
    {
        char *pszEnd = nullptr;
        unsigned long ulBits = strtoul(argv[4], &pszEnd, 0);
        bool bForce = argc == 6 && strcmp(argv[5], "force") == 0;
        if (*pszEnd != '\0' || (argc == 6 && !bForce))
        {
            return Usage();
        }
        iRet = RunPass(argv[2], argv[3], static_cast<std::uint32_t>(ulBits), bForce);
    }
    else
    {
        iRet = UPDATE_ConfirmUboot();
        printf("\nresult %d\n", iRet);
    }
    return iRet & 0xff;
}
