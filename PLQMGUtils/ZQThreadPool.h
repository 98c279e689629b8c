// A pool of worker threads that runs work items.
//
// A fixed number of static threads live as long as the pool; dynamic
// threads are added one at a time while every thread is busy and work still
// waits, up to the maximum, and end after an idle time without work. A pool
// whose maximum is 0 (and that has no static threads) runs each item at once
// on the caller's thread.
//
// addWork may be called from any thread, the pool's own workers included.
// A pool built with a queue size holds at most that many waiting items: a
// full queue refuses further items, or, when the pool blocks when full, makes
// the caller wait for room; the pool's own threads are never made to wait
// on their own pool and are refused instead.
// destroy stops the pool; the destructor waits until every worker has left
// before it frees anything, so a pool whose destroy timed out may still be
// deleted (the delete then blocks until its workers are gone).
#ifndef KVR_PLQMGUTILS_ZQTHREADPOOL_H
#define KVR_PLQMGUTILS_ZQTHREADPOOL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// A work item. The pool owns it from a successful addWork on, runs it on one
// of its threads and deletes it through the virtual destructor.
// Virtual operations are kept in the system's slot order.
class ZQThreadPoolHandler {
public:
    ZQThreadPoolHandler() = default;
    ZQThreadPoolHandler(const ZQThreadPoolHandler&) = default;
    ZQThreadPoolHandler& operator=(const ZQThreadPoolHandler&) = default;
    virtual ~ZQThreadPoolHandler() = default;
    virtual void run() = 0;
};

class ZQThreadPool {
public:
    // Starts the static threads. `maxQueueSize` above 0 bounds the queue of
    // items waiting for a thread; 0 or below (callers pass -1) leaves it
    // without limit. An idle time of 0 means 600000 ms. `fiberize` is only
    // kept and reported.
    ZQThreadPool(int staticThreads, int maxThreads, int maxQueueSize, unsigned long idleMilliseconds,
                 bool blockWhenFull, bool fiberize);
    // Reports an assertion when destroy was not called and then destroys
    // with a drained queue and 30000 ms; in every case waits until each
    // worker has left before the pool's state goes.
    virtual ~ZQThreadPool();

    ZQThreadPool(const ZQThreadPool&) = delete;
    ZQThreadPool& operator=(const ZQThreadPool&) = delete;

    // True when the item was run (inline pool) or queued. False, and the
    // caller keeps the item, while the pool is being destroyed or is shut
    // down, and when the queue is full and the pool does not block when full
    // or the caller is one of the pool's own threads. A caller that blocks
    // waits until there is room or the pool stops (then false).
    bool addWork(ZQThreadPoolHandler* item);

    // Stops the pool: refuses new work at once, runs the queue first when
    // `waitForQueue` is set, then lets the workers leave and waits for them
    // up to the wait time rounded up to whole seconds. Items still queued
    // are deleted without running. True when no worker is left; false when
    // some still run, and for a second call.
    bool destroy(bool waitForQueue, unsigned long waitMilliseconds);

    // Adds one dynamic thread when every running thread is busy, work still
    // waits and the maximum is not reached. Queue lock held.
    bool addDynamicThread() REQUIRES(m_queueLock);

    int getNumStaticThreads() const { return m_staticThreads; }
    int getMaxThreads() const { return m_maxThreads; }
    long getCurrentThreadPoolSize() const { return m_currentSize.load(); }
    // For inspection from any thread: each reads its field under the queue
    // lock, so a reader on another thread does not race the workers.
    int getNumWorking() const
    {
        ZQMutexLock lock(m_queueLock);
        return m_working;
    }
    int getNumWaiting() const
    {
        ZQMutexLock lock(m_queueLock);
        return m_waiting;
    }
    int getMaxQueueSize() const { return m_maxQueueSize; }
    int getQueueSize() const
    {
        ZQMutexLock lock(m_queueLock);
        return static_cast<int>(m_queue.size());
    }
    bool blockWhenFull() const { return m_blockWhenFull; }
    bool isShutdown() const
    {
        ZQMutexLock lock(m_queueLock);
        return m_shutdown;
    }
    bool getFiberize() const { return m_fiberize; }

    static int __ThreadStaticPoolEntry(void* pool);
    static int __ThreadDynamicPoolEntry(void* pool);
    static void launchThreadRun(ZQThreadPoolHandler* item);

private:
    void init();
    int workerLoop(bool dynamic);
    // Called by a leaving worker with the lock held; its last touch of the
    // pool is the unlock, so the destructor may free the pool right after.
    void leave(bool passSignalOn) RELEASE(m_queueLock);
    bool startThread(bool dynamic) REQUIRES(m_queueLock);
    void deleteQueued() REQUIRES(m_queueLock);
    bool queueFull() const REQUIRES(m_queueLock);
    bool isPoolThread() const REQUIRES(m_queueLock);
    // Running workers other than the calling thread.
    long otherWorkers() REQUIRES(m_queueLock);
    // Waits until at most `remaining` workers run, or until the deadline
    // (none when `deadlineMs` is negative).
    void waitForWorkers(long remaining, long long deadlineMs) REQUIRES(m_queueLock);

    const int m_staticThreads;
    int m_maxThreads;
    // Running worker threads; changed under the queue lock, read without it.
    std::atomic<long> m_currentSize{0};
    int m_working GUARDED_BY(m_queueLock) = 0;
    int m_waiting GUARDED_BY(m_queueLock) = 0;
    // -1: no limit.
    const int m_maxQueueSize;
    const unsigned long m_idleMilliseconds;
    const bool m_blockWhenFull;
    bool m_destroying GUARDED_BY(m_queueLock) = false;
    bool m_shutdown GUARDED_BY(m_queueLock) = false;
    const bool m_fiberize;

    // Mutable: the inspection getters lock it too.
    mutable ZQThreadOnlyMutex m_queueLock;
    ZQConditionSignal m_notEmpty;
    ZQConditionSignal m_notFull;
    ZQConditionSignal m_empty;
    // Given by each worker as it leaves; destroy and the destructor wait on it.
    ZQConditionSignal m_threadExit;
    std::deque<ZQThreadPoolHandler*> m_queue GUARDED_BY(m_queueLock);
    std::map<unsigned long, unsigned long> m_threads GUARDED_BY(m_queueLock);
};

#endif
