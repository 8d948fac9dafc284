// Asks the operator to approve a boot-loader update and reads the reply key by key.
// UPDATE_ConfirmUboot prints the question, puts standard input into raw mode, has UPDATE_ReadLine
// fill g_szConfirmAnswer, restores the terminal and only then compares the text. A raw terminal
// neither echoes nor edits, so the line editor does both itself. Anything but a finished line that
// matches counts as a refusal.
#define UPDATE_LOG_SOURCE "update.cpp"
#include "install/update_confirm.h"

#include "common/update_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

char g_szConfirmAnswer[UPDATE_ANSWER_LEN] = {};

namespace
{

constexpr unsigned char UPDATE_KEY_CR = 13;
constexpr unsigned char UPDATE_KEY_BACKSPACE = 8;
constexpr unsigned char UPDATE_KEY_ESC = 27;
constexpr unsigned char UPDATE_KEY_BRACKET = '[';

/* The cursor keys send escape, "[" and one of these letters. */
bool UPDATE_IsCursorLetter(unsigned char ucKey)
{
    return ucKey >= 'A' && ucKey <= 'D';
}

// Flushed at once: the text carries no newline, so a line-buffered stdout would hold it back while
// the operator types.
void UPDATE_EchoText(const char *pszText)
{
    (void)fputs(pszText, stdout);
    (void)fflush(stdout);
}

void UPDATE_EchoKey(unsigned char ucKey)
{
    (void)fputc(ucKey, stdout);
    (void)fflush(stdout);
}

/* One byte of standard input: 1, or 0 at the end of input or on an error
 * other than an interrupted read. */
int UPDATE_ReadKey(unsigned char *pucKey)
{
    for (;;)
    {
        ssize_t lRead = read(STDIN_FILENO, pucKey, 1);
        if (lRead == 1)
        {
            return 1;
        }
        if (lRead < 0 && errno == EINTR)
        {
            continue;
        }
        return 0;
    }
}

} // namespace

int UPDATE_ReadLine(char *pszBuf, std::size_t ulBufLen)
{
    if (pszBuf == nullptr || ulBufLen == 0)
    {
        return -1;
    }
    std::size_t ulPos = 0;
    bool bEscSeen = false;
    bool bBracketSeen = false;
    unsigned char ucKey = 0;
    while (UPDATE_ReadKey(&ucKey) == 1)
    {
        if (ucKey == UPDATE_KEY_CR)
        {
            // In bounds even for a full line, since storing a key never moves ulPos past ulBufLen
            // - 1.
            pszBuf[ulPos] = '\0';
            return 0;
        }
        if (ucKey == UPDATE_KEY_BACKSPACE)
        {
            if (ulPos > 0)
            {
                ulPos--;
                UPDATE_EchoText("\b \b");
            }
            continue;
        }
        if (ucKey == UPDATE_KEY_ESC)
        {
            bEscSeen = true;
            continue;
        }
        if (ucKey == UPDATE_KEY_BRACKET)
        {
            if (bEscSeen)
            {
                bBracketSeen = true;
            }
            continue;
        }
        // Cursor up arrives as 27, '[', 'A': the first two only set the flags, and the letter is
        // dropped here and clears both. Without them 'A' to 'D' are ordinary text.
        if (UPDATE_IsCursorLetter(ucKey) && bBracketSeen)
        {
            bEscSeen = false;
            bBracketSeen = false;
            continue;
        }
        // Only printable ASCII gets through; a line feed (10) is dropped too and does not end the
        // line.
        if (ucKey < 32 || ucKey > 126)
        {
            continue;
        }
        /* The last byte stays for the final NUL: further keys are dropped. */
        if (ulPos + 1 < ulBufLen)
        {
            pszBuf[ulPos++] = static_cast<char>(ucKey);
            UPDATE_EchoKey(ucKey);
        }
    }
    /* End of input: an unfinished line is no answer. */
    pszBuf[0] = '\0';
    return -1;
}

int UPDATE_ConfirmUboot()
{
    struct termios stSaved = {};
    struct termios stWork = {};
    int iGot = tcgetattr(STDIN_FILENO, &stSaved);
    stWork = stSaved;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    UPDATE_Console("\r\nplease make sure the device will not be powered off or rebooted while "
                   "updating!");
    UPDATE_Console("\r\nplease confirm (y/n):");

    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0)
    {
        UPDATE_LOG("Set Attributes First Failed!\n");
    }
    // Raw mode also stops the terminal from turning Enter's carriage return into a line feed,
    // which UPDATE_ReadLine would ignore. TCSAFLUSH discards keys typed before the switch, so they
    // cannot answer the question.
    cfmakeraw(&stWork);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0)
    {
        UPDATE_LOG("Set Attributes Second Failed!\n");
    }

    int iRead = UPDATE_ReadLine(g_szConfirmAnswer, sizeof(g_szConfirmAnswer));

    /* Only attributes that were read can be put back. */
    if (iGot == 0)
    {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &stSaved);
    }
    g_szConfirmAnswer[UPDATE_ANSWER_LEN - 1] = '\0';

    if (iRead == 0 &&
        (strcmp(g_szConfirmAnswer, "yes") == 0 || strcmp(g_szConfirmAnswer, "y") == 0))
    {
        return 0;
    }
    return -1;
}
