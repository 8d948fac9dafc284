/* A device of the test's own for the customization steps: the store, the
 * capability file and the staging folder inside a scratch folder, and
 * stand-ins for loadtools and flash_tool found first on PATH, which record
 * their command lines in one file and keep copies of the files they get.
 * unzip is the platform's, busybox's. Also a writer of small ZIP archives. */
#ifndef CUSTOM_FIXTURE_H
#define CUSTOM_FIXTURE_H

#include "common/update_log.h"
#include "custom/update_manu.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

constexpr const char *CUSTOM_TEST_NVRAM = "DEVICE_SERIAL_NUMBER:DEV0001\n"
                                          "MAC_ADDRESS:00:11:22:33:44:55\n"
                                          "BOARD_SERIAL_NUMBER:BRD0001\n";
constexpr const char *CUSTOM_TEST_BUSYBOX = "/bin/busybox";

class CustomTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::filesystem::create_directory(Path("bin"));
        std::filesystem::create_directory(Path("tmp"));
        m_stNvram = Path("nvram");
        m_stDevCap = Path("devcap.xml");
        m_stTmp = Path("tmp");
        m_stOem = Path("tmp/oem");
        m_stManuTmp = Path("tmp/oem/manuinfoTmp.txt");
        m_stLangCfg = Path("tmp/cfginfo.txt");
        m_stPaths = {m_stNvram.c_str(), m_stDevCap.c_str(),  m_stTmp.c_str(),
                     m_stOem.c_str(),   m_stManuTmp.c_str(), m_stLangCfg.c_str()};
        g_pstCustomPaths = &m_stPaths;
        UPDATE_WriteTestFile(m_stNvram, CUSTOM_TEST_NVRAM);

        /* A stand-in's status for a kind of call is the content of
         * fail.<tool>.<word>, 0 without that file. */
        std::string stDir = m_stDir.Path().string();
        AddTool("loadtools", "echo \"loadtools $*\" >>" + stDir + "/calls\n" + "cp \"$1\" " +
                                 stDir + "/loaded.\"$2\"\n" + "f=" + stDir +
                                 "/fail.loadtools.\"$2\"\n" +
                                 "[ -f \"$f\" ] && exit $(cat \"$f\")\n" + "exit 0\n");
        AddTool("flash_tool", "echo \"flash_tool $*\" >>" + stDir + "/calls\n" + "cp \"$2\" " +
                                  stDir + "/written.\"${2##*/}\"\n" + "f=" + stDir +
                                  "/fail.flash_tool.\"${2##*/}\"\n" +
                                  "[ -f \"$f\" ] && exit $(cat \"$f\")\n" + "exit 0\n");
        std::filesystem::create_symlink(CUSTOM_TEST_BUSYBOX, Path("bin/unzip"));
        const char *pszPath = getenv("PATH");
        m_stSavedPath = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
        setenv("PATH", (Path("bin") + ":" + m_stSavedPath).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", m_stSavedPath.c_str(), 1);
        g_pstCustomPaths = &g_stCustomDevicePaths;
    }

    std::string Path(const std::string &stName) const
    {
        return m_stDir.File(stName);
    }
    std::string Write(const std::string &stName, const std::string &stText) const
    {
        std::string stPath = Path(stName);
        UPDATE_WriteTestFile(stPath, stText);
        return stPath;
    }
    /* The stand-ins' command lines, one a line, in the order they ran. */
    std::string Calls() const
    {
        return UPDATE_ReadTestFile(Path("calls"));
    }
    void FailTool(const std::string &stTool, const std::string &stWord, int iStatus) const
    {
        Write("fail." + stTool + "." + stWord, std::to_string(iStatus));
    }
    bool Exists(const std::string &stName) const
    {
        return std::filesystem::exists(std::filesystem::symlink_status(Path(stName)));
    }

    UPDATE_TestDir m_stDir{"update-custom"};
    UPDATE_TestLog m_stLog{m_stDir.File("update.log")};
    std::string m_stNvram, m_stDevCap, m_stTmp, m_stOem, m_stManuTmp, m_stLangCfg;
    UPDATE_CUSTOM_PATHS_S m_stPaths{};

  private:
    void AddTool(const std::string &stName, const std::string &stBody) const
    {
        std::string stPath = Path("bin/" + stName);
        UPDATE_WriteTestFile(stPath, "#!/bin/sh\n" + stBody);
        std::filesystem::permissions(stPath, std::filesystem::perms::owner_all);
    }

    std::string m_stSavedPath;
};

/* One member of a stored (uncompressed) ZIP archive. pszLocalName, when set,
 * is the name of the local record in place of the central directory's;
 * bStreamed puts CRC and sizes into a descriptor after the data, as a zip
 * tool writing to a pipe does. stExtra and stComment go into the central
 * directory's entry after the name. */
