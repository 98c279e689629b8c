#include "PLQMGUtils/ZQConditionSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "tests/PLQMGUtils/LockTestSupport.h"

// These tests lock and unlock across helpers and threads on purpose (re-entry,
// foreign unlocks, condition waits); the lock analysis cannot follow them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

bool otherThreadTakes(ZQThreadOnlyMutex& mutex)
{
    return onOtherThread([&] {
        if (!mutex.trylockMutex())
            return false;
        mutex.unlockMutex();
        return true;
    });
}

} // namespace

TEST(ZQConditionSignalTest, AtMostOneSignalStaysPendingForTheNextWait)
{
    struct Case {
        const char* name;
        int signalsBefore;
        long timeout;
        std::vector<int> results;
    };
    const Case cases[] = {
        { "no signal, time-out 0", 0, 0, { 2 } },
        { "no signal, short time-out", 0, 20, { 2 } },
        { "one signal", 1, 0, { 1, 2 } },
        { "two signals count once", 2, 0, { 1, 2 } },
        { "pending signal ends a wait without time-out", 1, -1, { 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZQThreadOnlyMutex mutex;
        ZQConditionSignal signal;
        for (int i = 0; i < c.signalsBefore; ++i)
            signal.signalCondition();
        ZQMutexLock guard(mutex);
        for (int expected : c.results) {
            EXPECT_EQ(signal.waitForCondition(mutex, c.timeout), expected);
            EXPECT_FALSE(otherThreadTakes(mutex)) << "the wait returned without the mutex";
        }
    }
}

TEST(ZQConditionSignalTest, WaitReleasesEveryLevelOfAReentrantMutexAndRestoresThem)
{
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    bool ready = false;
    mutex.lockMutex();
    mutex.lockMutex();
    std::thread signaller([&] {
        // Only gets the lock once the waiter has let go of both levels.
        ASSERT_TRUE(waitUntil([&] { return mutex.trylockMutex(); }));
        ready = true;
        signal.signalCondition();
        mutex.unlockMutex();
    });
    int result = 1;
    while (!ready && result == 1)
        result = signal.waitForCondition(mutex, 10000);
    signaller.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(ready);
    mutex.unlockMutex();
    EXPECT_FALSE(otherThreadTakes(mutex)) << "one level should still be held";
    mutex.unlockMutex();
    EXPECT_TRUE(otherThreadTakes(mutex));
}

TEST(ZQConditionSignalTest, EachSignalReleasesExactlyOneWaiter)
{
    constexpr int kWaiters = 3;
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    int waiting = 0;
    std::atomic<int> released { 0 };
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            ZQMutexLock guard(mutex);
            ++waiting;
            EXPECT_EQ(signal.waitForCondition(mutex), 1);
            ++released;
        });
    auto waitingCount = [&] {
        ZQMutexLock guard(mutex);
        return waiting;
    };
    ASSERT_TRUE(waitUntil([&] { return waitingCount() == kWaiters; }));
    for (int i = 1; i <= kWaiters; ++i) {
        SCOPED_TRACE(i);
        signal.signalCondition();
        ASSERT_TRUE(waitUntil([&] { return released.load() >= i; }));
        // The waiter that woke took the signal: nothing is left pending.
        ZQMutexLock guard(mutex);
        EXPECT_EQ(signal.waitForCondition(mutex, 0), 2);
        EXPECT_EQ(released.load(), i);
    }
    for (auto& waiter : waiters)
        waiter.join();
}

TEST(ZQConditionSignalTest, ProducerAndConsumerHandOverEveryItem)
{
    constexpr int kItems = 2000;
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal notEmpty;
    std::vector<int> queue;
    long sum = 0;
    std::thread consumer([&] {
        ZQMutexLock guard(mutex);
        for (int taken = 0; taken < kItems;) {
            while (queue.empty())
                ASSERT_NE(notEmpty.waitForCondition(mutex, 10000), 0);
            for (int value : queue)
                sum += value;
            taken += int(queue.size());
            queue.clear();
        }
    });
    for (int i = 1; i <= kItems; ++i) {
        ZQMutexLock guard(mutex);
        queue.push_back(i);
        notEmpty.signalCondition();
    }
    consumer.join();
    EXPECT_EQ(sum, long(kItems) * (kItems + 1) / 2);
}

TEST(ZQConditionSignalTest, SpanFormWaitsAsTheMillisecondForm)
{
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    ZQMutexLock lock(mutex);
    EXPECT_EQ(signal.waitForCondition(mutex, plq::util::TimeSpan::micros() * 1999), 2);
    signal.signalCondition();
    EXPECT_EQ(signal.waitForCondition(mutex, plq::util::TimeSpan::seconds() * 3600), 1);
    // A span under one millisecond is a wait of 0 ms, not a wait without end.
    EXPECT_EQ(signal.waitForCondition(mutex, plq::util::TimeSpan::micros() * 999), 2);
}
