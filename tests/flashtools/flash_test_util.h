/* Helpers of the flash tool tests: a scratch directory, whole-file reads and
 * writes, capture of standard output, and runs of the built executable. */
#ifndef FLASH_TEST_UTIL_H
#define FLASH_TEST_UTIL_H

#include <functional>
#include <string>
#include <vector>

/* A fresh directory under /tmp, removed with its files at the end of scope. */
class FLASHTEST_TempDir
{
  public:
    FLASHTEST_TempDir();
    ~FLASHTEST_TempDir();
    FLASHTEST_TempDir(const FLASHTEST_TempDir &) = delete;
    FLASHTEST_TempDir &operator=(const FLASHTEST_TempDir &) = delete;

    const std::string &Path() const
    {
        return m_strPath;
    }
    std::string File(const std::string &strName) const
    {
        return m_strPath + "/" + strName;
    }

  private:
    std::string m_strPath;
};

void FLASHTEST_WriteFile(const std::string &strPath, const std::string &strData);
std::string FLASHTEST_ReadFile(const std::string &strPath);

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
