/*
 * Switches between the thread's own fiber and a created one and checks the round trip, then runs a
 * fiber off the end of its stack inside a death test. Both fiber bodies name g_main as the fiber
 * to go back to, so it must be set by zqConvertThreadToFiber before the first switch.
 */
#include "platform/zqUcontext.h"

#include <gtest/gtest.h>

namespace {

zqFiber* g_main = nullptr;
// Far beyond any fiber stack of the test.
volatile int g_depthLimit = 1 << 30;

int recurse(int depth)
{
    // Each level needs at least 1024 bytes, so 64 levels use up the 65536-byte stack given to
    // zqCreateFiber; volatile keeps the array from being optimised away.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

void overflow(void*)
{
    recurse(0);
    zqSwitchToFiber(g_main);
}

void bounce(void* counter)
{
    for (;;) {
        ++*static_cast<int*>(counter);
        zqSwitchToFiber(g_main);
    }
}

} // namespace

TEST(zqUcontextTest, SwitchesBackAndForthAndKeepsTheFiberData)
{
    int counter = 0;
    g_main = zqConvertThreadToFiber(nullptr);
    ASSERT_NE(g_main, nullptr);
    EXPECT_EQ(zqConvertThreadToFiber(nullptr), nullptr) << "already a fiber";
    zqFiber* fiber = zqCreateFiber(4096, 65536, &bounce, &counter);
    ASSERT_NE(fiber, nullptr);
    EXPECT_EQ(zqGetFiberData(fiber), &counter);
    for (int i = 1; i <= 3; ++i) {
        zqSwitchToFiber(fiber);
        EXPECT_EQ(counter, i);
        EXPECT_EQ(zqGetCurrentFiber(), g_main);
    }
    zqDeleteFiber(fiber);
    EXPECT_TRUE(zqConvertFiberToThread());
    EXPECT_EQ(zqGetCurrentFiber(), nullptr);
    EXPECT_FALSE(zqConvertFiberToThread());
}

TEST(zqUcontextDeathTest, StackOverflowHitsTheGuardPage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            g_main = zqConvertThreadToFiber(nullptr);
            zqFiber* fiber = zqCreateFiber(4096, 65536, &overflow, nullptr);
            zqSwitchToFiber(fiber);
        },
        "");
}
