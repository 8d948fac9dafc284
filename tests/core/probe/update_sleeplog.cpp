/* Preloaded into the updater by the lab's watch scenarios: sleep() sleeps
 * as asked and appends a line to the file that UPDATE_SLEEPLOG names, "sleep
 * N full" when the whole pause passed, "sleep N cut short" when a signal
 * ended it early, so that a scenario sees whether the supervisor was woken
 * in its pause without timing anything. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" unsigned int sleep(unsigned int uiSeconds)
{
    const timespec stPause = {.tv_sec = static_cast<time_t>(uiSeconds), .tv_nsec = 0};
    timespec stLeft = {};
    const bool bCut = nanosleep(&stPause, &stLeft) != 0 && errno == EINTR;
    const char *pszLog = getenv("UPDATE_SLEEPLOG");
    FILE *pfLog = pszLog != nullptr ? fopen(pszLog, "ae") : nullptr;
    if (pfLog != nullptr)
    {
        (void)fprintf(pfLog, "sleep %u %s\n", uiSeconds, bCut ? "cut short" : "full");
        (void)fclose(pfLog);
    }
    return bCut ? static_cast<unsigned int>(stLeft.tv_sec) : 0;
}
