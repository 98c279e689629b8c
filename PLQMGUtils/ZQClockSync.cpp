/*
 * Converts counter readings to file time through a published anchor and rate, and keeps both in
 * step with the system clock. The constructor calibrates, publishes the first sample and then may
 * start the tuner; run waits on the time-change watch and calls resynchronize or tune, and a new
 * record goes out through publish. get_file_time and Time::now share one instance made on first
 * use, while time_of_day keeps a separate calibration in its own statics.
 */
#include "PLQMGUtils/ZQClockSync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqAffinity.h"
#include "platform/zqClock.h"
#include "platform/zqEvent.h"
#include "platform/zqTimerFd.h"

namespace hrt {

namespace {

// The file time of 1970-01-01 00:00:00 UTC.
const int64_t kUnixEpochFileTime = 116444736000000000LL;
// The system clock has no ticks here: every sample carries this step.
const int64_t kTickStep = 1;
const int kCalibrationSamples = 25;

int64_t readSystemFileTime()
{
    return zqClockRealtimeHns() + kUnixEpochFileTime;
}

} // namespace

synchronizer::synchronizer(unsigned allowed_deviation_us, int priority, double min_correction, unsigned longest_ms,
                           unsigned shortest_ms, uint32_t affinity, bool start_tuner)
    : m_tolerance(allowed_deviation_us / 1000000.0 * 0.75),
      m_priority(priority),
      m_min_correction(min_correction),
      m_longest(longest_ms / 1000.0),
      m_shortest(shortest_ms / 1000.0),
      m_exit(zqCreateEvent(true, false)),
      m_tuner(0),
      m_sequence(0),
      m_filters(new internal::median_filter(3)),
      m_calibrated(0),
      m_watch(zqTimeChangeWatchCreate()),
      m_last{0, 0, 0, 0},
      m_affinity(0)
{
    m_record.counter = 0;
    m_record.system_time = 0;
    m_record.half_window = 0;
    m_record.step = 0;
    m_record.ticks_per_second = 0.0;
    m_record.ticks_per_hns = 0.0;
    try {
        uint32_t processMask = 0;
        bool haveMask = zqGetProcessAffinityMask(&processMask);
        m_affinity = choose_affinity(affinity, processMask);
        // The median comes first, so a single spike among three inputs is dropped before the
        // recursive filter can carry it into later outputs.
        m_filters.add_filter(new internal::iir_filter(0.6));
        if (!haveMask || (m_affinity & processMask) == 0)
            throw std::runtime_error("Invalid affinity mask specified for synchronization thread");
        if (m_exit == nullptr)
            throw std::runtime_error("Failed to create event");
        if (m_watch == nullptr)
            throw std::runtime_error("Failed to create timers");
        // The counter is the same on every processor here, so neither the
        // calibration nor the tuner is pinned to the mask.
        m_calibrated = calibrate();
        double rate = static_cast<double>(counter_frequency);
        // take_sample uses m_calibrated, so calibrate has to come first. publish also fills
        // m_last, which the first tuning step subtracts from, so the thread starts only after it.
        publish(rate, take_sample());
        if (start_tuner) {
            m_tuner = zqCreateThread(0, &synchronizer::tuner_thread, this, 0);
            if (m_tuner == 0)
                throw std::runtime_error("Failed to start tuner thread");
        }
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the two handles are
        // released here.
        zqCloseEvent(m_exit);
        zqTimeChangeWatchDestroy(m_watch);
        throw;
    }
}

synchronizer::~synchronizer()
{
    stop_tuner();
    zqCloseEvent(m_exit);
    zqTimeChangeWatchDestroy(m_watch);
}

// The wake ends the wait in run, and tuner_thread then sets m_exit, which this call waits for.
// Clearing m_tuner makes a later call return at once, such as the destructor's after an explicit
// stop.
void synchronizer::stop_tuner()
{
    if (m_tuner == 0)
        return;
    m_tuner = 0;
    zqTimeChangeWake(m_watch);
    zqWaitEvent(m_exit, ZQ_INFINITE);
}

int64_t synchronizer::read_counter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t synchronizer::choose_affinity(uint32_t affinity, uint32_t process_mask)
{
    if (affinity != 0)
        return affinity;
    if (process_mask == 1)
        return 1;
    return process_mask & ~uint32_t(1);
}

// Brackets one system clock reading between two counter reads and places it at the middle: reads
// of 100 and 141 give a window of 41, a half of 21 and a counter of 120. The first window below
// twice bound ends the loop and is also the narrowest, as the earlier ones were not below it. A
// bound of 0 is never met, so all max_attempts run.
int64_t synchronizer::sample_edge(int64_t bound, edge_sample& sample) const
{
    const int64_t limit = 2 * bound;
    int64_t bestWindow = -1;
    int64_t bestCounter = 0;
    int64_t bestTime = 0;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        int64_t p = read_counter();
        int64_t s = readSystemFileTime();
        int64_t c = read_counter();
        int64_t window = c - p;
        if (bestWindow < 0 || window < bestWindow) {
            bestWindow = window;
            bestCounter = c;
            bestTime = s;
        }
        if (window < limit)
            break;
    }
    int64_t half = static_cast<int64_t>(bestWindow * 0.5 + 0.5);
    sample.counter = bestCounter - half;
    sample.system_time = bestTime;
    sample.half_window = half;
    sample.step = kTickStep;
    return half;
}

