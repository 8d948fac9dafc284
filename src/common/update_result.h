/* The outcomes of an update that reach its exit status, the result modulo 256:
 * each step that refuses a package or ends the update returns one of these,
 * and every caller passes it on unchanged. README's status table lists them. */
#ifndef UPDATE_RESULT_H
#define UPDATE_RESULT_H

constexpr int UPDATE_RESULT_OK = 0;
/* The step's own failure: a package that cannot be fetched, read or
 * installed, a usage error, another update running. */
constexpr int UPDATE_RESULT_FAILED = -1;
/* The package is not newer than the device, or the device's version cannot
 * be read. */
constexpr int UPDATE_RESULT_NOT_NEWER = -2;
/* The package names no board of this device's type. */
constexpr int UPDATE_RESULT_OTHER_BOARD = -3;
/* The payload does not match the CRC that the head text announces. */
constexpr int UPDATE_RESULT_BAD_CRC = -4;
/* The progress did not rise for ten minutes. */
constexpr int UPDATE_RESULT_STALLED = -5;
/* The device holds trust keys and none of them signed the package. */
constexpr int UPDATE_RESULT_UNSIGNED = -6;
/* The package's version is below the device's version floor, or the device
 * holds a floor that cannot be read: "-force" or not. */
constexpr int UPDATE_RESULT_BELOW_FLOOR = -7;

/* The exit status that a result becomes. */
constexpr int UPDATE_ExitStatus(int iResult)
{
    return iResult & 0xff;
}
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_FAILED) == 255);
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_NOT_NEWER) == 254);
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_OTHER_BOARD) == 253);
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_BAD_CRC) == 252);
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_STALLED) == 251);
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_UNSIGNED) == 250);
static_assert(UPDATE_ExitStatus(UPDATE_RESULT_BELOW_FLOOR) == 249);

#endif
