/*
 * Drives one time-change watch through timeouts and wakes, from the same thread and from another,
 * and checks that a wake is neither lost nor reported twice.
 */
#include "platform/zqTimerFd.h"

#include <gtest/gtest.h>

#include <thread>

TEST(zqTimerFdTest, WaitEndsOnTimeoutOrWakeAndKeepsAnEarlyWake)
{
    zqTimeChangeWatch* watch = zqTimeChangeWatchCreate();
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(zqTimeChangeWatchActive(watch)) << "this kernel gives clock-set notices";
    EXPECT_EQ(zqTimeChangeWait(watch, 0), ZQ_TIMECHANGE_TIMEOUT);
    zqTimeChangeWake(watch);
    EXPECT_EQ(zqTimeChangeWait(watch, -1), ZQ_TIMECHANGE_WOKEN) << "a wake before the wait is kept";
    EXPECT_EQ(zqTimeChangeWait(watch, 0), ZQ_TIMECHANGE_TIMEOUT) << "and taken once";
    std::thread waker([&] { zqTimeChangeWake(watch); });
    // Passes in either order: a wake that comes before the wait is kept.
    EXPECT_EQ(zqTimeChangeWait(watch, -1), ZQ_TIMECHANGE_WOKEN);
    waker.join();
    zqTimeChangeWatchDestroy(watch);
    EXPECT_EQ(zqTimeChangeWait(nullptr, 0), ZQ_TIMECHANGE_ERROR);
}
