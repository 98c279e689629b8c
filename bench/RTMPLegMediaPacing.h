// What the RTMP leg media benchmarks measure and their common anchor: the
// process's CPU time, the lateness of 20 ms events against their schedule
// (p50/p99), and n threads waking every 20 ms, bare ones being the anchor.
// The CPU readings (this process, this thread, another process) serve the
// other benchmarks too.
#ifndef KVR_BENCH_RTMPLEGMEDIAPACING_H
#define KVR_BENCH_RTMPLEGMEDIAPACING_H

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rtmpbench {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process so far, user and system.
inline double cpuSeconds()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the calling thread so far, on its own CPU clock (to the
// nanosecond: short passes can be timed one by one).
inline double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of another process so far, user and system (its /proc
// stat), -1 when unknown (the process is gone).
inline double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Pacing {
    double cpuPerLeg20ms = 0; // microseconds
    double p50 = 0;           // milliseconds
    double p99 = 0;
};

// CPU seconds spent by n legs over the window, per leg and 20 ms.
inline double cpuPerLeg20ms(double cpu, size_t n, std::chrono::milliseconds window)
{
    return n == 0 ? 0 : cpu * 1e6 / static_cast<double>(n) / (static_cast<double>(window.count()) / 20.0);
}

// p50 and p99 of the lateness samples (sorted here) into r.
inline void percentiles(std::vector<double>& late, Pacing& r)
{
    std::sort(late.begin(), late.end());
    r.p50 = late.empty() ? 0 : late[late.size() / 2];
    r.p99 = late.empty() ? 0 : late[late.size() * 99 / 100];
}

// How far from 20 ms after the one before each event came, appended to
// out: a late event counts once, as does the early one that catches up,
// and a lost event does not carry over to the ones after it.
inline void gapLateness(const std::vector<Clock::time_point>& times, std::vector<double>& out)
{
    for (size_t k = 1; k < times.size(); ++k)
        out.push_back(std::abs(std::chrono::duration<double, std::milli>(times[k] - times[k - 1]).count() - 20.0));
}

// One stream's events as (arrival, due), in ms: due counts from the
// stream's start, firstDue, the time its first frame was due by its
// sender's schedule. Appends how late each event came against that
// schedule: a delay that every event has from the first on counts for
// each, as does one that sets in and stays, or grows (a gap between
// arrivals would count it once).
inline void scheduleLateness(const std::vector<std::pair<double, double>>& events, double firstDue,
                             std::vector<double>& out)
{
    for (const auto& [arrival, due] : events)
        out.push_back(arrival - firstDue - due);
}

// A stream's start when its sender's is not known: the event that came
// earliest against its due time sets it, so that a delay every event has
// from the first on reads as none.
inline double bestPlacedStart(const std::vector<std::pair<double, double>>& events)
{
    double start = events.empty() ? 0 : events[0].first - events[0].second;
    for (const auto& [arrival, due] : events)
        start = std::min(start, arrival - due);
    return start;
}

// Milliseconds of a time point on the steady clock.
inline double clockMs(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Events every 20 ms from the first of times, laid on the best-placed one:
// their lateness against that schedule, appended to out.
inline void every20msLateness(const std::vector<Clock::time_point>& times, std::vector<double>& out)
{
    std::vector<std::pair<double, double>> events;
    for (size_t k = 0; k < times.size(); ++k)
        events.emplace_back(clockMs(times[k]), 20.0 * static_cast<double>(k));
    scheduleLateness(events, bestPlacedStart(events), out);
}

// n threads that wake every 20 ms for the window, thread i running work(i)
// at each wake-up (none: bare loops): the process's CPU per thread and
// 20 ms, and the wake-up lateness against the schedule; wakes, when given,
// gets each thread's wake-up times in the window.
inline Pacing pacedLoops(size_t n, std::chrono::milliseconds window, const std::function<void(size_t)>& work = {},
                         std::vector<std::vector<Clock::time_point>>* wakes = nullptr)
{
    std::atomic<bool> stop{false};
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    std::vector<std::vector<double>> late(n);
    std::vector<std::vector<Clock::time_point>> at(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            Clock::time_point next = start;
            while (!stop.load()) {
                std::this_thread::sleep_until(next);
                const Clock::time_point now = Clock::now();
                late[i].push_back(std::chrono::duration<double, std::milli>(now - next).count());
                if (wakes != nullptr && now < start + window)
                    at[i].push_back(now);
                if (work)
                    work(i);
                next += std::chrono::milliseconds(20);
            }
        });
    }
    std::this_thread::sleep_until(start);
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(window);
    const double cpu = cpuSeconds() - cpu0;
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    if (wakes != nullptr)
        *wakes = std::move(at);
    std::vector<double> all;
    for (auto& v : late)
        all.insert(all.end(), v.begin(), v.end());
    Pacing r;
    r.cpuPerLeg20ms = cpuPerLeg20ms(cpu, n, window);
    percentiles(all, r);
    return r;
}

} // namespace rtmpbench

#endif
