/* Log file and console messages. UPDATE_LOG writes one timestamped entry to
 * the log file when it is open; UPDATE_LOG_ECHO also prints the message on
 * standard output. Both flush at once.
 *
 * The entry names the source file of the call site. A module whose entries
 * carry another name (the updater's logs name "update.cpp", "update_comm.cpp"
 * and "ver_cmp.cpp") defines UPDATE_LOG_SOURCE before its first include. */
#ifndef UPDATE_LOG_H
#define UPDATE_LOG_H

#include <cstdio>

#ifndef UPDATE_LOG_SOURCE
#define UPDATE_LOG_SOURCE __FILE_NAME__
#endif

/* The log file "/var/log/update.log"; opened and closed by the update driver. */
constexpr const char *UPDATE_LOG_FILE = "/var/log/update.log";
extern FILE *g_pfUpdateLog;

/* The log stream of pszPath, appending; closed on exec, so that no program
 * that the updater runs holds it. nullptr when it cannot be opened. */
FILE *UPDATE_OpenLogFile(const char *pszPath);

/* Size of the date and time texts of the entry prefix. */
constexpr int UPDATE_LOG_STAMP_LEN = 12;

void UPDATE_LogWrite(const char *pszSource, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
void UPDATE_LogWriteEcho(const char *pszSource, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Console-only output: formatted print on standard output and a flush. */
void UPDATE_Console(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

#define UPDATE_LOG(...) UPDATE_LogWrite(UPDATE_LOG_SOURCE, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_ECHO(...) UPDATE_LogWriteEcho(UPDATE_LOG_SOURCE, __LINE__, __VA_ARGS__)

#endif
