/* Scripted read and write for one descriptor: while armed, each call on that
 * descriptor takes the next step of the script; every other call, and every
 * call after the script, goes to the real system call. */
#ifndef FAKE_SYSCALLS_H
#define FAKE_SYSCALLS_H

#include <cstddef>
#include <vector>
#include <sys/types.h>

struct FAKE_STEP_S
{
    ssize_t lResult; /* > 0: the real call, limited to this many bytes; 0: returns 0; -1: fails */
    int iErrno;      /* errno of a failing step */
};

/* Arms the script for iFd. */
void FAKE_Arm(int iFd, const std::vector<FAKE_STEP_S> &astSteps);
void FAKE_Disarm();

/* Calls on the armed descriptor since FAKE_Arm, scripted or not. */
int FAKE_Calls();

#endif
