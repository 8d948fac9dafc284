#include "common/update_log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

FILE *g_pfUpdateLog = nullptr;

FILE *UPDATE_OpenLogFile(const char *pszPath)
{
    return fopen(pszPath, "a+e");
}

namespace
{

/* Writes prefix and message as one entry: the stream stays locked for both
 * parts, so entries of two threads never mix. */
__attribute__((format(printf, 3, 0))) void UPDATE_LogEntry(const char *pszSource, int iLine,
                                                           const char *pszFmt, va_list stArgs)
{
    FILE *pfLog = g_pfUpdateLog;
    if (pfLog == nullptr)
    {
        return;
    }
    struct tm stTm;
    char szDate[UPDATE_LOG_STAMP_LEN];
    char szTime[UPDATE_LOG_STAMP_LEN];
    std::memset(&stTm, 0, sizeof(stTm));
    std::memset(szDate, 0, sizeof(szDate));
    std::memset(szTime, 0, sizeof(szTime));

    time_t tNow = time(nullptr);
    localtime_r(&tNow, &stTm);
    snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", stTm.tm_year + 1900, stTm.tm_mon + 1,
             stTm.tm_mday);
    snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec);

    flockfile(pfLog);
    fprintf(pfLog, "%s %s[%s %d]", szDate, szTime, pszSource, iLine);
    vfprintf(pfLog, pszFmt, stArgs);
    fflush(pfLog);
    funlockfile(pfLog);
}

} // namespace

void UPDATE_LogWrite(const char *pszSource, int iLine, const char *pszFmt, ...)
{
    va_list stArgs;
    va_start(stArgs, pszFmt);
    UPDATE_LogEntry(pszSource, iLine, pszFmt, stArgs);
    va_end(stArgs);
}

/* The arguments are evaluated once for both outputs, so a message built from
 * strerror(errno) shows the same error in the file and on the console. */
void UPDATE_LogWriteEcho(const char *pszSource, int iLine, const char *pszFmt, ...)
{
    va_list stArgs;
    va_start(stArgs, pszFmt);
    va_list stEchoArgs;
    va_copy(stEchoArgs, stArgs);
    UPDATE_LogEntry(pszSource, iLine, pszFmt, stArgs);
    vfprintf(stdout, pszFmt, stEchoArgs);
    fflush(stdout);
    va_end(stEchoArgs);
    va_end(stArgs);
}

void UPDATE_Console(const char *pszFmt, ...)
{
    va_list stArgs;
    va_start(stArgs, pszFmt);
    vfprintf(stdout, pszFmt, stArgs);
    fflush(stdout);
    va_end(stArgs);
}
