// A thread's nice value is its own: setting it changes no other thread, and
// the threads it starts begin at the process's value, not its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "WaitSupport.h"
#include "platform/zqPthread.h"

namespace {

struct Seen {
    std::atomic<int> nice{100};
};

void noStart(void*) {}

void recordNice(void* arg)
{
    static_cast<Seen*>(arg)->nice = zqPlatformThreadNice();
}

TEST(zqPthreadTest, NiceValueIsPerThreadAndNotHandedOn)
{
    const int before = zqPlatformThreadNice();
    int inThread = 100, started = 100;
    std::thread t([&] {
        // A higher value is always allowed.
        ASSERT_TRUE(zqPlatformSetThreadNice(before + 3));
        inThread = zqPlatformThreadNice();
        Seen seen;
        ASSERT_NE(zqPlatformStartThread(noStart, recordNice, &seen), 0u);
        // The started thread is detached: wait for what it saw.
        EXPECT_TRUE(kvrtest::waitUntil("the started thread", [&] { return seen.nice.load() != 100; },
                                       std::chrono::seconds(5)));
        started = seen.nice.load();
    });
    t.join();
    EXPECT_EQ(inThread, before + 3);
    EXPECT_EQ(started, before) << "a started thread begins at the process's value";
    EXPECT_EQ(zqPlatformThreadNice(), before) << "the creating thread keeps its own";
}

} // namespace
