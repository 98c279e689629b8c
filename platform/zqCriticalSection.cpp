// Re-entrant lock on a plain pthread mutex with our own owner and depth.
#include "platform/zqCriticalSection.h"

void zqCsInit(CRITICAL_SECTION* cs)
{
    pthread_mutex_init(&cs->mutex, nullptr);
    cs->owner.store(0, std::memory_order_relaxed);
    cs->depth = 0;
    cs->spinCount.store(0, std::memory_order_relaxed);
}

void zqCsDestroy(CRITICAL_SECTION* cs)
{
    pthread_mutex_destroy(&cs->mutex);
}

static bool ownedByCaller(const CRITICAL_SECTION* cs)
{
    // No thread has id 0, the value stored while the lock is free, so a free lock never compares
    // equal to the caller.
    return pthread_equal(cs->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// Call it only right after locking the mutex from outside: it sets depth to 1 without looking,
// which on a re-entry would lose levels.
static void takeOwnership(CRITICAL_SECTION* cs)
{
    cs->owner.store(pthread_self(), std::memory_order_relaxed);
    cs->depth = 1;
}

void zqCsEnter(CRITICAL_SECTION* cs)
{
    // The mutex is not recursive, so an owner that reached pthread_mutex_lock below would wait for
    // itself; re-entry only raises depth.
    if (ownedByCaller(cs)) {
        ++cs->depth;
        return;
    }
    // Like a critical section's spin count: retry briefly before the thread
    // blocks in the kernel.
    for (long spin = cs->spinCount.load(std::memory_order_relaxed); spin > 0; --spin) {
        if (pthread_mutex_trylock(&cs->mutex) == 0) {
            takeOwnership(cs);
            return;
        }
    }
    pthread_mutex_lock(&cs->mutex);
    takeOwnership(cs);
}

bool zqCsTryEnter(CRITICAL_SECTION* cs)
{
    if (ownedByCaller(cs)) {
        ++cs->depth;
        return true;
    }
    if (pthread_mutex_trylock(&cs->mutex) != 0)
        return false;
    takeOwnership(cs);
    return true;
}

bool zqCsLeave(CRITICAL_SECTION* cs)
{
    if (!ownedByCaller(cs))
        return false;
    // After two enters depth is 2: the first leave makes it 1 and keeps the mutex, the second
    // reaches 0 and unlocks.
    if (--cs->depth == 0) {
        // Cleared while the mutex is still held; after the unlock this store could wipe out the id
        // the next owner has just written.
        cs->owner.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&cs->mutex);
    }
    return true;
}

bool zqCsOwnedByCaller(const CRITICAL_SECTION* cs)
{
    return ownedByCaller(cs);
}

long zqCsDepth(const CRITICAL_SECTION* cs)
{
    // depth is a plain long that its owner may be changing, so it is read only once ownership is
    // confirmed.
    return ownedByCaller(cs) ? cs->depth : 0;
}

void zqCsSetSpinCount(CRITICAL_SECTION* cs, long spinCount)
{
    cs->spinCount.store(spinCount < 0 ? 0 : spinCount, std::memory_order_relaxed);
}
