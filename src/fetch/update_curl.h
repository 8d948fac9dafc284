/* libcurl, loaded at the first transfer instead of at every start of the
 * program. Most runs of update never reach the network (a local or USB
 * update, the relocated updater's second start, every flashcp and
 * flash_eraseall of an update), and the library with the libraries that it
 * needs in turn costs a start several times what the rest of the program's
 * loading does. */
#ifndef UPDATE_CURL_H
#define UPDATE_CURL_H

/* The progress callback and the length queries take and give doubles, which
 * every libcurl still serves; newer headers only mark them as old. */
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

/* The library's run-time name: the one that every libcurl since 7.16 has. */
constexpr const char *UPDATE_CURL_LIBRARY = "libcurl.so.4";

/* The functions of libcurl that the transfers call, with the types that the
 * headers give them. */
struct UPDATE_CURL_API_S
{
    decltype(&curl_easy_init) pfnEasyInit;
    decltype(&curl_easy_cleanup) pfnEasyCleanup;
    decltype(&curl_easy_setopt) pfnEasySetopt;
    decltype(&curl_easy_getinfo) pfnEasyGetinfo;
    decltype(&curl_easy_perform) pfnEasyPerform;
    decltype(&curl_easy_strerror) pfnEasyStrerror;
    decltype(&curl_easy_escape) pfnEasyEscape;
    decltype(&curl_free) pfnFree;
    decltype(&curl_slist_append) pfnSlistAppend;
    decltype(&curl_slist_free_all) pfnSlistFreeAll;
};

/* Loads the library pszLibrary (a name that the dynamic loader looks up as
 * for the program's own libraries) and fills *pstApi with its functions.
 * 0; -1, logged with the loader's reason, when it cannot be loaded or lacks
 * one of them (*pstApi is then all null, the library closed again). A
 * library that serves stays loaded. */
int UPDATE_CurlLoad(const char *pszLibrary, UPDATE_CURL_API_S *pstApi);

/* libcurl's functions for the whole process: UPDATE_CURL_LIBRARY, loaded at
 * the first call that finds it. nullptr, logged, while it cannot be loaded. */
const UPDATE_CURL_API_S *UPDATE_CurlApi();

#endif
