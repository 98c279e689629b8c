#include "PLQMGUtils/ZQReadWriteLock.h"

namespace plq::util {

ReadWriteLock::ReadWriteLock() : m_mutex(false), m_activeReaders(0), m_waitingWriters(0), m_writerActive(false)
{
}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::lockRead()
{
    ZQMutexLock guard(m_mutex);
    while (m_writerActive || m_waitingWriters > 0)
        m_readersSignal.waitForCondition(m_mutex);
    ++m_activeReaders;
    // One signal lets one reader in; each admitted reader passes it on so
    // that every reader held back by a writer gets in. A signal nobody
    // takes only costs a later reader one extra look at the state.
    m_readersSignal.signalCondition();
}

void ReadWriteLock::unlockRead()
{
    ZQMutexLock guard(m_mutex);
    if (--m_activeReaders == 0)
        m_writersSignal.signalCondition();
}

void ReadWriteLock::lockWrite()
{
    ZQMutexLock guard(m_mutex);
    ++m_waitingWriters;
    while (m_activeReaders > 0 || m_writerActive)
        m_writersSignal.waitForCondition(m_mutex);
    --m_waitingWriters;
    m_writerActive = true;
}

void ReadWriteLock::unlockWrite()
{
    ZQMutexLock guard(m_mutex);
    m_writerActive = false;
    if (m_waitingWriters == 0)
        m_readersSignal.signalCondition();
    else
        m_writersSignal.signalCondition();
}

ScopedReadWriteLock::ScopedReadWriteLock(ReadWriteLock* lock, int mode) : m_lock(lock), m_mode(mode)
{
    if (m_mode == 0)
        m_lock->lockRead();
    else if (m_mode == 1)
        m_lock->lockWrite();
}

ScopedReadWriteLock::~ScopedReadWriteLock()
{
    if (m_mode == 0)
        m_lock->unlockRead();
    else if (m_mode == 1)
        m_lock->unlockWrite();
}

} // namespace plq::util