int64_t synchronizer::calibrate() const
{
    const int64_t bound = counter_frequency / 1000;
    std::vector<int64_t> halves;
    halves.reserve(kCalibrationSamples);
    edge_sample scratch{};
    for (int i = 0; i < kCalibrationSamples; ++i)
        halves.push_back(sample_edge(bound, scratch));
    // Only the twelve smallest halves need sorting; the twelfth, just under the median of 25,
    // becomes the bound for later samples.
    std::partial_sort(halves.begin(), halves.begin() + 12, halves.end());
    return halves[11];
}

edge_sample synchronizer::take_sample() const
{
    edge_sample sample{0, 0, 0, 0};
    sample_edge(m_calibrated, sample);
    return sample;
}

clock_record synchronizer::published() const
{
    clock_record copy;
    for (;;) {
        uint64_t before = m_sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        copy.anchor.counter = m_record.counter.load(std::memory_order_relaxed);
        copy.anchor.system_time = m_record.system_time.load(std::memory_order_relaxed);
        copy.anchor.half_window = m_record.half_window.load(std::memory_order_relaxed);
        copy.anchor.step = m_record.step.load(std::memory_order_relaxed);
        copy.ticks_per_second = m_record.ticks_per_second.load(std::memory_order_relaxed);
        copy.ticks_per_hns = m_record.ticks_per_hns.load(std::memory_order_relaxed);
        // The field reads must complete before the count is read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_sequence.load(std::memory_order_relaxed) == before)
            return copy;
    }
}

void synchronizer::publish(double rate, const edge_sample& sample)
{
    // One writer (the tuner, or the constructor before it starts).
    uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Pairs with the acquire fence in published: a reader that picked up a new field then sees the
    // changed count and retries. Without it the fields could become visible before the odd count.
    std::atomic_thread_fence(std::memory_order_release);
    m_record.counter.store(sample.counter, std::memory_order_relaxed);
    m_record.system_time.store(sample.system_time, std::memory_order_relaxed);
    m_record.half_window.store(sample.half_window, std::memory_order_relaxed);
    m_record.step.store(sample.step, std::memory_order_relaxed);
    m_record.ticks_per_second.store(rate, std::memory_order_relaxed);
    m_record.ticks_per_hns.store(rate / 10000000.0, std::memory_order_relaxed);
    m_sequence.store(sequence + 2, std::memory_order_release);
    // The filtered errors were measured against the old anchor and rate, so they are dropped;
    // m_last then becomes the start of the next interval.
    m_filters.clear();
    m_last = sample;
}

