// Threads: zqCreateThread, the process-wide thread registry, the per-thread
// slots, and the worker interface that threads and fibers share.
//
// zqCreateThread is the one way the system starts its threads. The new
// thread gets a registry record (ZQThread) filed under its start argument,
// is counted, runs its body inside the crash guard (ZQCrashDump.h), logs a
// ZQThrowable that escapes the body, and on its way out unregisters and
// runs the destructors of its slots.
//
// Every function here may be called from any thread; the slot functions
// act on the calling thread's own table.
#ifndef KVR_PLQMGUTILS_ZQTHREAD_H
#define KVR_PLQMGUTILS_ZQTHREAD_H

#include <cstdint>
#include <set>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// A schedulable worker: a thread or a fiber. The fiber mutex suspends and
// resumes workers through this interface and links waiting workers through
// the three link words (it owns them; they start null and copies copy them).
// Virtual operations are kept in the system's slot order.
class IWorker : public ZQObject {
public:
    enum eRunState {
        eRunStateNew = 0, // new or reset
        eRunStateRunning = 1,
        eRunStateWaitingMutex = 3, // waiting for a fiber mutex
        eRunStateSuspended = 4, // suspended in thread style
    };

    IWorker() = default;
    IWorker(const IWorker& other) = default;
    IWorker& operator=(const IWorker& other) = default;

    // 0 thread record (ZQThread), 1 fiber, 2 plain thread delegate.
    virtual int getWorkerType() const = 0;
    // Blocks the calling worker until it is resumed.
    virtual bool suspend() = 0;
    // Wakes the worker.
    virtual bool restore() = 0;
    // Wakes the worker from another thread or fiber.
    virtual void resume() = 0;
    virtual void setState(eRunState state) = 0;
    // The mutex the worker is about to wait for.
    virtual void setWaitObject(IMutex* mutex) = 0;

    // Wait-queue link of the fiber mutex: the worker, next, previous.
    IWorker* m_linkWorker = nullptr;
    IWorker* m_linkNext = nullptr;
    IWorker* m_linkPrev = nullptr;
};

// The worker of a plain thread. The constructing thread holds the guard for
// the delegate's whole life except while it waits in suspend, so a restore
// from another thread can only get through once the owner waits: no wake-up
// is lost.
class PLQThreadMutexDelegate : public IWorker {
public:
    PLQThreadMutexDelegate();
    // A fresh signal and guard, locked by the copying thread.
    PLQThreadMutexDelegate(const PLQThreadMutexDelegate& other);
    PLQThreadMutexDelegate& operator=(const PLQThreadMutexDelegate& other);
    ~PLQThreadMutexDelegate() override;

    int getWorkerType() const override { return 2; }
    // Owner thread only: waits until restored.
    bool suspend() override;
    void resume() override;
    // Does nothing.
    void setState(eRunState state) override;
    void setWaitObject(IMutex* mutex) override;

    // Destructor of the slot that holds a delegate: gives back one
    // reference when value is not null.
    static void __destroyContext(void* value);

    // Owner thread only: lets go of the guard before the thread ends, so the
    // delegate may be destroyed later on any thread.
    void releaseGuard();

private:
    bool restore() override;

    ZQConditionSignal m_wake;
    ZQThreadOnlyMutex m_guard;
    // Kernel id of the thread that holds m_guard, 0 once released.
    unsigned long m_guardOwner;
    IMutex* m_waitObject;
    bool m_resumed GUARDED_BY(m_guard);
};

// Registry record of one thread. Records are equal and ordered by thread id.
class ZQThread : public PLQThreadMutexDelegate {
public:
    // Takes the calling thread's and process's ids.
    ZQThread();
    // Ids and CPU value only; the copy has its own signal and guard.
    ZQThread(const ZQThread& other);
    ZQThread& operator=(const ZQThread& other);
    ~ZQThread() override;

    int getWorkerType() const override { return 0; }

