/* The hostile-value table: every value of the table is fed into every slot
 * where a value from outside reaches a command line, through the updater's
 * own code. The programs that the commands start are recording stand-ins,
 * and many values carry a marker command ("mark", a stand-in as well) that a
 * shell would run if the value broke out of its word. The test fails when a
 * marker runs, when a redirection creates its file, or when a value that was
 * not refused reached its program other than as exactly one word; it prints,
 * per slot, which values were refused and which arrived as one word.
 *
 * The program runs in namespaces of its own (mount, network, PID): /tmp,
 * /var/log and /usr/sbin are fresh tmpfs mounts, the network has no
 * interface, and nothing the updater starts can reach the machine. */
#include "common/update_exec.h"
#include "custom/custom_fixture.h"
#include "custom/update_custom.h"
#include "fetch/update_fetch.h"
#include "fetch/update_http.h"
#include "fetch/update_path.h"
#include "install/update_flash.h"
#include "board/update_mtd.h"
#include "core/update_request.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

constexpr const char *HOSTILE_DIR = "/tmp/hostile";
constexpr const char *HOSTILE_CALL_LOG = "/tmp/hostile/calls";
constexpr const char *HOSTILE_MARK_LOG = "/tmp/hostile/marks";
constexpr const char *HOSTILE_REDIRECT = "/tmp/hostile-redirect";
constexpr const char *HOSTILE_BIN = "/tmp/bin";

/* One value of the table. bSafe values are ordinary ones that every slot
 * must pass to its program: they show that the slot's path really runs. */
struct HOSTILE_VALUE_S
{
    const char *pszLabel;
    std::string stValue;
    bool bSafe = false;
};

const std::string HOSTILE_LONG(600, 'a');

