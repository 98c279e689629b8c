// MasterMonitor: the master's supervision of the gateway process KVRMain.
//
// It starts KVRMain from the master's own directory, checks once a second
// that it still runs, starts it again when it died, gives up after repeated
// quick failures, and stops it on request: when the service stops, when the
// gateway asks for a stop or a restart, or when it gave up. Master and
// gateway talk through the inter-process queue "__KVR__" (the master is its
// member "KVRMaster"):
//
//   100  master to gateway: shut down; gateway to master: stop the service
//   101  gateway to master: keep-alive request, answered with 102
//   102  master to gateway: keep-alive answer (received, only logged)
//   103  gateway to master: restart the gateway
//
// First command line "KVRMGMain -KVRMaster <pid>" (first start, and the
// start after a restart the gateway asked for); after a death
// "KVRMain -KVRMaster <pid>".
//
// Threads: run (monitorLoop) on the service thread; onIpcMessage on the
// queue's receiver thread; requestMainShutdown on whichever thread stops
// the service. Locks, in the order they are taken: m_stopLock (one stop
// and its waits at a time; a second stopper waits in it for the first to
// end), then m_lock (the stopping flag, the child and the restart state;
// held only briefly, never across a wait, so the watch loop and the queue's
// handler go on while a stop waits), then the failure history's own lock.
// Neither lock is held while the service is stopped (StopService), which
// takes these locks itself.
//
// Ownership: made by the service main; it owns its queue and failure
// history.
#ifndef KVR_HOST_MASTER_MASTERMONITOR_H
#define KVR_HOST_MASTER_MASTERMONITOR_H

#include <cstdint>
#include <deque>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQServerConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class MasterMonitor;

// Millisecond time stamps of the gateway's deaths, oldest first. Any thread.
class FailureHistory {
public:
    explicit FailureHistory(uint32_t start);

    // Appends t; past 100 entries the oldest are dropped until 50 remain.
    void add(uint32_t t);
    // The mean interval over the last n intervals (fewer when fewer are
    // held), in unsigned 32-bit arithmetic; 4294967295 with fewer than two
    // entries.
    uint32_t average(uint32_t n);
    size_t size();

private:
    ZQThreadOnlyMutex m_lock;
    std::deque<uint32_t> m_times GUARDED_BY(m_lock);
};

// The master's endpoint of "__KVR__". Virtual operations keep the queue's
// slot order: the message handler, then the destructor.
class IPCQueue : public ZQIpcQueue {
public:
    explicit IPCQueue(MasterMonitor* monitor);
    void onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                      unsigned length) override;
    ~IPCQueue() override;

private:
    MasterMonitor* m_monitor;
};

class MasterMonitor : public ZQServerConfig {
public:
    // Builds the queue endpoint and starts it. Throws ZQIpcQException when
    // the queue cannot be joined.
    MasterMonitor();
    // Reaps the master's own record, stops and deletes the queue (waiting
    // for the receiver thread), deletes the failure history.
    ~MasterMonitor();
    MasterMonitor(const MasterMonitor&) = delete;
    MasterMonitor& operator=(const MasterMonitor&) = delete;

    // launchMain, then monitorLoop; returns when supervision has ended
    // (after the service was stopped).
    void run();
    // Starts the gateway with the first command line; always true (a failed
    // start leaves the child id 0, which the first pass counts as a death).
    bool launchMain();
    // Stops the gateway for the service's stop. A restart the gateway asked
    // for is dropped. postOnly: post 100 and return. Otherwise stop it and
    // wait (up to the stop wait, then kill it), or, when a stop is under way
    // on another thread, wait for that one to end.
    void requestMainShutdown(bool postOnly);
    // Posts 100 to the gateway, waits for its end and kills it when the stop
    // wait runs out. True.
    bool stopMain();
    // The queue's handler (receiver thread). 100 stops the service, 101 is
    // answered with 102, 102 is logged, 103 restarts the gateway; nothing
    // is done while a stop is under way.
    void onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data, unsigned length);

    // The gateway's executable: the master's directory joined with
    // "KVRMain".
    const ZQString& getChildPath() const { return m_childPath; }
    int getChildPid();
    unsigned getRestartCount();

private:
    void monitorLoop();
    bool relaunchMain() REQUIRES(m_lock);
    // Waits for the child `pid` to end, kills it after the stop wait.
    // Called without m_lock.
    void waitForMainExit(int pid);
    int startChild(bool first) REQUIRES(m_lock);
    void reapChild(int pid);
    // One information line of the master (facility 258) to the log.
    void trace(const char16_t* format, ...);

    const ZQString m_childPath;
    bool m_stopping GUARDED_BY(m_lock);
    const int m_stopWait; // ms; -1 waits without limit
    const int m_killWait; // ms
    const ZQString m_queueName;
    // m_stopLock before m_lock (see the file comment).
    ZQThreadOnlyMutex m_stopLock ACQUIRED_BEFORE(m_lock);
    ZQThreadOnlyMutex m_lock;
    unsigned m_restartCount GUARDED_BY(m_lock);
    bool m_restartRequested GUARDED_BY(m_lock);
    // Set once in the constructor; the queue is safe for any thread.
    IPCQueue* m_queue;
    int m_childPid GUARDED_BY(m_lock);
    FailureHistory* m_failures;
    const int m_ownPid;

    // The timed waits of the watch loop and of waitForMainExit: nobody
    // signals them; they are the one-second steps.
    ZQThreadOnlyMutex m_waitMutex;
    ZQConditionSignal m_waitCondition;
};

#endif
