/* Running other programs: through the shell (FUNC_ExecCmd), or split into
 * words and started without a shell (FUNC_RunCmdLine, FUNC_RunCmdLineInPath,
 * FUNC_ExecArgv); the
 * stop of the recorder's application; and the shell-safety check that every
 * value from outside passes before it goes into a command line. */
#ifndef UPDATE_EXEC_H
#define UPDATE_EXEC_H

#include <cstddef>

constexpr std::size_t FUNC_CMD_LEN = 512;  /* command line incl. its NUL */
constexpr std::size_t FUNC_MAX_WORDS = 30; /* words of a command line */
constexpr std::size_t FUNC_WORD_LEN = 64;  /* one word incl. its NUL */
constexpr const char *UPDATE_KILL_DAEMONS_CMD = "killall daemon core";

/* 1 once UPDATE_KillDaemons has run in this process. */
extern int g_bDaemonsKilled;

/* Runs pszCmd with the system shell. 0 for exit status 0, the exit status
 * (1 to 255) otherwise, -1 when the shell did not start or a signal ended it. */
int FUNC_ExecCmd(const char *pszCmd);

/* Splits pszCmd at blanks and tabs (no quoting, no expansion) and runs it
 * with FUNC_ExecArgv. -1 when the line or a word breaks the limits; the
 * system error number when the word block cannot be allocated. */
int FUNC_RunCmdLine(const char *pszCmd);

/* The same with the program looked up along PATH, as the shell does, for a
 * fixed command that needs nothing of the shell. */
int FUNC_RunCmdLineInPath(const char *pszCmd);

/* Starts apszArgv[0] (no PATH search) with apszArgv, waits for it and returns
 * its exit status; -1 when it was killed or could not be started or waited
 * for; 1 when the program could not be executed. */
int FUNC_ExecArgv(char *const apszArgv[]);

/* Stops the recorder's application processes ("daemon" and "core"). */
void UPDATE_KillDaemons();

/* 0 when pszValue may stand in a command line; else logs "Refused value for
 * <pszName>" and returns -1. */
int FUNC_CheckShellArg(const char *pszValue, const char *pszName);

/* FUNC_CheckShellArg for a value that stands as a path in a command line,
 * which must not begin with "-" either: a program's option parser would read
 * such a word as an option. Same message and result on refusal. */
int FUNC_CheckPathArg(const char *pszValue, const char *pszName);

#endif
