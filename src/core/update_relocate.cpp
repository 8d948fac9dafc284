/* The move into RAM; its entries carry the name "update_comm.cpp". */
#define UPDATE_LOG_SOURCE "update_comm.cpp"

#include "core/update_proc.h"

#include "common/update_exec.h"
#include "common/update_io.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "core/update_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr mode_t UPDATE_MEMUPDATE_MODE = 0755;

/* What "cp  -f EXE /tmp/memupdate" does to the file of our own that iFd
 * holds open, without a shell and a program: its bytes become the
 * program's. 0, or 1 as cp fails. */
int UPDATE_CopyProgram(const char *pszExe, int iFd)
{
    constexpr std::size_t ulChunk = 65536;
    UPDATE_FdHolder stIn(open(pszExe, O_RDONLY | O_CLOEXEC));
    UPDATE_HeapHolder<unsigned char> stBuf(static_cast<unsigned char *>(malloc(ulChunk)));
    if (!stIn.IsOpen() || !stBuf.IsSet() || ftruncate(iFd, 0) != 0)
    {
        return 1;
    }
    for (;;)
    {
        ssize_t lRead = read(stIn.Get(), stBuf.Get(), ulChunk);
        if (lRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (lRead <= 0)
        {
            return lRead == 0 ? 0 : 1;
        }
        if (UPDATE_WriteFull(iFd, stBuf.Get(), static_cast<std::size_t>(lRead)) != lRead)
        {
            return 1;
        }
    }
}

} // namespace

int UPDATE_ReadSelfExe(char (&szExe)[UPDATE_EXE_PATH_LEN])
{
    char szPath[UPDATE_EXE_PATH_LEN] = {0};
    ssize_t lLen = readlink(UPDATE_SELF_EXE, szPath, sizeof(szPath));
    if (lLen < 0)
    {
        return -1;
    }
    /* readlink cuts a longer path without failing. */
    if (static_cast<std::size_t>(lLen) >= sizeof(szPath))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szExe, szPath, sizeof(szPath));
    return 0;
}

void UPDATE_WipeArgWord(char *pszWord)
{
    /* volatile: the stores are the point, though nothing here reads them. */
    volatile char *pcByte = pszWord;
    for (std::size_t i = 0, ulLen = strlen(pszWord); i < ulLen; i++)
    {
        pcByte[i] = '\0';
    }
}

bool UPDATE_TakeRelocatedPassword(char (&szPassword)[UPDATE_ADDR_LEN])
{
    char *pszValue = getenv(UPDATE_PASSWORD_ENV);
    if (pszValue == nullptr)
    {
        return false;
    }
    bool bFits = strnlen(pszValue, sizeof(szPassword)) < sizeof(szPassword);
    if (bFits)
    {
        (void)UPDATE_CopyText(szPassword, pszValue);
    }
    UPDATE_WipeArgWord(pszValue);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver takes it before it starts the worker
    (void)unsetenv(UPDATE_PASSWORD_ENV);
    return bFits;
}

int UPDATE_RelocateSelf(char *argv[], const char *pszPassword)
{
    char szExe[UPDATE_EXE_PATH_LEN] = {0};
    if (UPDATE_ReadSelfExe(szExe) != 0)
    {
        char szErr[UPDATE_ERROR_TEXT_LEN] = {};
        UPDATE_LOG_ECHO("read update link failed, error: %s\n", UPDATE_ErrorText(errno, szErr));
        return -1;
    }

    if (strcmp(szExe, UPDATE_MEMUPDATE_PATH) == 0 || strcmp(szExe, UPDATE_BUSYBOX_PATH) == 0)
    {
        return 0;
    }
    if (FUNC_CheckShellArg(szExe, "program path") != 0)
    {
        return -1;
    }

    /* The copy goes into a file of our own that is then filled: a link or
     * another user's file planted under the name in /tmp is replaced, never
     * written through, and nobody else can swap the file before it runs.
     * The command is what the copy stands for, named when it fails. */
    char szCmd[UPDATE_PATH_LEN] = {0};
    snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szExe, UPDATE_MEMUPDATE_PATH);
    int iRet = -1;
    UPDATE_FdHolder stCopy(UPDATE_OpenTmpFile(UPDATE_MEMUPDATE_PATH, UPDATE_MEMUPDATE_MODE));
    if (stCopy.IsOpen())
    {
        iRet = UPDATE_CopyProgram(szExe, stCopy.Get());
        if (stCopy.Close() != 0 && iRet == 0)
        {
            iRet = 1;
        }
    }
    if (iRet != 0)
    {
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }

    /* The image in RAM takes the single-instance lock over, and the
     * password in its environment, which only root may read: every local
     * user reads its command line. Set only now, so that no command run
     * before the move inherits it. */
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the move comes before the worker starts
    if (pszPassword != nullptr && setenv(UPDATE_PASSWORD_ENV, pszPassword, 1) != 0)
    {
        UPDATE_LOG("failed to start progress %s \n", UPDATE_MEMUPDATE_PATH);
        return -1;
    }
    UPDATE_ShareInstanceLock(true);
    iRet = execve(UPDATE_MEMUPDATE_PATH, argv, environ);
    UPDATE_ShareInstanceLock(false);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the move comes before the worker starts
    (void)unsetenv(UPDATE_PASSWORD_ENV);
    UPDATE_LOG("failed to start progress %s \n", UPDATE_MEMUPDATE_PATH);
    return iRet;
}
