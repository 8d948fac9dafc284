#define UPDATE_LOG_SOURCE "update.cpp"
#include "common/update_exec.h"

#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int g_bDaemonsKilled = 0;

int FUNC_ExecCmd(const char *pszCmd)
{
    int iStatus = system(pszCmd);
    if (iStatus == 0)
    {
        return 0;
    }
    // system() gives -1 or a wait status whose low seven bits hold the ending signal and whose
    // next byte holds the exit status: exit 3 arrives as 0x0300 and returns 3, while an end by
    // signal 9 leaves 9 in the low bits and returns -1.
    if (iStatus < 0 || (iStatus & 0x7f) != 0)
    {
        return -1;
    }
    return (iStatus >> 8) & 0xff;
}

namespace
{

/* Errors of posix_spawn that mean the child process was never created; any
 * other error is the failure of executing the program in the child. */
bool FUNC_IsSpawnCreateError(int iErr)
{
    return iErr == EAGAIN || iErr == ENOMEM || iErr == ENOSYS;
}

/* posix_spawn creates the child without copying the parent's memory and
 * hands an exec failure back to the parent, which logs it: the child never
 * touches the parent's streams or locks. bInPath: the program is looked up
 * along PATH, as the shell would. */
int FUNC_SpawnAndWait(char *const apszArgv[], bool bInPath)
{
    pid_t iPid = -1;
    int iErr = bInPath ? posix_spawnp(&iPid, apszArgv[0], nullptr, nullptr, apszArgv, environ)
                       : posix_spawn(&iPid, apszArgv[0], nullptr, nullptr, apszArgv, environ);
    if (iErr != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        if (FUNC_IsSpawnCreateError(iErr))
        {
            UPDATE_LOG_ECHO("Failed to vfork %s\n", UPDATE_ErrorText(iErr, szErr));
            return -1;
        }
        UPDATE_LOG_ECHO("Failed to exe cmd %s\n", UPDATE_ErrorText(iErr, szErr));
        return 1;
    }

    for (;;)
    {
        int iStatus = 0;
        pid_t iWaited = waitpid(iPid, &iStatus, WUNTRACED | WCONTINUED);
        if (iWaited < 0 && errno == EINTR)
        {
            /* A signal handler ran; the child still runs and must be reaped. */
            continue;
        }
        if (iWaited != iPid)
        {
            char szErr[UPDATE_ERROR_TEXT_LEN] = {};
            UPDATE_LOG_ECHO("Failed to waitpid %s\n", UPDATE_ErrorText(errno, szErr));
            return -1;
        }
        if (WIFEXITED(iStatus))
        {
            return WEXITSTATUS(iStatus);
        }
        if (WIFSIGNALED(iStatus))
        {
            UPDATE_LOG_ECHO("%d killed by signal %d\n", static_cast<int>(iPid), WTERMSIG(iStatus));
            return -1;
        }
        if (WIFSTOPPED(iStatus))
        {
            UPDATE_LOG_ECHO("%d stopped by signal %d\n", static_cast<int>(iPid), WSTOPSIG(iStatus));
        }
        else if (WIFCONTINUED(iStatus))
        {
            UPDATE_LOG_ECHO("%d continued by signal\n", static_cast<int>(iPid));
        }
    }
}

/* Splits pszCmd into words and runs them with FUNC_SpawnAndWait. */
int FUNC_RunWords(const char *pszCmd, bool bInPath)
{
    std::size_t ulCmdLen = strlen(pszCmd);
    if (ulCmdLen >= FUNC_CMD_LEN)
    {
        UPDATE_LOG_ECHO("Invalid argument: cmd len %d\n", static_cast<int>(ulCmdLen));
        return -1;
    }

    using FUNC_WORD = std::array<char, FUNC_WORD_LEN>;
    UPDATE_HeapHolder<FUNC_WORD> stWords = UPDATE_CallocArray<FUNC_WORD>(FUNC_MAX_WORDS + 1);
    if (!stWords.IsSet())
    {
        return errno;
    }

    char szLine[FUNC_CMD_LEN] = {0};
    UPDATE_CopyText(szLine, pszCmd);

    char *apszArgv[FUNC_MAX_WORDS + 1] = {nullptr};
    std::size_t ulWords = 0;
    char *pszSave = nullptr;
    for (char *pszWord = strtok_r(szLine, " \t", &pszSave); pszWord != nullptr;
         pszWord = strtok_r(nullptr, " \t", &pszSave))
    {
        std::size_t ulWordLen = strlen(pszWord);
        if (ulWords >= FUNC_MAX_WORDS || ulWordLen >= FUNC_WORD_LEN)
        {
            UPDATE_LOG_ECHO("Invalid argument: arg num %d arg len %d\n", static_cast<int>(ulWords),
                            static_cast<int>(ulWordLen));
            return -1;
        }
        FUNC_WORD &stSlot = stWords.Get()[ulWords];
        UPDATE_CopyText(stSlot.data(), stSlot.size(), pszWord);
        apszArgv[ulWords] = stSlot.data();
        ulWords++;
    }
    if (ulWords == 0)
    {
        /* A line without a word names no program. */
        UPDATE_LOG_ECHO("Invalid argument: arg num %d arg len %d\n", 0, 0);
        return -1;
    }
    apszArgv[ulWords] = nullptr;
    return FUNC_SpawnAndWait(apszArgv, bInPath);
}

} // namespace

int FUNC_ExecArgv(char *const apszArgv[])
{
    return FUNC_SpawnAndWait(apszArgv, false);
}

int FUNC_RunCmdLine(const char *pszCmd)
{
    return FUNC_RunWords(pszCmd, false);
}

int FUNC_RunCmdLineInPath(const char *pszCmd)
{
    return FUNC_RunWords(pszCmd, true);
}

void UPDATE_KillDaemons()
{
    g_bDaemonsKilled = 1;
    /* killall itself, without a shell in front of it. */
    (void)FUNC_RunCmdLineInPath(UPDATE_KILL_DAEMONS_CMD);
}

namespace
{

/* The printable characters that a shell would give a meaning to. */
constexpr const char FUNC_SHELL_SPECIALS[] = "`;&|<>()$\\\"'*?[]{}!#~^";
// Changing the list means changing this count too; the - 1 leaves out the final NUL.
static_assert(sizeof(FUNC_SHELL_SPECIALS) - 1 == 22, "twenty-two refused characters");

} // namespace

int FUNC_CheckShellArg(const char *pszValue, const char *pszName)
{
    // A null pointer makes this false, which also keeps the loop from reading through it.
    bool bAccepted = pszValue != nullptr && pszValue[0] != '\0';
    for (const char *pszChar = pszValue; bAccepted && *pszChar != '\0'; pszChar++)
    {
        unsigned char ucChar = static_cast<unsigned char>(*pszChar);
        // The range refuses blanks, control characters and bytes from 0x7f up; the cast above
        // keeps those high bytes from turning negative where char is signed.
        if (ucChar < 0x21 || ucChar > 0x7e || strchr(FUNC_SHELL_SPECIALS, ucChar) != nullptr)
        {
            bAccepted = false;
        }
    }
    if (!bAccepted)
    {
        UPDATE_LOG_ECHO("Refused value for %s\n", pszName);
        return -1;
    }
    return 0;
}

int FUNC_CheckPathArg(const char *pszValue, const char *pszName)
{
    if (pszValue != nullptr && pszValue[0] == '-')
    {
        UPDATE_LOG_ECHO("Refused value for %s\n", pszName);
        return -1;
    }
    return FUNC_CheckShellArg(pszValue, pszName);
}
