#include "PLQMGUtils/ZQProcessCondition.h"

#include <string>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "PLQMGUtils/ZQProcessMutex.h"

namespace {

TEST(ZQProcessConditionTest, SignalFromAnotherProcessWakesTheWaiter)
{
    std::string name = ipctest::uniqueName("event");
    ZQProcessCondition condition(ZQString(name.c_str()));
    ZQProcessMutex mutex(ZQString((name + "_lock").c_str()));
    {
        ipctest::Child child({"signal", name});
        ASSERT_EQ(child.waitExit(std::chrono::seconds(20)), 0);
    }
    // The signal outlived its sender: the event is held open here.
    mutex.lockMutex();
    EXPECT_EQ(condition.waitForCondition(mutex), 1);
    mutex.unlockMutex();
}

TEST(ZQProcessConditionTest, SignalsDoNotAddUpAndWakeOneWaiterEach)
{
    std::string name = ipctest::uniqueName("event");
    ZQProcessCondition a(ZQString(name.c_str()));
    ZQProcessCondition b(ZQString(name.c_str()));
    ZQProcessMutex mutex(ZQString((name + "_lock").c_str()));
    a.signalCondition();
    a.signalCondition();
    mutex.lockMutex();
    EXPECT_EQ(b.waitForCondition(mutex), 1);
    mutex.unlockMutex();
    // One pending signal was kept, not two.
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        mutex.lockMutex();
        woken = b.waitForCondition(mutex) == 1;
        mutex.unlockMutex();
    });
    EXPECT_FALSE(woken);
    a.signalCondition();
    waiter.join();
    EXPECT_TRUE(woken);
}

} // namespace
