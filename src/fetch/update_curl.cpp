#define UPDATE_LOG_SOURCE "update.cpp"
#include "fetch/update_curl.h"

#include "common/update_log.h"

#include <mutex>
#include <dlfcn.h>

namespace
{

/* One symbol of the library into *pfnOut; false when it has none. The
 * loader hands every symbol out as a data pointer: POSIX guarantees that a
 * function's converts back. */
template <typename F> bool UPDATE_CurlSymbol(void *pLib, const char *pszName, F *pfnOut)
{
    void *pSym = dlsym(pLib, pszName);
    *pfnOut = reinterpret_cast<F>(pSym);
    return pSym != nullptr;
}

/* Logs why pszLibrary cannot serve: pszWhat ("load" or "use") and the
 * loader's reason. -1. */
int UPDATE_CurlRefused(const char *pszWhat, const char *pszLibrary)
{
    const char *pszWhy = dlerror();
    UPDATE_LOG_ECHO("cannot %s %s: %s\n", pszWhat, pszLibrary,
                    pszWhy != nullptr ? pszWhy : "unknown");
    return -1;
}

} // namespace

int UPDATE_CurlLoad(const char *pszLibrary, UPDATE_CURL_API_S *pstApi)
{
    *pstApi = {};
    void *pLib = dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr)
    {
        return UPDATE_CurlRefused("load", pszLibrary);
    }
    UPDATE_CURL_API_S stApi = {};
    bool bAll = UPDATE_CurlSymbol(pLib, "curl_easy_init", &stApi.pfnEasyInit) &&
                UPDATE_CurlSymbol(pLib, "curl_easy_cleanup", &stApi.pfnEasyCleanup) &&
                UPDATE_CurlSymbol(pLib, "curl_easy_setopt", &stApi.pfnEasySetopt) &&
                UPDATE_CurlSymbol(pLib, "curl_easy_getinfo", &stApi.pfnEasyGetinfo) &&
                UPDATE_CurlSymbol(pLib, "curl_easy_perform", &stApi.pfnEasyPerform) &&
                UPDATE_CurlSymbol(pLib, "curl_easy_strerror", &stApi.pfnEasyStrerror) &&
                UPDATE_CurlSymbol(pLib, "curl_easy_escape", &stApi.pfnEasyEscape) &&
                UPDATE_CurlSymbol(pLib, "curl_free", &stApi.pfnFree) &&
                UPDATE_CurlSymbol(pLib, "curl_slist_append", &stApi.pfnSlistAppend) &&
                UPDATE_CurlSymbol(pLib, "curl_slist_free_all", &stApi.pfnSlistFreeAll);
    if (!bAll)
    {
        int iRet = UPDATE_CurlRefused("use", pszLibrary);
        (void)dlclose(pLib);
        return iRet;
    }
    *pstApi = stApi;
    return 0;
}

const UPDATE_CURL_API_S *UPDATE_CurlApi()
{
    static std::mutex s_stLock;
    static UPDATE_CURL_API_S s_stApi = {};
    static bool s_bLoaded = false;
    std::lock_guard<std::mutex> stGuard(s_stLock);
    if (!s_bLoaded)
    {
        s_bLoaded = UPDATE_CurlLoad(UPDATE_CURL_LIBRARY, &s_stApi) == 0;
    }
    return s_bLoaded ? &s_stApi : nullptr;
}
