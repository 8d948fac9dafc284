/* Preloaded into the updater by the lab's scenarios that reach the reboot
 * sequence without measuring its pauses. The sequence's pause (the only
 * clock_nanosleep() of the updater) lasts a thousandth of its time, and a
 * SIGTERM to process 1 returns only once process 1 has taken it: standard
 * signals do not queue, so without that wait two requests sent a few
 * milliseconds apart could reach it as one, however busy the machine is. */
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace
{

constexpr long QUICK_SHRINK = 1000;      /* the pause lasts 1/1000 of its time */
constexpr long QUICK_POLL_NS = 1000000L; /* 1 ms between looks at process 1 */
constexpr int QUICK_TAKEN_POLLS = 30000; /* up to 30 s for process 1 to take it */

void PauseNs(long lNs)
{
    timespec stPause = {.tv_sec = lNs / 1000000000L, .tv_nsec = lNs % 1000000000L};
    (void)syscall(SYS_nanosleep, &stPause, nullptr);
}

/* Whether SIGTERM waits in process 1's own or shared pending set. */
bool TermPending()
{
    char szStatus[4096] = {0};
    int iFd = open("/proc/1/status", O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    ssize_t lLen = read(iFd, szStatus, sizeof(szStatus) - 1);
    (void)close(iFd);
    if (lLen <= 0)
    {
        return false;
    }
    szStatus[lLen] = '\0';
    const unsigned long long ullTerm = 1ULL << (SIGTERM - 1);
    for (const char *pszField : {"\nSigPnd:", "\nShdPnd:"})
    {
        const char *pszAt = std::strstr(szStatus, pszField);
        if (pszAt != nullptr &&
            (std::strtoull(pszAt + std::strlen(pszField), nullptr, 16) & ullTerm) != 0)
        {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int clock_nanosleep(clockid_t iClock, int iFlags, const timespec *pstReq,
                               timespec *pstRem)
{
    if (iFlags != 0)
    {
        return static_cast<int>(syscall(SYS_clock_nanosleep, iClock, iFlags, pstReq, pstRem)) == 0
                   ? 0
                   : errno;
    }
    const long long llNs = static_cast<long long>(pstReq->tv_sec) * 1000000000LL + pstReq->tv_nsec;
    PauseNs(static_cast<long>(llNs / QUICK_SHRINK));
    if (pstRem != nullptr)
    {
        *pstRem = timespec{};
    }
    return 0;
}

extern "C" int kill(pid_t iPid, int iSig)
{
    if (syscall(SYS_kill, iPid, iSig) != 0)
    {
        return -1;
    }
    if (iPid == 1 && iSig == SIGTERM)
    {
        for (int i = 0; i < QUICK_TAKEN_POLLS && TermPending(); i++)
        {
            PauseNs(QUICK_POLL_NS);
        }
    }
    return 0;
}
