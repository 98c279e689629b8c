// The stack loop's lag: how long received datagrams waited before the loop
// took them, kept as counts per lag range over the last few seconds, so the
// status and the overload check read a recent 99th percentile. One thread
// records (the stack thread); any thread reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace siptk {

struct LoadReport {
    double lagP99Ms = 0;      // over the last kLagWindowSeconds
    double lagMaxMs = 0;      // over the same seconds
    double lastLagMs = 0;     // the latest datagram's
    uint64_t samples = 0;     // datagrams measured in the window
    uint64_t refusedInvites = 0;
    int lagLimitMs = 0;
};

const int kLagWindowSeconds = 5;
const int kDefaultLagLimitMs = 500;

class LagMeter {
public:
    LagMeter();
    void record(uint64_t nowMs, int64_t lagUs);
    // Fills the lag fields of report for the window ending at nowMs.
    void read(uint64_t nowMs, LoadReport& report) const;

    static const int kBuckets = 20;
    // Upper bound (microseconds) of each lag range; the last is open.
    static const int64_t kBounds[kBuckets];

private:
    struct Second {
        std::atomic<uint64_t> second{~uint64_t(0)};
        std::atomic<uint32_t> counts[kBuckets];
        std::atomic<int64_t> maxUs{0};
    };
    Second m_seconds[kLagWindowSeconds];
    std::atomic<int64_t> m_lastUs{0};
};

} // namespace siptk
