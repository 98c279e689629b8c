// The age of a received datagram from the kernel's receive stamp, which is
// on the wall clock. A step of the wall clock (set by hand, a first time
// synchronisation) would make every datagram look older or younger by the
// step: the wall clock is followed against the monotonic one, and for a
// while after it moved by more than a slew can, ages are unknown (nothing is
// shed, nothing recorded). Stack thread only, but for setClockSource.
#pragma once

#include <cstdint>

namespace siptk {

// The two clocks, in microseconds. The system's unless a test set others.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual int64_t wallUs() const = 0;
    virtual int64_t monotonicUs() const = 0;
};

// Replaces the clocks of every LagClock (null: the system's again). For
// tests; the source must outlive its use.
void setClockSource(const ClockSource* clocks);

class LagClock {
public:
    // The age of a datagram stamped at stampUs (wall clock), in
    // microseconds; -1 while ages are unknown after a step. settleUs: how
    // long after a step ages stay unknown.
    int64_t ageUs(int64_t stampUs, int64_t settleUs);
    // Follows the clocks without a datagram (the loop's periodic check), so
    // a step while idle is noticed.
    void observe(int64_t settleUs);

    // How far the wall clock may drift from the monotonic one between two
    // readings without counting as a step: a fixed part and the fastest
    // slew of time synchronisation (500 ppm).
    static const int64_t kStepToleranceUs = 5000;
    static const int64_t kSlewPerMillion = 500;

private:
    // True while ages are unknown; reads both clocks into the arguments.
    bool settling(int64_t settleUs, int64_t& wall, int64_t& mono);

    bool m_known = false;
    int64_t m_offsetUs = 0;  // wall - monotonic at the last reading
    int64_t m_lastMonoUs = 0;
    int64_t m_settleUntilUs = 0; // monotonic; ages unknown before it
};

} // namespace siptk
