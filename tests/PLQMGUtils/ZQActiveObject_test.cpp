/*
 * Drives a counting subclass of ActiveObject through nested and failing activations. The subclass
 * records its hook calls, and the tests compare those counters and isActive between steps, so the
 * order of the activate and deactivate calls is what is being tested. A second thread is used to
 * see whether the mutex was let go.
 */
#include "PLQMGUtils/ZQActiveObject.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// These tests lock and unlock across helpers and threads on purpose (re-entry,
// foreign unlocks, condition waits); the lock analysis cannot follow them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

class Counting : public ActiveObject {
public:
    explicit Counting(IMutex* mutex) : ActiveObject(mutex) {}
    void onActivate() override
    {
        ++activations;
        // Throws after the counter has gone up, so a failed hook still counts as a call.
        if (throwOnActivate)
            throw std::runtime_error("hook");
    }
    void onDeactivate() override { ++deactivations; }

    int activations = 0;
    int deactivations = 0;
    bool throwOnActivate = false;
};

} // namespace

TEST(ActiveObjectTest, HooksRunOnFirstActivationAndLastDeactivation)
{
    ZQThreadOnlyMutex mutex;
    Counting object(&mutex);
    EXPECT_FALSE(object.isActive());
    object.activate();
    object.activate();
    object.deactivate();
    EXPECT_EQ(object.activations, 1);
    EXPECT_EQ(object.deactivations, 0);
    EXPECT_TRUE(object.isActive());
    object.deactivate();
    EXPECT_EQ(object.deactivations, 1);
    EXPECT_FALSE(object.isActive());
    // The count is back at zero, so this is a first activation again and the total goes from 1 to
    // 2.
    object.activate();
    EXPECT_EQ(object.activations, 2);
    object.deactivate();
}

TEST(ActiveObjectTest, MutexIsReleasedWhenAHookThrows)
{
    ZQThreadOnlyMutex mutex;
    Counting object(&mutex);
    object.throwOnActivate = true;
    EXPECT_THROW(object.activate(), std::runtime_error);
    bool freeElsewhere = false;
    // The probe runs on another thread because a mutex that lets its owner lock again would accept
    // a try from this one even if it were still held.
    std::thread([&] {
        freeElsewhere = mutex.trylockMutex();
        if (freeElsewhere)
            mutex.unlockMutex();
    }).join();
    EXPECT_TRUE(freeElsewhere);
    EXPECT_TRUE(object.isActive()) << "the count was raised before the hook ran";
}
