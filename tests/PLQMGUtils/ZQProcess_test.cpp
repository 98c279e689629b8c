#include "PLQMGUtils/ZQProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "platform/zqEnvironment.h"

namespace {

namespace fs = std::filesystem;

bool waitUntilDead(int pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (zqIsProcessAlive(pid, nullptr)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> readLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ZQProcessTest, SpawnedChildHasItsOwnSessionTheSplitArgvAndNoInheritedDescriptors)
{
    struct Case {
        const char16_t* commandLine;
        std::vector<std::string> argv; // empty: the program path alone
    };
    const Case cases[] = {
        {u"KVRMGMain -KVRMaster 4242", {"KVRMGMain", "-KVRMaster", "4242"}},
        {u"\"C:\\Program Files\\KVRMain\" \"a b\" c\\\\\"d e\" \\\"q", {"C:\\Program Files\\KVRMain", "a b", "c\\d e", "\"q"}},
        {nullptr, {}},
    };
    fs::path file = fs::temp_directory_path() / ipctest::uniqueName("argv");
    int probe = open("/dev/null", O_RDONLY); // inheritable on purpose
    ASSERT_GE(probe, 3);
    EXPECT_TRUE(zqPlatformSetEnv("KVR_TEST_ARGV_FILE", file.c_str()));
    EXPECT_TRUE(zqPlatformSetEnv("KVR_TEST_PROBE_FD", std::to_string(probe).c_str()));
    const std::string program = ipctest::childProgram();
    const ZQString app(program.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? std::string("null command line") : c.argv[0]);
        fs::remove(file);
        int pid = zqCreateProcess(app.c_str(), c.commandLine, false);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitUntilDead(pid));
        std::vector<std::string> expected{"session own", "probe closed"};
        for (const std::string& a : c.argv.empty() ? std::vector<std::string>{program} : c.argv)
            expected.push_back("arg " + a);
        EXPECT_EQ(readLines(file), expected);
    }
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_TEST_ARGV_FILE"));
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_TEST_PROBE_FD"));
    close(probe);
    fs::remove(file);
}

TEST(ZQProcessTest, CreateReportsZeroForAProgramThatCannotStart)
{
    EXPECT_EQ(zqCreateProcess(u"/nonexistent/program", u"program", false), 0);
}

TEST(ZQProcessTest, LivenessOfPids)
{
    struct Case {
        int pid;
        bool alive;
    };
    const Case cases[] = {{0, false}, {-5, false}, {INT_MAX, false}, {getpid(), true}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        unsigned long error = 77;
        EXPECT_EQ(zqIsProcessAlive(c.pid, &error), c.alive);
        EXPECT_EQ(error, 0u);
    }
}

TEST(ZQProcessTest, KilledChildReadsAsNotAliveAndAKillOfTheGoneSucceeds)
{
    int pid = zqCreateProcess(u"/bin/sleep", u"sleep 60", false);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(zqIsProcessAlive(pid, nullptr));
    EXPECT_TRUE(zqKillProcess(pid));
    // Reaped as part of the kill: no zombie that would still answer.
    EXPECT_FALSE(zqIsProcessAlive(pid, nullptr));
    EXPECT_TRUE(zqKillProcess(pid));
    EXPECT_FALSE(zqKillProcess(0));
}

TEST(ZQProcessTest, ChildThatExitedIsNotAliveBeforeAnyoneWaitedForIt)
{
    int pid = zqCreateProcess(u"/bin/true", u"true", false);
    ASSERT_GT(pid, 0);
    // A zombie answers kill(pid, 0); the child's own check must not be fooled.
    EXPECT_TRUE(waitUntilDead(pid));
    EXPECT_EQ(kill(pid, 0), -1);
}

TEST(ZQProcessTest, ExitedChildThatNobodyReapedIsNotAliveWhoeverStartedIt)
{
    // Started past the layer, so only its state can tell it has ended.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(7);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(kill(pid, 0), 0);  // the zombie still answers
    unsigned long error = 77;
    EXPECT_FALSE(zqIsProcessAlive(pid, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(zqKillProcess(pid));
    // Neither call reaped it: its starter still gets its exit status.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

} // namespace
