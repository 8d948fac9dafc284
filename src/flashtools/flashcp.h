/* The flashcp applet: copies a byte range of a file into an MTD partition.
 * It erases the blocks that the copy occupies, writes the data in chunks and
 * reads it back against the file. Any failure ends the process with status 1. */
#ifndef FLASHCP_H
#define FLASHCP_H

#include <cstddef>
#include <cstdint>

/* Size of each of the two data buffers and of one write or verify chunk. */
constexpr std::size_t FLASHCP_BUF_SIZE = 8192;

/* Stages of a copy; each selects its progress label. */
constexpr int FLASHCP_STAGE_ERASE = 0;  /* counts erase blocks from 1 */
constexpr int FLASHCP_STAGE_WRITE = 1;  /* counts KiB */
constexpr int FLASHCP_STAGE_VERIFY = 2; /* counts KiB */

/* The applet: "flashcp [-g file_offset] [-l file_length] [-o flash_offset]
 * FILE DEVICE". Returns 0 after a verified copy; never returns on failure. */
int FLASHCP_Main(int argc, char *argv[]);

/* Sets the three values to 0, then reads "-g", "-l" and "-o" with getopt
 * (numbers in C notation: 0x hexadecimal, leading 0 octal). "-h", any other
 * option and a missing value end in the usage line. On return optind is the
 * index of the source file. */
void FLASHCP_ParseArgs(int argc, char *argv[], std::uint32_t *pulFileOffset,
                       std::uint32_t *pulFileLength, std::uint32_t *pulFlashOffset);

/* Prints the usage line with pszName on standard error and exits with 1. */
[[noreturn]] void FLASHCP_Usage(const char *pszName);

/* Prints "\r<label>: current/total (percent%) " on standard output, without
 * a newline, and flushes every output stream. */
void FLASHCP_ShowProgress(int iStage, std::uint32_t ulCurrent, std::uint32_t ulTotal);

/* Ends the current stage's progress line. */
void FLASHCP_EndProgress();

#endif
