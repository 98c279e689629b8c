#include "control/plqmg_control_http/util/WDXMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQTime.h"
#include "tests/WaitSupport.h"

namespace {

struct Recorder : IMonitor {
    void onMonitor(uint32_t code, uint32_t lastRun, uint32_t period) override
    {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back({code, lastRun, period, uint32_t(ZQTime::GetTime())});
    }
    struct Call {
        uint32_t code, lastRun, period, at;
    };
    size_t count()
    {
        std::lock_guard<std::mutex> g(mutex);
        return calls.size();
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

// Waits until `marker`, a period-0 watch called on every pass after the
// first, has seen `passes` more passes: windows the monitor's own passes
// close instead of the clock.
bool waitPasses(Recorder& marker, size_t passes)
{
    const size_t target = marker.count() + passes;
    return kvrtest::waitUntil("monitor passes", [&] { return marker.count() >= target; }, std::chrono::seconds(30));
}

TEST(WDXMonitorTest, StopWithoutStartReturnsAtOnce)
{
    WDXMonitor m;
    EXPECT_FALSE(m.isRunning());
    EXPECT_TRUE(m.stop());
}

TEST(WDXMonitorTest, FirstFiringComesOnePeriodAfterTheFirstPass)
{
    WDXMonitor m;
    Recorder r;
    m.addWatch(2, 7, &r);
    uint32_t started = uint32_t(ZQTime::GetTime());
    ASSERT_TRUE(m.start());
    EXPECT_TRUE(m.isRunning());
    ASSERT_TRUE(kvrtest::waitUntil("the first call", [&] { return r.count() > 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(m.stop());
    EXPECT_FALSE(m.isRunning());
    std::lock_guard<std::mutex> g(r.mutex);
    const auto& c = r.calls.front();
    EXPECT_EQ(7u, c.code);
    EXPECT_EQ(2000u, c.period);
    // The first pass (about 1 s in) records the time; the call is due 2 s
    // later.
    EXPECT_GE(c.lastRun, started + 900);
    EXPECT_GT(c.at - c.lastRun, 2000u);
    EXPECT_GE(c.at - started, 2900u);
}

TEST(WDXMonitorTest, RemovedWatchIsNotBroughtBackAndDestructorStops)
{
    Recorder r;
    Recorder passes;
    WDXMonitor clock;
    clock.addWatch(0, 9, &passes);
    ASSERT_TRUE(clock.start());
    uint32_t id;
    {
        WDXMonitor m;
        id = m.addWatch(0, 1, &r);
        m.addWatch(3600, 2, &r);
        // Added last, so called last in each pass of this monitor.
        Recorder own;
        m.addWatch(0, 3, &own);
        ASSERT_TRUE(m.start());
        ASSERT_TRUE(kvrtest::waitUntil("the first call", [&] { return r.count() > 0; }, std::chrono::seconds(30)));
        m.removeWatch(id);
        // The pass under way may still call; the next one starts without it.
        ASSERT_TRUE(waitPasses(own, 2));
        size_t count;
        {
            std::lock_guard<std::mutex> g(r.mutex);
            count = r.calls.size();
        }
        ASSERT_TRUE(waitPasses(own, 1));
        std::lock_guard<std::mutex> g(r.mutex);
        EXPECT_GE(count, 1u);
        EXPECT_EQ(count, r.calls.size());
    }
    // The monitor is gone and its thread with it: no further calls.
    size_t after;
    {
        std::lock_guard<std::mutex> g(r.mutex);
        after = r.calls.size();
    }
    // Two passes of another monitor: the gone one had its time to call.
    ASSERT_TRUE(waitPasses(passes, 2));
    std::lock_guard<std::mutex> g(r.mutex);
    EXPECT_EQ(after, r.calls.size());
    for (auto& c : r.calls)
        EXPECT_EQ(1u, c.code);
}

} // namespace
