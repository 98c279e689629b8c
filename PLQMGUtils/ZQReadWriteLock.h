// A reader/writer lock that prefers writers: while a writer waits, new
// readers wait too. Neither side is re-entrant, and a reader must not ask
// for the write lock. Any thread.
#ifndef KVR_PLQMGUTILS_ZQREADWRITELOCK_H
#define KVR_PLQMGUTILS_ZQREADWRITELOCK_H

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

namespace plq::util {

class ReadWriteLock {
public:
    ReadWriteLock();
    virtual ~ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lockRead();
    void unlockRead();
    void lockWrite();
    void unlockWrite();

private:
    ZQThreadOnlyMutex m_mutex;
    ZQConditionSignal m_readersSignal;
    ZQConditionSignal m_writersSignal;
    int m_activeReaders GUARDED_BY(m_mutex);
    int m_waitingWriters GUARDED_BY(m_mutex);
    bool m_writerActive GUARDED_BY(m_mutex);
};

// Scope guard: mode 0 takes the read lock, 1 the write lock, any other
// value nothing.
class ScopedReadWriteLock {
public:
    ScopedReadWriteLock(ReadWriteLock* lock, int mode);
    ~ScopedReadWriteLock();
    ScopedReadWriteLock(const ScopedReadWriteLock&) = delete;
    ScopedReadWriteLock& operator=(const ScopedReadWriteLock&) = delete;

private:
    ReadWriteLock* m_lock;
    int m_mode;
};

} // namespace plq::util

#endif
