// Multi-call program of the lab guest, chosen by the name it is run as:
//
//   nandwrite -o|-p DEV -g OFFSET -l LENGTH -m FILE
//       stand-in for the platform's NAND writer: writes LENGTH bytes of FILE from
//       OFFSET page by page into DEV from its start, skips bad blocks, pads the
//       last page with 0xFF; exit 0 only when everything was written.
//   loadtools FILE ManuInfo|CfgInfo
//       stand-in for the configuration tool: keeps a copy of FILE in
//       /var/lab/loadtools/<kind>.
//   flash_tool w FILE
//       stand-in for the resource writer: writes boot logos and the resource
//       archive into the partition that /var/lab/flash_tool.conf names for them.
//   daemon, core
//       idle processes that stand for the recorder's application.
//   labtool COMMAND [ARG...]
//       helpers of the lab driver and of scenarios: the table LAB_COMMANDS at
//       the end, whose rows "labtool -h" prints.
//
// Each stand-in appends its arguments to /var/lab/calls/<name> and its exit
// status to /var/lab/calls/<name>.exit. When /var/lab/fail/<name> holds "N S",
// its first N runs do nothing but exit with status S.
//
// Built alone by lab/setup, with the updater's src/ on the include path for
// its holders.

#include "common/update_io.h"
#include "common/update_raii.h"
#include "common/update_sha256.h"
#include "package/update_crc.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// pidfd_open and pidfd_send_signal by their system calls: the ARM cross C
// library has no wrappers for them.
int PidFdOpen(pid_t iPid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, iPid, 0));
}

int PidFdSignal(int iPidFd, int iSig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, iPidFd, iSig, nullptr, 0));
}

// The updater's holders close what they hold when they go out of scope and
// keep errno across their close; a directory stream is held the same way.
using LAB_DirHolder = UPDATE_StreamHolder<DIR, closedir>;

constexpr const char *LAB_STATE_DIR = "/var/lab";
constexpr std::size_t LAB_USAGE_LEN = 128; // "labtool NAME ARGS" of one command

// A program of this one: a stand-in chosen by the name it is run as, or a
// command of the lab tool chosen by its first argument.
struct LAB_COMMAND_S
{
    const char *pszName;
    int (*pfnRun)(int argc, char **argv); // argv[0] is the program, as given
    const char *pszArgs;                  // its arguments, as the usage names them
    int iArgc; // the argc a command needs, or 0 when it checks its own arguments
};

const char *g_pszTool = "labtool";
bool g_bStandIn = false; // a stand-in records its exit status
const LAB_COMMAND_S *g_pstCommand = nullptr;

void Mkdirs(const std::string &strPath)
{
    for (size_t i = 1; i <= strPath.size(); i++)
    {
        if (i == strPath.size() || strPath[i] == '/')
        {
            mkdir(strPath.substr(0, i).c_str(), 0755);
        }
    }
}

void AppendLine(const std::string &strPath, const std::string &strLine)
{
    if (UPDATE_FileHolder stFile(std::fopen(strPath.c_str(), "ae")); stFile.IsOpen())
    {
        std::fprintf(stFile.Get(), "%s\n", strLine.c_str());
    }
}

std::string ReadText(const std::string &strPath)
{
    std::string strText;
    if (UPDATE_FileHolder stFile(std::fopen(strPath.c_str(), "re")); stFile.IsOpen())
    {
        char szBuf[512];
        size_t n;
        while ((n = std::fread(szBuf, 1, sizeof(szBuf), stFile.Get())) > 0)
        {
            strText.append(szBuf, n);
        }
    }
    return strText;
}

[[noreturn]] void Finish(int iStatus)
{
    if (g_bStandIn)
    {
        AppendLine(std::string(LAB_STATE_DIR) + "/calls/" + g_pszTool + ".exit",
                   std::to_string(iStatus));
    }
    std::exit(iStatus);
}

[[noreturn]] void Die(const char *pszFmt, const char *pszArg = "")
{
    int iErr = errno;
    std::fprintf(stderr, "%s: ", g_pszTool);
    std::fprintf(stderr, pszFmt, pszArg);
    if (iErr != 0)
    {
        std::fprintf(stderr, " (%s)", std::strerror(iErr));
    }
    std::fprintf(stderr, "\n");
    Finish(1);
}

// "labtool NAME ARGS" of a command, "NAME ARGS" of a stand-in.
void FormatCommand(char *pszBuf, std::size_t uLen, const LAB_COMMAND_S &stCmd, bool bStandIn)
{
    (void)std::snprintf(pszBuf, uLen, "%s%s%s%s", bStandIn ? "" : "labtool ", stCmd.pszName,
                        stCmd.pszArgs[0] != '\0' ? " " : "", stCmd.pszArgs);
}

// Ends the running program with its own usage line.
[[noreturn]] void DieUsage()
{
    char szUsage[LAB_USAGE_LEN] = {};
    FormatCommand(szUsage, sizeof(szUsage), *g_pstCommand, g_bStandIn);
    errno = 0;
    Die("usage: %s", szUsage);
}

// Records the call and applies the injected failure of this stand-in, if any.
void RecordCall(int argc, char **argv)
{
    std::string strCalls = std::string(LAB_STATE_DIR) + "/calls";
    Mkdirs(strCalls);
    std::string strLine;
    for (int i = 1; i < argc; i++)
    {
        strLine += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    AppendLine(strCalls + "/" + g_pszTool, strLine);

    std::string strFail = ReadText(std::string(LAB_STATE_DIR) + "/fail/" + g_pszTool);
    unsigned uTimes = 0;
    int iStatus = 1;
    if (std::sscanf(strFail.c_str(), "%u %d", &uTimes, &iStatus) < 1)
    {
        return;
    }
    std::string strRuns = std::string(LAB_STATE_DIR) + "/fail/" + g_pszTool + ".runs";
    unsigned uRuns = static_cast<unsigned>(std::strtoul(ReadText(strRuns).c_str(), nullptr, 10));
    uRuns++;
    if (UPDATE_FileHolder stFile(std::fopen(strRuns.c_str(), "we")); stFile.IsOpen())
    {
        std::fprintf(stFile.Get(), "%u\n", uRuns);
    }
    if (uRuns <= uTimes)
    {
        std::fprintf(stderr, "%s: injected failure %u of %u\n", g_pszTool, uRuns, uTimes);
        Finish(iStatus);
    }
}

unsigned long ParseNumber(const char *pszText, const char *pszWhat)
{
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long ulValue = std::strtoul(pszText, &pszEnd, 0);
    if (errno != 0 || pszEnd == pszText || *pszEnd != '\0')
    {
        errno = 0;
        Die("bad %s", pszWhat);
    }
    return ulValue;
}

struct Mtd
{
    UPDATE_FdHolder stFd;
    mtd_info_user stInfo{};
};

Mtd OpenMtd(const char *pszDev, int iFlags)
{
    Mtd stMtd;
    stMtd.stFd.Reset(open(pszDev, iFlags | O_CLOEXEC));
    if (!stMtd.stFd.IsOpen())
    {
        Die("cannot open %s", pszDev);
    }
    if (ioctl(stMtd.stFd.Get(), MEMGETINFO, &stMtd.stInfo) != 0)
    {
        Die("%s is not an MTD device", pszDev);
    }
    return stMtd;
}

bool IsBad(const Mtd &stMtd, uint32_t ulBlockStart)
{
    loff_t llOffset = ulBlockStart;
    int iRet = ioctl(stMtd.stFd.Get(), MEMGETBADBLOCK, &llOffset);
    if (iRet < 0 && errno != EOPNOTSUPP)
    {
        Die("MEMGETBADBLOCK failed");
    }
    return iRet > 0;
}

// Writes data from the start of the device in pages, skipping bad blocks; the
// last page is padded with 0xFF. With bErase every used block is erased first.
void WriteSkippingBad(const Mtd &stMtd, const char *pszDev, const std::vector<uint8_t> &vData,
                      bool bErase)
{
    uint32_t ulPage = stMtd.stInfo.writesize ? stMtd.stInfo.writesize : 1;
    uint32_t ulBlock = stMtd.stInfo.erasesize;
    size_t uDone = 0;
    std::vector<uint8_t> vPage(ulPage);
    for (uint32_t ulStart = 0; uDone < vData.size(); ulStart += ulBlock)
    {
        if (ulStart >= stMtd.stInfo.size)
        {
            errno = 0;
            Die("%s is too small for the data", pszDev);
        }
        if (IsBad(stMtd, ulStart))
        {
            std::fprintf(stdout, "Bad block at %x, skipping\n", ulStart);
            continue;
        }
        if (bErase)
        {
            erase_info_user stErase{ulStart, ulBlock};
            if (ioctl(stMtd.stFd.Get(), MEMERASE, &stErase) != 0)
            {
                Die("erase failed on %s", pszDev);
            }
        }
        for (uint32_t ulPos = 0; ulPos < ulBlock && uDone < vData.size(); ulPos += ulPage)
        {
            size_t uChunk = std::min<size_t>(ulPage, vData.size() - uDone);
            std::memset(vPage.data(), 0xff, ulPage);
            std::memcpy(vPage.data(), vData.data() + uDone, uChunk);
            if (pwrite(stMtd.stFd.Get(), vPage.data(), ulPage,
                       static_cast<off_t>(ulStart) + ulPos) != static_cast<ssize_t>(ulPage))
            {
                Die("write failed on %s", pszDev);
            }
            uDone += uChunk;
        }
    }
}

std::vector<uint8_t> ReadRange(const char *pszFile, unsigned long ulOffset, unsigned long ulLength)
{
    UPDATE_FdHolder stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        Die("cannot open %s", pszFile);
    }
    std::vector<uint8_t> vData(ulLength);
    size_t uDone = 0;
    while (uDone < ulLength)
    {
        ssize_t n = pread(stFd.Get(), vData.data() + uDone, ulLength - uDone,
                          static_cast<off_t>(ulOffset + uDone));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            errno = 0;
            Die("%s is shorter than the range to write", pszFile);
        }
        uDone += static_cast<size_t>(n);
    }
    return vData;
}

