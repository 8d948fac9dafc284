#define UPDATE_LOG_SOURCE "update.cpp"
#include "core/update_identity.h"

#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_text.h"
#include "core/update_request.h"

#include <cstdio>
#include <cstring>

// The values are matched to the members by position, so their order must follow the declaration of
// the structure.
const UPDATE_IDENTITY_SRC_S g_stDeviceIdentity = {
    UPDATE_BOARD_TYPE_CMD,
    UPDATE_UBOOT_REV_CMD,
    UPDATE_VERSION_FILE,
};

namespace
{

constexpr const char *UPDATE_BLANKS = " \t";
// Unlike UPDATE_BLANKS this includes the line end: skipping blanks stops there, and a value
// missing at the end of a line becomes an empty text.
constexpr const char *UPDATE_VALUE_ENDS = " \t\r\n";

/* Copies the first run of non-blank characters at or after *ppszCursor into
 * pszDst of ulSize bytes, cut to ulSize - 1; moves the cursor past the run. */
void UPDATE_TakeRun(const char **ppszCursor, char *pszDst, std::size_t ulSize)
{
    const char *pszStart = *ppszCursor + strspn(*ppszCursor, UPDATE_BLANKS);
    std::size_t ulLen = strcspn(pszStart, UPDATE_VALUE_ENDS);
    // ulSize must be at least 1, or ulSize - 1 would wrap. With ulSize 4 the run "12345" is stored
    // as "123", yet the cursor moves past all five characters, so the cut rest is not taken for
    // the next value.
    std::size_t ulCopy = ulLen < ulSize - 1 ? ulLen : ulSize - 1;
    std::memcpy(pszDst, pszStart, ulCopy);
    pszDst[ulCopy] = '\0';
    *ppszCursor = pszStart + ulLen;
}

bool UPDATE_HasTag(const char *pszLine, const char *pszTag)
{
    return strncmp(pszLine, pszTag, strlen(pszTag)) == 0;
}

/* The file that a command "cat FILE" prints, when pszCmd is just that (one
 * absolute path of plain characters); else null. */
const char *UPDATE_CatFile(const char *pszCmd)
{
    constexpr std::size_t ulCat = 4; /* "cat " */
    if (strncmp(pszCmd, "cat /", ulCat + 1) != 0)
    {
        return nullptr;
    }
    const char *pszPath = pszCmd + ulCat;
    return pszPath[strspn(pszPath,
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-")] ==
                   '\0'
               ? pszPath
               : nullptr;
}

/* A command that only prints one file is that file read here, the same
 * bytes without a shell and a program; any other runs through popen. */
FILE *UPDATE_OpenCmdOutput(const char *pszCmd)
{
    const char *pszFile = UPDATE_CatFile(pszCmd);
    return pszFile != nullptr ? fopen(pszFile, "re") : popen(pszCmd, "re");
}

} // namespace

int UPDATE_ReadCmdFirstLine(const char *pszCmd, char *pszOut)
{
    const bool bFile = UPDATE_CatFile(pszCmd) != nullptr;
    FILE *pfOutput = UPDATE_OpenCmdOutput(pszCmd);
    UPDATE_FileHolder stFile(bFile ? pfOutput : nullptr);
    UPDATE_PipeHolder stPipe(bFile ? nullptr : pfOutput);
    if (pfOutput != nullptr)
    {
        char szLine[UPDATE_PIPE_LINE_LEN] = {0};
        if (fgets(szLine, sizeof(szLine), pfOutput) != nullptr)
        {
            /* The line end is not part of the value; a line cut by the
             * buffer or by the end of the answer keeps its last character. */
            std::size_t ulLen = strlen(szLine);
            if (ulLen > 0 && szLine[ulLen - 1] == '\n')
            {
                szLine[ulLen - 1] = '\0';
            }
            UPDATE_CopyText(pszOut, UPDATE_VERSION_LEN, szLine);
            return 0;
        }
    }
    UPDATE_CopyText(pszOut, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
    return -1;
}

int UPDATE_GetBoardType(char *pszBoardType)
{
    return UPDATE_ReadCmdFirstLine(g_stDeviceIdentity.pszBoardTypeCmd, pszBoardType);
}

int UPDATE_GetUbootRev(char *pszUbootRev)
{
    return UPDATE_ReadCmdFirstLine(g_stDeviceIdentity.pszUbootRevCmd, pszUbootRev);
}

// The two version buffers need UPDATE_VERSION_LEN bytes, the date and time buffers their own
// lengths. If the file cannot be opened, only the version texts are set and the date and time stay
// as they were. A tag that is absent leaves its buffer untouched and the result is still 0, so
// callers fill the buffers beforehand; of a repeated tag the last line wins.
int UPDATE_ReadVersionFileAt(const char *pszPath, char *pszPubVersion, char *pszInnerVersion,
                             char *pszBuildDate, char *pszBuildTime)
{
    UPDATE_FileHolder stFile(fopen(pszPath, "re"));
    if (!stFile.IsOpen())
    {
        UPDATE_LOG_ECHO("open version file error\n");
        UPDATE_CopyText(pszPubVersion, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        UPDATE_CopyText(pszInnerVersion, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        return -1;
    }
    char szLine[UPDATE_VERSION_LINE_LEN] = {0};
    while (fgets(szLine, sizeof(szLine), stFile.Get()) != nullptr)
    {
        const char *pszCursor = szLine;
        // Tags count only at the very start of a line; lines with none of the three are passed
        // over.
        if (UPDATE_HasTag(szLine, "PUB:"))
        {
            pszCursor += strlen("PUB:");
            UPDATE_TakeRun(&pszCursor, pszPubVersion, UPDATE_VERSION_LEN);
        }
        else if (UPDATE_HasTag(szLine, "INN:"))
        {
            pszCursor += strlen("INN:");
            UPDATE_TakeRun(&pszCursor, pszInnerVersion, UPDATE_VERSION_LEN);
        }
        else if (UPDATE_HasTag(szLine, "BUILD:"))
        {
            pszCursor += strlen("BUILD:");
            // Both calls share the cursor: from "BUILD:May 10:20" the first takes "May" and leaves
            // the cursor at the blank, and the second takes "10:20".
            UPDATE_TakeRun(&pszCursor, pszBuildDate, UPDATE_BUILD_DATE_LEN);
            UPDATE_TakeRun(&pszCursor, pszBuildTime, UPDATE_BUILD_TIME_LEN);
        }
    }
    return 0;
}

int UPDATE_ReadVersionFile(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate,
                           char *pszBuildTime)
{
    return UPDATE_ReadVersionFileAt(g_stDeviceIdentity.pszVersionFile, pszPubVersion,
                                    pszInnerVersion, pszBuildDate, pszBuildTime);
}

void UPDATE_PrintVersionFrom(const UPDATE_IDENTITY_SRC_S *pstSrc, unsigned short usQueryType)
{
    char szPubVersion[UPDATE_VERSION_LEN] = {0};
    char szInnerVersion[UPDATE_VERSION_LEN] = {0};
    char szBoardType[UPDATE_VERSION_LEN] = {0};
    char szUbootRev[UPDATE_VERSION_LEN] = {0};
    char szBuildDate[UPDATE_BUILD_DATE_LEN] = {0};
    char szBuildTime[UPDATE_BUILD_TIME_LEN] = {0};
    // Needed for a file that opens but lacks a tag, since the reader then writes nothing for it.
    // The date and time have no such default and print as empty.
    UPDATE_CopyText(szPubVersion, UPDATE_UNKNOWN);
    UPDATE_CopyText(szInnerVersion, UPDATE_UNKNOWN);
    UPDATE_CopyText(szBoardType, UPDATE_UNKNOWN);
    UPDATE_CopyText(szUbootRev, UPDATE_UNKNOWN);

    /* All three sources are read whatever the query. */
    (void)UPDATE_ReadVersionFileAt(pstSrc->pszVersionFile, szPubVersion, szInnerVersion,
                                   szBuildDate, szBuildTime);
    (void)UPDATE_ReadCmdFirstLine(pstSrc->pszBoardTypeCmd, szBoardType);
    (void)UPDATE_ReadCmdFirstLine(pstSrc->pszUbootRevCmd, szUbootRev);

    // A query type other than these two prints nothing.
    if (usQueryType == UPDATE_QUERY_INNER)
    {
        printf("Inerversion: %s\n", szInnerVersion);
    }
    else if (usQueryType == UPDATE_QUERY_VERSION)
    {
        printf("Current version: %s\n", szPubVersion);
        printf("Inerversion: %s\n", szInnerVersion);
        printf("Board type: %s\n", szBoardType);
        printf("Uboot version: %s\n", szUbootRev);
        printf("Build date: %s %s\n", szBuildDate, szBuildTime);
    }
}

void UPDATE_PrintVersion(unsigned short usQueryType)
{
    UPDATE_PrintVersionFrom(&g_stDeviceIdentity, usQueryType);
}
