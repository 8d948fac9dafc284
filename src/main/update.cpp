#include "main/update.h"

#include "main/update_applet.h"
#include "main/update_usage.h"

#include <cstdio>

int UPDATE_Main(int argc, char *argv[])
{
    if (argc <= 1)
    {
        UPDATE_Usage();
        fflush(stdout);
        return -1;
    }

    /* "update" re-enters the driver with the rest of the line, and the
     * updater's copy in /tmp is run as "/tmp/busybox flashcp ...". */
    int iResult = 0;
    if (UPDATE_DispatchApplet(argc, argv, &iResult))
    {
        return iResult;
    }

    /* Request parsing, fetch and installation are not in this build yet:
     * refuse plainly rather than report an update that did not happen. */
    fprintf(stderr, "update: this build cannot run an update yet\n");
    return -1;
}
