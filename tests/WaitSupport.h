// Test helper: the one way the tests wait for a condition with a deadline.
//
// Tests never sleep to synchronise: they poll what they wait for, every
// `step`, until it holds or `limit` has passed. The result converts to true
// when the condition came; on a time-out it says what was waited for and
// for how long, so ASSERT_TRUE(kvrtest::waitUntil(...)) reports it.
#ifndef KVR_TESTS_WAITSUPPORT_H
#define KVR_TESTS_WAITSUPPORT_H

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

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

// True when this process has threads besides the caller and every one of
// them is asleep (state S in /proc): a thread the test started has reached
// the blocking wait it is there for (accept, recv, a long pause), where the
// code offers no other sign of it. Poll it with waitUntil.
inline bool otherThreadsAsleep()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    const std::string self = std::to_string(::gettid());
    int others = 0;
    bool asleep = true;
    while (const dirent* e = ::readdir(tasks)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        ++others;
        std::ifstream stat("/proc/self/task/" + tid + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        asleep = asleep && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }
    ::closedir(tasks);
    return others > 0 && asleep;
}

} // namespace kvrtest

#endif
