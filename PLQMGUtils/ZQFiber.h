// Cooperative workers on fibers: PLQFiber runs a function on a stack of its
// own, on whatever thread resumes it, and can suspend itself back to that
// thread; PLQFiberPool keeps fibers for reuse under a ceiling and trims the
// idle ones; ZQFiberMutex is a lock that queues a waiting worker instead of
// blocking its thread, and hands ownership straight to the next queued
// worker, in arrival order, on unlock. Plain threads take part through
// their PLQThreadMutexDelegate (PLQMGUtils/ZQThread.h).
//
// Thread slots used: 5 the fiber running on the thread (one reference), 6
// the thread's own fiber, 7 the thread's worker.
//
// A fiber may continue on another thread than the one it suspended on: code
// on a fiber must not hold thread-bound state (a ZQThreadOnlyMutex, a
// thread-local address, errno) across a suspend or a fiber-mutex wait; read
// thread-local values again afterwards (platform/zqUcontext.h).
//
// Threads: a fiber's guard keeps two threads from running or resuming the
// same fiber at once; the pool is guarded by its lock; the fiber mutex by
// its critical section, held only for bookkeeping.
#ifndef KVR_PLQMGUTILS_ZQFIBER_H
#define KVR_PLQMGUTILS_ZQFIBER_H

#include <cstdint>
#include <list>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class PLQFiberPool;
struct zqFiber;

// Virtual operations: those of IWorker, getWorkerType giving 1.
class PLQFiber : public IWorker {
public:
    using StartFunc = void (*)(void*);

    PLQFiber();
    ~PLQFiber() override;
    PLQFiber(const PLQFiber&) = delete;
    PLQFiber& operator=(const PLQFiber&) = delete;

    int getWorkerType() const override { return 1; }
    // On the fiber: back to the thread that ran or resumed it; true once
    // resumed (at once, without switching, when there is nowhere to go).
    bool suspend() override;
    // Hands the fiber to a new thread that resumes it (fiber mutex
    // hand-over); true.
    bool restore() override;
    // Continues the fiber on the calling thread until it suspends again.
    void resume() override;
    void setState(eRunState state) override;
    void setWaitObject(IMutex* mutex) override;

    // Stores the work and continues the fiber on the calling thread; returns
    // when it suspends or finishes its pass.
    void run(StartFunc work, void* data);
    // Marks the fiber as not to run again and suspends.
    void complete();
    // While set, suspend and resume work like a thread's (the wake signal).
    void setException(bool on);

    zqFiber* getMasterFiber() const { return m_master; }
    zqFiber* getSlaveFiber() const { return m_slave; }
    StartFunc getStartFunc() const { return m_start; }
    eRunState getState() const { return m_state; }
    bool isKilled() const { return m_killed; }
    unsigned getRunningThreadId() const { return m_runningThread; }
    unsigned getLastThreadId() const { return m_lastThread; }
    int32_t getGeneration() const { return m_generation; }
    // The calling thread's current fiber.
    static zqFiber* getCurrentFiber();
    // The fiber running on the calling thread (slot 5), null when none.
    static PLQFiber* getRunningFiber();

    // Destructor of slot 5: gives one reference back.
    static void __destroyContext(void* fiber);
    // Thread body: resume, then give one reference back.
    static int launchResume(void* fiber);

    // Existing PLQFiber objects in the process.
    static int32_t getLiveCount();

    static uint32_t s_uStackSize;
    static uint32_t s_uCommitSize;
    static PLQFiberPool* s_pFiberPool;

private:
    friend class PLQFiberPool;

    bool _run(uint32_t commitSize, uint32_t stackSize, StartFunc start, void* data);
    bool _run(StartFunc start, void* data);
    void _resume();
    void _kill() { m_killed = true; }
    void reinit();
    void fiberize();
    static void fiberStart(void* self);
    void markTLS();
    void clearTLS();
    bool threadStyleSuspend();
    void threadStyleResume();
    void checkStack(unsigned) {}
    StartFunc getWorkFunc() const { return m_work; }
    void* getWorkData() const { return m_workData; }
    // Switches from the running context into the slave fiber and back.
    void enterSlave();

