#include "control/plqmg_control_http/util/WDXMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQTime.h"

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
    std::mutex mutex;
    std::vector<Call> calls;
};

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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(r.mutex);
            if (!r.calls.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
    uint32_t id;
    {
        WDXMonitor m;
        id = m.addWatch(0, 1, &r);
        m.addWatch(3600, 2, &r);
        ASSERT_TRUE(m.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        m.removeWatch(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        size_t count;
        {
            std::lock_guard<std::mutex> g(r.mutex);
            count = r.calls.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::lock_guard<std::mutex> g(r.mutex);
    EXPECT_EQ(after, r.calls.size());
    for (auto& c : r.calls)
        EXPECT_EQ(1u, c.code);
}

} // namespace
