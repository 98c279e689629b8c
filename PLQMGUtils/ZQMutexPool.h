// Striped locks: a fixed table of 250 mutexes that many small objects share
// instead of owning one each. Two tables exist for the life of the library:
// one for the network transport's messages, one for its input/output
// handles. Built when the library loads and never destroyed, so threads
// that outlive the process's static objects may still use them.
// Any thread.
#ifndef KVR_PLQMGUTILS_ZQMUTEXPOOL_H
#define KVR_PLQMGUTILS_ZQMUTEXPOOL_H

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class ZQMutexPool {
public:
    static const int SIZE = 250;

    ZQMutexPool() = default;
    ZQMutexPool(const ZQMutexPool&) = delete;
    ZQMutexPool& operator=(const ZQMutexPool&) = delete;

    // The lock at |n| mod 250.
    ZQThreadOnlyMutex* get(long n);

    // The table of the messages (taken round robin by construction) and
    // the table of the input/output handles (taken by handle number).
    static ZQMutexPool& messageLocks();
    static ZQMutexPool& ioHandleLocks();

private:
    // No lock counting: these guard short sections of shared objects.
    ZQThreadOnlyMutex m_mutexes[SIZE];
};

#endif
