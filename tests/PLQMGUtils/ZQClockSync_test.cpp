#include "PLQMGUtils/ZQClockSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "PLQMGUtils/PlqTime.h"

using hrt::edge_sample;
using hrt::synchronizer;

namespace {

int64_t realtimeHns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

int64_t raw(const plq::util::Time& t)
{
    return (t - plq::util::Time::unixEpoch()).asHectonanos();
}

// A clock without its tuner, anchored at counter 0 and file time 1e17 with
// the nominal rate, for tuning steps on made-up samples.
struct SyntheticClock {
    synchronizer clock{931, -1, 1e-7, 10000, 10, 0, false};
    const double rate = static_cast<double>(synchronizer::counter_frequency);

    SyntheticClock() { clock.publish(rate, sample(0, 0.0)); }

    // A sample seconds of system time after the anchor, whose counter shows
    // counterSeconds (at the nominal rate).
    static edge_sample sample(double systemSeconds, double counterSeconds)
    {
        edge_sample s;
        s.counter = static_cast<int64_t>(counterSeconds * 1e9);
        s.system_time = 100000000000000000LL + static_cast<int64_t>(systemSeconds * 1e7);
        s.half_window = 10;
        s.step = 1;
        return s;
    }
};

} // namespace

TEST(SynchronizerTest, NowNeverGoesBackAcrossFourThreadsAndStaysWithinAMillisecondOfTheSystemClock)
{
    std::atomic<int64_t> latest{raw(plq::util::Time::now())};
    std::atomic<int> backwards{0};
    std::atomic<int> farOff{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            int64_t previous = 0;
            for (int i = 0; i < 100000; ++i) {
                int64_t seen = latest.load();
                int64_t before = realtimeHns();
                int64_t now = raw(plq::util::Time::now());
                int64_t after = realtimeHns();
                if (now < seen || now < previous)
                    ++backwards;
                if (now < before - 10000 || now > after + 10000)
                    ++farOff;
                previous = now;
                while (seen < now && !latest.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(farOff.load(), 0);
}

TEST(SynchronizerTest, ConversionIsMonotonicInTheCounter)
{
    synchronizer clock(931, -1, 1e-7, 10000, 10, 0, false);
    int64_t previous = INT64_MIN;
    for (int64_t c : std::vector<int64_t>{-5000000000, 0, 1, 99, 100, 1000000000,
                      synchronizer::read_counter(), synchronizer::read_counter() + 3600000000000}) {
        int64_t t = 0;
        ASSERT_TRUE(clock.to_file_time(c, t));
        EXPECT_GE(t, previous) << c;
        previous = t;
    }
}

TEST(SynchronizerTest, SmallDriftSchedulesTheNextStepBetweenShortestAndLongestInterval)
{
    SyntheticClock c;
    // 1 us of drift per second: the median still holds zeros on the first
    // step, so the delay is the shortest; then it grows past 0.5 s and is
    // held to the longest.
    EXPECT_DOUBLE_EQ(c.clock.tune_with(SyntheticClock::sample(1.0, 1.000001), false), 0.01);
    EXPECT_DOUBLE_EQ(c.clock.tune_with(SyntheticClock::sample(1.0, 1.000001), false), 10.0);
    EXPECT_EQ(c.clock.published().anchor.counter, 0) << "the anchor stays while inside the tolerance";

    // A drift of 0.5 ms per second: inside the tolerance but growing, so
    // the step comes back soon, never sooner than 10 ms.
    SyntheticClock d;
    for (int i = 0; i < 3; ++i) {
        double delay = d.clock.tune_with(SyntheticClock::sample(1.0, 1.0005), false);
        EXPECT_GE(delay, 0.01) << i;
        EXPECT_LT(delay, 0.5) << i;
    }
}

TEST(SynchronizerTest, ErrorReachingTheToleranceCorrectsTheRateInBoundedSteps)
{
    struct Case {
        const char* name;
        double systemSeconds;
        double counterSeconds;
        double expectedFactor;
    };
    const Case cases[] = {
        // 1 ms of error over 1 s: relative 7.84e-4 is clamped to 1e-5.
        {"large relative error", 1.0, 1.001, 1.00001},
        {"large negative error", 1.0, 0.999, 0.99999},
        // 1 ms over 100000 s: relative 7.84e-9 is below the smallest step.
        {"tiny relative error", 100000.0, 100000.001, 1.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SyntheticClock c;
        edge_sample s = SyntheticClock::sample(k.systemSeconds, k.counterSeconds);
        // median(3) then IIR(0.6): 0, 0.4, 0.64, 0.784 of the error; the
        // fourth passes the tolerance of 0.698 ms.
        for (int i = 0; i < 3; ++i) {
            EXPECT_GT(c.clock.tune_with(s, false), 0.0);
            EXPECT_EQ(c.clock.published().anchor.counter, 0) << i;
        }
        EXPECT_DOUBLE_EQ(c.clock.tune_with(s, false), 0.5);
        hrt::clock_record record = c.clock.published();
        EXPECT_EQ(record.anchor.counter, s.counter) << "re-anchored on the sample";
        EXPECT_NEAR(record.ticks_per_second / c.rate, k.expectedFactor, 1e-12);
        EXPECT_DOUBLE_EQ(record.ticks_per_hns, record.ticks_per_second / 10000000.0);
        EXPECT_EQ(c.clock.filter_value(), 0.0) << "publishing clears the filters";
    }
}

TEST(SynchronizerTest, ClockChangesAndBackwardCountersReanchorAtTheSameRate)
{
    struct Case {
        const char* name;
        edge_sample sample;
        bool timeChanged;
    };
    const Case cases[] = {
        {"system clock set", SyntheticClock::sample(3600.0, 2.0), true},
        {"system clock went back unnoticed", SyntheticClock::sample(-60.0, 2.0), false},
        {"counter behind the anchor", SyntheticClock::sample(2.0, -1.0), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SyntheticClock c;
        EXPECT_DOUBLE_EQ(c.clock.tune_with(k.sample, k.timeChanged), 0.5);
        hrt::clock_record record = c.clock.published();
        EXPECT_EQ(record.anchor.counter, k.sample.counter);
        EXPECT_EQ(record.anchor.system_time, k.sample.system_time);
        EXPECT_DOUBLE_EQ(record.ticks_per_second, c.rate);
        int64_t t = 0;
        c.clock.to_file_time(k.sample.counter + 1000000000, t);
        EXPECT_EQ(t, k.sample.system_time + 10000000) << "conversion follows the new anchor";
    }
}

TEST(SynchronizerTest, AffinityMaskChoiceAndRefusal)
{
    struct Case {
        uint32_t parameter;
        uint32_t processMask;
        uint32_t chosen;
    };
    const Case cases[] = {{0, 0x1, 0x1}, {0, 0x0F, 0x0E}, {0, 0x4, 0x4}, {0x2, 0x0F, 0x2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.processMask);
        EXPECT_EQ(synchronizer::choose_affinity(k.parameter, k.processMask), k.chosen);
    }

    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int unused = -1;
    for (int cpu = 31; cpu >= 0 && unused < 0; --cpu) {
        if (!CPU_ISSET(cpu, &set))
            unused = cpu;
    }
    if (unused < 0)
        GTEST_SKIP() << "the process may run on all of processors 0-31";
    try {
        synchronizer clock(931, -1, 1e-7, 10000, 10, uint32_t(1) << unused, false);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid affinity mask specified for synchronization thread");
    }
}

TEST(SynchronizerTest, TunerThreadStartsAndStops)
{
    synchronizer clock(931, -1, 1e-7, 10000, 10, 0, true);
    int64_t t = 0;
    ASSERT_TRUE(clock.to_file_time(synchronizer::read_counter(), t));
    EXPECT_NEAR(static_cast<double>(t - 116444736000000000LL), static_cast<double>(realtimeHns()), 10000.0);
    clock.stop_tuner();
    ASSERT_TRUE(clock.to_file_time(synchronizer::read_counter(), t)) << "conversion goes on after the stop";
}
