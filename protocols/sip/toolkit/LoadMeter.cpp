/*
 * Lag samples go into a ring of one-second histograms, and percentiles are worked out only when
 * asked for, from the seconds still inside the requested window. The call gauge keeps one such
 * ring per set-up stage, beside a count of the calls now waiting there, and refusal turns both
 * into the decision on a new INVITE. Each call that enters a stage must also leave it, or the
 * stage's waiting count never returns to zero and the stage looks stuck. The state shared between
 * threads is held in atomics without a lock, so a report is a close picture and not an exact
 * snapshot.
 */
#include "protocols/sip/toolkit/LoadMeter.h"

#include <time.h>

#include <algorithm>

namespace siptk {

const int64_t LagMeter::kBounds[kBuckets] = {100,    200,    500,     1000,    2000,    5000,   10000,
                                             20000,  50000,  100000,  200000,  300000,  500000, 750000,
                                             1000000, 1500000, 2000000, 5000000, 10000000, INT64_MAX};

LagMeter::LagMeter()
{
    for (Second& s : m_seconds) {
        for (auto& c : s.counts)
            c.store(0, std::memory_order_relaxed);
    }
}

void LagMeter::record(uint64_t nowMs, int64_t lagUs)
{
    // Seconds that are five apart share a slot: 12 and 17 both use slot 2. The stamp in the slot
    // tells whose counts it holds.
    uint64_t second = nowMs / 1000;
    Second& s = m_seconds[second % kLagWindowSeconds];
    // The slot still holds an older second, so its counts are cleared first and the stamp is
    // stored last with release order. A reader that sees the new stamp through its acquire load
    // then sees the cleared counts too.
    if (s.second.load(std::memory_order_relaxed) != second) {
        for (auto& c : s.counts)
            c.store(0, std::memory_order_relaxed);
        s.maxUs.store(0, std::memory_order_relaxed);
        s.second.store(second, std::memory_order_release);
    }
    int b = 0;
    // Bounds are inclusive: a lag of 200 us lands in range 1 and 201 us in range 2. The loop stops
    // at the last range, which takes whatever is longer.
    while (b < kBuckets - 1 && lagUs > kBounds[b])
        ++b;
    s.counts[b].fetch_add(1, std::memory_order_relaxed);
    if (lagUs > s.maxUs.load(std::memory_order_relaxed))
        s.maxUs.store(lagUs, std::memory_order_relaxed);
    m_lastUs.store(lagUs, std::memory_order_relaxed);
}

namespace {

// The bound of the range holding the percent-th percentile, at most the
// largest lag seen; 0 with no sample.
double percentileMs(const uint64_t* counts, uint64_t total, int64_t maxUs, unsigned percent)
{
    if (total == 0)
        return 0;
    // The rank is rounded up, so it is at least 1 for a single sample: 10 samples at 99 percent
    // give rank 10, and 200 samples give rank 198.
    uint64_t rank = (total * percent + 99) / 100;
    uint64_t seen = 0;
    for (int b = 0; b < LagMeter::kBuckets; ++b) {
        seen += counts[b];
        if (seen >= rank) {
            // One sample of 120 us falls in the range up to 200 us but is reported as 0.12 ms. The
            // cap also keeps the open last range from reporting its INT64_MAX bound.
            int64_t bound = LagMeter::kBounds[b] < maxUs ? LagMeter::kBounds[b] : maxUs;
            return bound / 1000.0;
        }
    }
    return maxUs / 1000.0;
}

} // namespace

void LagMeter::read(uint64_t nowMs, LoadReport& report, int windowSeconds) const
{
    if (windowSeconds < 1 || windowSeconds > kLagWindowSeconds)
        windowSeconds = kLagWindowSeconds;
    uint64_t second = nowMs / 1000;
    uint64_t counts[kBuckets] = {};
    uint64_t total = 0;
    int64_t maxUs = 0;
    for (const Second& s : m_seconds) {
        uint64_t at = s.second.load(std::memory_order_acquire);
        // Skips slots never written, slots stamped later than nowMs (the unsigned subtraction
        // would wrap) and slots older than the window. With a window of 2 at second 100, only
        // seconds 100 and 99 count.
        if (at == ~uint64_t(0) || at > second || second - at >= static_cast<uint64_t>(windowSeconds))
            continue;
        for (int b = 0; b < kBuckets; ++b) {
            uint32_t n = s.counts[b].load(std::memory_order_relaxed);
            counts[b] += n;
            total += n;
        }
        int64_t m = s.maxUs.load(std::memory_order_relaxed);
        if (m > maxUs)
            maxUs = m;
    }
    report.samples = total;
    report.lagMaxMs = maxUs / 1000.0;
    report.lastLagMs = m_lastUs.load(std::memory_order_relaxed) / 1000.0;
    report.lagP99Ms = percentileMs(counts, total, maxUs, 99);
    report.lagP50Ms = percentileMs(counts, total, maxUs, 50);
}

uint64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

CallSetupGauge::CallSetupGauge()
{
    for (int i = 0; i < SETUP_STAGES; ++i) {
        m_waiting[i].store(0, std::memory_order_relaxed);
        m_lastLeftMs[i].store(0, std::memory_order_relaxed);
        m_busySinceMs[i].store(0, std::memory_order_relaxed);
    }
    for (auto& r : m_refused)
        r.store(0, std::memory_order_relaxed);
}

void CallSetupGauge::entered(SetupStage stage)
{
    // fetch_add returns the count before the call, so only the call that finds the stage empty
    // sets the time the stage became busy.
    if (m_waiting[stage].fetch_add(1, std::memory_order_relaxed) == 0)
        m_busySinceMs[stage].store(monotonicMs(), std::memory_order_relaxed);
}

void CallSetupGauge::left(SetupStage stage, uint64_t startMs, uint64_t nowMs)
{
    m_waiting[stage].fetch_sub(1, std::memory_order_relaxed);
    m_lastLeftMs[stage].store(nowMs, std::memory_order_relaxed);
    m_stages[stage].record(nowMs, nowMs > startMs ? static_cast<int64_t>(nowMs - startMs) * 1000 : 0);
}

void CallSetupGauge::refused(LoadRefusal cause)
{
    m_refused[cause].fetch_add(1, std::memory_order_relaxed);
}

void CallSetupGauge::setLimit(int milliseconds)
{
    // Zero or a negative limit brings back the default.
    m_limitMs.store(milliseconds > 0 ? milliseconds : kDefaultLagLimitMs, std::memory_order_relaxed);
}

bool CallSetupGauge::overloaded(uint64_t nowMs) const
{
    const int limit = m_limitMs.load(std::memory_order_relaxed);
    for (int i = 0; i < SETUP_STAGES; ++i) {
        LoadReport r;
        m_stages[i].read(nowMs, r, kShedWindowSeconds);
        if (r.samples > 0 && r.lagP99Ms > limit)
            return true;
        if (m_waiting[i].load(std::memory_order_relaxed) <= 0)
            continue;
        // The later time counts, so an idle period is not taken for a wait. With a limit of 500, a
        // last leave at 1000 and a new call at 5000, the stage is not stuck at 5400 but is at
        // 5501.
        uint64_t since = std::max(m_lastLeftMs[i].load(std::memory_order_relaxed),
                                  m_busySinceMs[i].load(std::memory_order_relaxed));
        if (nowMs > since && nowMs - since > static_cast<uint64_t>(limit))
            return true;
    }
    return false;
}

SetupReport CallSetupGauge::read(uint64_t nowMs) const
{
    SetupReport report;
    for (int i = 0; i < SETUP_STAGES; ++i) {
        LoadReport r;
        m_stages[i].read(nowMs, r);
        report.p99Ms[i] = r.lagP99Ms;
        report.maxMs[i] = r.lagMaxMs;
        report.samples[i] = r.samples;
        report.waiting[i] = m_waiting[i].load(std::memory_order_relaxed);
    }
    for (int i = 0; i < LOAD_REFUSALS; ++i)
        report.refused[i] = m_refused[i].load(std::memory_order_relaxed);
    report.limitMs = m_limitMs.load(std::memory_order_relaxed);
    return report;
}

void CallSetupGauge::setAdmission(bool (*roomForCall)())
{
    m_roomForCall.store(roomForCall, std::memory_order_release);
}

int CallSetupGauge::refusal(uint64_t nowMs) const
{
    // The application's own limit is asked first, then the ports, and the stage meters are read
    // only when neither refuses. With no function set, this limit does not apply.
    bool (*room)() = m_roomForCall.load(std::memory_order_acquire);
    if (room != nullptr && !room())
        return REFUSED_LEG_LIMIT;
    uint64_t noPort = m_noMediaPortMs.load(std::memory_order_relaxed);
    // A shortage noted at 7000 refuses up to 7999. The nowMs >= noPort test matters because
    // another thread may have stored a slightly later time, and the unsigned difference would then
    // wrap.
    if (noPort != 0 && nowMs >= noPort && nowMs - noPort < kNoPortRefusalMs)
        return REFUSED_MEDIA_PORTS;
    return overloaded(nowMs) ? REFUSED_SETUP_DELAY : -1;
}

void CallSetupGauge::mediaPortsRanOut(uint64_t nowMs)
{
    // 0 is kept for "ports were found", so a shortage at time 0 is stored as 1.
    m_noMediaPortMs.store(nowMs != 0 ? nowMs : 1, std::memory_order_relaxed);
}

void CallSetupGauge::mediaPortTaken()
{
    if (m_noMediaPortMs.load(std::memory_order_relaxed) != 0)
        m_noMediaPortMs.store(0, std::memory_order_relaxed);
}

CallSetupGauge& callSetupGauge()
{
    // Never destroyed: threads still running at exit may record into it.
    static CallSetupGauge* gauge = new CallSetupGauge();
    return *gauge;
}

const char* CallSetupGauge::stageName(int stage)
{
    static const char* const names[SETUP_STAGES] = {"LegStart", "OutgoingInvite"};
    return stage >= 0 && stage < SETUP_STAGES ? names[stage] : "";
}

const char* CallSetupGauge::refusalName(int cause)
{
    // Indexed by LoadRefusal, so the order here must follow the enum.
    static const char* const names[LOAD_REFUSALS] = {"StackLag", "LegLimit", "OutgoingLeg", "SetupDelay",
                                                             "MediaPorts", "StackBehind"};
    return cause >= 0 && cause < LOAD_REFUSALS ? names[cause] : "";
}

} // namespace siptk
