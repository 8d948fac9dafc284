/* Shared pieces of the fuzz targets: a property check that stops the run
 * with a message, memory files that stand in for the files a reader opens,
 * and copies of the input into heap blocks of exactly their size, so that
 * AddressSanitizer sees a read one byte past a region. */
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

/* A broken property is a finding like a crash: report it and abort, so that
 * libFuzzer keeps the input. */
#define FUZZ_REQUIRE(bCond, ...)                                                                   \
    do                                                                                             \
    {                                                                                              \
        if (!(bCond))                                                                              \
        {                                                                                          \
            fprintf(stderr, "property broken at %s:%d: %s\n  ", __FILE__, __LINE__, #bCond);       \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fprintf(stderr, "\n");                                                                 \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

/* The updater's messages go to standard output; a fuzz run keeps its own
 * report on standard error only. */
inline void FUZZ_SilenceStdout()
{
    int iNull = open("/dev/null", O_WRONLY);
    if (iNull >= 0)
    {
        (void)dup2(iNull, STDOUT_FILENO);
        (void)close(iNull);
    }
}

/* libFuzzer's timeout alarm (SIGALRM) interrupts the read of a pipe, which
 * a device never sees; with SA_RESTART the read goes on. Called from the
 * first input on, once libFuzzer has installed its handler. */
inline void FUZZ_RestartAfterAlarm()
{
    static bool bDone = false;
    struct sigaction stAction = {};
    if (bDone || sigaction(SIGALRM, nullptr, &stAction) != 0)
    {
        return;
    }
    stAction.sa_flags |= SA_RESTART;
    (void)sigaction(SIGALRM, &stAction, nullptr);
    bDone = true;
}

/* A file in memory with a path that open() and a shell both understand. */
struct FUZZ_MEMFILE_S
{
    int iFd = -1;
    char szPath[64] = {0};
};

inline FUZZ_MEMFILE_S FUZZ_MemFileCreate(const char *pszName)
{
    FUZZ_MEMFILE_S stFile;
    stFile.iFd = memfd_create(pszName, 0);
    if (stFile.iFd < 0)
    {
        perror("memfd_create");
        abort();
    }
    snprintf(stFile.szPath, sizeof(stFile.szPath), "/proc/self/fd/%d", stFile.iFd);
    return stFile;
}

/* A file of the fuzzer's own in a new private folder under /tmp, for the
 * readers that take only a regular file (a memory file's path is a link). */
inline FUZZ_MEMFILE_S FUZZ_TmpFileCreate(const char *pszName)
{
    FUZZ_MEMFILE_S stFile;
    char szDir[] = "/tmp/fuzz-XXXXXX";
    if (mkdtemp(szDir) == nullptr)
    {
        perror("mkdtemp");
        abort();
    }
    snprintf(stFile.szPath, sizeof(stFile.szPath), "%s/%s", szDir, pszName);
    stFile.iFd = open(stFile.szPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (stFile.iFd < 0)
    {
        perror("open");
        abort();
    }
    return stFile;
}

/* Replaces the file's content with the ulSize bytes at pucData. */
inline void FUZZ_MemFileSet(const FUZZ_MEMFILE_S &stFile, const unsigned char *pucData,
                            std::size_t ulSize)
{
    if (ftruncate(stFile.iFd, 0) != 0 ||
        (ulSize > 0 && pwrite(stFile.iFd, pucData, ulSize, 0) != static_cast<ssize_t>(ulSize)))
    {
        perror("memory file");
        abort();
    }
}

/* The whole content of the file. */
inline std::string FUZZ_MemFileGet(const FUZZ_MEMFILE_S &stFile)
{
    std::string stBytes;
    char acBuf[65536];
    off_t llPos = 0;
    for (;;)
    {
        ssize_t lRead = pread(stFile.iFd, acBuf, sizeof(acBuf), llPos);
        if (lRead <= 0)
        {
            break;
        }
        stBytes.append(acBuf, static_cast<std::size_t>(lRead));
        llPos += lRead;
    }
    return stBytes;
}

/* A heap block of exactly ulSize bytes (at least 1), filled from pucData. */
inline std::unique_ptr<char[]> FUZZ_ExactCopy(const void *pData, std::size_t ulSize)
{
    std::unique_ptr<char[]> pcBlock(new char[ulSize > 0 ? ulSize : 1]);
    if (ulSize > 0)
    {
        std::memcpy(pcBlock.get(), pData, ulSize);
    }
    return pcBlock;
}

/* A NUL-terminated heap copy of stText in a block of exactly its length + 1. */
inline std::unique_ptr<char[]> FUZZ_ExactText(const std::string &stText)
{
    return FUZZ_ExactCopy(stText.c_str(), stText.size() + 1);
}

#endif
