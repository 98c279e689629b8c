#include "PLQMGUtils/ZQFiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQThread.h"

namespace {

// Waits for pred with a deadline, giving the processor away in between.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

thread_local int t_marker = 0;

// Read through calls that are not inlined, so a value read after a switch
// is the current thread's.
__attribute__((noinline)) int readMarker()
{
    return t_marker;
}
__attribute__((noinline)) int readErrno()
{
    return errno;
}

void noWork(void*) {}

// Set when a step of a fiber's work has been reached.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        set = true;
        cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return set; });
    }
};

} // namespace

TEST(PLQFiberPoolTest, CeilingLimitsNewFibersAndAReleasedFiberIsReused)
{
    ASSERT_EQ(PLQFiber::getLiveCount(), 0);
    {
        PLQFiberPool pool(2);
        PLQFiberPtr a = pool.acquire();
        PLQFiberPtr b = pool.acquire();
        ASSERT_NE(a.Ptr(), nullptr);
        ASSERT_NE(b.Ptr(), nullptr);
        EXPECT_EQ(pool.acquire().Ptr(), nullptr) << "two fibers exist, ceiling 2";
        EXPECT_EQ(pool.getBusyCount(), 2);

        int calls = 0;
        a->run([](void* data) { ++*static_cast<int*>(data); }, &calls);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(pool.getIdleCount(), 1);
        PLQFiber* first = a.Ptr();
        a = PLQFiberPtr();
        PLQFiberPtr again = pool.acquire();
        EXPECT_EQ(again.Ptr(), first);
        EXPECT_EQ(again->getGeneration(), 2) << "reset when it came back";
        again->run(&noWork, nullptr);
        b->run(&noWork, nullptr);
        EXPECT_FALSE(pool.stop());
        EXPECT_TRUE(pool.stop());
        EXPECT_EQ(pool.acquire().Ptr(), nullptr) << "no fibers after stop";
    }
    EXPECT_EQ(PLQFiber::getLiveCount(), 0) << "the pool's fibers and stacks are gone";
}

TEST(PLQFiberPoolTest, CollectionKeepsFourIdleFibersPerBusyOne)
{
    struct Case {
        int idle;
        int busy;
        int dropped;
    };
    const Case cases[] = {{12, 2, 4}, {10, 0, 0}, {12, 3, 0}, {11, 0, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.idle << " idle, " << c.busy << " busy");
        PLQFiberPool pool(100);
        std::vector<PLQFiberPtr> busy;
        {
            std::vector<PLQFiberPtr> fibers;
            for (int i = 0; i < c.idle + c.busy; ++i) {
                fibers.push_back(pool.acquire());
                ASSERT_NE(fibers.back().Ptr(), nullptr);
            }
            for (int i = 0; i < c.idle; ++i)
                fibers[i]->run(&noWork, nullptr);
            busy.assign(fibers.begin() + c.idle, fibers.end());
        }
        ASSERT_EQ(pool.getIdleCount(), c.idle);
        ASSERT_EQ(pool.getBusyCount(), c.busy);
        pool.doGC();
        EXPECT_EQ(pool.getIdleCount(), c.idle - c.dropped);
        EXPECT_EQ(PLQFiber::getLiveCount(), c.idle + c.busy - c.dropped);
        for (PLQFiberPtr& fiber : busy)
            fiber->run(&noWork, nullptr);
    }
    EXPECT_EQ(PLQFiber::getLiveCount(), 0);
}

