// The in-process locks: the IMutex interface, the re-entrant
// ZQThreadOnlyMutex that nearly every class embeds, the scope guards over
// them, and the small critical-section and interlocked helpers.
//
// Every operation may be called from any thread. ZQThreadOnlyMutex is
// re-entrant: the owning thread may lock it again and must unlock it as
// often. Misuse (an unlock by a thread that does not hold the lock, a broken
// per-thread lock count) is reported through zqLockReportHook and never
// thrown; the lock goes on working.
#ifndef KVR_PLQMGUTILS_ZQTHREADONLYMUTEX_H
#define KVR_PLQMGUTILS_ZQTHREADONLYMUTEX_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "platform/zqCriticalSection.h"

// Receives the lock-misuse reports with the source name and line of the
// failed check ("PLQMGUtils/PLQThreadUtils", 84 for a foreign unlock). The
// default writes one line to standard error. The assertion-report layer
// installs its own function here; set it before threads start, it is read
// without a lock.
using ZQLockReportFn = void (*)(const char* file, int line);
extern ZQLockReportFn zqLockReportHook;

// The lock interface every lock user and every condition wait speaks to.
// Virtual operations are kept in the system's slot order. Not deleted
// through this interface.
class CAPABILITY("mutex") IMutex {
public:
    virtual bool lockMutex() ACQUIRE() = 0;
    virtual bool unlockMutex() RELEASE() = 0;
    // The platform lock inside the implementation (null when there is none).
    virtual operator CRITICAL_SECTION*() = 0;
    virtual void SetSpinCount(long spinCount) = 0;

protected:
    ~IMutex() = default;
};

// Re-entrant in-process mutex over a critical section.
//
// With countLocks true and s_enableLockCount on, every lock and unlock is
// also counted for the calling thread (zqGetThreadLockCount). A copy is a
// fresh, unlocked mutex with the same countLocks: a held lock cannot be
// duplicated, and classes that embed a mutex stay copyable.
class CAPABILITY("mutex") ZQThreadOnlyMutex : public IMutex {
public:
    explicit ZQThreadOnlyMutex(bool countLocks = false);
    ZQThreadOnlyMutex(const ZQThreadOnlyMutex& other);
    ZQThreadOnlyMutex& operator=(const ZQThreadOnlyMutex& other);

    // Waits for the lock; always true.
    bool lockMutex() override ACQUIRE();
    // Releases one level; always true. An unlock by a thread that does not
    // hold the lock is reported and otherwise ignored.
    bool unlockMutex() override RELEASE();
    operator CRITICAL_SECTION*() override;
    void SetSpinCount(long spinCount) override;
    virtual ~ZQThreadOnlyMutex();

    // Takes the lock only when it is free or already the caller's; never
    // waits.
    bool trylockMutex() TRY_ACQUIRE(true);

    // Destructor of a thread's lock count, run when the thread ends.
    static void __destroyContext(void* count);

    // Process-wide switch for lock counting; off unless a host turns it on
    // before the first lock.
    static bool s_enableLockCount;

private:
    virtual void incLockCount();
    virtual void decLockCount();

    CRITICAL_SECTION m_criticalSection;
    bool m_countLocks;
};

// Scope guard: locks in the constructor, unlocks the same mutex in the
// destructor.
class SCOPED_CAPABILITY ZQMutexLock {
public:
    explicit ZQMutexLock(IMutex& mutex) ACQUIRE(mutex);
    ~ZQMutexLock() RELEASE();
    ZQMutexLock(const ZQMutexLock&) = delete;
    ZQMutexLock& operator=(const ZQMutexLock&) = delete;

private:
    IMutex& m_mutex;
};

// Enters a raw critical section; returns 0.
int zqEnterCriticalSection(CRITICAL_SECTION* cs);
// Leaves a raw critical section with the owner check of unlockMutex (a null
// or foreign section is reported and not left); returns 0.
int zqLeaveCriticalSection(CRITICAL_SECTION* cs);

// Scope guard over a raw critical section.
class ZQCriticalSectionLock {
public:
    explicit ZQCriticalSectionLock(CRITICAL_SECTION* cs);
    ~ZQCriticalSectionLock();
    ZQCriticalSectionLock(const ZQCriticalSectionLock&) = delete;
    ZQCriticalSectionLock& operator=(const ZQCriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* m_cs;
};

// A 32-bit counter changed only by interlocked operations (sequentially
// consistent, as the Win32 interlocked calls are full barriers).
class ZQAtomicCounter {
public:
    explicit ZQAtomicCounter(int32_t value = 0) : m_value(value) {}
    int32_t get() { return m_value.fetch_add(0); }
    // The new value.
    int32_t increment() { return m_value.fetch_add(1) + 1; }
    int32_t decrement() { return m_value.fetch_sub(1) - 1; }

private:
    std::atomic<int32_t> m_value;
};

// The calling thread's count of held counted locks; 0 when it has none.
int zqGetThreadLockCount();

#endif
