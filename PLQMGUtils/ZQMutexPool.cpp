// The two process-wide lock tables.
#include "PLQMGUtils/ZQMutexPool.h"

#include <new>

namespace {

// Made when the library loads and never destroyed: a thread that is still
// running (or has just ended, unjoined) while the process exits may hold
// one of these locks as the static objects are destroyed.
template <int N>
ZQMutexPool& lastingPool()
{
    alignas(ZQMutexPool) static unsigned char storage[sizeof(ZQMutexPool)];
    static ZQMutexPool* pool = new (storage) ZQMutexPool();
    return *pool;
}

ZQMutexPool& g_messageLocks = lastingPool<0>();
ZQMutexPool& g_ioHandleLocks = lastingPool<1>();

} // namespace

ZQThreadOnlyMutex* ZQMutexPool::get(long n)
{
    unsigned long magnitude = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    return &m_mutexes[magnitude % SIZE];
}

ZQMutexPool& ZQMutexPool::messageLocks()
{
    return g_messageLocks;
}

ZQMutexPool& ZQMutexPool::ioHandleLocks()
{
    return g_ioHandleLocks;
}
