/* The operator's confirmation before a boot-loader update: the console
 * question in raw terminal mode, and the small line editor that reads the
 * answer one key at a time. */
#ifndef UPDATE_CONFIRM_H
#define UPDATE_CONFIRM_H

#include <cstddef>

constexpr std::size_t UPDATE_ANSWER_LEN = 512; /* answer buffer incl. its NUL */

/* The last answer read; kept after the question, never cleared. */
extern char g_szConfirmAnswer[UPDATE_ANSWER_LEN];

/* Asks on the terminal of standard input whether the boot loader may be
 * updated. 0 when the answer is exactly "yes" or "y"; -1 for any other answer
 * and at the end of input. The terminal's attributes are restored before it
 * returns. */
int UPDATE_ConfirmUboot();

/* Reads one line from standard input into pszBuf (ulBufLen bytes), echoing
 * on standard output: carriage return ends it, backspace wipes the last
 * character, cursor keys are dropped, other printable characters are stored
 * and echoed, everything else is ignored; characters beyond ulBufLen - 1 are
 * dropped unechoed. The line is NUL-terminated. 0 when carriage return ended
 * it; -1 at the end of input (or a read error), with pszBuf left empty. */
int UPDATE_ReadLine(char *pszBuf, std::size_t ulBufLen = UPDATE_ANSWER_LEN);

#endif