    ZQThreadOnlyMutex m_guard;
    ZQConditionSignal m_wake;
    bool m_resumed;
    zqFiber* m_master;
    zqFiber* m_slave;
    [[maybe_unused]] uintptr_t m_reserved[2];
    bool m_killed;
    bool m_exception;
    unsigned m_runningThread;
    unsigned m_lastThread;
    IMutex* m_waitObject;
    StartFunc m_start;
    void* m_startData;
    StartFunc m_work;
    void* m_workData;
    int32_t m_generation;
    eRunState m_state;
    ZQAtomicCounter m_suspendCount;
    ZQAtomicCounter m_resumeCount;
};

class PLQFiberPtr : public ZQPtr<PLQFiber> {
public:
    PLQFiberPtr(PLQFiber* fiber = nullptr) : ZQPtr<PLQFiber>(fiber) {}
    PLQFiberPtr(const PLQFiberPtr& other) = default;
    PLQFiberPtr& operator=(const PLQFiberPtr& other) = default;
    ~PLQFiberPtr() override = default;
};

// Fibers parked for reuse. Every acquired fiber must be run (its pass ends
// by releasing it here) before the pool is destroyed: the destructor waits
// for them.
class PLQFiberPool {
public:
    // No new fiber is made while the process's live-fiber count is at or
    // above ceiling.
    explicit PLQFiberPool(uint32_t ceiling);
    // A new, empty pool with other's ceiling.
    PLQFiberPool(const PLQFiberPool& other);
    PLQFiberPool& operator=(const PLQFiberPool& other);
    ~PLQFiberPool();

    // An idle or new fiber, parked and ready for run; empty at the ceiling
    // or after stop (nothing waits).
    PLQFiberPtr acquire();
    // Takes a fiber back (called at the end of its pass).
    void release(PLQFiber* fiber);
    // Drops surplus idle fibers: with more than 10 idle, more idle than
    // busy and more than four per busy one, the oldest down to four per
    // busy one.
    void doGC();
    // Stops handing out fibers and waits up to 10 s for busy ones. False on
    // the first stop, true when already stopped.
    bool stop();

    int32_t getIdleCount() { return m_idleCount.get(); }
    int32_t getBusyCount() { return m_busyCount.get(); }

private:
    void run();
    static void launchPoolRun(void* pool);
    // Drops n idle fibers, oldest first; pool lock held.
    void dropIdle(int32_t n);

    bool m_stopped;
    ZQThreadOnlyMutex m_lock;
    std::list<PLQFiberPtr> m_idle;
    ZQAtomicCounter m_idleCount;
    ZQAtomicCounter m_busyCount;
    uint32_t m_ceiling;
    // Signalled when a release leaves no busy fiber (stop and the
    // destructor wait on it).
    ZQConditionSignal m_noneBusy;
};

// Virtual operations in slot order: lockMutex, unlockMutex, the critical
// section, SetSpinCount, the destructor.
class ZQFiberMutex : public IMutex {
public:
    ZQFiberMutex();
    virtual ~ZQFiberMutex();
    ZQFiberMutex(const ZQFiberMutex&) = delete;
    ZQFiberMutex& operator=(const ZQFiberMutex&) = delete;

    // Owns the mutex on return (after waiting in the queue when another
    // worker owns it); the owner may lock again. True.
    bool lockMutex() override;
    // One level; the last hands the mutex to the longest-waiting worker.
    bool unlockMutex() override;
    operator CRITICAL_SECTION*() override { return &m_cs; }
    void SetSpinCount(long spinCount) override;

    // Workers waiting in the queue.
    int getQueuedCount();

private:
    // A queue end: never a real worker.
    class Sentinel : public IWorker {
    public:
        int getWorkerType() const override { return -1; }
        bool suspend() override { return false; }
        bool restore() override { return false; }
        void resume() override {}
        void setState(eRunState) override {}
        void setWaitObject(IMutex*) override {}
    };

    void suspendWorker(IWorker* worker, bool isFiber);
    IWorker* getQueuedWorker();

    CRITICAL_SECTION m_cs;
    IWorker* m_owner;
    IWorker* m_previousOwner;
    Sentinel m_head;
    Sentinel m_tail;
    int32_t m_recursion;
};

#endif
