/* Recording stand-in for every program that the hostile-value test lets the
 * updater start (tftp, ftpget, /tmp/busybox, nandwrite, ...): it appends its
 * argument vector to the call log and ends with status 0. Started under the
 * name "mark", it also notes that a marker command ran: a hostile value made
 * a shell run a command of its own. */
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

constexpr const char *HOSTILE_CALL_LOG = "/tmp/hostile/calls";
constexpr const char *HOSTILE_MARK_LOG = "/tmp/hostile/marks";

void HOSTILE_Append(const char *pszPath, const std::string &stRecord)
{
    int iFd = open(pszPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (iFd >= 0)
    {
        (void)write(iFd, stRecord.data(), stRecord.size());
        (void)close(iFd);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    /* One record: the word count, then each word as its length, a colon and
     * its bytes, so that blanks, line ends and quotes survive. */
    std::string stRecord = std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++)
    {
        stRecord += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
    }
    HOSTILE_Append(HOSTILE_CALL_LOG, stRecord);
    const char *pszBase = strrchr(argv[0], '/');
    pszBase = pszBase != nullptr ? pszBase + 1 : argv[0];
    if (strcmp(pszBase, "mark") == 0)
    {
        HOSTILE_Append(HOSTILE_MARK_LOG, stRecord);
    }
    return 0;
}
