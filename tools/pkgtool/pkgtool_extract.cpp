/* pkgtool extract: one sub-image into a file (or a pipe or device), with
 * the updater's own extractor, or onto standard output. */
#include "common/update_io.h"
#include "common/update_log.h"
#include "pkgtool_core.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

const char *const PKGTOOL_EXTRACT_USAGE =
    "usage: pkgtool extract FILE SLOT OUT\n"
    "  SLOT is 0 to 14; OUT may be a file, a pipe or a device, but not FILE itself, or -\n"
    "  for standard output. A file that extract creates gets mode 0644 (less the umask).\n";

namespace
{

constexpr struct option PKGTOOL_EXTRACT_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

/* True when pszOut names the same file as the open package. */
bool PKGTOOL_IsPackageItself(const PKGTOOL_PACKAGE_S &stPkg, const char *pszOut)
{
    struct stat stPkgStat = {};
    struct stat stOutStat = {};
    return fstat(stPkg.stFd.Get(), &stPkgStat) == 0 && stat(pszOut, &stOutStat) == 0 &&
           stPkgStat.st_dev == stOutStat.st_dev && stPkgStat.st_ino == stOutStat.st_ino;
}

/* The extractor's messages that name the output side. */
bool PKGTOOL_IsOutputFailure(const std::string &stLog)
{
    return stLog.find("open pszUnpackFileName file:") != std::string::npos ||
           stLog.find("write new file fail") != std::string::npos;
}

/* Runs the updater's extractor with its log caught in *pstLog. */
int PKGTOOL_Unpack(const PKGTOOL_PACKAGE_S &stPkg, const UPDATE_FILE_STRUCT_S &stRec,
                   const char *pszOut, std::string *pstLog)
{
    char *pszLog = nullptr;
    std::size_t ulLogLen = 0;
    FILE *pfLog = open_memstream(&pszLog, &ulLogLen);
    int iRet = 0;
    {
        PKGTOOL_QUIET_S stQuiet;
        g_pfUpdateLog = pfLog;
        iRet = UPDATE_UnpackFile(stPkg.stPath.c_str(), stRec.FileOffset, stRec.FileLength, pszOut);
        g_pfUpdateLog = nullptr;
    }
    if (pfLog != nullptr)
    {
        (void)fclose(pfLog);
        *pstLog = pszLog != nullptr ? pszLog : "";
        free(pszLog);
    }
    return iRet;
}

/* The sub-image's bytes that the package holds onto standard output. 0, or
 * -1 after an error line. */
int PKGTOOL_CopyToStdout(const PKGTOOL_PACKAGE_S &stPkg, const UPDATE_FILE_STRUCT_S &stRec)
{
    std::vector<char> acBuf(UPDATE_IO_CHUNK);
    std::uint64_t ullLeft = stRec.FileLength;
    off_t llPos = static_cast<off_t>(stRec.FileOffset);
    while (ullLeft > 0)
    {
        std::size_t ulWant = ullLeft < acBuf.size() ? ullLeft : acBuf.size();
        ssize_t lRead = pread(stPkg.stFd.Get(), acBuf.data(), ulWant, llPos);
        if (lRead < 0)
        {
            PKGTOOL_Error("extract: cannot read %s: %s", stPkg.stPath.c_str(), strerror(errno));
            return -1;
        }
        if (lRead == 0)
        {
            return 0; /* the end of the package: told by the caller */
        }
        if (UPDATE_WriteFull(STDOUT_FILENO, acBuf.data(), static_cast<std::size_t>(lRead)) != lRead)
        {
            PKGTOOL_Error("extract: cannot write the standard output: %s", strerror(errno));
            return -1;
        }
        llPos += lRead;
        ullLeft -= static_cast<std::uint64_t>(lRead);
    }
    return 0;
}

} // namespace