TEST(PLQFiberTest, FiberResumedOnAnotherThreadSeesThatThread)
{
    struct Seen {
        unsigned long threadBefore = 0, threadAfter = 0;
        int markerBefore = 0, markerAfter = 0;
        int errnoAfter = 0;
        unsigned runningThread = 0;
    } seen;
    PLQFiberPool pool(4);
    PLQFiberPtr fiber = pool.acquire();
    ASSERT_NE(fiber.Ptr(), nullptr);

    t_marker = 1;
    fiber->run(
        [](void* data) {
            Seen* s = static_cast<Seen*>(data);
            s->threadBefore = zqGetThreadID();
            s->markerBefore = readMarker();
            PLQFiber::getRunningFiber()->suspend();
            s->threadAfter = zqGetThreadID();
            s->markerAfter = readMarker();
            s->errnoAfter = readErrno();
            s->runningThread = PLQFiber::getRunningFiber()->getRunningThreadId();
        },
        &seen);
    EXPECT_EQ(seen.threadBefore, zqGetThreadID());
    EXPECT_EQ(seen.markerBefore, 1);
    EXPECT_EQ(pool.getBusyCount(), 1) << "suspended in the middle of its work";

    unsigned long otherId = 0;
    std::thread other([&] {
        t_marker = 2;
        errno = 4321;
        otherId = zqGetThreadID();
        fiber->resume();
    });
    other.join();
    EXPECT_EQ(seen.threadAfter, otherId);
    EXPECT_NE(seen.threadAfter, seen.threadBefore);
    EXPECT_EQ(seen.markerAfter, 2);
    EXPECT_EQ(seen.errnoAfter, 4321);
    EXPECT_EQ(seen.runningThread, otherId);
    EXPECT_EQ(pool.getIdleCount(), 1) << "the pass ended on the other thread";
}

TEST(ZQFiberMutexTest, OwnerRelocksAndWaitersGetTheMutexInArrivalOrder)
{
    ZQFiberMutex mutex;
    mutex.lockMutex();
    mutex.lockMutex();

    std::mutex orderMutex;
    std::vector<int> order;
    auto record = [&](int who) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(who);
    };
    std::vector<std::thread> threads;
    for (int who = 1; who <= 3; ++who) {
        threads.emplace_back([&, who] {
            mutex.lockMutex();
            record(who);
            mutex.unlockMutex();
        });
        ASSERT_TRUE(waitFor([&] { return mutex.getQueuedCount() == who; })) << who;
    }
    mutex.unlockMutex();
    EXPECT_EQ(mutex.getQueuedCount(), 3) << "one unlock of two leaves the owner in place";
    mutex.unlockMutex();
    // The mutex went straight to the first waiter: the former owner, coming
    // back at once, waits behind the other two.
    mutex.lockMutex();
    record(0);
    mutex.unlockMutex();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

TEST(ZQFiberMutexTest, WaitingFiberFreesItsThreadAndContinuesOnANewOne)
{
    struct Shared {
        ZQFiberMutex mutex;
        Latch done;
        unsigned long ranOn = 0;
        unsigned long ownedOn = 0;
    } shared;
    PLQFiberPool pool(4);
    PLQFiberPtr fiber = pool.acquire();
    ASSERT_NE(fiber.Ptr(), nullptr);

    shared.mutex.lockMutex();
    fiber->run(
        [](void* data) {
            Shared* s = static_cast<Shared*>(data);
            s->ranOn = zqGetThreadID();
            s->mutex.lockMutex();
            s->ownedOn = zqGetThreadID();
            s->mutex.unlockMutex();
            s->done.open();
        },
        &shared);
    // run came back while the fiber waits: the thread is free.
    EXPECT_EQ(shared.ranOn, zqGetThreadID());
    EXPECT_EQ(shared.mutex.getQueuedCount(), 1);
    EXPECT_EQ(fiber->getState(), IWorker::eRunStateWaitingMutex);
    fiber = PLQFiberPtr();

    shared.mutex.unlockMutex();
    ASSERT_TRUE(shared.done.wait());
    EXPECT_NE(shared.ownedOn, 0u);
    EXPECT_NE(shared.ownedOn, shared.ranOn);
    ASSERT_TRUE(waitFor([&] { return pool.getIdleCount() == 1; }));
    EXPECT_TRUE(waitFor([&] { return PLQFiber::getLiveCount() == 1; }));
}
