/*
 * Catches program output for the tests in two ways: it points this process's own standard output
 * at a temporary file around a callback, or starts the built program as a child with its output
 * streams in scratch files. Both hand the text back as strings, which are read only after the
 * writing has ended.
 */
#include "flash_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string FLASHTEST_CaptureStdout(const std::function<void()> &fnBody)
{
    // Text buffered before the call must leave now, or it would end up in the capture.
    fflush(stdout);
    FILE *pfCapture = tmpfile();
    EXPECT_NE(pfCapture, nullptr);
    if (pfCapture == nullptr)
    {
        return "";
    }
    int iSaved = dup(STDOUT_FILENO);
    dup2(fileno(pfCapture), STDOUT_FILENO);
    fnBody();
    // Buffered text of the body must be flushed while descriptor 1 still leads to the capture
    // file.
    fflush(stdout);
    dup2(iSaved, STDOUT_FILENO);
    close(iSaved);

    std::string strOut;
    // The duplicated descriptor shares its file offset, which now stands behind the captured text.
    rewind(pfCapture);
    for (int iChar; (iChar = fgetc(pfCapture)) != EOF;)
    {
        strOut.push_back(static_cast<char>(iChar));
    }
    (void)fclose(pfCapture);
    return strOut;
}

FLASHTEST_RUN_S FLASHTEST_RunUpdate(const std::vector<std::string> &astrArgs)
{
    // The -1 stays when the start fails or a signal ends the child.
    FLASHTEST_RUN_S stRun{-1, "", ""};
    UPDATE_TestDir stOutDir{"flashtools-test"};
    std::string strOutPath = stOutDir.File("stdout");
    std::string strErrPath = stOutDir.File("stderr");

    std::vector<std::string> astrArgv{UPDATE_TEST_UPDATE_PROGRAM};
    astrArgv.insert(astrArgv.end(), astrArgs.begin(), astrArgs.end());
    std::vector<char *> apszArgv;
    // The pointers lead into the strings of astrArgv, so that vector must stay unchanged until the
    // spawn.
    for (std::string &strArg : astrArgv)
    {
        apszArgv.push_back(strArg.data());
    }
    apszArgv.push_back(nullptr);

    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_addopen(&stActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&stActions, STDOUT_FILENO, strOutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&stActions, STDERR_FILENO, strErrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t iPid = -1;
    int iErr = posix_spawn(&iPid, apszArgv[0], &stActions, nullptr, apszArgv.data(), environ);
    posix_spawn_file_actions_destroy(&stActions);
    EXPECT_EQ(iErr, 0) << "cannot start " << apszArgv[0];
    if (iErr != 0)
    {
        return stRun;
    }
    int iStatus = 0;
    if (waitpid(iPid, &iStatus, 0) == iPid && WIFEXITED(iStatus))
    {
        stRun.iStatus = WEXITSTATUS(iStatus);
    }
    stRun.strOut = UPDATE_ReadTestFile(strOutPath);
    stRun.strErr = UPDATE_ReadTestFile(strErrPath);
    return stRun;
}