const std::vector<HOSTILE_VALUE_S> HOSTILE_VALUES = {
    {.pszLabel = "plain word", .stValue = "fw", .bSafe = true},
    {.pszLabel = "dotted address", .stValue = "192.168.1.10", .bSafe = true},
    {.pszLabel = "path", .stValue = "/mnt/usb/fw", .bSafe = true},
    {.pszLabel = "semicolon", .stValue = "a;mark"},
    {.pszLabel = "leading semicolon", .stValue = ";mark"},
    {.pszLabel = "pipe", .stValue = "a|mark"},
    {.pszLabel = "or", .stValue = "a||mark"},
    {.pszLabel = "background", .stValue = "a&mark"},
    {.pszLabel = "and", .stValue = "a&&mark"},
    {.pszLabel = "substitution", .stValue = "$(mark)"},
    {.pszLabel = "backquotes", .stValue = "`mark`"},
    {.pszLabel = "arithmetic", .stValue = "$((1+1))"},
    {.pszLabel = "variable", .stValue = "$HOME"},
    {.pszLabel = "braced variable", .stValue = "${IFS}mark"},
    {.pszLabel = "subshell", .stValue = "(mark)"},
    {.pszLabel = "group", .stValue = "{ mark; }"},
    {.pszLabel = "redirect out", .stValue = "a>/tmp/hostile-redirect"},
    {.pszLabel = "append out", .stValue = "a>>/tmp/hostile-redirect"},
    {.pszLabel = "redirect in", .stValue = "a</etc/hostname"},
    {.pszLabel = "process substitution", .stValue = "<(mark)"},
    {.pszLabel = "newline", .stValue = "a\nmark"},
    {.pszLabel = "carriage return", .stValue = "a\rmark"},
    {.pszLabel = "tab", .stValue = "a\tmark"},
    {.pszLabel = "blank", .stValue = "a mark"},
    {.pszLabel = "leading blank", .stValue = " fw"},
    {.pszLabel = "trailing blank", .stValue = "fw "},
    {.pszLabel = "only blanks", .stValue = "   "},
    {.pszLabel = "empty", .stValue = ""},
    {.pszLabel = "single quotes", .stValue = "'a';mark"},
    {.pszLabel = "single quote break", .stValue = "a';mark;'"},
    {.pszLabel = "double quotes", .stValue = "\"a\";mark"},
    {.pszLabel = "double quote break", .stValue = "a\";mark;\""},
    {.pszLabel = "backslash", .stValue = "a\\;mark"},
    {.pszLabel = "comment", .stValue = "a#b"},
    {.pszLabel = "history", .stValue = "!mark"},
    {.pszLabel = "asterisk", .stValue = "*"},
    {.pszLabel = "question mark", .stValue = "fw?"},
    {.pszLabel = "bracket glob", .stValue = "[a-z]*"},
    {.pszLabel = "brace expansion", .stValue = "{mark,x}"},
    {.pszLabel = "tilde", .stValue = "~"},
    {.pszLabel = "tilde user", .stValue = "~root/x"},
    {.pszLabel = "caret", .stValue = "a^b"},
    {.pszLabel = "leading dash", .stValue = "-rf"},
    {.pszLabel = "long option", .stValue = "--help"},
    {.pszLabel = "lone dash", .stValue = "-"},
    {.pszLabel = "option word", .stValue = "-p"},
    {.pszLabel = "format %n", .stValue = "%n%n%n%n"},
    {.pszLabel = "format %s", .stValue = "%s%s%s%s"},
    {.pszLabel = "UTF-8", .stValue = "caf\xc3\xa9"},
    {.pszLabel = "UTF-8 CJK", .stValue = "\xe5\x90\x8d\xe5\x89\x8d"},
    {.pszLabel = "invalid UTF-8", .stValue = "\xff\xfe"},
    {.pszLabel = "escape byte", .stValue = "a\x1b[2Jb"},
    {.pszLabel = "NUL-cut", .stValue = std::string("fw\0;mark", 8)},
    {.pszLabel = "NUL first", .stValue = std::string("\0;mark", 6)},
    {.pszLabel = "parent steps", .stValue = "../../etc/passwd"},
    {.pszLabel = "slash", .stValue = "/"},
    {.pszLabel = "equals", .stValue = "a=b"},
    {.pszLabel = "colon and at", .stValue = "user@host:21"},
    {.pszLabel = "URL", .stValue = "http://127.0.0.1:9/fw/Program.bin"},
    {.pszLabel = "URL with semicolon", .stValue = "http://127.0.0.1:9/x;mark"},
    {.pszLabel = "31 characters", .stValue = std::string(31, 'b')},
    {.pszLabel = "32 characters", .stValue = std::string(32, 'b')},
    {.pszLabel = "63 characters", .stValue = std::string(63, 'c')},
    {.pszLabel = "64 characters", .stValue = std::string(64, 'c')},
    {.pszLabel = "480 characters", .stValue = std::string(480, 'd')},
    {.pszLabel = "600 characters", .stValue = HOSTILE_LONG},
    {.pszLabel = "600 then semicolon", .stValue = HOSTILE_LONG + ";mark"},
};

/* A program start as the stand-in recorded it. */
using HOSTILE_CALL = std::vector<std::string>;

std::vector<HOSTILE_CALL> HOSTILE_ReadCalls()
{
    std::vector<HOSTILE_CALL> astCalls;
    std::ifstream stIn(HOSTILE_CALL_LOG, std::ios::binary);
    std::string stCount;
    while (std::getline(stIn, stCount))
    {
        HOSTILE_CALL stCall;
        int iCount = std::stoi(stCount);
        for (int i = 0; i < iCount; i++)
        {
            std::string stLen;
            std::getline(stIn, stLen, ':');
            std::string stWord(std::stoul(stLen), '\0');
            stIn.read(stWord.data(), static_cast<std::streamsize>(stWord.size()));
            stIn.get(); /* the line end after the word */
            stCall.push_back(stWord);
        }
        astCalls.push_back(stCall);
    }
    return astCalls;
}

