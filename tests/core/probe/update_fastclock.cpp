/* Preloaded into the updater by the lab's stall scenarios: sleep() lasts a
 * thousandth of the time asked, so that the supervisor's ten minutes without
 * a rising progress pass in about a second, end to end in the real program.
 * UPDATE_FASTCLOCK_FACTOR in the environment names another factor (such as
 * 100: ten minutes in about six seconds) for a scenario whose updater must
 * get some real work done inside the limit. */
#include <cstdlib>
#include <ctime>

namespace
{

constexpr long FASTCLOCK_DEFAULT_FACTOR = 1000;
constexpr long FASTCLOCK_NS_PER_S = 1000000000L;

long FastclockFactor()
{
    const char *pszFactor = getenv("UPDATE_FASTCLOCK_FACTOR");
    long lFactor = pszFactor != nullptr ? strtol(pszFactor, nullptr, 10) : 0;
    return lFactor > 0 ? lFactor : FASTCLOCK_DEFAULT_FACTOR;
}

} // namespace

extern "C" unsigned int sleep(unsigned int uiSeconds)
{
    static const long lFactor = FastclockFactor();
    long long llNs = static_cast<long long>(uiSeconds) * FASTCLOCK_NS_PER_S / lFactor;
    const timespec stPause = {.tv_sec = static_cast<time_t>(llNs / FASTCLOCK_NS_PER_S),
                              .tv_nsec = static_cast<long>(llNs % FASTCLOCK_NS_PER_S)};
    (void)nanosleep(&stPause, nullptr);
    return 0;
}
