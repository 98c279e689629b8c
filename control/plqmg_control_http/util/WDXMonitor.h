// WDXMonitor: one thread that wakes every second and calls each watch whose
// period has passed (a period, a code and an IMonitor target).
//
// Threads: any thread adds or removes watches and starts or stops the
// monitor; the callbacks run on the monitor thread without the monitor's
// mutex held (on a copy of the watches), so a target may add or remove
// watches from its callback. The destructor stops the thread.
#ifndef KVR_CONTROL_UTIL_WDXMONITOR_H
#define KVR_CONTROL_UTIL_WDXMONITOR_H

#include <cstdint>
#include <map>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class IMonitor {
public:
    virtual ~IMonitor() = default;
    virtual void onMonitor(uint32_t code, uint32_t lastRun, uint32_t periodMs) = 0;
};

class WDXMonitor {
public:
    struct Watch {
        uint32_t id;
        uint32_t code;
        uint32_t lastRun; // ZQTime::GetTime milliseconds; 0 = not yet
        uint32_t period;  // milliseconds
        IMonitor* target; // not owned
    };

    WDXMonitor();
    // Stops the thread first, so it never runs on freed state.
    virtual ~WDXMonitor();
    WDXMonitor(const WDXMonitor&) = delete;
    WDXMonitor& operator=(const WDXMonitor&) = delete;

    bool start();
    // True when the thread is no longer running (waits up to about 60 s).
    bool stop();
    uint32_t addWatch(uint32_t periodSeconds, uint32_t code, IMonitor* target);
    void removeWatch(uint32_t id);
    void removeAll();
    bool isRunning();

private:
    static int threadMain(void* arg);
    void run();

    ZQThreadOnlyMutex m_mutex;
    ZQConditionSignal m_signal;
    bool m_stopRequested;
    bool m_running;
    std::map<uint32_t, Watch> m_watches;
    uint32_t m_lastId;
};

#endif
