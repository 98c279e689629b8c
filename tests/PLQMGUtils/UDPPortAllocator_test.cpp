// The shared port table: exhaustion and reuse, foreign ports, two processes
// allocating at once, and the ports of a killed process freed at the next
// attach. Every allocator here has a name of its own.
#include "PLQMGUtils/UDPPortAllocator.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/PLQMGUtils/ChildRunTestSupport.h"

namespace {

std::string uniqueName(const char* what)
{
    return std::string("kvrtest_udpports_") + what + "_" + std::to_string(::getpid());
}

pid_t spawnChild(std::vector<std::string> args)
{
    return childrun::spawn(std::move(args));
}

std::set<uint16_t> readPorts(const std::filesystem::path& file)
{
    std::set<uint16_t> ports;
    std::ifstream in(file);
    unsigned p;
    while (in >> p)
        ports.insert(uint16_t(p));
    return ports;
}

bool waitForFile(const std::filesystem::path& file)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(UDPPortAllocatorTest, ExhaustionReuseAndForeignPorts)
{
    UDPPortAllocator a(1 << 20, ZQString(uniqueName("one").c_str()));
    EXPECT_EQ(49152, a.allocate());
    for (int i = 1; i < 16384; ++i)
        ASSERT_NE(0, a.allocate());
    EXPECT_EQ(0, a.allocate());
    a.release(50000);
    EXPECT_EQ(50000, a.allocate());
    // A second allocator of the same name in this process shares the table.
    UDPPortAllocator b(1 << 20, ZQString(uniqueName("one").c_str()));
    EXPECT_EQ(0, b.allocate());
    b.release(50000); // not b's: nothing changes
    EXPECT_EQ(0, b.allocate());
    a.release(60000);
    EXPECT_EQ(60000, b.allocate());
    a.release(1000); // outside the range
}

TEST(UDPPortAllocatorTest, TwoProcessesNeverShareAPortAndDeadOnesAreFreed)
{
    const char* child = std::getenv("KVR_ASYNCIO_CHILD");
    ASSERT_NE(nullptr, child);
    auto dir = std::filesystem::temp_directory_path() / uniqueName("dir");
    std::filesystem::create_directories(dir);
    std::string name = uniqueName("two");
    {
        UDPPortAllocator mine(1 << 20, ZQString(name.c_str()));
        pid_t pid = spawnChild({child, "ports", name, "3000", (dir / "child.txt").string()});
        ASSERT_GT(pid, 0);
        std::set<uint16_t> own;
        for (int i = 0; i < 3000; ++i)
            own.insert(mine.allocate());
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::set<uint16_t> theirs = readPorts(dir / "child.txt");
        EXPECT_EQ(3000u, own.size());
        EXPECT_EQ(3000u, theirs.size());
        for (uint16_t p : theirs)
            EXPECT_EQ(0u, own.count(p)) << p;
        EXPECT_EQ(0u, own.count(0));
    }
    {
        // A killed holder: its ports come back at the next attach.
        UDPPortAllocator keeper(1 << 20, ZQString(name.c_str()));
        pid_t pid = spawnChild({child, "ports", name, "-200", (dir / "killed.txt").string()});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForFile(dir / "killed.txt"));
        std::set<uint16_t> lost = readPorts(dir / "killed.txt");
        EXPECT_EQ(200u, lost.size());
        EXPECT_EQ(49152u, *lost.begin());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_NE(49152, keeper.allocate());
        UDPPortAllocator next(1 << 20, ZQString(name.c_str()));
        EXPECT_EQ(49152, next.allocate());
    }
    std::filesystem::remove_all(dir);
}

} // namespace
