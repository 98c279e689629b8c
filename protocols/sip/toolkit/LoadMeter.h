// The stack loop's lag: how long received datagrams waited before the loop
// took them, kept as counts per lag range over the last few seconds, so the
// status and the overload check read a recent 99th percentile. One thread
// records (the stack thread); any thread reads.
//
// The call set-up gauge: how long new calls waited on the gateway's own
// work after their INVITE was taken (their leg's thread to start, the
// outgoing leg's INVITE to be sent), each stage kept as the lag is, and the
// INVITEs refused for load by cause. Any thread records and reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace siptk {

struct LoadReport {
    double lagP99Ms = 0;      // over the last kLagWindowSeconds
    double lagP50Ms = 0;      // the median over the same seconds
    double lagMaxMs = 0;      // over the same seconds
    double lastLagMs = 0;     // the latest datagram's
    uint64_t samples = 0;     // datagrams measured in the window
    uint64_t refusedInvites = 0;
    int lagLimitMs = 0;
    int busyPercent = 0;      // the stack thread's CPU time over the last second
};

const int kLagWindowSeconds = 5;
// What the shedding decides on: the current second and the one before.
// A refused INVITE adds no sample, so a longer window would go on refusing
// for seconds after the cause is gone.
const int kShedWindowSeconds = 2;
const int kDefaultLagLimitMs = 500;

class LagMeter {
public:
    LagMeter();
    void record(uint64_t nowMs, int64_t lagUs);
    // Fills the lag fields of report for the last windowSeconds (at most
    // kLagWindowSeconds) ending at nowMs.
    void read(uint64_t nowMs, LoadReport& report, int windowSeconds = kLagWindowSeconds) const;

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

// What a new call waits for on the gateway's side.
enum SetupStage {
    SETUP_LEG_START = 0, // INVITE taken until its leg's thread runs the leg
    SETUP_OUTGOING,      // an outgoing leg's set-up until its INVITE is sent
    SETUP_STAGES
};

// Why a new INVITE was refused with 503.
enum LoadRefusal {
    REFUSED_STACK_LAG = 0, // it waited past the limit before the loop took it
    REFUSED_LEG_LIMIT,     // the core had no leg for it (its leg limit)
    REFUSED_OUTGOING_LEG,  // the bridged call's outgoing leg could not be had
    REFUSED_SETUP_DELAY,   // new calls waited past the limit on the gateway
    REFUSED_MEDIA_PORTS,   // the media port range had no port left
    REFUSED_STACK_BEHIND,  // the loop as a whole fell behind (recent lag)
    LOAD_REFUSALS
};

struct SetupReport {
    double p99Ms[SETUP_STAGES] = {};
    double maxMs[SETUP_STAGES] = {};
    uint64_t samples[SETUP_STAGES] = {};
    int64_t waiting[SETUP_STAGES] = {}; // calls in that stage now
    uint64_t refused[LOAD_REFUSALS] = {};
    int limitMs = 0;
};

class CallSetupGauge {
public:
    CallSetupGauge();
    // A call entered the stage at startMs; left it at nowMs.
    void entered(SetupStage stage);
    void left(SetupStage stage, uint64_t startMs, uint64_t nowMs);
    void refused(LoadRefusal cause);
    // The media port allocator found no free port (at nowMs), or took one:
    // new INVITEs are refused from the first until the second, for at most
    // kNoPortRefusalMs at a time (then one is let in to try again).
    void mediaPortsRanOut(uint64_t nowMs);
    void mediaPortTaken();
    void setLimit(int milliseconds);
    // True when a new INVITE is to be refused at nowMs: a stage's 99th
    // percentile over the shedding window is past the limit, or a call has been waiting in it
    // longer than the limit with none leaving (the stage is stuck).
    bool overloaded(uint64_t nowMs) const;
    SetupReport read(uint64_t nowMs) const;
    // Whether the application has room for a new call (its own limit on
    // calls); asked on the stack thread for every new INVITE.
    void setAdmission(bool (*roomForCall)());
    // Why a new INVITE is to be refused at nowMs (REFUSED_LEG_LIMIT,
    // REFUSED_MEDIA_PORTS or REFUSED_SETUP_DELAY), or -1 when it may come
    // in.
    int refusal(uint64_t nowMs) const;

    // The stable names of the stages and causes (status keys).
    static const char* stageName(int stage);
    static const char* refusalName(int cause);

private:
    LagMeter m_stages[SETUP_STAGES];
    std::atomic<int64_t> m_waiting[SETUP_STAGES];
    // When the stage last had a call leave, and when its waiting count last
    // rose from zero: a stuck stage shows no samples at all.
    std::atomic<uint64_t> m_lastLeftMs[SETUP_STAGES];
    std::atomic<uint64_t> m_busySinceMs[SETUP_STAGES];
    std::atomic<uint64_t> m_refused[LOAD_REFUSALS];
    std::atomic<int> m_limitMs{kDefaultLagLimitMs};
    std::atomic<bool (*)()> m_roomForCall{nullptr};
    static const uint64_t kNoPortRefusalMs = 1000;
    std::atomic<uint64_t> m_noMediaPortMs{0}; // 0: ports were found
};

// The process's gauge: the call code records into it, the stack's shedding
// check consults it.
CallSetupGauge& callSetupGauge();

// Milliseconds of the monotonic clock (the gauge's clock).
uint64_t monotonicMs();

} // namespace siptk