    unsigned long getThreadID() const { return m_threadId; }
    int getPID() const { return m_processId; }
    int64_t getLastCPU() const { return m_lastCPU; }
    void setLastCPU(int64_t cpu) { m_lastCPU = cpu; }

    bool operator==(const ZQThread& other) const { return m_threadId == other.m_threadId; }
    bool operator!=(const ZQThread& other) const { return m_threadId != other.m_threadId; }
    bool operator<(const ZQThread& other) const { return m_threadId < other.m_threadId; }

    // Whether workers may run as fibers: true at load; the control plug-in
    // sets it from its configuration before its network engine starts.
    static bool s_bUseFibers;

private:
    uint32_t m_threadId;
    int m_processId;
    int64_t m_lastCPU;
};

// Orders by record address (ZQPtr::operator<).
class ZQThreadPtr : public ZQPtr<ZQThread> {
public:
    ZQThreadPtr(ZQThread* ptr = nullptr) : ZQPtr<ZQThread>(ptr) {}
    ZQThreadPtr(const ZQThreadPtr& other) = default;
    ZQThreadPtr& operator=(const ZQThreadPtr& other) = default;
    ~ZQThreadPtr() override = default;
};

// Starts a thread that runs function(argument) and returns the new thread's
// kernel id, known and registered before this returns; 0 when the platform
// refused the thread (nothing is logged; function never runs). The first
// argument is not used; the fourth is kept with the thread and not used.
unsigned long zqCreateThread(long reserved, int (*function)(void*), void* argument, unsigned long reservedWord);

// The calling thread's id; the process id.
unsigned long zqGetThreadID();
int zqGetPID();
// Threads inside zqCreateThread's wrapper that have passed registration.
long zqGetThreadCount();

// Prepares the calling thread's slot table and puts the record in slot 7
// (no destructor, no reference). True.
bool zqInitThread(const ZQThreadPtr& thread);
// Files the record under `group`; an entry of the same record or the same
// thread id is replaced.
void zqRegisterThread(const ZQThreadPtr& thread, void* group);
void zqUnregisterThread(const ZQThreadPtr& thread);
// Adds every registered record of `group` (every group when null) to
// `threads`, each with a reference of its own.
void zqGetAllThreads(std::set<ZQThreadPtr>& threads, void* group);
// Stores the CPU value in the first registered record of that thread id.
void zqUpdateThreadCPU(unsigned long threadId, int64_t cpu);
// Clean-up for a thread that ends without zqCreateThread's wrapper: gives
// up its own fiber when it has one, then zqTermThreadSpecific.
void zqTermThread();

// Slot numbers: 0-4 object pools, 5 running fiber, 6 the thread's own fiber,
// 7 the thread's worker, 8 the lock count.
using TLSID_t = int;
constexpr int ZQ_THREAD_SLOTS = 9;
using ZQSlotDestructor = void (*)(void*);

struct ZQThreadSlotEntry {
    ZQSlotDestructor destructor;
    void* value;
};
struct ZQThreadSlotTable {
    ZQThreadSlotEntry* slots[ZQ_THREAD_SLOTS];
};

// The calling thread's slot table, made when missing; null when no
// thread-local index could be had.
ZQThreadSlotTable* zqInitThreadSpecific();
// The slot's value; null for a number outside 0-8, no table or an empty
// slot.
void* zqGetThreadSpecific(TLSID_t slot);
// Replaces the slot's entry, running the old entry's destructor first (also
// when the value is the same). False for a number outside 0-8 or when no
// table can be made.
bool zqSetThreadSpecific(TLSID_t slot, void* value, ZQSlotDestructor destructor);
// Runs the destructors of the calling thread's slots, 0 to 8, and frees its
// table; a later set starts a new one. A thread that ends without this
// (one not started by zqCreateThread) has it run at its exit.
void zqTermThreadSpecific();

// The fiber unit hands the thread's own fiber (slot 6) back here when a
// thread ends still holding one. Set once, before fibers are used.
using ZQFiberToThreadFn = void (*)(void* ownFiber);
void zqSetFiberToThreadHandler(ZQFiberToThreadFn handler);

#endif
