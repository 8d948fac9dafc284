/* Runs the build's update program from a test of the main subsystem. */
#ifndef UPDATE_RUN_H
#define UPDATE_RUN_H

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

/* Runs the update program with a shell command line in a PID namespace of
 * its own, so that a line that reached the reboot sequence by mistake could
 * only signal that namespace's process 1; returns the exit status and stores
 * what it printed on standard output. Meant for lines that end before the
 * relocation. The namespace has a /run of its own: the program's
 * single-instance lock lies there, and tests that run at the same time, or
 * an update of the machine, must not see one another's lock. */
inline int UPDATE_RunUpdate(const std::string &stArgs, std::string *pstOut,
                            const char *pszStderr = "/dev/null")
{
    std::string stCmd = "unshare --fork --pid --mount-proc sh -c '"
                        "mount -t tmpfs -o mode=0755 update-test-run /run || exit 99; " +
                        std::string(UPDATE_TEST_UPDATE_PROGRAM) + stArgs + " 2>" + pszStderr + "'";
    FILE *pfPipe = popen(stCmd.c_str(), "r");
    if (pfPipe == nullptr)
    {
        return -1;
    }
    std::array<char, 4096> acBuf{};
    pstOut->clear();
    for (size_t ulRead; (ulRead = fread(acBuf.data(), 1, acBuf.size(), pfPipe)) > 0;)
    {
        pstOut->append(acBuf.data(), ulRead);
    }
    int iStatus = pclose(pfPipe);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

#endif
