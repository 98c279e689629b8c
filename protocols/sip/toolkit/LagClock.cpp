/*
 * Judges each reading of the two clocks against the one before it and then makes it the base for
 * the next. ageUs and observe share that state through settling, where a jump in the offset
 * restarts the wait.
 */
#include "protocols/sip/toolkit/LagClock.h"

#include <atomic>
#include <chrono>

namespace siptk {

namespace {

class SystemClocks : public ClockSource {
public:
    int64_t wallUs() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    int64_t monotonicUs() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

const SystemClocks g_system;
// Acquire/release: a test's source is built before it is set here.
std::atomic<const ClockSource*> g_clocks{&g_system};

} // namespace

void setClockSource(const ClockSource* clocks)
{
    g_clocks.store(clocks != nullptr ? clocks : &g_system, std::memory_order_release);
}

bool LagClock::settling(int64_t settleUs, int64_t& wall, int64_t& mono)
{
    const ClockSource* clocks = g_clocks.load(std::memory_order_acquire);
    wall = clocks->wallUs();
    mono = clocks->monotonicUs();
    int64_t offset = wall - mono;
    // The first reading has no base, so it cannot count as a step.
    if (m_known) {
        int64_t elapsed = mono > m_lastMonoUs ? mono - m_lastMonoUs : m_lastMonoUs - mono;
        int64_t drift = offset > m_offsetUs ? offset - m_offsetUs : m_offsetUs - offset;
        // 1000000 / 500 is 2000, so 10 s between readings allow 5000 + 10000000 / 2000 = 10000 us:
        // a drift of 12000 starts the wait, one of 8000 does not.
        if (drift > kStepToleranceUs + elapsed / (1000000 / kSlewPerMillion))
            m_settleUntilUs = mono + settleUs;
    }
    m_known = true;
    m_offsetUs = offset;
    m_lastMonoUs = mono;
    return mono < m_settleUntilUs;
}

int64_t LagClock::ageUs(int64_t stampUs, int64_t settleUs)
{
    int64_t wall, mono;
    if (settling(settleUs, wall, mono))
        return -1;
    int64_t age = wall - stampUs;
    // A stamp ahead of the wall clock gives 0, which keeps negative results for "unknown".
    return age > 0 ? age : 0;
}

void LagClock::observe(int64_t settleUs)
{
    int64_t wall, mono;
    (void)settling(settleUs, wall, mono);
}

} // namespace siptk
