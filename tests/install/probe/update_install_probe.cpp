/* Lab driver of the installation pass and the boot-loader question:
 *   update_install_probe install BINFILE PASSNAME TYPEBITS [force]
 *   update_install_probe confirm
 * "install" selects the build's board map, holds the package where it lies
 * and measures it, reads its descriptor table and announced CRC, runs one
 * pass as the update worker does (the
 * request holds only the force flag) and afterwards gives the package its own
 * name back when the pass created a second one. It prints "result N" and
 * "link N LINK TARGET"; "confirm" asks the question and prints "result N".
 * The log is appended to /var/log/update.log when it can be opened. Exits
 * with the result modulo 256. */
#include "common/update_raii.h"
#include "install/update_confirm.h"
#include "install/update_install.h"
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
    UPDATE_PACKAGE_S stPkg = {};
    if (UPDATE_HoldPackage(open(pszBinFile, O_RDONLY | O_CLOEXEC), pszBinFile, &stPkg) != 0 ||
        UPDATE_MeasurePackage(stPkg.stFd.Get(), -1, stPkg.ullSize, false, &stPkg) != 0)
    {
        fprintf(stderr, "cannot read %s\n", pszBinFile);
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
