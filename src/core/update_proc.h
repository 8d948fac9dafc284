/* Process control around an update: the move into RAM ("/tmp/memupdate"),
 * the single-instance lock and count, the status lock and the worker thread, the
 * flash unlock of NOR boards, the reboot sequence and the removal of the
 * updater's files in /tmp. */
#ifndef UPDATE_PROC_H
#define UPDATE_PROC_H

#include "common/update_defs.h"

#include <sys/types.h>

#include <array>
#include <cstddef>

constexpr const char *UPDATE_MEMUPDATE_PATH = "/tmp/memupdate";
constexpr const char *UPDATE_SELF_EXE = "/proc/self/exe";
constexpr const char *UPDATE_PS_RESULT = "/tmp/psResult";
constexpr const char *UPDATE_UNLOCK_DEV = "/dev/mtd0";
constexpr const char *UPDATE_RESET_ENTRY = "/proc/rmc/test";

/* The running program's path is read into this many bytes (63 characters). */
constexpr std::size_t UPDATE_EXE_PATH_LEN = 64;
/* The pidof command and the line read back from its output. */
constexpr std::size_t UPDATE_PIDOF_CMD_LEN = 256;
constexpr std::size_t UPDATE_PIDOF_LINE_LEN = 500;

/* The reboot sequence: one pass per delay, in this order. */
constexpr unsigned int UPDATE_REBOOT_DELAYS[] = {6, 2, 1};

/* Reads the running program's path from /proc/self/exe into szExe: 0, or -1
 * with errno set (ENAMETOOLONG for a path of 64 characters or more). */
int UPDATE_ReadSelfExe(char (&szExe)[UPDATE_EXE_PATH_LEN]);

/* 0 when the program already runs from /tmp/memupdate or /tmp/busybox.
 * Otherwise copies it to /tmp/memupdate and replaces the process image with
 * the copy and the unchanged argv; returns only on failure (non-zero). A
 * pszPassword that the caller took out of argv goes to the copy in its
 * environment as UPDATE_PASSWORD_ENV (readable only by root, in
 * /proc/PID/environ), never in a command line. */
int UPDATE_RelocateSelf(char *argv[], const char *pszPassword = nullptr);

/* The environment variable that carries the password across the move. */
constexpr const char *UPDATE_PASSWORD_ENV = "UPDATE_RELOCATED_PASSWORD";

/* Overwrites every byte of pszWord, a word of this process's argv, with
 * NUL, so that /proc/PID/cmdline no longer shows it. */
void UPDATE_WipeArgWord(char *pszWord);

/* Takes UPDATE_PASSWORD_ENV out of the environment, its bytes in the
 * process's environment block overwritten, so that no child inherits it.
 * True when it was there and fitted szPassword, which then holds it;
 * szPassword is left alone otherwise. */
bool UPDATE_TakeRelocatedPassword(char (&szPassword)[UPDATE_ADDR_LEN]);

/* The single-instance lock: an exclusive flock on a file of root's, held
 * from before the move into RAM to the end of the update. The lock file
 * lies in the first of these folders that only root may write, else in the
 * last, /tmp, where the file itself is checked. */
constexpr std::array<const char *, 3> UPDATE_LOCK_DIRS = {"/run", "/var/run", "/tmp"};
constexpr const char *UPDATE_LOCK_NAME = "update.lock";
constexpr mode_t UPDATE_LOCK_MODE = 0600;
/* The number of the descriptor that holds the lock, for the updater's own
 * image after the move into RAM and for the package's updater of a
 * hand-over: both get the descriptor itself, and they take it over. */
constexpr const char *UPDATE_LOCK_FD_ENV = "UPDATE_LOCK_FD";

/* The first of apszDirs (ulCount of them) that is a folder of root's that
 * neither group nor others may write (a link to one counts), else the last. */
const char *UPDATE_LockDirOf(const char *const *apszDirs, std::size_t ulCount);

/* Takes the lock on the file pszPath. iInheritedFd, when not -1, is a
 * descriptor that this process was handed: it is taken over when it is the
 * file that the name holds and its lock can be had (it then already holds
 * it, or nobody does). Otherwise the name is opened without following a
 * link, and what stands there is used only when it is a regular file of this
 * user with one name (anything else is replaced by a new file of mode 0600).
 * 0 and the descriptor (close-on-exec) in *piFd; 1 when another process
 * holds the lock; -1 when the file cannot be opened or locked. */
int UPDATE_LockFile(const char *pszPath, int iInheritedFd, int *piFd);

/* The driver's lock: UPDATE_LockFile on the lock file of UPDATE_LOCK_DIRS,
 * with the descriptor that UPDATE_LOCK_FD_ENV names, which it then names
 * itself. Once held, it stays held until the process ends. 0 when this
 * process holds it, 1 when another update does, -1 when it cannot be taken. */
int UPDATE_TakeInstanceLock();

/* bShare true: the lock's descriptor stays open across an exec, for the
 * updater's image in RAM or the package's updater; false: close-on-exec
 * again. Nothing when the lock is not held. */
void UPDATE_ShareInstanceLock(bool bShare);

/* The number of running processes named pszName, or -1 when counting failed
 * (also when none runs: pidof then prints nothing). */
int FUNC_CountPid(const char *pszName);

/* Initialises g_stStatusLock again with default attributes; its result. */
int UPDATE_InitLock();

/* Starts pfnThread(pArg) on a detached thread: 0, or -1. */
int UPDATE_StartThread(void *(*pfnThread)(void *), void *pArg);

/* Unlocks the whole of /dev/mtd0 on NOR boards; does nothing on NAND. */
void UPDATE_UnlockFlash();

/* The reboot sequence's pause, on the monotonic clock with clock_nanosleep()
 * and nothing else of the updater pauses that way: a sleep() replaced to make
 * the supervisor's stall rule pass quickly leaves it alone, and the lab can
 * shorten this pause alone. */
void UPDATE_RebootPause(unsigned int uiSeconds);
extern void (*g_pfnRebootPause)(unsigned int uiSeconds);

/* Pauses 6, 2 and 1 s (g_pfnRebootPause), each time followed by sync and
 * SIGTERM to process 1, then writes "r" to /proc/rmc/test when it exists.
 * Returns afterwards. */
void UPDATE_Reboot();

/* Removes /tmp/Program.bin, /tmp/psResult and /tmp/update_rate.log; the
 * result of the last removal command. */
int UPDATE_CleanUp();

/* Removes /tmp/Program.bin and /tmp/psResult; the command's result. */
int UPDATE_RemoveTmpFiles();

#endif
