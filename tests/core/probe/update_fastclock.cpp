/* Preloaded into the updater by the lab's stall scenario: sleep() lasts a
 * thousandth of the time asked, so that the supervisor's ten minutes without
 * a rising progress pass in about a second, end to end in the real program. */
#include <ctime>

extern "C" unsigned int sleep(unsigned int uiSeconds)
{
    const timespec stPause = {.tv_sec = 0, .tv_nsec = static_cast<long>(uiSeconds) * 1000000L};
    (void)nanosleep(&stPause, nullptr);
    return 0;
}