struct CUSTOM_ZIP_MEMBER_S
{
    std::string stName;
    std::string stData = {};
    bool bSymlink = false;
    const char *pszLocalName = nullptr;
    bool bStreamed = false;
    std::string stExtra = {};
    std::string stComment = {};
    /* When not 0, the uncompressed size that the central directory's entry
     * or the local record announces in place of the data's. */
    std::uint32_t uCentralSize = 0;
    std::uint32_t uLocalSize = 0;
};

inline std::uint32_t CustomZipCrc(const std::string &stData)
{
    std::uint32_t uCrc = 0xffffffffU;
    for (unsigned char ucByte : stData)
    {
        uCrc ^= ucByte;
        for (int iBit = 0; iBit < 8; iBit++)
        {
            uCrc = (uCrc >> 1) ^ ((uCrc & 1U) != 0 ? 0xedb88320U : 0U);
        }
    }
    return ~uCrc;
}

inline void CustomPut(std::string &stOut, std::uint32_t uValue, int iBytes)
{
    for (int iByte = 0; iByte < iBytes; iByte++)
    {
        stOut.push_back(static_cast<char>((uValue >> (8 * iByte)) & 0xff));
    }
}

/* The bytes of a ZIP archive made on a Unix host: regular files 0644,
 * symbolic links 0777 whose data is the target. */
inline std::string CustomZip(const std::vector<CUSTOM_ZIP_MEMBER_S> &astMembers)
{
    std::string stOut;
    std::string stCentral;
    for (const CUSTOM_ZIP_MEMBER_S &stMember : astMembers)
    {
        const std::string &stName = stMember.stName;
        std::string stLocal = stMember.pszLocalName != nullptr ? stMember.pszLocalName : stName;
        std::uint32_t uCrc = CustomZipCrc(stMember.stData);
        auto ulSize = static_cast<std::uint32_t>(stMember.stData.size());
        auto ulOffset = static_cast<std::uint32_t>(stOut.size());
        std::uint32_t uFlags = stMember.bStreamed ? 0x0008U : 0U;
        std::uint32_t uLocalCrc = stMember.bStreamed ? 0U : uCrc;
        std::uint32_t ulLocalSize = stMember.bStreamed ? 0U : ulSize;
        CustomPut(stOut, 0x04034b50, 4);
        CustomPut(stOut, 20, 2); /* version needed */
        CustomPut(stOut, uFlags, 2);
        CustomPut(stOut, 0, 2); /* stored */
        CustomPut(stOut, 0, 4); /* time and date */
        CustomPut(stOut, uLocalCrc, 4);
        CustomPut(stOut, ulLocalSize, 4);
        CustomPut(stOut, stMember.uLocalSize != 0 ? stMember.uLocalSize : ulLocalSize, 4);
        CustomPut(stOut, static_cast<std::uint32_t>(stLocal.size()), 2);
        CustomPut(stOut, 0, 2);
        stOut += stLocal + stMember.stData;
        if (stMember.bStreamed)
        {
            CustomPut(stOut, 0x08074b50, 4);
            CustomPut(stOut, uCrc, 4);
            CustomPut(stOut, ulSize, 4);
            CustomPut(stOut, ulSize, 4);
        }

        std::uint32_t uMode = stMember.bSymlink ? 0120777U : 0100644U;
        CustomPut(stCentral, 0x02014b50, 4);
        CustomPut(stCentral, 0x031e, 2); /* made by: Unix, 3.0 */
        CustomPut(stCentral, 20, 2);
        CustomPut(stCentral, uFlags, 2);
        CustomPut(stCentral, 0, 2);
        CustomPut(stCentral, 0, 4);
        CustomPut(stCentral, uCrc, 4);
        CustomPut(stCentral, ulSize, 4);
        CustomPut(stCentral, stMember.uCentralSize != 0 ? stMember.uCentralSize : ulSize, 4);
        CustomPut(stCentral, static_cast<std::uint32_t>(stName.size()), 2);
        CustomPut(stCentral, static_cast<std::uint32_t>(stMember.stExtra.size()), 2);
        CustomPut(stCentral, static_cast<std::uint32_t>(stMember.stComment.size()), 2);
        CustomPut(stCentral, 0, 2); /* disk */
        CustomPut(stCentral, 0, 2); /* internal attributes */
        CustomPut(stCentral, uMode << 16, 4);
        CustomPut(stCentral, ulOffset, 4);
        stCentral += stName + stMember.stExtra + stMember.stComment;
    }
    auto ulCentralOffset = static_cast<std::uint32_t>(stOut.size());
    stOut += stCentral;
    CustomPut(stOut, 0x06054b50, 4);
    CustomPut(stOut, 0, 4);
    CustomPut(stOut, static_cast<std::uint32_t>(astMembers.size()), 2);
    CustomPut(stOut, static_cast<std::uint32_t>(astMembers.size()), 2);
    CustomPut(stOut, static_cast<std::uint32_t>(stCentral.size()), 4);
    CustomPut(stOut, ulCentralOffset, 4);
    CustomPut(stOut, 0, 2);
    return stOut;
}

#endif
