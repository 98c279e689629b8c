#include "PLQMGUtils/ZQSleep.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(ZQSleepTest, SleepsAtLeastTheTruncatedMilliseconds)
{
    struct Case {
        const char* name;
        void (*sleep)();
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        { "dsleep 0.0015 s", [] { plq::util::dsleep(0.0015); }, std::chrono::milliseconds(1) },
        { "msleep 3.9 ms", [] { plq::util::msleep(3.9); }, std::chrono::milliseconds(3) },
        // Truncation toward zero: a small negative value is no sleep, not
        // the endless sleep of -1.
        { "msleep -0.9 ms", [] { plq::util::msleep(-0.9); }, std::chrono::milliseconds(0) },
        { "dsleep -0.0005 s", [] { plq::util::dsleep(-0.0005); }, std::chrono::milliseconds(0) },
        { "yield", [] { plq::util::schedulerYield(); }, std::chrono::milliseconds(0) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        c.sleep();
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    }
}
