// PID 1 of the lab guest. Loads the modules that reach the host's file systems,
// makes the guest root an overlay of the read-only host root on a tmpfs, runs
// the lab driver and powers the machine off when the driver is done.
//
// As on the recorder, SIGTERM to PID 1 asks for a reboot. The lab records each
// request as a line "<count> <uptime seconds> <sender pid>" in /run/lab/reboots
// instead of rebooting, so that a scenario can count them. Orphans are reaped.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr const char *LAB_MODULE_LIST = "/modules.order";
constexpr const char *LAB_REBOOT_LOG = "/run/lab/reboots";
constexpr const char *LAB_DRIVER = "/lab-io/driver.sh";

void Say(const char *pszFmt, const char *pszArg = "", int iErr = 0)
{
    std::fprintf(stderr, "lab-init: ");
    std::fprintf(stderr, pszFmt, pszArg);
    if (iErr != 0)
    {
        std::fprintf(stderr, ": %s", std::strerror(iErr));
    }
    std::fprintf(stderr, "\n");
}

[[noreturn]] void PowerOff()
{
    sync();
    reboot(RB_POWER_OFF);
    reboot(RB_AUTOBOOT);
    for (;;)
    {
        pause();
    }
}

[[noreturn]] void Fail(const char *pszWhat, const char *pszArg)
{
    Say(pszWhat, pszArg, errno);
    PowerOff();
}

void Mount(const char *pszSrc, const char *pszDst, const char *pszType, unsigned long ulFlags,
           const char *pszData)
{
    mkdir(pszDst, 0755);
    if (mount(pszSrc, pszDst, pszType, ulFlags, pszData) != 0)
    {
        Fail("mount %s failed", pszDst);
    }
}

// Loads the modules named in /modules.order, one file name a line, in order.
void LoadModules()
{
    FILE *pFile = std::fopen(LAB_MODULE_LIST, "r");
    if (pFile == nullptr)
    {
        Fail("cannot open %s", LAB_MODULE_LIST);
    }
    char szLine[256];
    while (std::fgets(szLine, sizeof(szLine), pFile) != nullptr)
    {
        szLine[std::strcspn(szLine, "\n")] = '\0';
        if (szLine[0] == '\0')
        {
            continue;
        }
        std::string strPath = std::string("/lib/modules/") + szLine;
        int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (iFd < 0)
        {
            Fail("cannot open %s", strPath.c_str());
        }
        if (syscall(SYS_finit_module, iFd, "", 0) != 0 && errno != EEXIST)
        {
            Fail("cannot load %s", strPath.c_str());
        }
        close(iFd);
    }
    std::fclose(pFile);
}

// Host root (read-only) and the run's I/O folder arrive over virtio 9p; the new
// root is an overlay of the host root with a tmpfs on top.
void MakeRoot()
{
    Mount("proc", "/proc", "proc", 0, nullptr);
    Mount("sysfs", "/sys", "sysfs", 0, nullptr);
    Mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    LoadModules();

    const char *psz9p = "trans=virtio,version=9p2000.L,msize=524288,cache=none";
    // A guest of another architecture (the ARM lab) gets its programs from a
    // third share, laid over the host root: /host is the read-only overlay.
    if (mkdir("/arch", 0755) == 0 && mount("labarch", "/arch", "9p", MS_RDONLY, psz9p) == 0)
    {
        mkdir("/hostroot", 0755);
        Mount("hostroot", "/hostroot", "9p", MS_RDONLY, psz9p);
        Mount("overlay", "/host", "overlay", MS_RDONLY, "lowerdir=/arch:/hostroot");
    }
    else
    {
        Mount("hostroot", "/host", "9p", MS_RDONLY, psz9p);
    }
    Mount("labio", "/io", "9p", 0, psz9p);
    Mount("tmpfs", "/ovl", "tmpfs", 0, "mode=0755");
    mkdir("/ovl/upper", 0755);
    mkdir("/ovl/work", 0755);
    Mount("overlay", "/newroot", "overlay", 0,
          "lowerdir=/host,upperdir=/ovl/upper,workdir=/ovl/work");

    Mount("/host", "/newroot/lab-host", nullptr, MS_BIND, nullptr);
    Mount("/io", "/newroot/lab-io", nullptr, MS_MOVE, nullptr);
    Mount("/proc", "/newroot/proc", nullptr, MS_MOVE, nullptr);
    Mount("/sys", "/newroot/sys", nullptr, MS_MOVE, nullptr);
    Mount("/dev", "/newroot/dev", nullptr, MS_MOVE, nullptr);

    if (chdir("/newroot") != 0 || mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 ||
        chroot(".") != 0 || chdir("/") != 0)
    {
        Fail("cannot enter %s", "/newroot");
    }
    Mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
    Mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
    Mount("devpts", "/dev/pts", "devpts", 0, nullptr);
    mkdir("/run/lab", 0755);
}

