// The two process-wide lock tables.
#include "PLQMGUtils/ZQMutexPool.h"

namespace {

ZQMutexPool g_messageLocks;
ZQMutexPool g_ioHandleLocks;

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
