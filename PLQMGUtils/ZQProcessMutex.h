// ZQProcessMutex: a lock shared by every process that names it, and its
// scope guard ZQProcessMutexLock.
//
// Two levels: an in-process ZQThreadOnlyMutex queues the threads of one
// process, then the named kernel mutex (platform/zqNamedMutex.h) orders
// the processes; release in reverse. Both levels are re-entrant for the
// owning thread, and every acquisition needs its own release (the
// inter-process queue relies on this). A lock whose owner died holding it
// is taken over as a normal acquisition; the take-over is reported as an
// assertion and wasAbandoned tells the new owner to check the state the
// lock guards before trusting it.
//
// The first process to construct a name creates the lock, later ones share
// it; the name goes when the last process has destroyed its object.
//
// Threads: any thread; lock and unlock on the same thread.
#ifndef KVR_PLQMGUTILS_ZQPROCESSMUTEX_H
#define KVR_PLQMGUTILS_ZQPROCESSMUTEX_H

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class ZQProcessMutex {
public:
    // Creates or opens the lock of that name; the integer is not used. A
    // lock that cannot be had ends the process with exit code 100 after an
    // error message (id 0xC00004CC) to the diagnostic logger.
    ZQProcessMutex(const ZQString& name, int unused = 0);
    virtual ~ZQProcessMutex();
    ZQProcessMutex(const ZQProcessMutex&) = delete;
    ZQProcessMutex& operator=(const ZQProcessMutex&) = delete;

    // Waits without a time limit. False only when the wait itself failed;
    // the thread level then stays locked.
    bool lockMutex();
    // Releases one level of each; whether the kernel release succeeded.
    bool unlockMutex();
    // The address of the kernel handle, for zqLockMutexHandle.
    operator void**();
    // True while the lock's name still refers to this lock (nobody has
    // removed it since it was opened).
    bool isLinked() const;

    // Holder only: whether the acquisition that first gave the caller the
    // lock took it over from an owner that had died holding it.
    bool wasAbandoned() const { return m_abandoned; }

private:
    void* m_handle; // zqNamedMutex*
    ZQThreadOnlyMutex m_threadMutex;
    bool m_abandoned; // guarded by the lock itself
};

// Locks in the constructor, unlocks in the destructor.
class ZQProcessMutexLock {
public:
    explicit ZQProcessMutexLock(ZQProcessMutex& mutex) : m_mutex(mutex) { m_mutex.lockMutex(); }
    ~ZQProcessMutexLock() { m_mutex.unlockMutex(); }
    ZQProcessMutexLock(const ZQProcessMutexLock&) = delete;
    ZQProcessMutexLock& operator=(const ZQProcessMutexLock&) = delete;

private:
    ZQProcessMutex& m_mutex;
};

#endif
