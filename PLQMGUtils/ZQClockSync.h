// hrt::synchronizer: the high-resolution clock behind plq::util::Time::now.
//
// It publishes an anchor (a monotonic counter reading and the system time
// read at that instant) with the counter's rate in system-time units; a
// reading of the time is then a counter reading converted through the
// anchor, with no lock and no system call but the counter read. A tuner
// thread compares the system clock with the converted counter, smooths the
// drift with a median(3) -> IIR(0.6) chain (PLQMGUtils/ZQClockFilter.h),
// corrects the rate in bounded steps and re-anchors when the system clock
// is set.
//
// The counter is CLOCK_MONOTONIC in nanoseconds. On this system the
// monotonic clock is slewed together with the real-time clock, so the
// correction stays zero unless the two part; the system clock has no ticks
// to sample, so a sample is one real-time reading bracketed by two counter
// readings, and the tick step is constant. Times inside are 100-ns units
// since 1601-01-01 UTC (file time).
//
// Threads: any thread may convert (to_file_time, now); the tuner thread
// alone publishes. The process's synchronizer is made by the first now and
// stays readable for the life of the process; its tuner stops when the
// library is unloaded, after which the last anchor keeps being used.
#ifndef KVR_PLQMGUTILS_ZQCLOCKSYNC_H
#define KVR_PLQMGUTILS_ZQCLOCKSYNC_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQClockFilter.h"

struct zqEvent;
struct zqTimeChangeWatch;

namespace hrt {

struct edge_sample {
    int64_t counter;     // counter value at the instant of the reading
    int64_t system_time; // system time then (file time)
    int64_t half_window; // half the counter interval around it (uncertainty)
    int64_t step;        // the system clock's tick step (constant here)
};

struct clock_record {
    edge_sample anchor;
    double ticks_per_second;
    double ticks_per_hns; // ticks_per_second / 10000000.0
};

class synchronizer {
public:
    // Counter ticks per second.
    static constexpr int64_t counter_frequency = 1000000000;
    static constexpr double largest_correction = 1e-5;
    static constexpr double default_delay = 0.5;

    // allowed_deviation_us: tolerance before the rate is corrected (0.75 of
    // it is used); priority: kept, not applied (no priorities here);
    // min_correction: relative corrections below it are not made;
    // longest_ms / shortest_ms: bounds of the tuning interval; affinity: a
    // processor mask that must share a processor with the process (0:
    // choose). start_tuner false builds the clock without its tuner thread.
    // Throws std::runtime_error as the messages say.
    synchronizer(unsigned allowed_deviation_us, int priority, double min_correction, unsigned longest_ms,
                 unsigned shortest_ms, uint32_t affinity, bool start_tuner = true);
    // Ends the tuner thread.
    ~synchronizer();
    // Ends the tuner thread and waits for it; the published record stays
    // and conversions go on with it. Any thread but the tuner; once.
    void stop_tuner();
    synchronizer(const synchronizer&) = delete;
    synchronizer& operator=(const synchronizer&) = delete;

    // The system time for a counter reading; true.
    bool to_file_time(const int64_t& counter, int64_t& result) const;

    // The current counter reading.
    static int64_t read_counter();
    // The mask the tuner would use for a parameter and a process mask: the
    // parameter when not 0, else the process mask without processor 0, or 1
    // when the process runs on processor 0 alone.
    static uint32_t choose_affinity(uint32_t affinity, uint32_t process_mask);

    // One measurement of the system clock against the counter.
    edge_sample take_sample() const;
    // Makes (rate, sample) the published record and clears the filters.
    void publish(double rate, const edge_sample& sample);
    // Re-anchors on sample, scaling the rate by a change of tick step.
    void resynchronize(const edge_sample& sample);
    // One tuning step on a fresh sample; the delay in seconds until the
    // next one.
    double tune();
    // The tuning step on a given sample (time_changed: the clock was set).
    double tune_with(const edge_sample& sample, bool time_changed);

    // The published record (a consistent copy).
    clock_record published() const;
    double tolerance() const { return m_tolerance; }
    int64_t calibrated_half_window() const { return m_calibrated; }
    uint32_t affinity() const { return m_affinity; }
    double filter_value() const { return m_filters.value(); }

private:
    // Bounded retries for a sample whose window is not below the limit; the
    // narrowest seen is taken when none is.
    static constexpr int max_attempts = 1000;

    int64_t sample_edge(int64_t bound, edge_sample& sample) const;
    int64_t calibrate() const;
    static int tuner_thread(void* self);
    void run();

    double m_tolerance;
    int m_priority;
    double m_min_correction;
    double m_longest;
    double m_shortest;
    zqEvent* m_exit;
    unsigned long m_tuner;
    // The published record, read with a sequence count: odd while the tuner
    // rewrites it, so a reader that overlapped a rewrite reads again. The
    // fields are atomics (relaxed), ordered by the fences around the count.
    struct shared_record {
        std::atomic<int64_t> counter;
        std::atomic<int64_t> system_time;
        std::atomic<int64_t> half_window;
        std::atomic<int64_t> step;
        std::atomic<double> ticks_per_second;
        std::atomic<double> ticks_per_hns;
    };
    mutable std::atomic<uint64_t> m_sequence;
    shared_record m_record;
    internal::multi_filter m_filters; // tuner thread only
    int64_t m_calibrated;
    zqTimeChangeWatch* m_watch;
    edge_sample m_last; // tuner thread only (and the constructor)
    uint32_t m_affinity;
};

// The current system time as file time through the process's
// synchronizer; true.
bool get_file_time(int64_t& result);

// Seconds and microseconds since 1970 from the counter, calibrated against
// the C library's time on first use and whenever the counter is below the
// counter of the last calibration. Returns 0.
int time_of_day(int32_t* seconds, int32_t* microseconds);

} // namespace hrt

#endif
