/* Helpers of the flash tool tests: capture of standard output and runs of
 * the built executable. */
#ifndef FLASH_TEST_UTIL_H
#define FLASH_TEST_UTIL_H

#include "support/update_test_support.h"

#include <functional>
#include <string>
#include <vector>

/* strerror of an MTD request on a descriptor that is no MTD device. User-mode
 * emulation answers the requests it does not know itself, with ENOSYS,
 * instead of passing them to the kernel. */
constexpr const char *FLASHTEST_NOT_MTD_ERROR =
    UPDATE_TEST_EMULATED ? "Function not implemented" : "Inappropriate ioctl for device";

/* What fnBody printed on standard output. */
std::string FLASHTEST_CaptureStdout(const std::function<void()> &fnBody);

struct FLASHTEST_RUN_S
{
    int iStatus; /* exit status, -1 when the process did not exit */
    std::string strOut;
    std::string strErr;
};

/* Runs the built executable with astrArgs after its name and waits for it. */
FLASHTEST_RUN_S FLASHTEST_RunUpdate(const std::vector<std::string> &astrArgs);

#endif
