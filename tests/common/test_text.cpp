#include "common/update_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace
{

/* The thread-safe error text is strerror's, byte for byte, for the errors the
 * updater meets, the library's longest text and a number it does not know. */
TEST(ErrorText, IsStrerrorsText)
{
    constexpr std::array<int, 7> aiErrors = {ENOENT, EACCES, EINTR, ENOSPC, EILSEQ, 0, 12345};
    for (int iErr : aiErrors)
    {
        const std::string stExpected = strerror(iErr);
        char szBuf[UPDATE_ERROR_TEXT_LEN] = {};
        EXPECT_EQ(std::string(UPDATE_ErrorText(iErr, szBuf)), stExpected) << iErr;
        EXPECT_LT(stExpected.size(), UPDATE_ERROR_TEXT_LEN) << iErr;
    }
}

/* The XSI form of strerror_r, as other C libraries have it: the text in the
 * buffer on success, strerror's text for a number that it refused. */
TEST(ErrorText, XsiResultGivesTheBufferOrStrerrorsUnknownText)
{
    char szBuf[UPDATE_ERROR_TEXT_LEN] = {};
    UPDATE_CopyText(szBuf, "Permission denied");
    EXPECT_STREQ(UPDATE_ErrorTextOf(0, szBuf, sizeof(szBuf), EACCES), "Permission denied");
    szBuf[0] = '\0';
    EXPECT_STREQ(UPDATE_ErrorTextOf(EINVAL, szBuf, sizeof(szBuf), 12345), strerror(12345));
}

} // namespace
