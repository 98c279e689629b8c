// The age of a datagram judged on a stepped clock: a step of the wall clock
// neither makes datagrams look old (shedding for nothing) nor young (hiding
// lag); ages are unknown until the step has settled, and a slew within the
// tolerance is no step.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocols/sip/toolkit/LagClock.h"

namespace {

class SteppedClock : public siptk::ClockSource {
public:
    int64_t wall = 1'700'000'000'000'000;
    int64_t mono = 5'000'000;
    int64_t wallUs() const override { return wall; }
    int64_t monotonicUs() const override { return mono; }
    void pass(int64_t us)
    {
        wall += us;
        mono += us;
    }
};

class ClockGuard {
public:
    explicit ClockGuard(const siptk::ClockSource* c) { siptk::setClockSource(c); }
    ~ClockGuard() { siptk::setClockSource(nullptr); }
};

const int64_t kSettle = 2'000'000;

TEST(LagClockTest, WallClockStepsGiveNoAgeUntilSettled)
{
    struct Step {
        const char* name;
        int64_t stepUs; // the wall clock moves by this, alone
    };
    const std::vector<Step> cases = {
        {"forward 10 s", 10'000'000},
        {"backward 10 s", -10'000'000},
        {"forward 50 ms", 50'000},
        {"backward 1 h", -3'600'000'000LL},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClock clock;
        ClockGuard guard(&clock);
        siptk::LagClock lag;
        // Before the step: ages are the wall clock's differences.
        int64_t stamp = clock.wall - 40'000;
        EXPECT_EQ(lag.ageUs(stamp, kSettle), 40'000);
        int64_t queued = clock.wall - 30'000; // waits in the socket
        clock.pass(1'000);
        clock.wall += c.stepUs;
        EXPECT_EQ(lag.ageUs(queued, kSettle), -1) << "stamped before the step, read after it";
        // A datagram stamped after the step is unknown too while settling.
        clock.pass(kSettle / 2);
        EXPECT_EQ(lag.ageUs(clock.wall - 10'000, kSettle), -1);
        clock.pass(kSettle / 2 + 1);
        EXPECT_EQ(lag.ageUs(clock.wall - 30'000, kSettle), 30'000);
    }
}

TEST(LagClockTest, SlewWithinTheToleranceIsNoStep)
{
    SteppedClock clock;
    ClockGuard guard(&clock);
    siptk::LagClock lag;
    EXPECT_EQ(lag.ageUs(clock.wall - 1'000, kSettle), 1'000);
    // Ten seconds at the fastest slew, read every second, with a jump of
    // the tolerance in one of them: ages stay known.
    for (int i = 0; i < 10; ++i) {
        clock.pass(1'000'000);
        clock.wall += 1'000'000 / 2000 + (i == 5 ? siptk::LagClock::kStepToleranceUs : 0);
        EXPECT_EQ(lag.ageUs(clock.wall - 25'000, kSettle), 25'000) << i;
    }
    // Idle for an hour: the allowed drift grows with the time between two
    // readings, so a slow slew is still no step.
    clock.pass(3'600'000'000LL);
    clock.wall += 3'600'000'000LL / 2000;
    EXPECT_EQ(lag.ageUs(clock.wall - 7'000, kSettle), 7'000);
}

TEST(LagClockTest, StepWhileIdleIsNoticedByTheLoopsCheck)
{
    SteppedClock clock;
    ClockGuard guard(&clock);
    siptk::LagClock lag;
    EXPECT_EQ(lag.ageUs(clock.wall - 1'000, kSettle), 1'000);
    clock.pass(2'000'000);
    lag.observe(kSettle);
    clock.wall += 20'000; // the step
    clock.pass(500'000);
    lag.observe(kSettle); // the next check sees it
    clock.pass(500'000);
    EXPECT_EQ(lag.ageUs(clock.wall - 600'000, kSettle), -1);
    clock.pass(kSettle);
    EXPECT_EQ(lag.ageUs(clock.wall - 3'000, kSettle), 3'000);
}

TEST(LagClockTest, StampAheadOfTheClockIsNoLag)
{
    SteppedClock clock;
    ClockGuard guard(&clock);
    siptk::LagClock lag;
    EXPECT_EQ(lag.ageUs(clock.wall + 500, kSettle), 0);
}

} // namespace
