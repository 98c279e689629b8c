// The watch thread beside the main loop, stepped through a pause of the
// test's own: each pass of the 5000 ms period takes a sample of the system
// statistics, so a change of the process's handles shows in the first
// sample after it.
#include "core/KVRMainLoop.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/KVRSystemStats.h"
#include "tests/core/DescriptorCountSupport.h"

namespace {

using namespace std::chrono_literals;

// The pauses the watch thread took, and how many of them the test let end.
struct Stepper {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long> periods;
    size_t released = 0;
    bool stopping = false;
};
Stepper g_stepper;

void steppedPause(long periodMs)
{
    std::unique_lock<std::mutex> lock(g_stepper.mutex);
    g_stepper.periods.push_back(periodMs);
    const size_t me = g_stepper.periods.size();
    g_stepper.changed.notify_all();
    g_stepper.changed.wait(lock, [me] { return g_stepper.stopping || g_stepper.released >= me; });
}

// Waits until the watch thread is in its pause number `count` (from 1).
bool waitPauses(size_t count)
{
    std::unique_lock<std::mutex> lock(g_stepper.mutex);
    return g_stepper.changed.wait_for(lock, 30s, [count] { return g_stepper.periods.size() >= count; });
}

void releaseOne()
{
    std::lock_guard<std::mutex> lock(g_stepper.mutex);
    ++g_stepper.released;
    g_stepper.changed.notify_all();
}

} // namespace

TEST(KVRWatchThreadTest, EveryPassOfThePeriodTakesASample)
{
    KVRSetWatchPause(steppedPause);
    std::thread loop([] { KVRMainLoop(false, 0); });
    // The first pass samples at once.
    ASSERT_TRUE(waitPauses(1));
    EXPECT_EQ(pSystemManager->getHandleCount(), openDescriptors());

    // Each step changes the handles while the thread pauses, then lets one
    // pause of the period end: the pass after it shows the change.
    std::vector<int> pipes;
    const int kSteps = 4;
    for (int step = 1; step <= kSteps; ++step) {
        SCOPED_TRACE(step);
        if (step % 2 == 1) {
            for (int i = 0; i < 10; ++i) {
                int fds[2];
                ASSERT_EQ(::pipe(fds), 0);
                pipes.insert(pipes.end(), {fds[0], fds[1]});
            }
        } else {
            for (int fd : pipes)
                ::close(fd);
            pipes.clear();
        }
        const int now = openDescriptors();
        releaseOne();
        ASSERT_TRUE(waitPauses(static_cast<size_t>(step) + 1));
        EXPECT_EQ(pSystemManager->getHandleCount(), now);
    }

    KVRShutdownControl::getInstance(0)->setShutdown(true);
    {
        std::lock_guard<std::mutex> lock(g_stepper.mutex);
        g_stepper.stopping = true;
        g_stepper.changed.notify_all();
    }
    loop.join();
    KVRSetWatchPause(nullptr);
    std::lock_guard<std::mutex> lock(g_stepper.mutex);
    for (long period : g_stepper.periods)
        EXPECT_EQ(period, 5000);
}