// Keeps the learned rate and moves the anchor. A step half as large as the last would double the
// rate; a zero step leaves it alone and avoids the division.
void synchronizer::resynchronize(const edge_sample& sample)
{
    double rate = published().ticks_per_second;
    if (sample.step != m_last.step && sample.step != 0)
        rate = rate * (static_cast<double>(static_cast<uint64_t>(m_last.step)) /
                       static_cast<double>(static_cast<uint64_t>(sample.step)));
    publish(rate, sample);
}

bool synchronizer::to_file_time(const int64_t& counter, int64_t& result) const
{
    clock_record record = published();
    // The difference is signed, so readings older than the anchor convert too. At 100 ticks per
    // unit, 1250 ticks past the anchor add 12 units and 1250 before it take off 12, as the cast
    // truncates toward zero.
    result = record.anchor.system_time +
             static_cast<int64_t>(static_cast<double>(counter - record.anchor.counter) / record.ticks_per_hns);
    return true;
}

double synchronizer::tune()
{
    return tune_with(take_sample(), false);
}

// Compares the time elapsed since m_last on both clocks; a positive error means the counter ran
// ahead. Right after a publish the median still holds two zeros, so the first filtered value is
// 0.0 and t2 falls to m_shortest.
double synchronizer::tune_with(const edge_sample& s, bool time_changed)
{
    const double rate = published().ticks_per_second;
    // A system clock that went back without a notice is a change too: the
    // interval below would otherwise read as some 58000 years.
    if (time_changed || s.step != m_last.step || s.system_time < m_last.system_time) {
        resynchronize(s);
        return default_delay;
    }
    double counterSeconds = static_cast<double>(s.counter - m_last.counter) / rate;
    double systemSeconds = static_cast<double>(static_cast<uint64_t>(s.system_time - m_last.system_time)) / 10000000.0;
    if (counterSeconds < 0.0) {
        publish(rate, s);
        return default_delay;
    }
    double error = counterSeconds - systemSeconds;
    double value = m_filters.feed(error);
    double relative = value / systemSeconds;
    // A positive value raises the rate, as more ticks belong to a second than assumed. For example
    // 0.001 over 10 s is 1e-4, clamped to 1e-5, which turns 1000000000 into 1000010000. A relative
    // drift below m_min_correction only moves the anchor.
    if (value <= -m_tolerance || value >= m_tolerance) {
        double correction = 0.0;
        if (std::fabs(relative) >= m_min_correction)
            correction = std::clamp(relative, -largest_correction, largest_correction);
        publish((correction + 1.0) * rate, s);
        return default_delay;
    }
    // Estimates how long the error can keep growing at this pace before it reaches the tolerance:
    // with a tolerance of 0.00069825, an error of 0.0001 over 10 s leaves 0.00059825 at 0.00001
    // per second, so 59.825 s. The same is done for the filtered value, and the smaller wins.
    double t1 = (m_tolerance - std::fabs(error)) / std::fabs(error / systemSeconds);
    // The negated test also sends a NaN to m_shortest.
    if (!(m_shortest < t1))
        t1 = m_shortest;
    double t2 = relative != 0.0 ? (m_tolerance - std::fabs(value)) / std::fabs(relative) : 0.0;
    if (!(m_shortest < t2))
        t2 = m_shortest;
    double d = t2 < t1 ? t2 : t1;
    if (d < default_delay)
        return d;
    return m_longest < d ? m_longest : d;
}

int synchronizer::tuner_thread(void* self)
{
    synchronizer* sync = static_cast<synchronizer*>(self);
    sync->run();
    // Must stay the last use of sync: stop_tuner returns on this event, and its caller may then
    // destroy the object.
    zqSetEvent(sync->m_exit);
    return 0;
}