int NandWrite(int argc, char **argv)
{
    const char *pszDev = nullptr;
    const char *pszFile = nullptr;
    const char *pszOffset = nullptr;
    const char *pszLength = nullptr;
    bool bMode = false;
    for (int i = 1; i < argc; i++)
    {
        std::string strArg = argv[i];
        if (strArg == "-o" || strArg == "-p")
        {
            bMode = true;
        }
        else if ((strArg == "-g" || strArg == "-l" || strArg == "-m") && i + 1 < argc)
        {
            const char *pszValue = argv[++i];
            (strArg == "-g" ? pszOffset : strArg == "-l" ? pszLength : pszFile) = pszValue;
        }
        else if (strArg[0] != '-' && pszDev == nullptr)
        {
            pszDev = argv[i];
        }
        else
        {
            errno = 0;
            Die("unexpected argument %s", argv[i]);
        }
    }
    if (!bMode || pszDev == nullptr || pszFile == nullptr || pszOffset == nullptr ||
        pszLength == nullptr)
    {
        DieUsage();
    }
    std::vector<uint8_t> vData =
        ReadRange(pszFile, ParseNumber(pszOffset, "offset"), ParseNumber(pszLength, "length"));
    Mtd stMtd = OpenMtd(pszDev, O_RDWR);
    WriteSkippingBad(stMtd, pszDev, vData, false);
    return 0;
}

int LoadTools(int argc, char **argv)
{
    if (argc != 3 ||
        (std::strcmp(argv[2], "ManuInfo") != 0 && std::strcmp(argv[2], "CfgInfo") != 0))
    {
        DieUsage();
    }
    std::string strText = ReadText(argv[1]);
    if (access(argv[1], R_OK) != 0)
    {
        Die("cannot read %s", argv[1]);
    }
    std::string strDir = std::string(LAB_STATE_DIR) + "/loadtools";
    Mkdirs(strDir);
    UPDATE_FileHolder stFile(std::fopen((strDir + "/" + argv[2]).c_str(), "we"));
    if (!stFile.IsOpen() ||
        std::fwrite(strText.data(), 1, strText.size(), stFile.Get()) != strText.size())
    {
        Die("cannot keep %s", argv[1]);
    }
    return 0;
}

// /var/lab/flash_tool.conf: lines "<file name prefix> <device>".
int FlashTool(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], "w") != 0)
    {
        DieUsage();
    }
    const char *pszBase = std::strrchr(argv[2], '/');
    pszBase = pszBase ? pszBase + 1 : argv[2];
    std::string strConf = ReadText(std::string(LAB_STATE_DIR) + "/flash_tool.conf");
    std::string strDev;
    size_t uPos = 0;
    while (uPos < strConf.size() && strDev.empty())
    {
        size_t uEnd = strConf.find('\n', uPos);
        std::string strLine =
            strConf.substr(uPos, uEnd == std::string::npos ? std::string::npos : uEnd - uPos);
        uPos = (uEnd == std::string::npos) ? strConf.size() : uEnd + 1;
        size_t uBlank = strLine.find(' ');
        if (uBlank != std::string::npos && std::strncmp(pszBase, strLine.c_str(), uBlank) == 0)
        {
            strDev = strLine.substr(uBlank + 1);
        }
    }
    if (strDev.empty())
    {
        errno = 0;
        Die("no storage area for %s", pszBase);
    }
    struct stat stStat
    {
    };
    if (stat(argv[2], &stStat) != 0)
    {
        Die("cannot read %s", argv[2]);
    }
    std::vector<uint8_t> vData = ReadRange(argv[2], 0, static_cast<unsigned long>(stStat.st_size));
    Mtd stMtd = OpenMtd(strDev.c_str(), O_RDWR);
    WriteSkippingBad(stMtd, strDev.c_str(), vData, true);
    return 0;
}

// The fill pattern: a byte that depends on its offset inside the device, so that
// a shifted or misplaced copy does not match.
uint8_t PatternByte(uint64_t ullOffset)
{
    return static_cast<uint8_t>((ullOffset ^ (ullOffset >> 8) ^ (ullOffset >> 16) ^ 0xa5) & 0xff);
}

int MtdInfo(int argc, char **argv)
{
    for (int i = 2; i < argc; i++)
    {
        Mtd stMtd = OpenMtd(argv[i], O_RDONLY);
        const mtd_info_user &st = stMtd.stInfo;
        std::string strBad;
        for (uint32_t ulStart = 0; st.erasesize != 0 && ulStart < st.size; ulStart += st.erasesize)
        {
            if (IsBad(stMtd, ulStart))
            {
                strBad += (strBad.empty() ? "" : ",") + std::to_string(ulStart / st.erasesize);
            }
        }
        std::printf(
            "%s type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=0x%x oobsize=%u bad=%s\n",
            argv[i], st.type, st.flags, st.size, st.erasesize, st.writesize, st.oobsize,
            strBad.empty() ? "-" : strBad.c_str());
    }
    return 0;
}

int Fill(int argc, char **argv)
{
    if (argc != 4)
    {
        DieUsage();
    }
    Mtd stMtd = OpenMtd(argv[2], O_RDWR);
    // A file's bytes from the start of the device, the pattern after them.
    std::string strImage;
    bool bImage = argv[3][0] == '/';
    if (bImage)
    {
        strImage = ReadText(argv[3]);
        if (strImage.size() > stMtd.stInfo.size)
        {
            errno = 0;
            Die("%s does not fit into the device", argv[3]);
        }
    }
    bool bPattern = bImage || std::strcmp(argv[3], "pattern") == 0;
    uint8_t ucByte = bPattern ? 0 : static_cast<uint8_t>(ParseNumber(argv[3], "fill byte"));
    uint32_t ulBlock = stMtd.stInfo.erasesize;
    std::vector<uint8_t> vBlock(ulBlock);
    for (uint32_t ulStart = 0; ulStart < stMtd.stInfo.size; ulStart += ulBlock)
    {
        if (IsBad(stMtd, ulStart))
        {
            continue;
        }
        erase_info_user stErase{ulStart, ulBlock};
        if (ioctl(stMtd.stFd.Get(), MEMERASE, &stErase) != 0)
        {
            Die("erase failed on %s", argv[2]);
        }
        if (!bPattern && ucByte == 0xff)
        {
            continue;
        }
        for (uint32_t i = 0; i < ulBlock; i++)
        {
            uint64_t ullAt = static_cast<uint64_t>(ulStart) + i;
            vBlock[i] = ullAt < strImage.size() ? static_cast<uint8_t>(strImage[ullAt])
                        : bPattern              ? PatternByte(ullAt)
                                                : ucByte;
        }
        if (pwrite(stMtd.stFd.Get(), vBlock.data(), ulBlock, ulStart) !=
            static_cast<ssize_t>(ulBlock))
        {
            Die("write failed on %s", argv[2]);
        }
    }
    return 0;
}

// The errno name of a failed request, "ok" for one that succeeded.
const char *ProbeResult(bool bOk)
{
    if (bOk)
    {
        return "ok";
    }
    switch (errno)
    {
    case EIO:
        return "EIO";
    case EROFS:
        return "EROFS";
    case EINVAL:
        return "EINVAL";
    default:
        return "other";
    }
}

// cutprobe DEV: after a power cut, tries what a process could still ask of
// the chip: a read of the first page of DEV, a write of zeros over it and an
// erase of its first block; prints "probe read R write W erase E" (each
// "ok" or the error's name). Status 0 when all three were refused.
int CutProbe(int /*argc*/, char **argv)
{
    Mtd stMtd = OpenMtd(argv[2], O_RDWR);
    uint32_t ulPage = stMtd.stInfo.writesize != 0 ? stMtd.stInfo.writesize : 1;
    std::vector<uint8_t> vPage(ulPage, 0);
    bool bRead = pread(stMtd.stFd.Get(), vPage.data(), ulPage, 0) == static_cast<ssize_t>(ulPage);
    const char *pszRead = ProbeResult(bRead);
    std::fill(vPage.begin(), vPage.end(), 0);
    bool bWrite = pwrite(stMtd.stFd.Get(), vPage.data(), ulPage, 0) == static_cast<ssize_t>(ulPage);
    const char *pszWrite = ProbeResult(bWrite);
    erase_info_user stErase{0, stMtd.stInfo.erasesize};
    bool bErase = ioctl(stMtd.stFd.Get(), MEMERASE, &stErase) == 0;
    const char *pszErase = ProbeResult(bErase);
    std::printf("probe read %s write %s erase %s\n", pszRead, pszWrite, pszErase);
    return bRead || bWrite || bErase ? 1 : 0;
}

// Copies a byte range of a device or file into OUT.
int Slice(int argc, char **argv)
{
    if (argc != 6)
    {
        DieUsage();
    }
    std::vector<uint8_t> vData =
        ReadRange(argv[2], ParseNumber(argv[3], "offset"), ParseNumber(argv[4], "length"));
    UPDATE_FileHolder stOut(std::fopen(argv[5], "we"));
    if (!stOut.IsOpen() ||
        std::fwrite(vData.data(), 1, vData.size(), stOut.Get()) != vData.size() ||
        stOut.Close() != 0)
    {
        Die("cannot write %s", argv[5]);
    }
    return 0;
}

// The package's payload CRC: CRC-32/MPEG-2 (polynomial 0x04C11DB7, most
// significant bit first, register preset 0xFFFFFFFF, no final XOR) over the
// bytes from the end of the 4096-byte head to the end of the file.
constexpr uint32_t LAB_CRC_POLY = 0x04C11DB7;
constexpr uint32_t LAB_CRC_PRESET = 0xFFFFFFFF;
constexpr unsigned long LAB_PAYLOAD_START = 4096;

constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> auTable{};
    for (uint32_t i = 0; i < 256; i++)
    {
        uint32_t uReg = i << 24;
        for (int iBit = 0; iBit < 8; iBit++)
        {
            uReg = (uReg & 0x80000000U) != 0 ? (uReg << 1) ^ LAB_CRC_POLY : uReg << 1;
        }
        auTable[i] = uReg;
    }
    return auTable;
}

