/* Helpers shared by the unit tests: a scratch folder of the test's own,
 * whole-file reads and writes, and the log file opened on a scratch file. */
#ifndef UPDATE_TEST_SUPPORT_H
#define UPDATE_TEST_SUPPORT_H

#include "common/update_log.h"

#include "fetch/update_http.h"
#include "fetch/update_obtain.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/* A fresh folder /tmp/<prefix>-XXXXXX, removed with its files at the end of
 * its scope. */
class UPDATE_TestDir
{
  public:
    explicit UPDATE_TestDir(const std::string &stPrefix = "update-test")
    {
        std::string stTemplate = "/tmp/" + stPrefix + "-XXXXXX";
        if (mkdtemp(stTemplate.data()) != nullptr)
        {
            m_stPath = stTemplate;
        }
        EXPECT_FALSE(m_stPath.empty()) << "mkdtemp failed";
    }
    ~UPDATE_TestDir()
    {
        if (!m_stPath.empty())
        {
            std::error_code stErr;
            std::filesystem::remove_all(m_stPath, stErr);
        }
    }
    UPDATE_TestDir(const UPDATE_TestDir &) = delete;
    UPDATE_TestDir &operator=(const UPDATE_TestDir &) = delete;

    const std::filesystem::path &Path() const
    {
        return m_stPath;
    }
    std::string File(const std::string &stName) const
    {
        return (m_stPath / stName).string();
    }

  private:
    std::filesystem::path m_stPath;
};

/* The look at a local package of a test: the build machine's file systems
 * taken for the device's RAM, so that a root-owned package in a scratch
 * folder is installed where it lies, as on the device. */
inline void UPDATE_LookAsInRam(const char *pszPath, UPDATE_PKG_LOOK_S *pstLook)
{
    UPDATE_LookAtPackage(pszPath, pstLook);
    pstLook->bInRam = true;
}

/* For the life of the scope: local packages looked at with
 * UPDATE_LookAsInRam, and the staged package at pszStaged (a scratch path;
 * never the device's /tmp/Program.bin on the build machine). */
class UPDATE_TestPackagePlace
{
  public:
    explicit UPDATE_TestPackagePlace(const std::string &stStaged)
        : m_stStaged(stStaged), m_stSavedEnv(g_stFetchEnv), m_pfnSavedLook(g_pfnPackageLook)
    {
        g_stFetchEnv.pszStagedFile = m_stStaged.c_str();
        g_pfnPackageLook = UPDATE_LookAsInRam;
    }
    ~UPDATE_TestPackagePlace()
    {
        g_stFetchEnv = m_stSavedEnv;
        g_pfnPackageLook = m_pfnSavedLook;
    }
    UPDATE_TestPackagePlace(const UPDATE_TestPackagePlace &) = delete;
    UPDATE_TestPackagePlace &operator=(const UPDATE_TestPackagePlace &) = delete;

  private:
    std::string m_stStaged;
    UPDATE_FETCH_ENV_S m_stSavedEnv;
    UPDATE_PKG_LOOK_PFN m_pfnSavedLook;
};

inline void UPDATE_WriteTestFile(const std::string &stPath, const std::string &stBytes)
{
    std::ofstream stOut(stPath, std::ios::binary | std::ios::trunc);
    stOut.write(stBytes.data(), static_cast<std::streamsize>(stBytes.size()));
    EXPECT_TRUE(stOut.good()) << stPath;
}

inline std::string UPDATE_ReadTestFile(const std::string &stPath)
{
    std::ifstream stIn(stPath, std::ios::binary);
    std::ostringstream stBytes;
    stBytes << stIn.rdbuf();
    return stBytes.str();
}

inline std::vector<std::string> UPDATE_ReadTestLines(const std::string &stPath)
{
    std::vector<std::string> astLines;
    std::ifstream stIn(stPath);
    for (std::string stLine; std::getline(stIn, stLine);)
    {
        astLines.push_back(stLine);
    }
    return astLines;
}

/* 0 once this process has mounts of its own (a private copy of the mount
 * tree, so that a test may mount over /tmp or /var/log), else the errno. */
inline int UPDATE_EnterPrivateMounts()
{
    static int s_iResult = -1;
    if (s_iResult < 0)
    {
        s_iResult = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                        ? 0
                        : errno;
    }
    return s_iResult;
}

/* g_pfUpdateLog opened on stPath for the holder's life. */
class UPDATE_TestLog
{
  public:
    explicit UPDATE_TestLog(const std::string &stPath) : m_stPath(stPath)
    {
        g_pfUpdateLog = UPDATE_OpenLogFile(m_stPath.c_str());
        EXPECT_NE(g_pfUpdateLog, nullptr) << m_stPath;
    }
    ~UPDATE_TestLog()
    {
        Close();
    }
    UPDATE_TestLog(const UPDATE_TestLog &) = delete;
    UPDATE_TestLog &operator=(const UPDATE_TestLog &) = delete;

    void Close()
    {
        if (g_pfUpdateLog != nullptr)
        {
            (void)fclose(g_pfUpdateLog);
            g_pfUpdateLog = nullptr;
        }
    }
    /* What the log holds: every entry is flushed, so no close is needed. */
    std::string Text() const
    {
        return UPDATE_ReadTestFile(m_stPath);
    }

  private:
    std::string m_stPath;
};

#endif