void synchronizer::run()
{
    auto monotonicSeconds = [] { return static_cast<double>(read_counter()) / counter_frequency; };
    double due = monotonicSeconds() + default_delay;
    for (;;) {
        double left = due - monotonicSeconds();
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with timeouts of 0.
        int timeoutMs = left > 0.0 ? static_cast<int>(std::ceil(left * 1000.0)) : 0;
        zqTimeChangeResult result = zqTimeChangeWait(m_watch, timeoutMs);
        if (result == ZQ_TIMECHANGE_WOKEN || result == ZQ_TIMECHANGE_ERROR)
            break;
        // A set clock is handled at once instead of at the deadline. A wait that ends before due
        // for another reason changes nothing, and the loop waits for the rest.
        if (result == ZQ_TIMECHANGE_CHANGED) {
            resynchronize(take_sample());
            due = monotonicSeconds() + default_delay;
        } else if (monotonicSeconds() >= due) {
            due = monotonicSeconds() + tune();
        }
    }
}

namespace {

std::atomic<synchronizer*> g_synchronizer{nullptr};

ZQThreadOnlyMutex& creationMutex()
{
    // Never destroyed: now may run on other threads while the process exits.
    static ZQThreadOnlyMutex* mutex = new ZQThreadOnlyMutex;
    return *mutex;
}

// Stops the tuner when the library goes; the synchronizer itself stays, so
// a thread that still reads the time gets the last anchor.
struct TunerStop {
    ~TunerStop()
    {
        synchronizer* sync = g_synchronizer.load(std::memory_order_acquire);
        if (sync != nullptr)
            sync->stop_tuner();
    }
};
TunerStop g_tunerStop;

synchronizer& instance()
{
    synchronizer* sync = g_synchronizer.load(std::memory_order_acquire);
    if (sync != nullptr)
        return *sync;
    // The pointer is checked again under the lock because another thread may have made the object
    // meanwhile. If the constructor throws, the pointer stays null and the next call tries again.
    ZQMutexLock lock(creationMutex());
    sync = g_synchronizer.load(std::memory_order_relaxed);
    if (sync == nullptr) {
        // Never deleted (see TunerStop).
        sync = new synchronizer(931, -1, 1e-7, 10000, 10, 0);
        g_synchronizer.store(sync, std::memory_order_release);
    }
    return *sync;
}

} // namespace

bool get_file_time(int64_t& result)
{
    return instance().to_file_time(synchronizer::read_counter(), result);
}

// base ties the counter to the C library's whole seconds: a counter of 5250000000 when time
// returns 1000 gives base 995, and so 1000 seconds and 250000 microseconds. The fraction is the
// counter's own, so it is not aligned with the system clock's second.
int time_of_day(int32_t* seconds, int32_t* microseconds)
{
    static std::atomic<bool> calibrated{false};
    static std::atomic<int64_t> calibrationCounter{0};
    static std::atomic<int64_t> base{0};
    const double ticksPerMicro = static_cast<double>(synchronizer::counter_frequency) / 1000000.0;
    int64_t counter = synchronizer::read_counter();
    if (!calibrated.load() || counter < calibrationCounter.load()) {
        base.store(static_cast<int64_t>(std::time(nullptr)) -
                   static_cast<int64_t>(static_cast<uint64_t>(counter) / synchronizer::counter_frequency));
        calibrationCounter.store(counter);
        calibrated.store(true);
    }
    if (seconds != nullptr)
        *seconds = static_cast<int32_t>(counter / synchronizer::counter_frequency + base.load());
    if (microseconds != nullptr)
        *microseconds = static_cast<int32_t>(static_cast<int64_t>(counter / ticksPerMicro) % 1000000);
    return 0;
}

} // namespace hrt

plq::util::Time plq::util::Time::now()
{
    int64_t fileTime = 0;
    if (!hrt::get_file_time(fileTime))
        throw ZQTimeValueError(ZQString(u"failed to get current time"));
    Time t = unixEpoch();
    // Takes off the epoch offset that readSystemFileTime added; 10000000 of the remaining units
    // are one second.
    t += TimeSpan::hectonanos() * (fileTime - 116444736000000000LL);
    return t;
}
