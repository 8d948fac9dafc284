/* Limits and fixed sizes shared by every subsystem of the updater.
 * Texts live in zero-filled, NUL-terminated buffers of these sizes; a longer
 * value is cut to the buffer's length less one. */
#ifndef UPDATE_DEFS_H
#define UPDATE_DEFS_H

#include "update_config.h"

#include <cstddef>

constexpr std::size_t UPDATE_PATH_LEN = 512;    /* paths and command lines */
constexpr std::size_t UPDATE_ADDR_LEN = 32;     /* server addresses, user names, passwords */
constexpr std::size_t UPDATE_VERSION_LEN = 128; /* versions and board types */
constexpr std::size_t UPDATE_URL_LEN = 256;     /* download address */

/* The updater that runs the flash tools and the relaunch: the package's own,
 * or a link to or copy of the running one. */
constexpr const char *UPDATE_BUSYBOX_PATH = "/tmp/busybox";

#endif