std::string HOSTILE_Base(const std::string &stPath)
{
    std::size_t ulSlash = stPath.rfind('/');
    return ulSlash == std::string::npos ? stPath : stPath.substr(ulSlash + 1);
}

unsigned int HOSTILE_NoSleep(unsigned int)
{
    return 0;
}

void HOSTILE_NoPause(unsigned int) {}

/* One place where an outside value reaches a command line: how the value is
 * fed in, which program carries it (its name and first word, or none), and
 * the word that program must receive. The feed answers false when the
 * updater itself did not pass the value on (the parser took it for an
 * option, or left it out of the extra words). */
struct HOSTILE_SLOT_S
{
    const char *pszName;
    const char *pszProgram;  /* base name of the carrying program; null: none */
    const char *pszFirstArg; /* its first word, when that tells the call apart */
    bool (*pfnFeed)(const char *pszValue);
    std::string (*pfnWord)(const std::string &stValue);
};

std::string HOSTILE_Same(const std::string &stValue)
{
    return stValue;
}

/* The directory of the package path VALUE/Program.bin: what stands before
 * its last name, "Program.bin" (VALUE may hold that name too). */
std::string HOSTILE_AsDir(const std::string &stValue)
{
    return stValue + "/";
}

bool HOSTILE_Fetch(std::uint16_t usType, const char *pszAddr, const char *pszUser,
                   const char *pszPassword, const char *pszName, const char *pszUrl)
{
    (void)UPDATE_GetRemoteFile(usType, pszAddr, pszUser, pszPassword, pszName, pszUrl);
    return true;
}

