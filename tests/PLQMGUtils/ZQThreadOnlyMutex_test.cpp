#include "PLQMGUtils/ZQThreadOnlyMutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/PLQMGUtils/LockTestSupport.h"

// These tests lock and unlock across helpers and threads on purpose (re-entry,
// foreign unlocks, condition waits); the lock analysis cannot follow them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using Reports = std::vector<std::pair<std::string, int>>;
const std::string kSource = "PLQMGUtils/PLQThreadUtils";

bool otherThreadTakes(ZQThreadOnlyMutex& mutex)
{
    return onOtherThread([&] {
        if (!mutex.trylockMutex())
            return false;
        mutex.unlockMutex();
        return true;
    });
}

// Switches lock counting on for one test and back off after it.
class CountingOn {
public:
    CountingOn() { ZQThreadOnlyMutex::s_enableLockCount = true; }
    ~CountingOn() { ZQThreadOnlyMutex::s_enableLockCount = false; }
};

} // namespace

TEST(ZQThreadOnlyMutexTest, OwnerReentersAndOthersWaitUntilEveryLevelIsUnlocked)
{
    ZQThreadOnlyMutex mutex;
    EXPECT_TRUE(mutex.lockMutex());
    EXPECT_TRUE(mutex.trylockMutex());
    EXPECT_FALSE(otherThreadTakes(mutex));
    EXPECT_TRUE(mutex.unlockMutex());
    EXPECT_FALSE(otherThreadTakes(mutex));
    EXPECT_TRUE(mutex.unlockMutex());
    EXPECT_TRUE(otherThreadTakes(mutex));
}

TEST(ZQThreadOnlyMutexTest, UnlockByAnotherThreadIsReportedAndLeavesTheLockHeld)
{
    CapturedReports reports;
    ZQThreadOnlyMutex mutex;
    mutex.lockMutex();
    EXPECT_TRUE(onOtherThread([&] { return mutex.unlockMutex(); }));
    EXPECT_EQ(reports.take(), (Reports { { kSource, 84 } }));
    EXPECT_FALSE(otherThreadTakes(mutex));
    mutex.unlockMutex();
    EXPECT_TRUE(reports.take().empty());
    EXPECT_TRUE(otherThreadTakes(mutex));
}

TEST(ZQThreadOnlyMutexTest, RawCriticalSectionLeaveChecksTheOwner)
{
    CapturedReports reports;
    ZQThreadOnlyMutex mutex;
    CRITICAL_SECTION* cs = mutex;
    EXPECT_EQ(zqLeaveCriticalSection(nullptr), 0);
    EXPECT_EQ(zqLeaveCriticalSection(cs), 0);
    EXPECT_EQ(reports.take(), (Reports { { kSource, 84 }, { kSource, 84 } }));
    {
        ZQCriticalSectionLock guard(cs);
        EXPECT_EQ(zqEnterCriticalSection(cs), 0);
        EXPECT_EQ(zqLeaveCriticalSection(cs), 0);
        EXPECT_FALSE(otherThreadTakes(mutex));
    }
    EXPECT_TRUE(otherThreadTakes(mutex));
    EXPECT_TRUE(reports.take().empty());
}

TEST(ZQThreadOnlyMutexTest, CopyIsAFreshUnlockedMutex)
{
    ZQThreadOnlyMutex original;
    original.lockMutex();
    ZQThreadOnlyMutex copy(original);
    ZQThreadOnlyMutex assigned;
    assigned = original;
    EXPECT_TRUE(otherThreadTakes(copy));
    EXPECT_TRUE(otherThreadTakes(assigned));
    EXPECT_FALSE(otherThreadTakes(original));
    original.unlockMutex();
}

TEST(ZQThreadOnlyMutexTest, GuardedCounterIsExactUnderContention)
{
    ZQThreadOnlyMutex mutex;
    mutex.SetSpinCount(1000);
    long counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ZQMutexLock guard(mutex);
                ZQMutexLock again(mutex);
                ++counter;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(ZQThreadOnlyMutexTest, LockCountFollowsSwitchAndMutexFlag)
{
    struct Case {
        const char* name;
        bool enabled;
        bool countLocks;
        int afterLockLockUnlock;
    };
    const Case cases[] = {
        { "counting off", false, true, 0 },
        { "mutex not counted", true, false, 0 },
        { "counted", true, true, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZQThreadOnlyMutex::s_enableLockCount = c.enabled;
        // A fresh thread each time: the count lives per thread.
        int count = onOtherThread([&] {
            ZQThreadOnlyMutex mutex(c.countLocks);
            mutex.lockMutex();
            mutex.lockMutex();
            mutex.unlockMutex();
            int value = zqGetThreadLockCount();
            mutex.unlockMutex();
            return value;
        });
        ZQThreadOnlyMutex::s_enableLockCount = false;
        EXPECT_EQ(count, c.afterLockLockUnlock);
    }
}

TEST(ZQThreadOnlyMutexTest, CountUnderflowAndCountLeftAtThreadEndAreReported)
{
    CapturedReports reports;
    CountingOn counting;
    ZQThreadOnlyMutex counted(true);
    int afterUnderflow = onOtherThread([&] {
        counted.lockMutex();
        counted.unlockMutex();
        // Taken before counting could see it: the count is already 0.
        counted.unlockMutex();
        return zqGetThreadLockCount();
    });
    EXPECT_EQ(afterUnderflow, 0);
    EXPECT_EQ(reports.take(), (Reports { { kSource, 325 }, { kSource, 84 } }));

    std::thread([&] {
        counted.trylockMutex();
        // Unlocked uncounted, so the thread ends with a count of 1.
        ZQThreadOnlyMutex::s_enableLockCount = false;
        counted.unlockMutex();
    }).join();
    EXPECT_EQ(reports.take(), (Reports { { kSource, 274 } }));
    EXPECT_TRUE(otherThreadTakes(counted));
}

TEST(ZQAtomicCounterTest, IncrementsAndDecrementsFromManyThreadsBalance)
{
    ZQAtomicCounter counter(5);
    EXPECT_EQ(counter.increment(), 6);
    EXPECT_EQ(counter.decrement(), 5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                counter.increment();
                counter.decrement();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter.get(), 5);
}