constexpr std::array<uint32_t, 256> LAB_CRC_TABLE = MakeCrcTable();

constexpr uint32_t CrcStep(uint32_t uReg, uint8_t ucByte)
{
    return (uReg << 8) ^ LAB_CRC_TABLE[((uReg >> 24) ^ ucByte) & 0xFF];
}

constexpr uint32_t CrcBytes(uint32_t uReg, const uint8_t *pucData, size_t uLen)
{
    for (size_t i = 0; i < uLen; i++)
    {
        uReg = CrcStep(uReg, pucData[i]);
    }
    return uReg;
}

// A step shifts the register left by a byte, so its low byte is the low byte
// of the table entry that the step XOR-ed in. The polynomial's constant term
// makes those low bytes all differ: each one names its entry.
constexpr std::array<uint8_t, 256> MakeCrcInverse()
{
    std::array<uint8_t, 256> aucIndex{};
    for (uint32_t i = 0; i < 256; i++)
    {
        aucIndex[LAB_CRC_TABLE[i] & 0xFF] = static_cast<uint8_t>(i);
    }
    return aucIndex;
}

constexpr std::array<uint8_t, 256> LAB_CRC_INVERSE = MakeCrcInverse();

constexpr bool IsCrcInvertible()
{
    std::array<bool, 256> abSeen{};
    for (uint32_t uEntry : LAB_CRC_TABLE)
    {
        if (abSeen[uEntry & 0xFF])
        {
            return false;
        }
        abSeen[uEntry & 0xFF] = true;
    }
    return true;
}
static_assert(IsCrcInvertible(), "every step can be undone");

// The register before the step that took ucByte and left uReg.
constexpr uint32_t CrcUnstep(uint32_t uReg, uint8_t ucByte)
{
    uint8_t ucIndex = LAB_CRC_INVERSE[uReg & 0xFF];
    return (static_cast<uint32_t>(ucIndex ^ ucByte) << 24) | ((uReg ^ LAB_CRC_TABLE[ucIndex]) >> 8);
}

