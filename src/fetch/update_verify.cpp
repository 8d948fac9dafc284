// Fetches the announced CRC first, so an unreadable head yields -1 before the payload is checked.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_verify.h"

#include "package/update_package.h"

#include <cstdint>

int UPDATE_VerifyPackageCrc(const char *pszBinFile)
{
    std::uint32_t uCrcNum = 0;
    if (UPDATE_ReadHeadCrc(pszBinFile, &uCrcNum) != 0)
    {
        return -1;
    }
    return UPDATE_CheckCrc(uCrcNum, pszBinFile);
}