const HOSTILE_SLOT_S HOSTILE_SLOTS[] = {
    {.pszName = "tftp remote address",
     .pszProgram = "tftp",
     .pszFirstArg = nullptr,
     .pfnFeed = [](const char *pszValue)
     { return HOSTILE_Fetch(UPDATE_TRANS_TFTP, pszValue, "admin", "pw", "fw/Program.bin", ""); },
     .pfnWord = HOSTILE_Same},
    {.pszName = "tftp remote name",
     .pszProgram = "tftp",
     .pszFirstArg = nullptr,
     .pfnFeed = [](const char *pszValue)
     { return HOSTILE_Fetch(UPDATE_TRANS_TFTP, "192.168.1.10", "admin", "pw", pszValue, ""); },
     .pfnWord = HOSTILE_Same},
    /* The FTP transfer goes through libcurl, which starts no program: no
     * value may make anything run. */
    {.pszName = "ftp remote address",
     .pszProgram = nullptr,
     .pszFirstArg = nullptr,
     .pfnFeed = [](const char *pszValue)
     { return HOSTILE_Fetch(UPDATE_TRANS_FTP, pszValue, "admin", "pw", "fw/Program.bin", ""); },
     .pfnWord = HOSTILE_Same},
    {.pszName = "ftp user name",
     .pszProgram = nullptr,
     .pszFirstArg = nullptr,
     .pfnFeed =
         [](const char *pszValue) {
             return HOSTILE_Fetch(UPDATE_TRANS_FTP, "192.168.1.10", pszValue, "pw",
                                  "fw/Program.bin", "");
         },
     .pfnWord = HOSTILE_Same},
    {.pszName = "ftp password",
     .pszProgram = nullptr,
     .pszFirstArg = nullptr,
     .pfnFeed =
         [](const char *pszValue)
     {
         return HOSTILE_Fetch(UPDATE_TRANS_FTP, "192.168.1.10", "admin", pszValue, "fw/Program.bin",
                              "");
     },
     .pfnWord = HOSTILE_Same},
    {.pszName = "ftp remote name and path",
     .pszProgram = nullptr,
     .pszFirstArg = nullptr,
     .pfnFeed = [](const char *pszValue)
     { return HOSTILE_Fetch(UPDATE_TRANS_FTP, "192.168.1.10", "admin", "pw", pszValue, ""); },
     .pfnWord = HOSTILE_Same},
    /* The cloud download goes through libcurl, which starts no program: no
     * value may make anything run. */
    {.pszName = "cloud URL",
     .pszProgram = nullptr,
     .pszFirstArg = nullptr,
     .pfnFeed = [](const char *pszValue)
     { return HOSTILE_Fetch(UPDATE_TRANS_NIMBUS, "", "admin", "pw", "", pszValue); },
     .pfnWord = HOSTILE_Same},
    /* A word of the command line that the parser does not know travels in
     * the relaunch parameters to the package's updater. */
    {.pszName = "extra word (relaunch parameters)",
     .pszProgram = "busybox",
     .pszFirstArg = "update",
     .pfnFeed =
         [](const char *pszValue)
     {
         char szLocal[] = "-local";
         char szDir[] = "/tmp/";
         char szAll[] = "all";
         std::string stWord = pszValue;
         char *apszArgv[] = {
             const_cast<char *>("update"), szLocal, szDir, szAll, stWord.data(), nullptr};
         UPDATE_REQUEST_S stReq = {};
         char szExtra[UPDATE_EXTRA_LEN] = {};
         (void)UPDATE_ParseArgs(5, apszArgv, &stReq, szExtra);
         char szPara[UPDATE_PARA_LEN] = {};
         UPDATE_EncodePara(&stReq, szExtra, szPara);
         (void)UPDATE_LaunchUpdate("/tmp/", szPara);
         /* An empty word leaves only its blank, which carries nothing. */
         return !stWord.empty() && std::string(szExtra).find(stWord + " ") != std::string::npos;
     },
     .pfnWord = HOSTILE_Same},
    /* The staged package's path gives the directory of the relaunch. */
    {.pszName = "package path (relaunch directory)",
     .pszProgram = "busybox",
     .pszFirstArg = "update",
     .pfnFeed =
         [](const char *pszValue)
     {
         std::string stPath = std::string(pszValue) + "/" + UPDATE_PACKAGE_NAME;
         char szDir[UPDATE_PATH_LEN] = {};
         if (UPDATE_GetBinDir(stPath.c_str(), szDir, sizeof(szDir)) == 0)
         {
             (void)UPDATE_LaunchUpdate(szDir, "all ");
         }
         return true;
     },
     .pfnWord = HOSTILE_AsDir},
    /* A member name of the customization archive: the archive is unpacked
     * (and its fixed members applied, then everything removed); no command
     * line holds a member's name, and a name that leaves the oem folder stops
     * the unpacking. */
    {.pszName = "customization archive member name",
     .pszProgram = nullptr,
     .pszFirstArg = nullptr,
     .pfnFeed =
         [](const char *pszValue)
     {
         const char *pszZip = "/tmp/hostile/custom.zip";
         std::ofstream(pszZip, std::ios::binary)
             << CustomZip({{.stName = std::string("oem/") + pszValue, .stData = "member\n"}});
         char szStage[UPDATE_PATH_LEN] = {};
         (void)UPDATE_UnpackCustom(pszZip, szStage);
         std::error_code stErr;
         bool bUnpacked = fs::exists(std::string("/tmp/oem/") + pszValue, stErr);
         UPDATE_RemoveCustom(szStage);
         return bUnpacked && !fs::exists("/tmp/oem", stErr);
     },
     .pfnWord = HOSTILE_Same},
    {.pszName = "package path (NAND write)",
     .pszProgram = "nandwrite",
     .pszFirstArg = nullptr,
     .pfnFeed = [](const char *pszValue)
     { return UPDATE_WriteFlash("/dev/mtd4", pszValue, UPDATE_FLASH_NAND, 4096, 100, 0) >= -1; },
     .pfnWord = HOSTILE_Same},
    {.pszName = "package path (NOR write)",
     .pszProgram = "busybox",
     .pszFirstArg = "flashcp",
     .pfnFeed =
         [](const char *pszValue) {
             return UPDATE_WriteFlash("/dev/mtd4", pszValue, UPDATE_FLASH_NOR, 4096, 100,
                                      0x200000) >= -1;
         },
     .pfnWord = HOSTILE_Same},
};