int PKGTOOL_Extract(int argc, char *argv[])
{
    std::vector<const char *> apszArgs;
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_EXTRACT_OPTIONS, "extract")) != -1;)
    {
        if (iOpt == 'h')
        {
            fputs(PKGTOOL_EXTRACT_USAGE, g_pfPkgOut);
            return PKGTOOL_EXIT_OK;
        }
        if (iOpt != 1)
        {
            return PKGTOOL_EXIT_USAGE;
        }
        apszArgs.push_back(optarg);
    }
    std::uint32_t uSlot = 0;
    if (apszArgs.size() != 3 || !PKGTOOL_ParseU32(apszArgs[1], &uSlot))
    {
        PKGTOOL_Error("extract: usage: pkgtool extract FILE SLOT OUT");
        return PKGTOOL_EXIT_USAGE;
    }
    if (uSlot > PKGTOOL_MAX_SLOT)
    {
        PKGTOOL_Error("extract: SLOT %u is not 0 to %lu", uSlot, PKGTOOL_MAX_SLOT);
        return PKGTOOL_EXIT_USAGE;
    }
    const char *pszFile = apszArgs[0];
    const char *pszOut = apszArgs[2];
    const bool bStdout = strcmp(pszOut, "-") == 0;
    PKGTOOL_PACKAGE_S stPkg;
    if (PKGTOOL_LoadPackage(pszFile, &stPkg) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    /* The extractor truncates its output first: never the package. */
    if (!bStdout && PKGTOOL_IsPackageItself(stPkg, pszOut))
    {
        PKGTOOL_Error("extract: %s is the package itself", pszOut);
        return PKGTOOL_EXIT_USAGE;
    }
    if (!stPkg.stTable.IsSet())
    {
        PKGTOOL_Error("extract: %s has no readable descriptor table", pszFile);
        return PKGTOOL_EXIT_FAILED;
    }
    if (UPDATE_IsSlotEmpty(stPkg.stTable.Get(), stPkg.ulRead, uSlot))
    {
        PKGTOOL_Error("extract: slot %u is empty", uSlot);
        return PKGTOOL_EXIT_FAILED;
    }
    const UPDATE_FILE_STRUCT_S &stRec = stPkg.stTable.Get()[uSlot];
    struct stat stBefore = {};
    const bool bExisted = !bStdout && stat(pszOut, &stBefore) == 0;
    std::string stLog;
    if (bStdout)
    {
        if (PKGTOOL_CopyToStdout(stPkg, stRec) != 0)
        {
            return PKGTOOL_EXIT_USAGE;
        }
    }
    else if (PKGTOOL_Unpack(stPkg, stRec, pszOut, &stLog) != 0)
    {
        if (PKGTOOL_IsOutputFailure(stLog))
        {
            PKGTOOL_Error("extract: cannot write %s", pszOut);
        }
        else
        {
            PKGTOOL_Error("extract: cannot read %s", pszFile);
        }
        return PKGTOOL_EXIT_USAGE;
    }
    /* The extractor makes its files executable for the package's updater;
     * a sub-image extracted here is data. A file that was there keeps its
     * mode. */
    struct stat stAfter = {};
    if (!bStdout && !bExisted && stat(pszOut, &stAfter) == 0 && S_ISREG(stAfter.st_mode))
    {
        const mode_t uMask = umask(0);
        (void)umask(uMask);
        if (chmod(pszOut, 0644 & ~uMask) != 0)
        {
            PKGTOOL_Error("extract: cannot set the mode of %s: %s", pszOut, strerror(errno));
            return PKGTOOL_EXIT_USAGE;
        }
    }
    /* What the package holds of the sub-image, from its own size: an output
     * such as a pipe has no size to compare. */
    std::uint64_t ullSize = static_cast<std::uint64_t>(stPkg.llSize);
    std::uint64_t ullHeld = ullSize > stRec.FileOffset ? ullSize - stRec.FileOffset : 0;
    if (ullHeld < stRec.FileLength)
    {
        PKGTOOL_Error("extract: slot %u runs past the end of the package: %llu of %u bytes copied",
                      uSlot, static_cast<unsigned long long>(ullHeld), stRec.FileLength);
        return PKGTOOL_EXIT_FAILED;
    }
    return PKGTOOL_EXIT_OK;
}
