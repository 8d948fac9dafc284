#include "fake_syscalls.h"

#include <cerrno>

extern "C" ssize_t __real_read(int iFd, void *pBuf, std::size_t ulCount);
extern "C" ssize_t __real_write(int iFd, const void *pBuf, std::size_t ulCount);

namespace
{

int g_iArmedFd = -1;
std::vector<FAKE_STEP_S> g_astSteps;
std::size_t g_ulNext = 0;
int g_iCalls = 0;

/* The step for this call on iFd, or nullptr for a plain call. */
const FAKE_STEP_S *FAKE_NextStep(int iFd)
{
    if (iFd != g_iArmedFd)
    {
        return nullptr;
    }
    g_iCalls++;
    return g_ulNext < g_astSteps.size() ? &g_astSteps[g_ulNext++] : nullptr;
}

} // namespace

void FAKE_Arm(int iFd, const std::vector<FAKE_STEP_S> &astSteps)
{
    g_astSteps = astSteps;
    g_ulNext = 0;
    g_iCalls = 0;
    g_iArmedFd = iFd;
}

void FAKE_Disarm()
{
    g_iArmedFd = -1;
}

int FAKE_Calls()
{
    return g_iCalls;
}

namespace
{

/* One read or write on the armed descriptor as its step says: fail with the
 * step's errno, take nothing, or pass on at most the step's count. */
template <typename BUF, typename REAL>
ssize_t FAKE_Call(int iFd, BUF pBuf, std::size_t ulCount, REAL pfnReal)
{
    const FAKE_STEP_S *pstStep = FAKE_NextStep(iFd);
    if (pstStep == nullptr)
    {
        return pfnReal(iFd, pBuf, ulCount);
    }
    if (pstStep->lResult < 0)
    {
        errno = pstStep->iErrno;
        return -1;
    }
    if (pstStep->lResult == 0)
    {
        return 0;
    }
    std::size_t ulLimit = static_cast<std::size_t>(pstStep->lResult);
    return pfnReal(iFd, pBuf, ulCount < ulLimit ? ulCount : ulLimit);
}

} // namespace

extern "C" ssize_t __wrap_read(int iFd, void *pBuf, std::size_t ulCount)
{
    return FAKE_Call(iFd, pBuf, ulCount, __real_read);
}

extern "C" ssize_t __wrap_write(int iFd, const void *pBuf, std::size_t ulCount)
{
    return FAKE_Call(iFd, pBuf, ulCount, __real_write);
}