constexpr uint8_t LAB_CRC_CHECK_TEXT[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(CrcBytes(LAB_CRC_PRESET, LAB_CRC_CHECK_TEXT, sizeof(LAB_CRC_CHECK_TEXT)) ==
                  0x0376E6E7,
              "CRC-32/MPEG-2 check value");
static_assert(CrcUnstep(CrcStep(0x12345678, 0x9a), 0x9a) == 0x12345678, "a step undone");

// Rewrites the four bytes of FILE at OFFSET so that the payload CRC of FILE
// becomes CRC: the register R that the bytes before OFFSET leave, the register
// T that the bytes after them must start from to end in CRC (the steps undone
// from the end), and the four bytes that take R to T. Four bytes XOR-ed into
// the register's top and then four zero steps are those four bytes, so they
// are R XOR (T taken back through four zero steps).
int CrcForce(int /*argc*/, char **argv)
{
    const char *pszFile = argv[2];
    unsigned long ulOffset = ParseNumber(argv[3], "offset");
    const char *pszCrc = argv[4];
    char *pszEnd = nullptr;
    errno = 0;
    bool bHex = std::strncmp(pszCrc, "0x", 2) == 0 || std::strncmp(pszCrc, "0X", 2) == 0;
    unsigned long long ullCrc = std::strtoull(bHex ? pszCrc + 2 : pszCrc, &pszEnd, bHex ? 16 : 10);
    if (errno != 0 || pszEnd == pszCrc + (bHex ? 2 : 0) || *pszEnd != '\0' ||
        ullCrc > 0xFFFFFFFFULL || pszCrc[0] == '-')
    {
        errno = 0;
        Die("bad CRC %s (decimal or 0x hexadecimal, 32 bits)", pszCrc);
    }
    const auto uTarget = static_cast<uint32_t>(ullCrc);

    UPDATE_FdHolder stFd(open(pszFile, O_RDWR | O_CLOEXEC));
    struct stat stInfo = {};
    if (!stFd.IsOpen() || fstat(stFd.Get(), &stInfo) != 0)
    {
        Die("cannot open %s", pszFile);
    }
    const auto ulSize = static_cast<unsigned long>(stInfo.st_size);
    if (ulOffset < LAB_PAYLOAD_START || ulSize < 4 || ulOffset > ulSize - 4)
    {
        errno = 0;
        std::string strWhy = std::to_string(ulOffset) + " (the file has " + std::to_string(ulSize) +
                             " bytes, the payload starts at " + std::to_string(LAB_PAYLOAD_START) +
                             ")";
        Die("offset %s: four bytes there are not in the payload", strWhy.c_str());
    }
    std::vector<uint8_t> vData = ReadRange(pszFile, 0, ulSize);

    uint32_t uBefore =
        CrcBytes(LAB_CRC_PRESET, vData.data() + LAB_PAYLOAD_START, ulOffset - LAB_PAYLOAD_START);
    uint32_t uAfter = uTarget;
    for (unsigned long ulPos = ulSize; ulPos > ulOffset + 4; ulPos--)
    {
        uAfter = CrcUnstep(uAfter, vData[ulPos - 1]);
    }
    for (int i = 0; i < 4; i++)
    {
        uAfter = CrcUnstep(uAfter, 0);
    }
    uint32_t uWord = uAfter ^ uBefore;
    std::array<uint8_t, 4> aucWord = {
        static_cast<uint8_t>(uWord >> 24), static_cast<uint8_t>(uWord >> 16),
        static_cast<uint8_t>(uWord >> 8), static_cast<uint8_t>(uWord)};
    std::memcpy(vData.data() + ulOffset, aucWord.data(), aucWord.size());
    if (CrcBytes(LAB_CRC_PRESET, vData.data() + LAB_PAYLOAD_START, ulSize - LAB_PAYLOAD_START) !=
        uTarget)
    {
        errno = 0;
        Die("the forced bytes do not give CRC %s", pszCrc);
    }
    if (pwrite(stFd.Get(), aucWord.data(), aucWord.size(), static_cast<off_t>(ulOffset)) !=
            static_cast<ssize_t>(aucWord.size()) ||
        stFd.Close() != 0)
    {
        Die("cannot write %s", pszFile);
    }
    return 0;
}

// Bytes in use in the file system of pszDir.
uint64_t UsedBytes(const char *pszDir)
{
    struct statfs stFs = {};
    if (statfs(pszDir, &stFs) != 0)
    {
        Die("cannot read the use of %s", pszDir);
    }
    return static_cast<uint64_t>(stFs.f_blocks - stFs.f_bfree) * stFs.f_bsize;
}

// Runs CMD and reads the use of DIR's file system (statfs) just before it
// starts, then every millisecond until it has ended; prints "before B peak
// P", the bytes in use before and the most seen, and ends with CMD's status.
int TmpPeak(int argc, char **argv)
{
    if (argc < 4)
    {
        DieUsage();
    }
    const char *pszDir = argv[2];
    const uint64_t ullBefore = UsedBytes(pszDir);
    uint64_t ullPeak = ullBefore;
    pid_t iPid = fork();
    if (iPid < 0)
    {
        Die("cannot start %s", argv[3]);
    }
    if (iPid == 0)
    {
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "labtool: cannot run %s (%s)\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    int iStatus = 0;
    for (;;)
    {
        pid_t iDone = waitpid(iPid, &iStatus, WNOHANG);
        ullPeak = std::max(ullPeak, UsedBytes(pszDir));
        if (iDone == iPid)
        {
            break;
        }
        if (iDone < 0 && errno != EINTR)
        {
            Die("cannot wait for %s", argv[3]);
        }
        timespec stPause = {.tv_sec = 0, .tv_nsec = 1000000};
        (void)nanosleep(&stPause, nullptr);
    }
    std::printf("before %llu peak %llu\n", static_cast<unsigned long long>(ullBefore),
                static_cast<unsigned long long>(ullPeak));
    std::fflush(stdout);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

double Now()
{
    timespec stNow{};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<double>(stNow.tv_sec) + static_cast<double>(stNow.tv_nsec) / 1e9;
}

// How long the driver's waits for processes give them before they fail.
constexpr double LAB_WAIT_SECONDS = 5.0;

// Waits until PID 1 has taken every signal sent to it, so that the reboot
// requests of a script are all recorded when the script's results are read.
// PID 1 takes a signal within a scheduler tick or two: a fine poll finds it
// back in its wait soon after.
// The device's unprivileged local user, who shares /tmp with the updater.
constexpr uid_t LAB_NOBODY_ID = 65534;

// Runs CMD as that user (user and group nobody, no other groups), the way a
// local user without rights would; CMD's status is the command's.
int AsNobody(int argc, char **argv)
{
    if (argc < 3)
    {
        DieUsage();
    }
    if (setgroups(0, nullptr) != 0 || setresgid(LAB_NOBODY_ID, LAB_NOBODY_ID, LAB_NOBODY_ID) != 0 ||
        setresuid(LAB_NOBODY_ID, LAB_NOBODY_ID, LAB_NOBODY_ID) != 0)
    {
        Die("nobody: %s", strerror(errno));
    }
    execvp(argv[2], argv + 2);
    std::string strWhy = std::string(argv[2]) + ": " + strerror(errno);
    Die("nobody: %s", strWhy.c_str());
}

int Settle(int /*argc*/, char ** /*argv*/)
{
    for (double dDeadline = Now() + LAB_WAIT_SECONDS; Now() < dDeadline;)
    {
        std::string strStatus = ReadText("/proc/1/status");
        // Sleeping with nothing pending: PID 1 is back in its wait.
        bool bPending = strStatus.find("\nState:\tS") == std::string::npos;
        for (const char *pszField : {"\nSigPnd:", "\nShdPnd:"})
        {
            size_t uPos = strStatus.find(pszField);
            if (uPos != std::string::npos)
            {
                unsigned long long ullMask =
                    std::strtoull(strStatus.c_str() + uPos + std::strlen(pszField), nullptr, 16);
                bPending = bPending || ullMask != 0;
            }
        }
        if (!bPending)
        {
            return 0;
        }
        usleep(1000);
    }
    return 1;
}

// Waits until every process of the list has ended (is a zombie or gone), or
// the deadline has passed; false then.
bool AwaitExits(std::vector<UPDATE_FdHolder> &vPidFds, double dDeadline)
{
    std::vector<pollfd> vPoll;
    for (const UPDATE_FdHolder &stPidFd : vPidFds)
    {
        vPoll.push_back(pollfd{stPidFd.Get(), POLLIN, 0});
    }
    size_t uLeft = vPoll.size();
    while (uLeft > 0)
    {
        int iMillis = static_cast<int>((dDeadline - Now()) * 1000);
        if (iMillis <= 0)
        {
            return false;
        }
        int iReady = poll(vPoll.data(), vPoll.size(), iMillis);
        if (iReady < 0 && errno != EINTR)
        {
            return false;
        }
        for (pollfd &stPoll : vPoll)
        {
            if (stPoll.fd >= 0 && stPoll.revents != 0)
            {
                stPoll.fd = -1; // poll skips it from now on
                uLeft--;
            }
        }
    }
    return true;
}

// Kills every process whose root folder is ROOT, until none is left. Each is
// held by a pidfd from before its root is read, so that the signal cannot hit
// a process that took a freed number; a new round starts once all of them
// have ended, for what they started before the signal came.
int KillRoot(const char *pszRoot)
{
    double dDeadline = Now() + LAB_WAIT_SECONDS;
    for (;;)
    {
        LAB_DirHolder stDir(opendir("/proc"));
        if (!stDir.IsOpen())
        {
            return 1;
        }
        std::vector<UPDATE_FdHolder> vKilled;
        while (dirent *pEntry = readdir(stDir.Get()))
        {
            char *pszEnd = nullptr;
            long lPid = std::strtol(pEntry->d_name, &pszEnd, 10);
            if (lPid <= 1 || *pszEnd != '\0' || lPid == getpid())
            {
                continue;
            }
            UPDATE_FdHolder stPidFd(PidFdOpen(static_cast<pid_t>(lPid)));
            if (!stPidFd.IsOpen())
            {
                continue; // ended already
            }
            char szLink[64];
            char szRoot[4096];
            (void)std::snprintf(szLink, sizeof(szLink), "/proc/%ld/root", lPid);
            ssize_t n = readlink(szLink, szRoot, sizeof(szRoot) - 1);
            if (n <= 0)
            {
                continue;
            }
            szRoot[n] = '\0';
            if (std::strcmp(szRoot, pszRoot) == 0 && PidFdSignal(stPidFd.Get(), SIGKILL) == 0)
            {
                vKilled.push_back(std::move(stPidFd));
            }
        }
        if (vKilled.empty())
        {
            return 0;
        }
        if (!AwaitExits(vKilled, dDeadline))
        {
            return 1;
        }
    }
}

// killroot ROOT
int KillRootCommand(int /*argc*/, char **argv)
{
    return KillRoot(argv[2]);
}

// Unlocks the whole device, as a NOR board's software does after an update.
int Unlock(int /*argc*/, char **argv)
{
    const char *pszDev = argv[2];
    Mtd stMtd = OpenMtd(pszDev, O_RDWR);
    erase_info_user stRange{0, stMtd.stInfo.size};
    if (ioctl(stMtd.stFd.Get(), MEMUNLOCK, &stRange) != 0)
    {
        Die("MEMUNLOCK failed on %s", pszDev);
    }
    return 0;
}

// Copies what is left to read of IN to OUT; false on an error of either.
bool CopyFd(int iIn, int iOut)
{
    static char s_szBuf[65536];
    for (;;)
    {
        ssize_t n = read(iIn, s_szBuf, sizeof(s_szBuf));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return n == 0;
        }
        if (UPDATE_WriteFull(iOut, s_szBuf, static_cast<size_t>(n)) != n)
        {
            return false;
        }
    }
}

// Copies FROM to TO, which appears whole or not at all.
// reset DEV: takes the partitions cut out of the chip DEV away (every other
// MTD device) and erases the whole chip; fails when one of its blocks is
// marked bad or a partition is still in use.
int ResetChip(int /*argc*/, char **argv)
{
    const char *pszDev = argv[2];
    Mtd stMtd = OpenMtd(pszDev, O_RDWR);
    unsigned uOwn =
        static_cast<unsigned>(ParseNumber(pszDev + std::strspn(pszDev, "/devmt"), "device"));
    std::string strMtd = ReadText("/proc/mtd");
    for (size_t uPos = strMtd.find("\nmtd"); uPos != std::string::npos;
         uPos = strMtd.find("\nmtd", uPos + 1))
    {
        unsigned uIndex =
            static_cast<unsigned>(std::strtoul(strMtd.c_str() + uPos + 4, nullptr, 10));
        if (uIndex == uOwn)
        {
            continue;
        }
        blkpg_partition stPart{};
        stPart.pno = static_cast<int>(uIndex);
        blkpg_ioctl_arg stArg{BLKPG_DEL_PARTITION, 0, sizeof(stPart), &stPart};
        if (ioctl(stMtd.stFd.Get(), BLKPG, &stArg) != 0)
        {
            Die("cannot remove the partition mtd%s", std::to_string(uIndex).c_str());
        }
    }
    const mtd_info_user &stInfo = stMtd.stInfo;
    for (uint32_t ulStart = 0; ulStart < stInfo.size; ulStart += stInfo.erasesize)
    {
        if (IsBad(stMtd, ulStart))
        {
            errno = 0;
            Die("a block of %s is marked bad", pszDev);
        }
    }
    erase_info_user stErase{0, stInfo.size};
    if (ioctl(stMtd.stFd.Get(), MEMERASE, &stErase) != 0)
    {
        Die("erase failed on %s", pszDev);
    }
    return 0;
}

void CopyFile(const std::string &strFrom, const std::string &strTo, mode_t uMode)
{
    UPDATE_FdHolder stIn(open(strFrom.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stIn.IsOpen())
    {
        Die("cannot read %s", strFrom.c_str());
    }
    std::string strTmp = strTo + ".new";
    UPDATE_FdHolder stOut(open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!stOut.IsOpen() || !CopyFd(stIn.Get(), stOut.Get()) || stOut.Close() != 0 ||
        chmod(strTmp.c_str(), uMode) != 0 || rename(strTmp.c_str(), strTo.c_str()) != 0)
    {
        Die("cannot write %s", strTo.c_str());
    }
}

// Gives PATH the owner, mode and times of the original, as "cp -a" does; a
// folder that was there keeps its set-id and sticky bits (uKeptBits).
bool KeepAttributes(const std::string &strPath, const struct stat &stFrom, mode_t uKeptBits)
{
    const timespec astTimes[2] = {stFrom.st_atim, stFrom.st_mtim};
    return lchown(strPath.c_str(), stFrom.st_uid, stFrom.st_gid) == 0 &&
           (S_ISLNK(stFrom.st_mode) ||
            chmod(strPath.c_str(), (stFrom.st_mode & 07777) | uKeptBits) == 0) &&
           utimensat(AT_FDCWD, strPath.c_str(), astTimes, AT_SYMLINK_NOFOLLOW) == 0;
}

// Copies the file or folder tree FROM to TO; a missing FROM is left out.
// With bKeep, as "cp -a FROM/. TO" does: owners, modes and times go along
// (the folder TO takes those of FROM), links stay links, and a file already
// at TO is replaced, not written through. False when something could not be
// copied (said on standard error).
bool CopyTree(const std::string &strFrom, const std::string &strTo, bool bKeep)
{
    struct stat stFrom
    {
    };
    if ((bKeep ? lstat(strFrom.c_str(), &stFrom) : stat(strFrom.c_str(), &stFrom)) != 0)
    {
        return errno == ENOENT;
    }
    bool bOk = true;
    mode_t uKeptBits = 0;
    if (S_ISDIR(stFrom.st_mode))
    {
        LAB_DirHolder stDir(opendir(strFrom.c_str()));
        struct stat stTo
        {
        };
        bOk = stDir.IsOpen() && (mkdir(strTo.c_str(), 0700) == 0 ||
                                 (errno == EEXIST && stat(strTo.c_str(), &stTo) == 0));
        uKeptBits = stTo.st_mode & 07000;
        // readdir ends with NULL at the end and on an error alike: errno tells.
        errno = 0;
        while (dirent *pEntry = bOk ? readdir(stDir.Get()) : nullptr)
        {
            std::string_view svName = pEntry->d_name;
            if (svName != "." && svName != "..")
            {
                bOk =
                    CopyTree(strFrom + "/" + pEntry->d_name, strTo + "/" + pEntry->d_name, bKeep) &&
                    bOk;
            }
            errno = 0;
        }
        if (bOk && errno != 0)
        {
            std::fprintf(stderr, "labtool: cannot read %s: %s\n", strFrom.c_str(),
                         std::strerror(errno));
            bOk = false;
        }
    }
    else if (bKeep && S_ISLNK(stFrom.st_mode))
    {
        char szTarget[4096] = {};
        ssize_t n = readlink(strFrom.c_str(), szTarget, sizeof(szTarget) - 1);
        bOk = n > 0 && (unlink(strTo.c_str()) == 0 || errno == ENOENT) &&
              symlink(szTarget, strTo.c_str()) == 0;
    }
    else
    {
        UPDATE_FdHolder stIn(open(strFrom.c_str(), O_RDONLY | O_CLOEXEC));
        bOk = stIn.IsOpen() && (!bKeep || unlink(strTo.c_str()) == 0 || errno == ENOENT);
        UPDATE_FdHolder stOut(
            bOk ? open(strTo.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (bKeep ? O_EXCL : 0),
                       bKeep ? 0600 : 0644)
                : -1);
        bOk = stOut.IsOpen() && CopyFd(stIn.Get(), stOut.Get()) && stOut.Close() == 0;
    }
    if (bOk && bKeep)
    {
        bOk = KeepAttributes(strTo, stFrom, uKeptBits);
    }
    if (!bOk)
    {
        std::fprintf(stderr, "labtool: cannot copy %s to %s: %s\n", strFrom.c_str(), strTo.c_str(),
                     std::strerror(errno));
    }
    return bOk;
}

// copy [-a] FROM TO [FROM TO]...: lays a scenario's files into its device
// root (with -a), or brings back its results, in one run for all of them.
int Copy(int argc, char **argv)
{
    bool bKeep = argc > 2 && std::strcmp(argv[2], "-a") == 0;
    int iFirst = bKeep ? 3 : 2;
    if (argc - iFirst < 2 || (argc - iFirst) % 2 != 0)
    {
        DieUsage();
    }
    int iRet = 0;
    for (int i = iFirst; i + 1 < argc; i += 2)
    {
        iRet = CopyTree(argv[i], argv[i + 1], bKeep) ? iRet : 1;
    }
    return iRet;
}

void MountOrDie(const char *pszSrc, const std::string &strDst, const char *pszType,
                unsigned long ulFlags, const char *pszData)
{
    Mkdirs(strDst);
    if (mount(pszSrc, strDst.c_str(), pszType, ulFlags, pszData) != 0)
    {
        Die("cannot mount %s", strDst.c_str());
    }
}

// The stand-ins of the platform's programs, all of them this program: one
// copy, the first, and hard links to it, each picking its part by its name.
constexpr const char *LAB_STAND_IN_PATHS[] = {"/lab/bin/labtool",   "/usr/sbin/nandwrite",
                                              "/usr/bin/loadtools", "/usr/bin/flash_tool",
                                              "/lab/bin/daemon",    "/lab/bin/core"};

// The recorder's busybox and the applets its software runs.
constexpr const char *LAB_BUSYBOX = "/bin/busybox";
constexpr const char *LAB_APPLETS[] = {"sh",    "tftp", "ftpget", "killall", "pidof", "cp",
                                       "ln",    "mv",   "rm",     "mkdir",   "mount", "tar",
                                       "unzip", "cat",  "grep",   "date",    "chmod"};

// mkroot TOP LOWER JFFS2 DAEMONS BUILD UPDATE: a fresh device root at TOP/root,
// an overlay of LOWER on a tmpfs at TOP, with its own /proc, /sys, /dev, /dev/pts, /tmp
// and /var; JFFS2 ("1") on the configuration partition at /var/runtime; the
// stand-ins; BUILD bound at /lab/build and UPDATE copied to /lab/update (each
// "-" for none); with DAEMONS "1", the idle processes daemon and core; /tmp
// limited to TMPSIZE (tmpfs size=, such as 8m) unless it is "-" or missing.
int MakeRoot(int argc, char **argv)
{
    if (argc != 8 && argc != 9)
    {
        DieUsage();
    }
    std::string strTmpOpts = "mode=1777";
    if (argc == 9 && std::strcmp(argv[8], "-") != 0)
    {
        strTmpOpts += std::string(",size=") + argv[8];
    }
    std::string strTop = argv[2];
    std::string strRoot = strTop + "/root";
    MountOrDie("tmpfs", strTop, "tmpfs", 0, "mode=0755");
    Mkdirs(strTop + "/up");
    Mkdirs(strTop + "/work");
    std::string strOpts = std::string("lowerdir=") + argv[3] + ",upperdir=" + strTop +
                          "/up,workdir=" + strTop + "/work";
    MountOrDie("overlay", strRoot, "overlay", 0, strOpts.c_str());
    MountOrDie("proc", strRoot + "/proc", "proc", 0, nullptr);
    MountOrDie("sysfs", strRoot + "/sys", "sysfs", 0, nullptr);
    MountOrDie("devtmpfs", strRoot + "/dev", "devtmpfs", 0, nullptr);
    MountOrDie("devpts", strRoot + "/dev/pts", "devpts", 0, "ptmxmode=0666");
    MountOrDie("tmpfs", strRoot + "/tmp", "tmpfs", 0, strTmpOpts.c_str());
    MountOrDie("tmpfs", strRoot + "/var", "tmpfs", 0, "mode=0755");
    for (const char *pszDir : {"/var/log", "/var/runtime", "/var/devcap", "/var/tmp", "/var/lab",
                               "/lab/bin", "/usr/sbin", "/usr/bin"})
    {
        Mkdirs(strRoot + pszDir);
    }
    if (std::strcmp(argv[4], "1") == 0)
    {
        MountOrDie("/dev/mtdblock3", strRoot + "/var/runtime", "jffs2", 0, nullptr);
    }
    Mkdirs(strRoot + "/var/runtime/log");
    std::string strCopy = strRoot + LAB_STAND_IN_PATHS[0];
    CopyFile("/proc/self/exe", strCopy, 0755);
    for (const char *pszPath : std::span(LAB_STAND_IN_PATHS).subspan(1))
    {
        if (link(strCopy.c_str(), (strRoot + pszPath).c_str()) != 0)
        {
            Die("cannot link %s", pszPath);
        }
    }
    // The device's userland: busybox's applets in place of every program of
    // the same name on the PATH, and busybox's shell as /bin/sh.
    if (access((strRoot + LAB_BUSYBOX).c_str(), X_OK) != 0)
    {
        Die("the device's userland needs %s", LAB_BUSYBOX);
    }
    for (const char *pszApplet : LAB_APPLETS)
    {
        bool bPlaced = false;
        for (const char *pszDir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        {
            std::string strPath = strRoot + pszDir + "/" + pszApplet;
            struct stat stStat
            {
            };
            if (lstat(strPath.c_str(), &stStat) == 0)
            {
                if (unlink(strPath.c_str()) != 0 || symlink(LAB_BUSYBOX, strPath.c_str()) != 0)
                {
                    Die("cannot link %s", strPath.c_str());
                }
                bPlaced = true;
            }
        }
        std::string strPath = strRoot + "/usr/bin/" + pszApplet;
        if (!bPlaced && symlink(LAB_BUSYBOX, strPath.c_str()) != 0)
        {
            Die("cannot link %s", strPath.c_str());
        }
    }
    if (std::strcmp(argv[6], "-") != 0)
    {
        MountOrDie(argv[6], strRoot + "/lab/build", nullptr, MS_BIND, nullptr);
    }
    if (std::strcmp(argv[7], "-") != 0)
    {
        CopyFile(argv[7], strRoot + "/lab/update", 0755);
    }
    if (std::strcmp(argv[5], "1") == 0)
    {
        for (const char *pszName : {"/lab/bin/daemon", "/lab/bin/core"})
        {
            if (fork() == 0)
            {
                setsid();
                UPDATE_FdHolder stNull(open("/dev/null", O_RDWR));
                dup2(stNull.Get(), 0);
                dup2(stNull.Get(), 1);
                dup2(stNull.Get(), 2);
                if (chroot(strRoot.c_str()) == 0 && chdir("/") == 0)
                {
                    execl(pszName, pszName, static_cast<char *>(nullptr));
                }
                _exit(127);
            }
        }
    }
    return 0;
}

// rmroot TOP: ends the processes of the device root TOP/root and unmounts
// everything below TOP, innermost first.
int RemoveRoot(int /*argc*/, char **argv)
{
    std::string strTop = argv[2];
    int iRet = KillRoot((strTop + "/root").c_str());
    std::string strMounts = ReadText("/proc/mounts");
    std::vector<std::string> vPoints;
    size_t uPos = 0;
    while (uPos < strMounts.size())
    {
        size_t uEnd = strMounts.find('\n', uPos);
        if (uEnd == std::string::npos)
        {
            uEnd = strMounts.size();
        }
        std::string strLine = strMounts.substr(uPos, uEnd - uPos);
        uPos = uEnd + 1;
        size_t uA = strLine.find(' ');
        size_t uB = uA == std::string::npos ? uA : strLine.find(' ', uA + 1);
        if (uB == std::string::npos)
        {
            continue;
        }
        std::string strPoint = strLine.substr(uA + 1, uB - uA - 1);
        if (strPoint == strTop || strPoint.rfind(strTop + "/", 0) == 0)
        {
            vPoints.push_back(strPoint);
        }
    }
    // /proc/mounts lists a mount after the one it sits on.
    for (auto it = vPoints.rbegin(); it != vPoints.rend(); ++it)
    {
        if (umount2(it->c_str(), 0) != 0 && umount2(it->c_str(), MNT_DETACH) != 0)
        {
            std::fprintf(stderr, "labtool: cannot unmount %s: %s\n", it->c_str(),
                         std::strerror(errno));
            iRet = 1;
        }
    }
    return iRet;
}

// insmod FILE [PARAM...]: loads a module with its parameters.
int InsertModule(int argc, char **argv)
{
    if (argc < 3)
    {
        DieUsage();
    }
    std::string strParams;
    for (int i = 3; i < argc; i++)
    {
        strParams += (i > 3 ? " " : "") + std::string(argv[i]);
    }
    UPDATE_FdHolder stFd(open(argv[2], O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        Die("cannot open %s", argv[2]);
    }
    if (syscall(SYS_finit_module, stFd.Get(), strParams.c_str(), 0) != 0)
    {
        Die("cannot load %s", argv[2]);
    }
    return 0;
}

int RemoveModules(int argc, char **argv)
{
    int iRet = 0;
    for (int i = 2; i < argc; i++)
    {
        if (syscall(SYS_delete_module, argv[i], O_NONBLOCK) != 0 && errno != ENOENT)
        {
            std::fprintf(stderr, "labtool: cannot unload %s: %s\n", argv[i], std::strerror(errno));
            iRet = 1;
        }
    }
    return iRet;
}

// stop PID: ends a helper with SIGTERM and waits until it has ended.
int Stop(int /*argc*/, char **argv)
{
    pid_t iPid = static_cast<pid_t>(ParseNumber(argv[2], "pid"));
    std::vector<UPDATE_FdHolder> vPidFd;
    vPidFd.emplace_back(PidFdOpen(iPid));
    if (!vPidFd[0].IsOpen())
    {
        return 0; // ended already
    }
    if (PidFdSignal(vPidFd[0].Get(), SIGTERM) != 0)
    {
        Die("cannot stop %s", argv[2]);
    }
    return AwaitExits(vPidFd, Now() + LAB_WAIT_SECONDS) ? 0 : 1;
}

volatile sig_atomic_t g_bStop = 0;

void OnStop(int)
{
    g_bStop = 1;
}

// The whole content of an open file, read from its start.
std::string ReadFd(int iFd)
{
    std::string strText;
    char szBuf[4096];
    off_t llPos = 0;
    ssize_t n;
    while ((n = pread(iFd, szBuf, sizeof(szBuf), llPos)) > 0)
    {
        strText.append(szBuf, static_cast<size_t>(n));
        llPos += n;
    }
    return strText;
}

// The path of an open descriptor, without the mark of a removed file.
std::string FdPath(int iFd)
{
    char szLink[64];
    char szPath[4096];
    (void)std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", iFd);
    ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (n <= 0)
    {
        return "";
    }
    std::string strPath(szPath, static_cast<size_t>(n));
    const std::string strDeleted = " (deleted)";
    if (strPath.size() > strDeleted.size() &&
        strPath.compare(strPath.size() - strDeleted.size(), strDeleted.size(), strDeleted) == 0)
    {
        strPath.resize(strPath.size() - strDeleted.size());
    }
    return strPath;
}

// Handles the queued events of the watch; false when the queue is empty.
bool WatchEvents(int iFan, const std::string &strFile, FILE *pOut)
{
    alignas(fanotify_event_metadata) char szBuf[8192];
    ssize_t n = read(iFan, szBuf, sizeof(szBuf));
    if (n <= 0)
    {
        return false;
    }
    auto *pstEvent = reinterpret_cast<fanotify_event_metadata *>(szBuf);
    for (; FAN_EVENT_OK(pstEvent, n); pstEvent = FAN_EVENT_NEXT(pstEvent, n))
    {
        if (pstEvent->fd < 0)
        {
            continue;
        }
        UPDATE_FdHolder stEventFd(pstEvent->fd);
        // The content is read before the next open is allowed: a writer that
        // truncates the file on open cannot overwrite a value not yet taken.
        if ((pstEvent->mask & FAN_CLOSE_WRITE) != 0 && FdPath(stEventFd.Get()) == strFile)
        {
            std::string strValue = ReadFd(stEventFd.Get());
            std::fprintf(pOut, "%s\n", strValue.c_str());
            std::fflush(pOut);
        }
        if ((pstEvent->mask & FAN_OPEN_PERM) != 0)
        {
            fanotify_response stAnswer{stEventFd.Get(), FAN_ALLOW};
            if (write(iFan, &stAnswer, sizeof(stAnswer)) != sizeof(stAnswer))
            {
                std::fprintf(stderr, "labtool: cannot answer an open: %s\n", std::strerror(errno));
            }
        }
    }
    return true;
}

// watch FILE OUT: records every content written to FILE, one line per close
// of a writer, into OUT. Returns once the watch is in place, printing the pid
// of the watcher, which ends on SIGTERM after taking what is queued.
int Watch(int /*argc*/, char **argv)
{
    const char *pszFile = argv[2];
    const char *pszOut = argv[3];
    int aiReady[2];
    if (pipe2(aiReady, O_CLOEXEC) != 0)
    {
        Die("cannot make a pipe");
    }
    UPDATE_FdHolder stReadyIn(aiReady[0]);
    UPDATE_FdHolder stReadyOut(aiReady[1]);
    pid_t iPid = fork();
    if (iPid < 0)
    {
        Die("cannot fork");
    }
    if (iPid > 0)
    {
        stReadyOut.Close();
        char cReady = 0;
        if (read(stReadyIn.Get(), &cReady, 1) != 1)
        {
            errno = 0;
            Die("cannot watch %s", pszFile);
        }
        std::printf("%d\n", static_cast<int>(iPid));
        return 0;
    }
    stReadyIn.Close();
    setsid();
    UPDATE_FdHolder stNull(open("/dev/null", O_RDWR));
    dup2(stNull.Get(), 0);
    dup2(stNull.Get(), 1);
    struct sigaction stAct
    {
    };
    stAct.sa_handler = OnStop;
    sigaction(SIGTERM, &stAct, nullptr);
    std::string strFile = pszFile;
    std::string strDir = strFile.substr(0, strFile.rfind('/'));
    UPDATE_FdHolder stFan(
        fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE));
    if (!stFan.IsOpen() ||
        fanotify_mark(stFan.Get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_CLOSE_WRITE,
                      AT_FDCWD, strDir.c_str()) != 0)
    {
        std::fprintf(stderr, "labtool: cannot watch %s: %s\n", strDir.c_str(),
                     std::strerror(errno));
        _exit(1);
    }
    UPDATE_FileHolder stOut(std::fopen(pszOut, "we"));
    if (!stOut.IsOpen())
    {
        std::fprintf(stderr, "labtool: cannot write %s: %s\n", pszOut, std::strerror(errno));
        _exit(1);
    }
    if (write(stReadyOut.Get(), "1", 1) != 1)
    {
        _exit(1);
    }
    stReadyOut.Close();
    while (!g_bStop)
    {
        pollfd stPoll{stFan.Get(), POLLIN, 0};
        if (poll(&stPoll, 1, -1) > 0)
        {
            while (WatchEvents(stFan.Get(), strFile, stOut.Get()))
            {
            }
        }
    }
    while (WatchEvents(stFan.Get(), strFile, stOut.Get()))
    {
    }
    // _exit runs no destructor: the record is flushed and closed here.
    stOut.Close();
    _exit(0);
}

std::string FromHex(const std::string &strHex)
{
    std::string strOut;
    for (size_t i = 0; i + 1 < strHex.size(); i += 2)
    {
        strOut += static_cast<char>(std::strtoul(strHex.substr(i, 2).c_str(), nullptr, 16));
    }
    return strOut;
}

constexpr double LAB_REACTION_SECONDS = 0.3;
constexpr double LAB_DRAIN_SECONDS = 1.0; // output taken after the program ended

struct Answer
{
    double dSeconds = 0;
    std::string strText;
    std::string strBytes;
};

// Answers: lines "SECONDS TEXT BYTES", the two texts in hexadecimal.
std::vector<Answer> ReadAnswers(const char *pszPath)
{
    std::vector<Answer> vAnswers;
    std::string strAll = ReadText(pszPath);
    size_t uPos = 0;
    while (uPos < strAll.size())
    {
        size_t uEnd = strAll.find('\n', uPos);
        uEnd = uEnd == std::string::npos ? strAll.size() : uEnd;
        char szText[4096] = {};
        char szBytes[4096] = {};
        Answer stAnswer;
        if (std::sscanf(strAll.substr(uPos, uEnd - uPos).c_str(), "%lf %4095s %4095s",
                        &stAnswer.dSeconds, szText, szBytes) == 3)
        {
            stAnswer.strText = FromHex(szText);
            stAnswer.strBytes = FromHex(szBytes);
            vAnswers.push_back(stAnswer);
        }
        uPos = uEnd + 1;
    }
    return vAnswers;
}

// pty ANSWERS REPORT CMD [ARG...]: runs CMD on a new pseudo-terminal, its
// standard input, output and error. What this program reads on its own
// standard input is typed at once; then each answer waits until the output
// since the last answered text shows its text and types its bytes a
// reaction time later (a program that prints a question and then discards
// pending input, as a terminal question does, does not lose them). An answer
// whose text does not come within its seconds hangs the terminal up. The
// output goes to standard output; REPORT gets "sent N" or "missed N" lines.
int Pty(int argc, char **argv)
{
    if (argc < 5)
    {
        DieUsage();
    }
    std::vector<Answer> vAnswers = ReadAnswers(argv[2]);
    UPDATE_FileHolder stReport(std::fopen(argv[3], "we"));
    if (!stReport.IsOpen())
    {
        Die("cannot write %s", argv[3]);
    }
    std::string strPending;
    char szBuf[4096];
    ssize_t n;
    while ((n = read(0, szBuf, sizeof(szBuf))) > 0)
    {
        strPending.append(szBuf, static_cast<size_t>(n));
    }
    UPDATE_FdHolder stMaster(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!stMaster.IsOpen() || grantpt(stMaster.Get()) != 0 || unlockpt(stMaster.Get()) != 0)
    {
        Die("cannot open a pseudo-terminal");
    }
    winsize stSize{24, 80, 0, 0};
    ioctl(stMaster.Get(), TIOCSWINSZ, &stSize);
    std::string strSlave = ptsname(stMaster.Get());
    pid_t iChild = fork();
    if (iChild < 0)
    {
        Die("cannot fork");
    }
    if (iChild == 0)
    {
        setsid();
        UPDATE_FdHolder stSlave(open(strSlave.c_str(), O_RDWR));
        if (!stSlave.IsOpen() || ioctl(stSlave.Get(), TIOCSCTTY, 0) != 0)
        {
            _exit(127);
        }
        dup2(stSlave.Get(), 0);
        dup2(stSlave.Get(), 1);
        dup2(stSlave.Get(), 2);
        if (stSlave.Get() > 2)
        {
            stSlave.Close();
        }
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    std::string strSeen;
    size_t uFrom = 0;
    size_t uNext = 0;
    double dDeadline = uNext < vAnswers.size() ? Now() + vAnswers[uNext].dSeconds : 0;
    int iStatus = 0;
    bool bEnded = false;
    bool bOpen = true;
    bool bSeen = false; // the next answer's text has come; its bytes are due
    double dSendAt = 0;
    double dEnded = 0;
    while (bOpen)
    {
        short sEvents = static_cast<short>(POLLIN | (strPending.empty() ? 0 : POLLOUT));
        pollfd stPoll{stMaster.Get(), sEvents, 0};
        int iReady = poll(&stPoll, 1, bEnded ? 0 : 50);
        if (iReady > 0 && (stPoll.revents & POLLOUT) != 0)
        {
            n = write(stMaster.Get(), strPending.data(), strPending.size());
            if (n > 0)
            {
                strPending.erase(0, static_cast<size_t>(n));
            }
        }
        if (iReady > 0 && (stPoll.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            n = read(stMaster.Get(), szBuf, sizeof(szBuf));
            if (n <= 0)
            {
                break; // every holder of the terminal has closed it
            }
            std::fwrite(szBuf, 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
            strSeen.append(szBuf, static_cast<size_t>(n));
        }
        else if (bEnded)
        {
            break; // the program has ended and its output is taken
        }
        if (bEnded && Now() > dEnded + LAB_DRAIN_SECONDS)
        {
            break; // what it left running still writes; stop taking it
        }
        size_t uHit;
        if (bSeen && Now() >= dSendAt)
        {
            strPending += vAnswers[uNext].strBytes;
            std::fprintf(stReport.Get(), "sent %zu\n", uNext);
            bSeen = false;
            uNext++;
            dDeadline = uNext < vAnswers.size() ? Now() + vAnswers[uNext].dSeconds : 0;
        }
        if (!bSeen && uNext < vAnswers.size() &&
            (uHit = strSeen.find(vAnswers[uNext].strText, uFrom)) != std::string::npos)
        {
            uFrom = uHit + vAnswers[uNext].strText.size();
            bSeen = true;
            dSendAt = Now() + LAB_REACTION_SECONDS;
        }
        if (!bSeen && uNext < vAnswers.size() && !bEnded && Now() > dDeadline)
        {
            std::fprintf(stReport.Get(), "missed %zu\n", uNext);
            uNext = vAnswers.size();
            bOpen = false;
        }
        if (!bEnded && waitpid(iChild, &iStatus, WNOHANG) == iChild)
        {
            bEnded = true;
            dEnded = Now();
        }
    }
    // The hang-up ends the program if it still runs.
    stMaster.Close();
    for (; uNext < vAnswers.size(); uNext++)
    {
        std::fprintf(stReport.Get(), "missed %zu\n", uNext);
    }
    stReport.Close();
    if (!bEnded && waitpid(iChild, &iStatus, 0) != iChild)
    {
        return 1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

// A read-only TFTP server (octet transfers, the blksize and tsize options)
// on 127.0.0.1, port 69, for the guest whose test servers cannot run (the ARM
// lab): one transfer at a time, each from its own port, every request logged
// to standard error. Serves DIR until it is killed.
constexpr std::size_t LAB_TFTP_MAX_BLOCK = 65464;
constexpr int LAB_TFTP_TRIES = 5;
constexpr int LAB_TFTP_WAIT_MS = 1000;
enum : std::uint16_t
{
    LAB_TFTP_RRQ = 1,
    LAB_TFTP_DATA = 3,
    LAB_TFTP_ACK = 4,
    LAB_TFTP_ERROR = 5,
    LAB_TFTP_OACK = 6,
};

void TftpPut16(unsigned char *pucAt, unsigned uValue)
{
    pucAt[0] = static_cast<unsigned char>(uValue >> 8);
    pucAt[1] = static_cast<unsigned char>(uValue & 0xFF);
}

unsigned TftpGet16(const unsigned char *pucAt)
{
    return (static_cast<unsigned>(pucAt[0]) << 8) | pucAt[1];
}

void TftpError(int iSock, const sockaddr_in &stPeer, unsigned uCode, const char *pszText)
{
    std::array<unsigned char, 128> aucBuf = {};
    TftpPut16(aucBuf.data(), LAB_TFTP_ERROR);
    TftpPut16(aucBuf.data() + 2, uCode);
    int iLen = std::snprintf(reinterpret_cast<char *>(aucBuf.data() + 4), aucBuf.size() - 4, "%s",
                             pszText);
    (void)sendto(iSock, aucBuf.data(), 4 + static_cast<std::size_t>(iLen) + 1, 0,
                 reinterpret_cast<const sockaddr *>(&stPeer), sizeof(stPeer));
}

// Reads up to uCount bytes, fewer only at the end of the file.
ssize_t TftpRead(int iFd, unsigned char *pucBuf, std::size_t uCount)
{
    std::size_t uDone = 0;
    while (uDone < uCount)
    {
        ssize_t iGot = read(iFd, pucBuf + uDone, uCount - uDone);
        if (iGot < 0 && errno == EINTR)
        {
            continue;
        }
        if (iGot < 0)
        {
            return -1;
        }
        if (iGot == 0)
        {
            break;
        }
        uDone += static_cast<std::size_t>(iGot);
    }
    return static_cast<ssize_t>(uDone);
}

// Sends one packet until the peer acknowledges uBlock; false when it never does.
bool TftpSendAcked(int iSock, const sockaddr_in &stPeer, const unsigned char *pucPacket,
                   std::size_t uLen, unsigned uBlock)
{
    for (int iTry = 0; iTry < LAB_TFTP_TRIES; iTry++)
    {
        if (sendto(iSock, pucPacket, uLen, 0, reinterpret_cast<const sockaddr *>(&stPeer),
                   sizeof(stPeer)) < 0)
        {
            return false;
        }
        pollfd stPoll = {iSock, POLLIN, 0};
        while (poll(&stPoll, 1, LAB_TFTP_WAIT_MS) > 0)
        {
            std::array<unsigned char, 516> aucAck = {};
            ssize_t iGot = recv(iSock, aucAck.data(), aucAck.size(), 0);
            if (iGot >= 4 && TftpGet16(aucAck.data()) == LAB_TFTP_ACK &&
                TftpGet16(aucAck.data() + 2) == uBlock)
            {
                return true;
            }
            if (iGot >= 2 && TftpGet16(aucAck.data()) == LAB_TFTP_ERROR)
            {
                return false;
            }
        }
    }
    return false;
}

// Answers one read request from a new port of its own.
void TftpServe(const char *pszDir, const unsigned char *pucReq, std::size_t uLen,
               const sockaddr_in &stPeer)
{
    UPDATE_FdHolder stSock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in stOwn = {};
    stOwn.sin_family = AF_INET;
    stOwn.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!stSock.IsOpen() ||
        bind(stSock.Get(), reinterpret_cast<sockaddr *>(&stOwn), sizeof(stOwn)) != 0 ||
        connect(stSock.Get(), reinterpret_cast<const sockaddr *>(&stPeer), sizeof(stPeer)) != 0)
    {
        return;
    }
    // opcode, then NUL-ended words: file, mode, option, value, ...
    std::vector<std::string> astrWords;
    std::size_t uAt = 2;
    while (uAt < uLen)
    {
        const void *pEnd = std::memchr(pucReq + uAt, 0, uLen - uAt);
        if (pEnd == nullptr)
        {
            break;
        }
        std::size_t uEnd = static_cast<const unsigned char *>(pEnd) - pucReq;
        astrWords.emplace_back(reinterpret_cast<const char *>(pucReq + uAt), uEnd - uAt);
        uAt = uEnd + 1;
    }
    if (TftpGet16(pucReq) != LAB_TFTP_RRQ || astrWords.size() < 2 ||
        astrWords[0].find("..") != std::string::npos)
    {
        std::fprintf(stderr, "tftpd: refused a request\n");
        TftpError(stSock.Get(), stPeer, 4, "only reads");
        return;
    }
    std::string strName = astrWords[0];
    while (!strName.empty() && strName[0] == '/')
    {
        strName.erase(0, 1);
    }
    std::string strPath = std::string(pszDir) + "/" + strName;
    UPDATE_FdHolder stFile(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat stSt = {};
    std::fprintf(stderr, "tftpd: RRQ %s%s\n", astrWords[0].c_str(),
                 stFile.IsOpen() && fstat(stFile.Get(), &stSt) == 0 ? "" : " (no such file)");
    if (!stFile.IsOpen() || !S_ISREG(stSt.st_mode))
    {
        TftpError(stSock.Get(), stPeer, 1, "file not found");
        return;
    }
    std::size_t uBlockSize = 512;
    std::array<unsigned char, LAB_TFTP_MAX_BLOCK + 4> aucPacket = {};
    TftpPut16(aucPacket.data(), LAB_TFTP_OACK);
    std::size_t uOack = 2;
    for (std::size_t i = 2; i + 1 < astrWords.size(); i += 2)
    {
        char szValue[32] = {};
        if (strcasecmp(astrWords[i].c_str(), "blksize") == 0)
        {
            unsigned long ulWant = std::strtoul(astrWords[i + 1].c_str(), nullptr, 10);
            uBlockSize = ulWant < 8 ? 8 : ulWant > LAB_TFTP_MAX_BLOCK ? LAB_TFTP_MAX_BLOCK : ulWant;
            std::snprintf(szValue, sizeof(szValue), "%zu", uBlockSize);
        }
        else if (strcasecmp(astrWords[i].c_str(), "tsize") == 0)
        {
            std::snprintf(szValue, sizeof(szValue), "%lld", static_cast<long long>(stSt.st_size));
        }
        else
        {
            continue;
        }
        for (const char *pszWord : {astrWords[i].c_str(), static_cast<const char *>(szValue)})
        {
            std::size_t uWord = std::strlen(pszWord) + 1;
            std::memcpy(aucPacket.data() + uOack, pszWord, uWord);
            uOack += uWord;
        }
    }
    if (uOack > 2 && !TftpSendAcked(stSock.Get(), stPeer, aucPacket.data(), uOack, 0))
    {
        return;
    }
    for (unsigned uBlock = 1;; uBlock++)
    {
        TftpPut16(aucPacket.data(), LAB_TFTP_DATA);
        TftpPut16(aucPacket.data() + 2, uBlock & 0xFFFF);
        ssize_t iRead = TftpRead(stFile.Get(), aucPacket.data() + 4, uBlockSize);
        if (iRead < 0)
        {
            TftpError(stSock.Get(), stPeer, 0, "read error");
            return;
        }
        if (!TftpSendAcked(stSock.Get(), stPeer, aucPacket.data(),
                           4 + static_cast<std::size_t>(iRead), uBlock & 0xFFFF))
        {
            std::fprintf(stderr, "tftpd: %s: no acknowledgement of block %u\n",
                         astrWords[0].c_str(), uBlock);
            return;
        }
        if (static_cast<std::size_t>(iRead) < uBlockSize)
        {
            std::fprintf(stderr, "tftpd: %s: sent\n", astrWords[0].c_str());
            return;
        }
    }
}

int TftpServer(int /*argc*/, char **argv)
{
    UPDATE_FdHolder stSock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(69);
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!stSock.IsOpen() ||
        bind(stSock.Get(), reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0)
    {
        Die("tftpd: cannot bind 127.0.0.1:69");
    }
    for (;;)
    {
        std::array<unsigned char, 1024> aucReq = {};
        sockaddr_in stPeer = {};
        socklen_t uPeer = sizeof(stPeer);
        ssize_t iGot = recvfrom(stSock.Get(), aucReq.data(), aucReq.size(), 0,
                                reinterpret_cast<sockaddr *>(&stPeer), &uPeer);
        if (iGot >= 4)
        {
            TftpServe(argv[2], aucReq.data(), static_cast<std::size_t>(iGot), stPeer);
        }
    }
}

// Sets the guest's clock to SECONDS since 1970, past 2038 too (the ARM lab
// builds the lab tool with 64-bit times).
int SetClock(int /*argc*/, char **argv)
{
    static_assert(sizeof(time_t) == 8, "the lab tool's times are 64-bit");
    char *pszEnd = nullptr;
    errno = 0;
    long long llSeconds = std::strtoll(argv[2], &pszEnd, 10);
    if (errno != 0 || pszEnd == argv[2] || *pszEnd != '\0')
    {
        DieUsage();
    }
    timespec stNow = {};
    stNow.tv_sec = static_cast<time_t>(llSeconds);
    if (clock_settime(CLOCK_REALTIME, &stNow) != 0)
    {
        Die("cannot set the clock to %s", argv[2]);
    }
    return 0;
}

// One payload CRC pass over FILE as the updater makes it (its own CRC code,
// reads of its chunk size from the payload's start to the end), timed inside
// this process so that no process start is counted: prints "crc 0xCRC
// seconds S" with the pass's wall time.
// Seconds of one read of the package from its payload on, feeding the CRC
// and, with bCover, the cover record's SHA-256 as the updater's one read does.
double TimedPass(int iFd, bool bCover, uint32_t *puCrc)
{
    constexpr std::size_t ulChunk = 0x40000; // the updater's UPDATE_IO_CHUNK
    std::vector<unsigned char> vBuf(ulChunk);
    UPDATE_SHA256_S stSha = {};
    UPDATE_Sha256Init(&stSha);
    struct timespec stStart = {};
    struct timespec stEnd = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &stStart);
    uint32_t uCrc = UPDATE_CRC_INIT;
    for (off_t lPos = static_cast<off_t>(LAB_PAYLOAD_START);;)
    {
        ssize_t lRead = pread(iFd, vBuf.data(), vBuf.size(), lPos);
        if (lRead < 0)
        {
            Die("cannot read the package");
        }
        if (lRead == 0)
        {
            break;
        }
        uCrc = UPDATE_Crc32(vBuf.data(), static_cast<std::size_t>(lRead), uCrc);
        if (bCover)
        {
            UPDATE_Sha256Update(&stSha, vBuf.data(), static_cast<std::size_t>(lRead));
        }
        lPos += lRead;
    }
    std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {};
    UPDATE_Sha256Final(&stSha, aucDigest);
    (void)clock_gettime(CLOCK_MONOTONIC, &stEnd);
    *puCrc = uCrc;
    return static_cast<double>(stEnd.tv_sec - stStart.tv_sec) +
           static_cast<double>(stEnd.tv_nsec - stStart.tv_nsec) / 1e9;
}

// One payload CRC pass, then one pass of the CRC and the cover digest.
int CrcPass(int /*argc*/, char **argv)
{
    UPDATE_FdHolder stFd(open(argv[2], O_RDONLY | O_CLOEXEC));
    if (!stFd.IsOpen())
    {
        Die("cannot open %s", argv[2]);
    }
    uint32_t uCrc = 0;
    const double dCrc = TimedPass(stFd.Get(), false, &uCrc);
    const double dCheck = TimedPass(stFd.Get(), true, &uCrc);
    std::printf("crc 0x%08x seconds %.6f check %.6f\n", static_cast<unsigned>(uCrc), dCrc, dCheck);
    return 0;
}

int Idle()
{
    for (;;)
    {
        pause();
    }
}

// The stand-ins of the platform's programs, by the name they are run as.
// clang-format off
constexpr auto LAB_STAND_INS = std::to_array<LAB_COMMAND_S>({
    {"nandwrite",  NandWrite, "-o|-p DEV -g OFFSET -l LENGTH -m FILE", 0},
    {"loadtools",  LoadTools, "FILE ManuInfo|CfgInfo",                 0},
    {"flash_tool", FlashTool, "w FILE",                                0},
});
// clang-format on

// The idle processes that stand for the recorder's application.
constexpr std::array<const char *, 2> LAB_IDLE_PROGRAMS = {"daemon", "core"};

// The lab tool's commands, in the order of its usage. Those with an argc
// answer any other count with the usage of all commands and status 2; the
// others check their own arguments and end with their usage line and 1.
// clang-format off
constexpr auto LAB_COMMANDS = std::to_array<LAB_COMMAND_S>({
    {"mtdinfo",  MtdInfo,         "DEV...",                                         0},
    {"fill",     Fill,            "DEV pattern|0xNN|/FILE",                         0},
    {"dump",     Slice,           "DEV OFFSET LENGTH OUT",                          0},
    {"slice",    Slice,           "FILE OFFSET LENGTH OUT",                         0},
    {"crcforce", CrcForce,        "FILE OFFSET CRC",                                5},
    {"crcpass",  CrcPass,         "FILE",                                           3},
    {"tmppeak",  TmpPeak,         "DIR CMD [ARG...]",                               0},
    {"settle",   Settle,          "",                                               0},
    {"nobody",   AsNobody,        "CMD [ARG...]",                                   0},
    {"killroot", KillRootCommand, "ROOT",                                           3},
    {"unlock",   Unlock,          "DEV",                                            3},
    {"cutprobe", CutProbe,        "DEV",                                            3},
    {"mkroot",   MakeRoot,        "TOP LOWER JFFS2 DAEMONS BUILD UPDATE [TMPSIZE]", 0},
    {"rmroot",   RemoveRoot,      "TOP",                                            3},
    {"reset",    ResetChip,       "DEV",                                            3},
    {"insmod",   InsertModule,    "FILE [PARAM...]",                                0},
    {"rmmod",    RemoveModules,   "MODULE...",                                      0},
    {"watch",    Watch,           "FILE OUT",                                       4},
    {"stop",     Stop,            "PID",                                            3},
    {"copy",     Copy,            "[-a] FROM TO [FROM TO]...",                      0},
    {"pty",      Pty,             "ANSWERS REPORT CMD [ARG...]",                    0},
    {"tftpd",    TftpServer,      "DIR",                                            3},
    {"clock",    SetClock,        "SECONDS",                                        3},
});
// clang-format on

// Length of "labtool NAME ARGS", the longest form FormatCommand gives.
constexpr std::size_t CommandLength(const LAB_COMMAND_S &stCmd)
{
    return std::string_view("labtool ").size() + std::string_view(stCmd.pszName).size() + 1 +
           std::string_view(stCmd.pszArgs).size();
}

// Every row is whole, its usage fits LAB_USAGE_LEN and no name comes twice.
constexpr bool IsCommandTable(std::span<const LAB_COMMAND_S> astTable)
{
    for (std::size_t i = 0; i < astTable.size(); i++)
    {
        const LAB_COMMAND_S &stCmd = astTable[i];
        if (stCmd.pszName == nullptr || stCmd.pfnRun == nullptr || stCmd.pszArgs == nullptr ||
            stCmd.iArgc < 0 || CommandLength(stCmd) >= LAB_USAGE_LEN)
        {
            return false;
        }
        for (std::size_t j = 0; j < i; j++)
        {
            if (std::string_view(astTable[j].pszName) == stCmd.pszName)
            {
                return false;
            }
        }
    }
    return true;
}
static_assert(IsCommandTable(LAB_STAND_INS));
static_assert(IsCommandTable(LAB_COMMANDS));

const LAB_COMMAND_S *FindCommand(std::span<const LAB_COMMAND_S> astTable, const char *pszName)
{
    for (const LAB_COMMAND_S &stCmd : astTable)
    {
        if (std::strcmp(stCmd.pszName, pszName) == 0)
        {
            return &stCmd;
        }
    }
    return nullptr;
}

// One line per command of the lab tool, its arguments after its name.
int ShowUsage(FILE *pOut, int iStatus)
{
    const char *pszLead = "usage:";
    for (const LAB_COMMAND_S &stCmd : LAB_COMMANDS)
    {
        char szCommand[LAB_USAGE_LEN] = {};
        FormatCommand(szCommand, sizeof(szCommand), stCmd, false);
        std::fprintf(pOut, "%-6s %s\n", pszLead, szCommand);
        pszLead = "";
    }
    return iStatus;
}

} // namespace

int main(int argc, char **argv)
{
    const char *pszName = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    pszName = pszName != nullptr ? pszName + 1 : argc > 0 ? argv[0] : "labtool";

    for (const char *pszIdle : LAB_IDLE_PROGRAMS)
    {
        if (std::strcmp(pszName, pszIdle) == 0)
        {
            return Idle();
        }
    }
    if (const LAB_COMMAND_S *pstStandIn = FindCommand(LAB_STAND_INS, pszName);
        pstStandIn != nullptr)
    {
        g_pszTool = pstStandIn->pszName;
        g_bStandIn = true;
        g_pstCommand = pstStandIn;
        RecordCall(argc, argv);
        Finish(pstStandIn->pfnRun(argc, argv));
    }
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
    {
        return ShowUsage(stdout, 0);
    }
    const LAB_COMMAND_S *pstCmd = argc > 1 ? FindCommand(LAB_COMMANDS, argv[1]) : nullptr;
    if (pstCmd == nullptr || (pstCmd->iArgc != 0 && argc != pstCmd->iArgc))
    {
        return ShowUsage(stderr, 2);
    }
    g_pstCommand = pstCmd;
    return pstCmd->pfnRun(argc, argv);
}