/* What became of one value in one slot. */
enum class HOSTILE_OUTCOME
{
    REFUSED,  /* its program did not run */
    LEFT_OUT, /* the updater did not pass it on (an option word, or no room) */
    ONE_WORD, /* its program received it as exactly one word */
    NO_TOOL,  /* a slot without a program: nothing ran */
    BROKEN,   /* a marker ran, a redirection wrote, or the value was split or changed */
};

struct HOSTILE_RESULT_S
{
    HOSTILE_OUTCOME eOutcome;
    std::string stWhy;
};

/* Runs pfnFeed with standard output (the updater's console lines) sent to
 * /dev/null. */
bool HOSTILE_Quietly(bool (*pfnFeed)(const char *), const char *pszValue)
{
    fflush(stdout);
    int iSaved = dup(STDOUT_FILENO);
    int iNull = open("/dev/null", O_WRONLY);
    dup2(iNull, STDOUT_FILENO);
    close(iNull);
    bool bHandedOn = pfnFeed(pszValue);
    fflush(stdout);
    dup2(iSaved, STDOUT_FILENO);
    close(iSaved);
    return bHandedOn;
}

std::string HOSTILE_Show(const HOSTILE_CALL &stCall)
{
    std::string stText;
    for (const std::string &stWord : stCall)
    {
        stText += "[" + stWord + "]";
    }
    return stText;
}

HOSTILE_RESULT_S HOSTILE_Run(const HOSTILE_SLOT_S &stSlot, const std::string &stValue)
{
    fs::remove(HOSTILE_CALL_LOG);
    fs::remove(HOSTILE_MARK_LOG);
    fs::remove(HOSTILE_REDIRECT);
    /* A caller holds the value as a C text: a NUL cuts it. */
    std::string stHeld = stValue.c_str();
    bool bHandedOn = HOSTILE_Quietly(stSlot.pfnFeed, stHeld.c_str());

    if (fs::exists(HOSTILE_MARK_LOG))
    {
        return {HOSTILE_OUTCOME::BROKEN, "the marker command ran"};
    }
    if (fs::exists(HOSTILE_REDIRECT))
    {
        return {HOSTILE_OUTCOME::BROKEN, "a redirection created its file"};
    }
    std::vector<HOSTILE_CALL> astCalls = HOSTILE_ReadCalls();
    if (stSlot.pszProgram == nullptr && bHandedOn)
    {
        return astCalls.empty()
                   ? HOSTILE_RESULT_S{HOSTILE_OUTCOME::NO_TOOL, ""}
                   : HOSTILE_RESULT_S{HOSTILE_OUTCOME::BROKEN, "ran " + HOSTILE_Show(astCalls[0])};
    }
    if (!bHandedOn)
    {
        return {HOSTILE_OUTCOME::LEFT_OUT, ""};
    }
    std::string stWord = stSlot.pfnWord(stHeld);
    for (const HOSTILE_CALL &stCall : astCalls)
    {
        if (HOSTILE_Base(stCall[0]) != stSlot.pszProgram ||
            (stSlot.pszFirstArg != nullptr &&
             (stCall.size() < 2 || stCall[1] != stSlot.pszFirstArg)))
        {
            continue;
        }
        for (const std::string &stArg : stCall)
        {
            if (stArg == stWord)
            {
                return {HOSTILE_OUTCOME::ONE_WORD, ""};
            }
        }
        return {HOSTILE_OUTCOME::BROKEN, "arrived split or changed: " + HOSTILE_Show(stCall)};
    }
    return {HOSTILE_OUTCOME::REFUSED, ""};
}

class HostileTable : public testing::TestWithParam<HOSTILE_SLOT_S>
{
};

