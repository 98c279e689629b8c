// Test helper: the one way the tests wait for a condition with a deadline.
//
// Tests never sleep to synchronise: they poll what they wait for, every
// `step`, until it holds or `limit` has passed. The result converts to true
// when the condition came; on a time-out it says what was waited for and
// for how long, so ASSERT_TRUE(kvrtest::waitUntil(...)) reports it.
#ifndef KVR_TESTS_WAITSUPPORT_H
#define KVR_TESTS_WAITSUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kvrtest {

inline ::testing::AssertionResult waitUntil(const std::string& what, const std::function<bool()>& done,
                                            std::chrono::steady_clock::duration limit,
                                            std::chrono::steady_clock::duration step = std::chrono::milliseconds(1))
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > limit)
            return ::testing::AssertionFailure()
                   << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                   << " ms for " << what;
        std::this_thread::sleep_for(step);
    }
    return ::testing::AssertionSuccess();
}

} // namespace kvrtest

#endif
