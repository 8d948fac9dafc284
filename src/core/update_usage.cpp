/*
 * Prints the updater's help text to standard output: a version line, then a fixed table of lines
 * in the order they stand. The table is private to this unit and plain text, so an option or
 * sub-image added elsewhere shows up in the help only when a line is added here by hand.
 */
#include "core/update_usage.h"

#include "common/update_defs.h"

#include <array>
#include <cstdio>

namespace
{

/* Each line is printed followed by a line end; lines that end in "\n"
 * therefore leave an empty line after them. */
constexpr const char *UPDATE_USAGE_LINES[] = {
    "update software of device.\n",
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
    "PROTOCOL:",
    "        -tftp           load remote file with tftp protocol",
    "        -ftp            load remote file with  ftp protocol",
    "        -local          load file from local path",
    "        -nimbus        load file from cloud",
    "FILE:",
    "        all             update uImage, program and webctrl of device",
    "        uImage          update uImage  of device",
    "        program         update program of device",
    "        config          update config of device",
    "        u-boot          update u-boot  of device",
    "        activex         update activex and logo of device",
    "        slvaeuboot      update slave uboot of device",
    "        slavekernel     update slave kernel of device",
    "        slaveprogram    update slave program of device",
    "OPTION:",
    "        -username ftp username to be used",
    "        -password ftp password to be used",
    "        -reboot   reboot  device after update",
    "        -wait     not reboot device after update",
    "        -force    force update and ignore version",
    "        -path     path of files in tftp or ftp server",
    "        -help     print help",
};

} // namespace

// Only prints: it returns no status and does not end the process, so the caller decides what
// follows.
void UPDATE_Usage()
{
    printf("Update %s\n", UPDATE_TOOL_VERSION);
    // The bound comes from the array itself, so a line can be added or removed without a count to
    // adjust.
    for (const char *pszLine : UPDATE_USAGE_LINES)
    {
        // The line is passed as an argument, not as the format, so a percent sign in the help text
        // would print as it stands.
        printf("%s\n", pszLine);
    }
}