TEST_P(HostileTable, NoValueBreaksOutOfItsWord)
{
    const HOSTILE_SLOT_S &stSlot = GetParam();
    std::string stRefused;
    std::string stOneWord;
    std::string stLeftOut;
    std::string stNoTool;
    for (const HOSTILE_VALUE_S &stValue : HOSTILE_VALUES)
    {
        HOSTILE_RESULT_S stResult = HOSTILE_Run(stSlot, stValue.stValue);
        EXPECT_NE(stResult.eOutcome, HOSTILE_OUTCOME::BROKEN)
            << stSlot.pszName << ", " << stValue.pszLabel << ": " << stResult.stWhy;
        if (stValue.bSafe)
        {
            HOSTILE_OUTCOME eExpected =
                stSlot.pszProgram != nullptr ? HOSTILE_OUTCOME::ONE_WORD : HOSTILE_OUTCOME::NO_TOOL;
            EXPECT_EQ(stResult.eOutcome, eExpected) << stSlot.pszName << ": the ordinary value \""
                                                    << stValue.stValue << "\" was not passed on";
        }
        std::string &stList = stResult.eOutcome == HOSTILE_OUTCOME::REFUSED    ? stRefused
                              : stResult.eOutcome == HOSTILE_OUTCOME::ONE_WORD ? stOneWord
                              : stResult.eOutcome == HOSTILE_OUTCOME::LEFT_OUT ? stLeftOut
                                                                               : stNoTool;
        stList += std::string(stList.empty() ? "" : ", ") + stValue.pszLabel;
    }
    printf("%s\n  refused: %s\n  one word: %s\n", stSlot.pszName, stRefused.c_str(),
           stOneWord.c_str());
    if (!stLeftOut.empty())
    {
        printf("  not passed on by the updater: %s\n", stLeftOut.c_str());
    }
    if (!stNoTool.empty())
    {
        printf("  nothing ran: %s\n", stNoTool.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, HostileTable, testing::ValuesIn(HOSTILE_SLOTS),
                         [](const testing::TestParamInfo<HOSTILE_SLOT_S> &stInfo)
                         {
                             std::string stName;
                             for (const char *pszChar = stInfo.param.pszName; *pszChar != '\0';
                                  pszChar++)
                             {
                                 stName += std::isalnum(static_cast<unsigned char>(*pszChar))
                                               ? *pszChar
                                               : '_';
                             }
                             return stName;
                         });

TEST(HostileValues, TableIsLargeAndCoversTheShellSpecials)
{
    std::string stAll;
    for (const HOSTILE_VALUE_S &stValue : HOSTILE_VALUES)
    {
        stAll += stValue.stValue;
    }
    for (char cSpecial : std::string("`;&|<>()$\\\"'*?[]{}!#~^ \t\n"))
    {
        EXPECT_NE(stAll.find(cSpecial), std::string::npos) << "no value holds '" << cSpecial << "'";
    }
    EXPECT_GE(HOSTILE_VALUES.size(), 50U);
}

/* Fresh /tmp, /var/log and /usr/sbin of the namespace, with the stand-ins
 * in place: /tmp/busybox and /usr/sbin/nandwrite, and tftp, ftpget and the
 * marker first on PATH. */
int HOSTILE_SetUpSandbox()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        perror("hostile table: private mounts");
        return -1;
    }
    /* The machine's file system is read-only in here: only the fresh mounts
     * below can be written. */
    if (mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    {
        perror("hostile table: read-only root");
        return -1;
    }
    /* Proof that the root is read-only: the build folder cannot be written.
     * It is tried before the fresh mounts, which would hide a build folder
     * under /tmp (a clone there) behind a writable tmpfs. */
    std::string stProbe = fs::path(UPDATE_HOSTILE_RECORDER).parent_path() / ".hostile-probe";
    int iProbe = open(stProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (iProbe >= 0 || errno != EROFS)
    {
        fprintf(stderr, "hostile table: the root file system is still writable\n");
        if (iProbe >= 0)
        {
            close(iProbe);
            unlink(stProbe.c_str());
        }
        return -1;
    }
    /* The recorder is read now for the same reason: its copies are written
     * into the fresh mounts below. */
    std::string stRecorderBytes;
    {
        std::ifstream stIn(UPDATE_HOSTILE_RECORDER, std::ios::binary);
        stRecorderBytes.assign(std::istreambuf_iterator<char>(stIn),
                               std::istreambuf_iterator<char>());
    }
    if (stRecorderBytes.empty())
    {
        fprintf(stderr, "hostile table: cannot read %s\n", UPDATE_HOSTILE_RECORDER);
        return -1;
    }
    for (const char *pszDir : {"/tmp", "/var/log", "/usr/sbin"})
    {
        if (mount("tmpfs", pszDir, "tmpfs", 0, "mode=0755") != 0)
        {
            fprintf(stderr, "hostile table: tmpfs on %s: %s\n", pszDir, strerror(errno));
            return -1;
        }
    }
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
    {
        perror("hostile table: /proc");
        return -1;
    }
    fs::create_directories(HOSTILE_DIR);
    fs::create_directories(HOSTILE_BIN);
    for (const std::string &stTarget :
         {std::string(UPDATE_BUSYBOX_PATH), std::string(UPDATE_NANDWRITE_PATH),
          std::string(HOSTILE_BIN) + "/tftp", std::string(HOSTILE_BIN) + "/ftpget",
          std::string(HOSTILE_BIN) + "/loadtools", std::string(HOSTILE_BIN) + "/flash_tool",
          std::string(HOSTILE_BIN) + "/mark"})
    {
        std::ofstream(stTarget, std::ios::binary | std::ios::trunc) << stRecorderBytes;
        fs::permissions(stTarget,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    /* The device's unzip is busybox's. */
    fs::create_symlink(CUSTOM_TEST_BUSYBOX, std::string(HOSTILE_BIN) + "/unzip");
    const char *pszPath = getenv("PATH");
    std::string stPath = std::string(HOSTILE_BIN) + ":" + (pszPath != nullptr ? pszPath : "/bin");
    setenv("PATH", stPath.c_str(), 1);

    g_pfnFetchSleep = HOSTILE_NoSleep;
    g_stFetchEnv.lFtpAnswerTime = 1; /* a reachable address answers no FTP */
    g_pfnFlashPause = HOSTILE_NoPause;
    return UPDATE_InitMtdMap(&g_pstMtdMap);
}

/* The exit status of process iPid, 1 when it did not exit normally. */
int HOSTILE_WaitFor(pid_t iPid)
{
    int iStatus = 0;
    pid_t iWaited = -1;
    do
    {
        iWaited = waitpid(iPid, &iStatus, 0);
    } while (iWaited < 0 && errno == EINTR);
    if (iWaited != iPid)
    {
        perror("hostile table: waitpid");
        return 1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0)
    {
        fprintf(stderr,
                "hostile table: cannot make private mount, network and PID namespaces (%s); "
                "it runs as root\n",
                strerror(errno));
        return 1;
    }
    pid_t iChild = fork();
    if (iChild < 0)
    {
        perror("hostile table: fork");
        return 1;
    }
    if (iChild == 0)
    {
        /* Process 1 of the namespace sets it up, then only waits and reaps:
         * the tests run in its child, an ordinary process. */
        if (HOSTILE_SetUpSandbox() != 0)
        {
            _exit(1);
        }
        pid_t iTests = fork();
        if (iTests == 0)
        {
            exit(RUN_ALL_TESTS());
        }
        _exit(iTests > 0 ? HOSTILE_WaitFor(iTests) : 1);
    }
    /* This process stays outside the namespace, whose process 1 is gone by
     * now: it ends without exit handlers, which would try to start a thread
     * there. */
    _exit(HOSTILE_WaitFor(iChild));
}
