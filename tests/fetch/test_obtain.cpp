/* Obtaining a local package: the one look at it, the decision taken once
 * from that look, and the one read that copies and measures it. The look is
 * replaced where a test needs what the build machine cannot lay (a file
 * that vanishes between two looks, a RAM file system, another user). */
#include "common/update_raii.h"
#include "common/update_text.h"
#include "fetch/update_http.h"
#include "fetch/update_obtain.h"
#include "package/update_crc.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace
{

std::string PackageOf(std::size_t ulSize, char cFill)
{
    std::string stBytes(ulSize, cFill);
    for (std::size_t ulPos = 0; ulPos < ulSize; ulPos += 97)
    {
        stBytes[ulPos] = static_cast<char>(ulPos / 97);
    }
    return stBytes;
}

std::uint32_t PayloadCrc(const std::string &stBytes)
{
    return UPDATE_Crc32(reinterpret_cast<const unsigned char *>(stBytes.data()) + 4096,
                        stBytes.size() - 4096, UPDATE_CRC_INIT);
}

/* What the decision makes of a look, whatever the file system says. */
struct PLACE_CASE_S
{
    const char *pszName;
    bool bOpened;
    mode_t ulMode; /* type and permission bits */
    bool bOtherOwner;
    bool bInRam;
    bool bNameGuarded;
    UPDATE_PKG_PLACE_E ePlace;
};

void PrintTo(const PLACE_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class PlacePackageTest : public ::testing::TestWithParam<PLACE_CASE_S>
{
};

TEST_P(PlacePackageTest, DecidedFromTheLook)
{
    const PLACE_CASE_S &stCase = GetParam();
    UPDATE_PKG_LOOK_S stLook = {};
    stLook.iFd = stCase.bOpened ? 3 : -1;
    stLook.stFile.st_mode = stCase.ulMode;
    stLook.stFile.st_uid = stCase.bOtherOwner ? geteuid() + 1 : geteuid();
    stLook.bInRam = stCase.bInRam;
    stLook.bNameGuarded = stCase.bNameGuarded;
    EXPECT_EQ(UPDATE_PlacePackage(&stLook), stCase.ePlace);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, PlacePackageTest,
    ::testing::Values(
        PLACE_CASE_S{"Missing", false, 0, false, true, true, UPDATE_PKG_REFUSED},
        PLACE_CASE_S{"Fifo", true, S_IFIFO | 0600, false, true, true, UPDATE_PKG_REFUSED},
        PLACE_CASE_S{"Folder", true, S_IFDIR | 0755, false, true, true, UPDATE_PKG_REFUSED},
        PLACE_CASE_S{"OwnInRam", true, S_IFREG | 0644, false, true, true, UPDATE_PKG_IN_PLACE},
        PLACE_CASE_S{"OwnReadOnlyInRam", true, S_IFREG | 0444, false, true, true,
                     UPDATE_PKG_IN_PLACE},
        PLACE_CASE_S{"OwnOutsideRam", true, S_IFREG | 0644, false, false, true,
                     UPDATE_PKG_COPY_TO_RAM},
        PLACE_CASE_S{"OtherUsersFile", true, S_IFREG | 0644, true, true, true,
                     UPDATE_PKG_COPY_SHARED},
        PLACE_CASE_S{"GroupCanWrite", true, S_IFREG | 0664, false, true, true,
                     UPDATE_PKG_COPY_SHARED},
        PLACE_CASE_S{"OthersCanWrite", true, S_IFREG | 0646, false, false, true,
                     UPDATE_PKG_COPY_SHARED},
        PLACE_CASE_S{"NameOthersCanChange", true, S_IFREG | 0644, false, true, false,
                     UPDATE_PKG_COPY_SHARED}),
    [](const ::testing::TestParamInfo<PLACE_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* The look at real files: who could change the file or the names on its way
 * decides, as the decision reads it. */
struct LOOK_CASE_S
{
    const char *pszName;
    mode_t ulDirMode; /* the package's folder */
    uid_t uiDirOwner;
    mode_t ulFileMode;
    uid_t uiFileOwner;
    bool bThroughLink; /* the path reaches the folder through a link */
    bool bFileLink;    /* the path's last name is a link to the package */
    UPDATE_PKG_PLACE_E ePlace;
};

void PrintTo(const LOOK_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

class LookAtPackageTest : public ::testing::TestWithParam<LOOK_CASE_S>
{
};

TEST_P(LookAtPackageTest, WhoCouldChangeIt)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to lay another user's folder";
    }
    const LOOK_CASE_S &stCase = GetParam();
    UPDATE_TestDir stDir("obtain-look");
    std::string stFolder = stDir.File("pkg");
    ASSERT_EQ(mkdir(stFolder.c_str(), 0755), 0);
    std::string stPackage = stFolder + "/Program.bin";
    UPDATE_WriteTestFile(stPackage, "package");
    ASSERT_EQ(chmod(stPackage.c_str(), stCase.ulFileMode), 0);
    ASSERT_EQ(chown(stPackage.c_str(), stCase.uiFileOwner, stCase.uiFileOwner), 0);
    ASSERT_EQ(chmod(stFolder.c_str(), stCase.ulDirMode), 0);
    ASSERT_EQ(chown(stFolder.c_str(), stCase.uiDirOwner, stCase.uiDirOwner), 0);
    std::string stPath = stPackage;
    if (stCase.bThroughLink)
    {
        std::filesystem::create_directory_symlink(stFolder, stDir.File("link"));
        stPath = stDir.File("link/Program.bin");
    }
    if (stCase.bFileLink)
    {
        std::filesystem::create_symlink(stPackage, stDir.File("Program.bin"));
        stPath = stDir.File("Program.bin");
    }
    UPDATE_PKG_LOOK_S stLook = {};
    UPDATE_LookAsInRam(stPath.c_str(), &stLook);
    UPDATE_FdHolder stFd(stLook.iFd);
    ASSERT_TRUE(stFd.IsOpen());
    EXPECT_EQ(UPDATE_PlacePackage(&stLook), stCase.ePlace);
}

INSTANTIATE_TEST_SUITE_P(
    Places, LookAtPackageTest,
    ::testing::Values(
        LOOK_CASE_S{"RootFolderAndFile", 0755, 0, 0644, 0, false, false, UPDATE_PKG_IN_PLACE},
        LOOK_CASE_S{"StickySharedFolder", 01777, 0, 0644, 0, false, false, UPDATE_PKG_IN_PLACE},
        LOOK_CASE_S{"FileOthersCanWrite", 0755, 0, 0666, 0, false, false, UPDATE_PKG_COPY_SHARED},
        LOOK_CASE_S{"OtherUsersFile", 0755, 0, 0644, 65534, false, false, UPDATE_PKG_COPY_SHARED},
        LOOK_CASE_S{"SharedFolderNotSticky", 0777, 0, 0644, 0, false, false,
                    UPDATE_PKG_COPY_SHARED},
        LOOK_CASE_S{"OtherUsersFolder", 0755, 65534, 0644, 0, false, false, UPDATE_PKG_COPY_SHARED},
        LOOK_CASE_S{"ThroughAFolderLink", 0755, 0, 0644, 0, true, false, UPDATE_PKG_COPY_SHARED},
        LOOK_CASE_S{"ThroughAFileLink", 0755, 0, 0644, 0, false, true, UPDATE_PKG_COPY_SHARED}),
    [](const ::testing::TestParamInfo<LOOK_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* What stands at the name is opened only when it is a regular file: a FIFO
 * or a device (or a link to one) that another user put there is looked at
 * without an open, which inotify would see. */
TEST(LookAtPackageTest, OnlyARegularFileIsOpened)
{
    UPDATE_TestDir stDir("obtain-look");
    const std::string stFifo = stDir.File("fifo");
    const std::string stFile = stDir.File("file");
    ASSERT_EQ(mkfifo(stFifo.c_str(), 0600), 0);
    UPDATE_WriteTestFile(stFile, "package");
    std::filesystem::create_symlink("/dev/null", stDir.File("device"));
    UPDATE_FdHolder stNotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(stNotify.IsOpen());
    for (const std::string &stName : {stFifo, stFile, std::string("/dev/null")})
    {
        ASSERT_GE(inotify_add_watch(stNotify.Get(), stName.c_str(), IN_OPEN), 0) << stName;
    }
    UPDATE_PKG_LOOK_S stLook = {};
    UPDATE_LookAtPackage(stFifo.c_str(), &stLook);
    EXPECT_EQ(stLook.iFd, -1);
    EXPECT_TRUE(S_ISFIFO(stLook.stFile.st_mode));
    EXPECT_EQ(UPDATE_PlacePackage(&stLook), UPDATE_PKG_REFUSED);
    UPDATE_LookAtPackage(stDir.File("device").c_str(), &stLook);
    EXPECT_EQ(stLook.iFd, -1);
    EXPECT_TRUE(S_ISCHR(stLook.stFile.st_mode));
    char acEvents[4096];
    EXPECT_EQ(read(stNotify.Get(), acEvents, sizeof(acEvents)), -1) << "a FIFO or device opened";
    UPDATE_LookAtPackage(stFile.c_str(), &stLook);
    UPDATE_FdHolder stFd(stLook.iFd);
    EXPECT_TRUE(stFd.IsOpen());
    EXPECT_GT(read(stNotify.Get(), acEvents, sizeof(acEvents)), 0) << "the regular file's open";
}

/* RAM is told by the file system the descriptor lies on. */
TEST(LookAtPackageTest, RamFileSystems)
{
    char szShm[] = "/dev/shm/obtain-look-XXXXXX";
    int iFd = mkstemp(szShm);
    if (iFd < 0)
    {
        GTEST_SKIP() << "no /dev/shm";
    }
    close(iFd);
    UPDATE_PKG_LOOK_S stLook = {};
    UPDATE_LookAtPackage(szShm, &stLook);
    EXPECT_TRUE(stLook.bInRam);
    close(stLook.iFd);
    unlink(szShm);
    /* procfs is no RAM file system for a package. */
    UPDATE_LookAtPackage("/proc/version", &stLook);
    EXPECT_FALSE(stLook.bInRam);
    close(stLook.iFd);
    UPDATE_LookAtPackage("/nonexistent/Program.bin", &stLook);
    EXPECT_EQ(stLook.iFd, -1);
    EXPECT_EQ(stLook.iErrno, ENOENT);
}

/* The look that a row of ObtainTest answers with: the real file opened (or
 * nothing, for a file that is gone at that moment), its owner and file
 * system as the row says. */
struct OBTAIN_CASE_S
{
    const char *pszName;
    bool bMissingAtLook;
    bool bOtherOwner;
    bool bInRam;
    int iResult;
    UPDATE_HELD_FROM_E eFrom;
    const char *pszConsole; /* "%s" the package, "%t" the staged path */
};

void PrintTo(const OBTAIN_CASE_S &stCase, std::ostream *pstOut)
{
    *pstOut << stCase.pszName;
}

const OBTAIN_CASE_S *g_pstObtainCase = nullptr;
int g_iLooks = 0;

void RowLook(const char *pszPath, UPDATE_PKG_LOOK_S *pstLook)
{
    ++g_iLooks;
    UPDATE_LookAtPackage(pszPath, pstLook);
    if (g_pstObtainCase->bMissingAtLook)
    {
        close(pstLook->iFd);
        pstLook->iFd = -1;
        pstLook->iErrno = ENOENT;
        return;
    }
    pstLook->bInRam = g_pstObtainCase->bInRam;
    if (g_pstObtainCase->bOtherOwner)
    {
        pstLook->stFile.st_uid = 65534;
    }
}

std::string Expand(std::string stText, const std::string &stPackage, const std::string &stStaged)
{
    for (std::size_t ulAt = stText.find("%s"); ulAt != std::string::npos; ulAt = stText.find("%s"))
    {
        stText.replace(ulAt, 2, stPackage);
    }
    for (std::size_t ulAt = stText.find("%t"); ulAt != std::string::npos; ulAt = stText.find("%t"))
    {
        stText.replace(ulAt, 2, stStaged);
    }
    return stText;
}

class ObtainTest : public ::testing::TestWithParam<OBTAIN_CASE_S>
{
};

/* The package is looked at once; what that look saw decides, and the bytes
 * that the one read measured are the ones held: a package that is gone at
 * the look is refused even though it is back a moment later. */
TEST_P(ObtainTest, OneLookOneDecisionOneRead)
{
    const OBTAIN_CASE_S &stCase = GetParam();
    UPDATE_TestDir stDir("obtain");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    const std::string stStaged = stDir.File("staged/Program.bin");
    ASSERT_TRUE(std::filesystem::create_directory(stDir.File("staged")));
    UPDATE_TestPackagePlace stPlace(stStaged);
    g_pfnPackageLook = RowLook;
    g_pstObtainCase = &stCase;
    g_iLooks = 0;
    const std::string stPackage = stDir.File("Program.bin");
    const std::string stBytes = PackageOf(300000, 'p');
    UPDATE_WriteTestFile(stPackage, stBytes);

    UPDATE_REQUEST_S stReq = {};
    stReq.TransType = UPDATE_TRANS_LOCAL;
    stReq.PathFlag = 1;
    (void)UPDATE_CopyText(stReq.FilePath, stDir.Path().c_str());
    UPDATE_PACKAGE_S stPkg = {};
    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_ObtainPackage(&stReq, false, &stPkg);
    const std::string stConsole = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(g_iLooks, 1);
    EXPECT_EQ(iRet, stCase.iResult);
    EXPECT_NE(stConsole.find(Expand(stCase.pszConsole, stPackage, stStaged)), std::string::npos)
        << stConsole;
    const bool bCopied = stCase.iResult == 0 && stCase.eFrom == UPDATE_HELD_COPIED;
    EXPECT_EQ(std::filesystem::exists(stStaged), bCopied);
    if (stCase.iResult != 0)
    {
        EXPECT_FALSE(stPkg.stFd.IsOpen());
        return;
    }
    EXPECT_EQ(stPkg.eFrom, stCase.eFrom);
    EXPECT_STREQ(stPkg.szBinFile, (bCopied ? stStaged : stPackage).c_str());
    EXPECT_STREQ(stPkg.szOrigin, stPackage.c_str());
    EXPECT_TRUE(stPkg.bMeasured);
    EXPECT_EQ(stPkg.ullSize, stBytes.size());
    EXPECT_EQ(stPkg.uCrcNum, PayloadCrc(stBytes));
    EXPECT_TRUE(UPDATE_IsHeldAtItsName(&stPkg));
    if (bCopied)
    {
        struct stat stInfo = {};
        ASSERT_EQ(lstat(stStaged.c_str(), &stInfo), 0);
        EXPECT_EQ(stInfo.st_mode & 07777, 0600U);
        /* What the source holds now does not reach the held bytes. */
        UPDATE_WriteTestFile(stPackage, PackageOf(300000, 'X'));
        std::string stHeld(stBytes.size(), '\0');
        ASSERT_EQ(pread(stPkg.stFd.Get(), stHeld.data(), stHeld.size(), 0),
                  static_cast<ssize_t>(stHeld.size()));
        EXPECT_TRUE(stHeld == stBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Looks, ObtainTest,
    ::testing::Values(OBTAIN_CASE_S{"MissingAtTheLook", true, false, true, -1, UPDATE_HELD_IN_PLACE,
                                    "Get Binfile: %s failed (No such file or directory)\n"},
                      OBTAIN_CASE_S{"InPlace", false, false, true, 0, UPDATE_HELD_IN_PLACE, ""},
                      OBTAIN_CASE_S{"OtherUsersCopied", false, true, true, 0, UPDATE_HELD_COPIED,
                                    "%s can be changed by other users, copied to %t\n"},
                      OBTAIN_CASE_S{"OutsideRamCopied", false, false, false, 0, UPDATE_HELD_COPIED,
                                    "update relocate %s -> %t\n"}),
    [](const ::testing::TestParamInfo<OBTAIN_CASE_S> &stInfo) { return stInfo.param.pszName; });

/* The package may be the staged name itself (a web upload that another
 * user laid there): it is read once through the look's descriptor while a
 * new staged package of root's replaces the name. */
TEST(ObtainCopyTest, StagedNameAsTheSource)
{
    UPDATE_TestDir stDir("obtain");
    UPDATE_TestLog stLog(stDir.File("update.log"));
    const std::string stStaged = stDir.File("Program.bin");
    UPDATE_TestPackagePlace stPlace(stStaged);
    const std::string stBytes = PackageOf(5000, 's');
    UPDATE_WriteTestFile(stStaged, stBytes);
    ASSERT_EQ(chmod(stStaged.c_str(), 0666), 0);
    UPDATE_REQUEST_S stReq = {};
    stReq.TransType = UPDATE_TRANS_WEB;
    stReq.PathFlag = 1;
    (void)UPDATE_CopyText(stReq.FilePath, stDir.Path().c_str());
    UPDATE_PACKAGE_S stPkg = {};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ObtainPackage(&stReq, false, &stPkg), 0);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(stPkg.eFrom, UPDATE_HELD_COPIED);
    EXPECT_EQ(UPDATE_ReadTestFile(stStaged), stBytes);
    struct stat stInfo = {};
    ASSERT_EQ(lstat(stStaged.c_str(), &stInfo), 0);
    EXPECT_EQ(stInfo.st_mode & 07777, 0600U);
    EXPECT_EQ(stInfo.st_nlink, 1U);
    EXPECT_TRUE(UPDATE_IsHeldAtItsName(&stPkg));
}

/* A staged package's folder without room for the copy: refused before
 * anything is written, with the numbers; nothing is left there. */
TEST(ObtainCopyTest, NoRoomIsRefusedFirst)
{
    UPDATE_TestDir stDir("obtain");
    if (UPDATE_EnterPrivateMounts() != 0 ||
        mount("update-test-tmp", stDir.Path().c_str(), "tmpfs", 0, "size=64k,mode=1777") != 0)
    {
        GTEST_SKIP() << "no private tmpfs";
    }
    UPDATE_TestDir stSource("obtain-source");
    UPDATE_TestLog stLog(stSource.File("update.log"));
    const std::string stStaged = stDir.File("Program.bin");
    UPDATE_TestPackagePlace stPlace(stStaged);
    g_pfnPackageLook = UPDATE_LookAtPackage;
    UPDATE_WriteTestFile(stSource.File("Program.bin"), PackageOf(200000, 'r'));
    UPDATE_REQUEST_S stReq = {};
    stReq.TransType = UPDATE_TRANS_LOCAL;
    stReq.PathFlag = 1;
    (void)UPDATE_CopyText(stReq.FilePath, stSource.Path().c_str());
    UPDATE_PACKAGE_S stPkg = {};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ObtainPackage(&stReq, false, &stPkg), -1);
    const std::string stConsole = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(stConsole.find("no room for a copy of " + stSource.File("Program.bin") + " in " +
                             stDir.Path().string() + ": "),
              std::string::npos)
        << stConsole;
    EXPECT_NE(stConsole.find(" bytes needed with the updater's copy, "), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(stDir.Path()));
    (void)umount2(stDir.Path().c_str(), MNT_DETACH);
}

} // namespace
