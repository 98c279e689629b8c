// In-process re-entrant lock, the Linux form of a Win32 critical section.
//
// A plain (non-recursive) pthread mutex plus the owning thread and the depth
// of re-entry kept by ourselves, so the lock can tell whether the calling
// thread owns it (the lock-misuse reports need that) and a condition wait
// can release every level at once and take them back afterwards. Like
// EnterCriticalSection the owner may enter again and must leave as often.
// Any thread; initialise before and delete after every use.
#ifndef KVR_PLATFORM_ZQCRITICALSECTION_H
#define KVR_PLATFORM_ZQCRITICALSECTION_H

#include <pthread.h>

#include <atomic>

struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
    // The owning thread, 0 when free. Written only by the thread that holds
    // `mutex`; read by others to tell "mine" from "not mine" (relaxed is
    // enough: a thread only ever finds its own id there if it stored it).
    std::atomic<pthread_t> owner;
    // Levels of re-entry; only the owner touches it.
    long depth;
    // Times a contended enter retries before it blocks.
    std::atomic<long> spinCount;
};

// InitializeCriticalSection: a free lock with spin count 0.
void zqCsInit(CRITICAL_SECTION* cs);
// DeleteCriticalSection.
void zqCsDestroy(CRITICAL_SECTION* cs);
// EnterCriticalSection: waits; the owner enters again at once.
void zqCsEnter(CRITICAL_SECTION* cs);
// TryEnterCriticalSection: true when entered (free, or already the caller's).
bool zqCsTryEnter(CRITICAL_SECTION* cs);
// LeaveCriticalSection for the owner: one level. The caller checks
// ownership first (zqCsOwnedByCaller); leaving a lock one does not own is
// undefined for the underlying mutex and is refused here (returns false).
bool zqCsLeave(CRITICAL_SECTION* cs);
// True when the calling thread holds the lock.
bool zqCsOwnedByCaller(const CRITICAL_SECTION* cs);
// The caller's levels of re-entry; 0 when it does not hold the lock.
long zqCsDepth(const CRITICAL_SECTION* cs);
// SetCriticalSectionSpinCount.
void zqCsSetSpinCount(CRITICAL_SECTION* cs, long spinCount);

#endif
