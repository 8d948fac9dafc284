/* A package of more than 2 GiB, where a 32-bit long or off_t would stop the
 * reader short or wrap its offsets: the device build is 32-bit ARM. The
 * package is sparse: a hole with a sub-image just past 2 GiB. */
#include "package/update_package.h"

#include "common/update_raii.h"
#include "package/update_crc.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr off_t LARGE_TWO_GIB = off_t{1} << 31;
constexpr off_t LARGE_IMAGE_AT = LARGE_TWO_GIB + 0x10000;
constexpr off_t LARGE_SIZE = LARGE_TWO_GIB + 0x50000;
static_assert(sizeof(off_t) == 8, "packages of more than 2 GiB need 64-bit file offsets");

/* The register advanced over lLen zero bytes, a MiB at a time. */
std::uint32_t LARGE_CrcOfZeros(std::uint32_t uCrc, off_t lLen)
{
    static const std::vector<unsigned char> aucZeros(std::size_t{1} << 20, 0);
    while (lLen > 0)
    {
        std::size_t ulStep =
            static_cast<std::size_t>(std::min<off_t>(lLen, off_t(aucZeros.size())));
        uCrc = UPDATE_Crc32(aucZeros.data(), ulStep, uCrc);
        lLen -= static_cast<off_t>(ulStep);
    }
    return uCrc;
}

TEST(PackageLarge, CrcAndExtractionReachPastTwoGiB)
{
    UPDATE_TestDir stDir("update-large");
    const std::string stPkg = stDir.File("Program.bin");
    std::string stImage(0x9000, '\0');
    for (std::size_t ulAt = 0; ulAt < stImage.size(); ulAt++)
    {
        stImage[ulAt] = static_cast<char>((ulAt * 131U) ^ (ulAt >> 7));
    }
    {
        UPDATE_FdHolder stFd(open(stPkg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(stFd.IsOpen());
        ASSERT_EQ(ftruncate(stFd.Get(), LARGE_SIZE), 0);
        ASSERT_EQ(pwrite(stFd.Get(), stImage.data(), stImage.size(), LARGE_IMAGE_AT),
                  static_cast<ssize_t>(stImage.size()));
    }
    std::uint32_t uWant =
        LARGE_CrcOfZeros(UPDATE_CRC_INIT, LARGE_IMAGE_AT - off_t(UPDATE_PACKAGE_HEAD_SIZE));
    uWant = UPDATE_Crc32(reinterpret_cast<const unsigned char *>(stImage.data()), stImage.size(),
                         uWant);
    uWant = LARGE_CrcOfZeros(uWant, LARGE_SIZE - LARGE_IMAGE_AT - off_t(stImage.size()));

    UPDATE_FdHolder stFd(open(stPkg.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stFd.IsOpen());
    std::uint32_t uGot = 0;
    ASSERT_EQ(UPDATE_CountFileCrc(stFd.Get(), &uGot), 0);
    EXPECT_EQ(uGot, uWant);
    EXPECT_EQ(UPDATE_CheckCrc(uWant, stPkg.c_str()), 0);

    const std::string stOut = stDir.File("image");
    ASSERT_EQ(UPDATE_UnpackFile(stPkg.c_str(), static_cast<unsigned long>(LARGE_IMAGE_AT),
                                stImage.size(), stOut.c_str()),
              0);
    EXPECT_EQ(UPDATE_ReadTestFile(stOut), stImage);
}

} // namespace
