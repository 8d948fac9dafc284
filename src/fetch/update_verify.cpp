#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_verify.h"

#include "common/update_raii.h"
#include "package/update_check.h"
#include "package/update_package.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

int UPDATE_VerifyPackageCrc(const char *pszBinFile)
{
    char szHead[UPDATE_HEAD_TEXT_LEN + 1] = {};
    {
        UPDATE_FdHolder stFd(open(pszBinFile, O_RDONLY));
        if (!stFd.IsOpen() || read(stFd.Get(), szHead, UPDATE_HEAD_TEXT_LEN) < 0)
        {
            return -1;
        }
    }
    UPDATE_HEAD_INFO_S stInfo = {};
    UPDATE_SplitHead(szHead, &stInfo);
    return UPDATE_CheckCrc(stInfo.uCrcNum, pszBinFile);
}
