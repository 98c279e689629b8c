// KVRSystemStats: the gateway process's load (its CPU, the machine's CPU,
// its share of physical memory, its handles and threads) and the system
// state that admission follows.
//
// pSystemManager is the one instance, made when KVRCore is loaded and never
// destroyed. The watch thread samples it with collectStats every 5000 ms;
// leg requests, the runtime and administration requests read it. Every
// value is read and written under the object's lock; isBlocked reads the
// state without it. Samples never move the state out of DEACTIVATED; only
// setState does, which nothing in the gateway calls for that.
#ifndef KVR_CORE_KVRSYSTEMSTATS_H
#define KVR_CORE_KVRSYSTEMSTATS_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRTypes.h"

// One set of figures as collectStats reads them.
struct KVRStatsSample {
    int processCpu;      // percent of the whole machine
    int totalCpu;        // percent; -1 while the machine's sampler has no previous reading
    int memLoad;         // working set in percent of physical memory
    uint64_t workingSet; // bytes
    int handles;
    int threads;
};

class KVRSystemStats {
public:
    KVRSystemStats();
    ~KVRSystemStats();
    KVRSystemStats(const KVRSystemStats&) = delete;
    KVRSystemStats& operator=(const KVRSystemStats&) = delete;

    // Reads the figures of the process and the machine and applies them.
    void collectStats();
    // Applies figures taken elsewhere: stores them and moves the state by
    // the cut-offs (NORMAL below both lower ones, BUSY or BLOCKED above the
    // upper ones, unchanged in between; BLOCKED beyond the resource limits).
    void collectStats(const KVRStatsSample& sample);
    // Takes the first sample when none was taken yet, so a reader right
    // after start sees figures instead of zeros.
    void ensureSampled();

    int getCPUUsage();
    int getTotalCPUUsage();
    int getMemLoad();
    // Working set in whole megabytes.
    int getPhyMem();
    // Working set in bytes.
    uint64_t getPhyMemBytes();
    int getHandleCount();
    int getThreadCount();

    KVRSysState getState();
    void setState(KVRSysState state);

    // No range check: the runtime clamps what plqmg.xml gives.
    void setMaxCutoffCPUUsage(int percent);
    void setMinCutoffCPUUsage(int percent);

    // Threads of this process now; 0 when they cannot be counted.
    int getNumThreads();

    // True when the gateway is shutting down or the state is BLOCKED.
    bool isBlocked();

private:
    // The machine's CPU use since the previous reading, at most one reading
    // per 251 ms; -1 until two readings exist. Called under m_lock.
    int sampleTotalCpu() REQUIRES(m_lock);

    int m_processorCount;
    int m_processCpu GUARDED_BY(m_lock);
    int m_totalCpu GUARDED_BY(m_lock);
    int m_memLoad GUARDED_BY(m_lock);
    // 64-bit: a working set above 2 GiB must not turn negative.
    uint64_t m_workingSet GUARDED_BY(m_lock);
    ZQThreadOnlyMutex m_lock;
    int m_maxCutoffCpu GUARDED_BY(m_lock);
    int m_minCutoffCpu GUARDED_BY(m_lock);
    const int m_maxMemThreshold;
    const int m_minMemThreshold;
    int m_handleCount GUARDED_BY(m_lock);
    int m_threadCount GUARDED_BY(m_lock);
    struct TotalCpuSampler {
        uint64_t idle;
        uint64_t kernel;
        uint64_t user;
        int16_t last;
        int64_t tick; // milliseconds of the previous reading; 0 before the first
    } m_sampler GUARDED_BY(m_lock);
    // Written under m_lock; isBlocked reads it without. Relaxed: the state
    // orders nothing else.
    std::atomic<KVRSysState> m_state;
    std::atomic<bool> m_sampled{false};
};

// The statistics of this process.
extern KVRSystemStats* pSystemManager;

// The state of pSystemManager.
KVRSysState KVRGetState();

#endif
