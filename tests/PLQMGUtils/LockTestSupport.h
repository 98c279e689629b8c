// Helpers shared by the lock tests: a capture of lock-misuse reports and a
// bounded wait for a condition that another thread brings about.
#ifndef KVR_TESTS_PLQMGUTILS_LOCKTESTSUPPORT_H
#define KVR_TESTS_PLQMGUTILS_LOCKTESTSUPPORT_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "tests/WaitSupport.h"

// Installs itself as the report hook for its lifetime and keeps every
// (source, line) it receives.
class CapturedReports {
public:
    CapturedReports() : m_previous(zqLockReportHook)
    {
        s_current = this;
        zqLockReportHook = &CapturedReports::record;
    }
    ~CapturedReports()
    {
        zqLockReportHook = m_previous;
        s_current = nullptr;
    }
    std::vector<std::pair<std::string, int>> take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::exchange(m_reports, {});
    }

private:
    static void record(const char* file, int line)
    {
        std::lock_guard<std::mutex> guard(s_current->m_mutex);
        s_current->m_reports.emplace_back(file, line);
    }
    static inline CapturedReports* s_current = nullptr;
    ZQLockReportFn m_previous;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_reports;
};

// kvrtest::waitUntil for the lock tests, which poll without sleeping (the
// state they wait for may last only a moment).
inline ::testing::AssertionResult waitUntil(const std::function<bool()>& done,
                                            std::chrono::seconds limit = std::chrono::seconds(10),
                                            const char* what = "the other thread")
{
    return kvrtest::waitUntil(what, done, limit, std::chrono::steady_clock::duration::zero());
}

// Runs `body` on another thread and waits for it.
template <class F>
auto onOtherThread(F body)
{
    decltype(body()) result {};
    std::thread([&] { result = body(); }).join();
    return result;
}

#endif
