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
#include <cstdlib>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The ids of this process's threads now. Taken before a test starts the
// threads it then waits for, it tells them from every other thread of the
// process (threadsAsleep).
inline std::vector<pid_t> threadIds()
{
    std::vector<pid_t> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return ids;
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] != '.')
            ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(tasks);
    return ids;
}

// The system call thread tid sleeps in (its number as in <sys/syscall.h>):
// -1 when the thread is not asleep (state S) or is gone.
inline long sleepingSyscall(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S')
        return -1;
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    if (!(syscall >> number))
        return -1;
    return number;
}

// The system calls a thread sleeps in while it waits on the network:
// accepting, connecting, receiving, polling.
inline std::vector<long> networkWaits()
{
    return {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_accept
        SYS_accept,
#endif
        SYS_accept4, SYS_connect, SYS_read, SYS_recvfrom, SYS_recvmsg, SYS_ppoll, SYS_pselect6, SYS_epoll_pwait,
    };
}

// The system call of a thread asleep on a lock or a condition.
inline std::vector<long> lockWaits()
{
    return {SYS_futex};
}

// True when thread tid is asleep in one of the system calls.
inline bool threadAsleepIn(pid_t tid, const std::vector<long>& syscalls)
{
    const long number = sleepingSyscall(tid);
    for (long s : syscalls) {
        if (number == s)
            return true;
    }
    return false;
}

// True when threads have started since `before` (threadIds), every one of
// them is asleep, and one at least in one of the system calls: the threads
// the test started have reached the blocking wait they are there for
// (accept, recv, a long pause), where the code offers no other sign of it.
// Poll it with waitUntil.
inline bool threadsAsleep(const std::vector<pid_t>& before, const std::vector<long>& syscalls)
{
    bool any = false;
    bool inCall = false;
    for (pid_t tid : threadIds()) {
        bool old = false;
        for (pid_t b : before)
            old = old || b == tid;
        if (old)
            continue;
        any = true;
        const long number = sleepingSyscall(tid);
        if (number < 0)
            return false;
        for (long s : syscalls)
            inCall = inCall || number == s;
    }
    return any && inCall;
}

} // namespace kvrtest

#endif
