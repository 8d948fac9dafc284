/* Scratch folders and hand-made package files for the package tests. */
#ifndef PACKAGE_FIXTURE_H
#define PACKAGE_FIXTURE_H

#include "package/update_package.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

/* A folder of its own under /tmp, removed after the test. */
class PackageDirTest : public testing::Test
{
  protected:
    std::string PathOf(const char *pszName) const
    {
        return m_stDir.File(pszName);
    }
    std::string WriteFile(const char *pszName, const std::string &stBytes) const
    {
        std::string stPath = PathOf(pszName);
        UPDATE_WriteTestFile(stPath, stBytes);
        return stPath;
    }
    static std::string ReadFile(const std::string &stPath)
    {
        return UPDATE_ReadTestFile(stPath);
    }

    UPDATE_TestDir m_stDir{"update-package"};
};

/* Builds package bytes by hand: a zero header of 4096 bytes whose fields are
 * set one by one, and the payload after it. */
struct PackageBytes
{
    std::string stBytes = std::string(UPDATE_PACKAGE_HEAD_SIZE, '\0');

    void SetText(std::size_t ulOffset, const std::string &stText)
    {
        if (stBytes.size() < ulOffset + stText.size())
        {
            stBytes.resize(ulOffset + stText.size(), '\0');
        }
        stBytes.replace(ulOffset, stText.size(), stText);
    }
    void SetU32(std::size_t ulOffset, std::uint32_t uValue)
    {
        if (stBytes.size() < ulOffset + 4)
        {
            stBytes.resize(ulOffset + 4, '\0');
        }
        for (int iByte = 0; iByte < 4; iByte++)
        {
            stBytes[ulOffset + iByte] = static_cast<char>((uValue >> (8 * iByte)) & 0xFF);
        }
    }
    void SetCount(std::uint32_t uCount)
    {
        SetU32(UPDATE_SUB_IMAGE_COUNT_OFFSET, uCount);
    }
    void SetSlot(std::size_t ulSlot, const std::string &stName, std::uint32_t uLength,
                 std::uint32_t uOffset, std::uint32_t uFlashOffset)
    {
        std::size_t ulBase = UPDATE_FILE_TABLE_OFFSET + ulSlot * sizeof(UPDATE_FILE_STRUCT_S);
        SetText(ulBase, stName);
        SetU32(ulBase + 128, uLength);
        SetU32(ulBase + 132, uOffset);
        SetU32(ulBase + 136, uFlashOffset);
    }
};

#endif
