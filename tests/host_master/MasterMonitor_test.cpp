// The failure history behind the master's give-up rule: the mean interval
// over the last failures, its start value, 32-bit wrap-around and trimming.
// The rule itself and the supervision run in KVRMaster_test against a
// real master process.
#include "host_master/MasterMonitor.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FailureHistoryTest, AverageOverTheLastIntervals)
{
    struct Case {
        const char* name;
        uint32_t start;
        std::vector<uint32_t> added;
        uint32_t n;
        uint32_t expected;
    };
    const Case cases[] = {
        {"start entry only", 5, {}, 6, 0xFFFFFFFFu},
        {"one failure: interval from the start", 1000, {4000}, 6, 3000},
        {"fewer intervals than asked", 0, {1000, 3000, 6000}, 6, 2000},
        {"exactly n intervals", 0, {10, 20, 30, 40, 50, 60}, 6, 10},
        {"older intervals no longer count", 0, {100000, 100010, 100020, 100030, 100040, 100050, 100060}, 6, 10},
        {"clock wraps at 32 bits", 0xFFFFFF00u, {0x00000100u}, 6, 0x200},
        {"integer division", 0, {10, 20, 31}, 3, 10},
        {"n of 1", 0, {50, 80}, 1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailureHistory history(c.start);
        for (uint32_t t : c.added)
            history.add(t);
        EXPECT_EQ(history.average(c.n), c.expected);
    }
}

TEST(FailureHistoryTest, PastHundredEntriesOnlyTheNewestFiftyStay)
{
    FailureHistory history(0);
    for (uint32_t i = 1; i < 100; ++i)
        history.add(i * 1000);
    EXPECT_EQ(history.size(), 100u);
    // The 101st entry trims the list to 50, the newest kept.
    history.add(100 * 1000 + 7);
    EXPECT_EQ(history.size(), 50u);
    EXPECT_EQ(history.average(100), (100u * 1000 + 7 - 51u * 1000) / 49);
}

} // namespace