// The guest has no network card; servers of the scenarios listen on loopback.
void LoopbackUp()
{
    int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq stReq{};
    std::snprintf(stReq.ifr_name, sizeof(stReq.ifr_name), "lo");
    if (iSock < 0 || ioctl(iSock, SIOCGIFFLAGS, &stReq) != 0)
    {
        Say("cannot read the flags of %s", "lo", errno);
    }
    else
    {
        stReq.ifr_flags = static_cast<short>(stReq.ifr_flags | IFF_UP);
        if (ioctl(iSock, SIOCSIFFLAGS, &stReq) != 0)
        {
            Say("cannot bring up %s", "lo", errno);
        }
    }
    if (iSock >= 0)
    {
        close(iSock);
    }
}

double Uptime()
{
    timespec stNow{};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<double>(stNow.tv_sec) + static_cast<double>(stNow.tv_nsec) / 1e9;
}

// Appends one reboot request to the log; the count restarts when the driver
// removes the file between scenarios.
void RecordReboot(pid_t iSender)
{
    int iCount = 1;
    if (FILE *pIn = std::fopen(LAB_REBOOT_LOG, "r"); pIn != nullptr)
    {
        int iChar;
        while ((iChar = std::fgetc(pIn)) != EOF)
        {
            iCount += (iChar == '\n') ? 1 : 0;
        }
        std::fclose(pIn);
    }
    if (FILE *pOut = std::fopen(LAB_REBOOT_LOG, "a"); pOut != nullptr)
    {
        std::fprintf(pOut, "%d %.3f %d\n", iCount, Uptime(), static_cast<int>(iSender));
        std::fclose(pOut);
    }
}

pid_t StartDriver(const sigset_t &stOldMask)
{
    pid_t iPid = fork();
    if (iPid == 0)
    {
        sigprocmask(SIG_SETMASK, &stOldMask, nullptr);
        setsid();
        char szPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char szHome[] = "HOME=/root";
        char szLang[] = "LC_ALL=C";
        char *apszEnv[] = {szPath, szHome, szLang, nullptr};
        char szSh[] = "/bin/sh";
        char szDriver[64];
        std::snprintf(szDriver, sizeof(szDriver), "%s", LAB_DRIVER);
        char *apszArgv[] = {szSh, szDriver, nullptr};
        execve(szSh, apszArgv, apszEnv);
        Say("cannot run %s", LAB_DRIVER, errno);
        _exit(127);
    }
    return iPid;
}

void NoOp(int) {}

} // namespace

int main()
{
    if (getpid() != 1)
    {
        Say("must run as PID %s", "1");
        return 1;
    }
    MakeRoot();
    LoopbackUp();

    // Signals are taken synchronously; the handlers only make sure that the
    // kernel delivers them to PID 1 at all.
    struct sigaction stAct
    {
    };
    stAct.sa_handler = NoOp;
    sigaction(SIGTERM, &stAct, nullptr);
    sigaction(SIGCHLD, &stAct, nullptr);
    sigset_t stMask;
    sigset_t stOldMask;
    sigemptyset(&stMask);
    sigaddset(&stMask, SIGTERM);
    sigaddset(&stMask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &stMask, &stOldMask);

    pid_t iDriver = StartDriver(stOldMask);
    if (iDriver < 0)
    {
        Fail("cannot fork the %s", "driver");
    }
    bool bDriverDone = false;
    while (!bDriverDone)
    {
        siginfo_t stInfo{};
        if (sigwaitinfo(&stMask, &stInfo) < 0)
        {
            continue;
        }
        if (stInfo.si_signo == SIGTERM)
        {
            RecordReboot(stInfo.si_pid);
            continue;
        }
        pid_t iPid;
        int iStatus;
        while ((iPid = waitpid(-1, &iStatus, WNOHANG)) > 0)
        {
            if (iPid == iDriver)
            {
                bDriverDone = true;
            }
        }
    }
    kill(-1, SIGKILL);
    PowerOff();
}
