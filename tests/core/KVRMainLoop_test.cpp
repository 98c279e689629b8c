// The shutdown control's requests to the master, each run in a child process
// of its own (the control is one per process): with no master, with a
// process that is no member of the queue, and with this test process
// registered as the master on the real queue.
#include "core/KVRMainLoop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/MasterQueueTestSupport.h"

extern char** environ;

namespace {

// Exit code of the child, -1 when it could not run or did not end in time.
int runChild(const std::string& master, const char* mode, bool wait)
{
    const char* child = std::getenv("KVR_MAINLOOP_CHILD");
    if (child == nullptr)
        return -1;
    std::vector<std::string> args{child, master, mode};
    if (wait)
        args.push_back("wait");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, child, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const int kRequested = 1;
const int kShutdown = 2;

TEST(KVRShutdownControlTest, RequestsWithoutAReachableMaster)
{
    if (std::getenv("KVR_MAINLOOP_CHILD") == nullptr)
        GTEST_SKIP() << "KVR_MAINLOOP_CHILD is not set";
    // This process lives but is no member of the queue: the post fails.
    std::string alive = std::to_string(::getpid());
    struct Case {
        std::string master;
        const char* mode;
        int code;
    } cases[] = {
        {"0", "stop", kRequested | kShutdown},
        {"0", "restart", 0},
        {alive, "stop", 0},
        {alive, "restart", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.master + " " + c.mode);
        EXPECT_EQ(runChild(c.master, c.mode, false), c.code);
    }
}

TEST(KVRShutdownControlTest, RequestReachesTheMasterAndItsAnswerStopsTheGateway)
{
    if (std::getenv("KVR_MAINLOOP_CHILD") == nullptr)
        GTEST_SKIP() << "KVR_MAINLOOP_CHILD is not set";
    AnsweringMaster master;
    ASSERT_TRUE(master.start());
    std::string self = std::to_string(::getpid());
    EXPECT_EQ(runChild(self, "stop", true), kRequested | kShutdown);
    EXPECT_EQ(runChild(self, "restart", true), kRequested | kShutdown);
    EXPECT_EQ(master.types(), (std::vector<unsigned int>{100, 103}));
}

} // namespace
