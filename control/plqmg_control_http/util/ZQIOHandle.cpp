#include "control/plqmg_control_http/util/ZQIOHandle.h"

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQIORequest.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

namespace {

const int kHandleLocks = 250;

// Made once and never destroyed: handles may be released at process exit.
ZQThreadOnlyMutex* handleLocks()
{
    static ZQThreadOnlyMutex* locks = new ZQThreadOnlyMutex[kHandleLocks];
    return locks;
}

// Unsigned, so the index never goes negative when the count wraps.
std::atomic<uint32_t> g_handleCounter{0};

int64_t nowSeconds()
{
    return static_cast<int64_t>(ZQTime::getCurrentTime());
}

} // namespace

ZQIOHandlePtr ZQIOHandle::create(ZQConnection* conn, ZQAsyncIO* engine)
{
    ZQIOHandlePtr handle(new ZQIOHandle(conn, engine));
    // The records hold the handle while operations are posted; removal
    // (canRelease) gives those references back.
    conn->setOwner(ZQObjectPtr(handle.Ptr()));
    conn->getReadRequest()->owner = handle.Ptr();
    conn->getWriteRequest()->owner = handle.Ptr();
    handle->m_state = OPEN;
    return handle;
}

ZQIOHandle::ZQIOHandle(ZQConnection* conn, ZQAsyncIO* engine)
    : m_lock(&handleLocks()[(g_handleCounter.fetch_add(1) + 1) % kHandleLocks]), m_connection(conn),
      m_engine(engine), m_readPending(0), m_writePending(0), m_state(CONSTRUCTED), m_id(conn->getSocket()),
      m_created(nowSeconds()), m_lastRead(m_created), m_lastWrite(m_created), m_readSize(4096)
{
}

ZQIOHandle::~ZQIOHandle()
{
    {
        ZQMutexLock lock(*m_lock);
        delete m_connection;
        m_connection = nullptr;
    }
    m_channel = ZQObjectPtr();
}

bool ZQIOHandle::close(bool graceful)
{
    bool notify = false;
    bool closed;
    {
        ZQMutexLock lock(*m_lock);
        if (m_state == OPEN) {
            if (m_connection != nullptr) {
                if (graceful)
                    m_connection->close();
                else
                    m_connection->abort();
            }
            if (m_readPending || m_writePending) {
                m_state = CLOSING;
                notify = true;
            } else {
                m_state = CLOSED;
            }
        } else if (m_state == CLOSING && !m_readPending && !m_writePending) {
            m_state = CLOSED;
        }
        closed = m_state == CLOSED || m_state == CONSTRUCTED;
    }
    if (notify && m_engine != nullptr)
        m_engine->onHandleClosing(ZQIOHandlePtr(this));
    return closed;
}

bool ZQIOHandle::closeAndClaim(bool graceful)
{
    if (!close(graceful))
        return false;
    ZQMutexLock lock(*m_lock);
    if (m_state != CLOSED)
        return false;
    m_state = CLAIMED;
    return true;
}

int ZQIOHandle::clearReadPending()
{
    return clearPending(m_readPending, &ZQConnection::getReadRequest, &ZQIORequest::readPosted);
}

int ZQIOHandle::clearWritePending()
{
    return clearPending(m_writePending, &ZQConnection::getWriteRequest, &ZQIORequest::writePosted);
}

int ZQIOHandle::clearPending(uint8_t& pending, ZQIORequest* (ZQConnection::*record)() const,
                             uint8_t ZQIORequest::*posted)
{
    ZQMutexLock lock(*m_lock);
    pending = 0;
    if (m_connection != nullptr)
        (m_connection->*record)()->*posted = 0;
    return m_state;
}

bool ZQIOHandle::canRelease()
{
    ZQMutexLock lock(*m_lock);
    return m_connection == nullptr || m_connection->releaseOwners();
}

bool ZQIOHandle::readAsync(const ZQBuffer& buffer)
{
    {
        ZQMutexLock lock(*m_lock);
        if (m_state != OPEN)
            return false;
        if (m_readPending)
            return true;
        m_readPending = 1;
        m_lastRead = nowSeconds();
    }
    if (m_connection->readAsync(buffer))
        return true;
    clearReadPending();
    m_connection->getReadRequest()->buffer.reset();
    close(true);
    return false;
}

int ZQIOHandle::read(ZQBuffer& buffer)
{
    {
        ZQMutexLock lock(*m_lock);
        if (m_state != OPEN)
            return -1;
        m_readPending = 1;
        m_lastRead = nowSeconds();
    }
    int n = m_connection->read(buffer);
    int state = clearReadPending();
    if (n < 0 || state != OPEN) {
        if (close(true))
            m_engine->close(getId(), true);
    }
    return n;
}

bool ZQIOHandle::failedAsyncWrite()
{
    clearWritePending();
    if (close(true))
        m_engine->close(getId(), true);
    return false;
}

bool ZQIOHandle::beginWrite(bool mustBeFree)
{
    ZQMutexLock lock(*m_lock);
    if (m_state != OPEN)
        return false;
    if (mustBeFree && m_writePending)
        DumpAssertMessage("control/plqmg_control_http/util/ZQIOHandle.cpp", __LINE__);
    m_writePending = 1;
    m_lastWrite = nowSeconds();
    return true;
}

bool ZQIOHandle::writeAsync(const ZQGatherBuffer& gather)
{
    return beginWrite(true) && (m_connection->writeAsync(gather) || failedAsyncWrite());
}

bool ZQIOHandle::writeAsync(const ZQBuffer& buffer)
{
    return beginWrite(true) && (m_connection->writeAsync(buffer) || failedAsyncWrite());
}

bool ZQIOHandle::writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    return beginWrite(false) && (m_connection->writeToAsync(gather, to) || failedAsyncWrite());
}

bool ZQIOHandle::writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to)
{
    return beginWrite(false) && (m_connection->writeToAsync(buffer, to) || failedAsyncWrite());
}

template <class F>
int ZQIOHandle::syncWrite(F op)
{
    if (!beginWrite(false))
        return 0;
    int n = op();
    int state;
    {
        ZQMutexLock lock(*m_lock);
        m_writePending = 0;
        state = m_state;
    }
    // A close that came during the write waited for it: finish it here, as
    // no completion will.
    if (n == 0 || state != OPEN) {
        if (close(true))
            m_engine->close(getId(), true);
        return 0;
    }
    return n;
}

int ZQIOHandle::writeSync(const ZQGatherBuffer& gather, int flag)
{
    return syncWrite([&] { return m_connection->writeSync(gather, flag); });
}

int ZQIOHandle::write(ZQBuffer& buffer, int flag)
{
    return syncWrite([&] { return m_connection->write(buffer, flag); });
}

int ZQIOHandle::write(const void* data, unsigned length, int flag)
{
    return syncWrite([&] { return m_connection->write(data, length, flag); });
}

int ZQIOHandle::writeSyncTo(const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    return syncWrite([&] { return m_connection->writeSyncTo(gather, to); });
}

int ZQIOHandle::writeTo(ZQBuffer& buffer, const SockAddrStore* to)
{
    return syncWrite([&] { return m_connection->writeTo(buffer, to); });
}

int ZQIOHandle::writeTo(const void* data, unsigned length, const SockAddrStore* to)
{
    return syncWrite([&] { return m_connection->writeTo(data, length, to); });
}

int64_t ZQIOHandle::getCreated()
{
    ZQMutexLock lock(*m_lock);
    return m_created;
}

int64_t ZQIOHandle::getLastRead()
{
    ZQMutexLock lock(*m_lock);
    return m_lastRead;
}

int64_t ZQIOHandle::getLastWrite()
{
    ZQMutexLock lock(*m_lock);
    return m_lastWrite;
}

int64_t ZQIOHandle::getLastActivity()
{
    ZQMutexLock lock(*m_lock);
    return m_lastRead > m_lastWrite ? m_lastRead : m_lastWrite;
}

void ZQIOHandle::setLastRead(int64_t t)
{
    ZQMutexLock lock(*m_lock);
    m_lastRead = t;
}

void ZQIOHandle::setLastWrite(int64_t t)
{
    ZQMutexLock lock(*m_lock);
    m_lastWrite = t;
}

int32_t ZQIOHandle::getId()
{
    ZQMutexLock lock(*m_lock);
    return m_id;
}

void ZQIOHandle::setId(int32_t id)
{
    ZQMutexLock lock(*m_lock);
    m_id = id;
}

ZQObjectPtr ZQIOHandle::getChannel()
{
    ZQMutexLock lock(*m_lock);
    return m_channel;
}

void ZQIOHandle::setChannel(const ZQObjectPtr& channel)
{
    ZQMutexLock lock(*m_lock);
    m_channel = channel;
}

int ZQIOHandle::getState()
{
    ZQMutexLock lock(*m_lock);
    return m_state;
}

uint32_t ZQIOHandle::getReadSize()
{
    ZQMutexLock lock(*m_lock);
    return m_readSize;
}

void ZQIOHandle::setReadSize(uint32_t size)
{
    ZQMutexLock lock(*m_lock);
    m_readSize = size;
}

bool ZQIOHandle::isReadBusy()
{
    ZQMutexLock lock(*m_lock);
    return m_readPending != 0;
}

bool ZQIOHandle::isWriteBusy()
{
    ZQMutexLock lock(*m_lock);
    return m_writePending != 0;
}

ZQConnectionPool::ZQConnectionPool(ZQAsyncIO* engine, int slotCount, int stripeCount)
    : m_engine(engine), m_stripeCount(stripeCount < 1 ? 1 : uint32_t(stripeCount)), m_freeHead(-1), m_freeTail(-1),
      m_slotCount(slotCount < 1 ? 0 : (slotCount > 0x10000 ? 0x10000 : slotCount)), m_generation(0)
{
    for (uint32_t i = 0; i < m_stripeCount; ++i) {
        m_buckets[i];
        m_counters.push_back(i == 0 ? int32_t(m_stripeCount) : int32_t(i));
        m_stripeLocks.push_back(new ZQThreadOnlyMutex);
    }
    if (m_slotCount > 0) {
        m_next.resize(size_t(m_slotCount));
        m_slots.resize(size_t(m_slotCount));
        for (int32_t i = 0; i < m_slotCount; ++i)
            m_next[size_t(i)] = i + 1 < m_slotCount ? i + 1 : -1;
        m_freeHead = 0;
        m_freeTail = m_slotCount - 1;
        m_generation.fetch_add(1);
    }
}

ZQConnectionPool::~ZQConnectionPool()
{
    // Handles still here hold themselves through their records: let go.
    for (auto& h : m_slots) {
        if (h)
            h->canRelease();
    }
    for (auto& b : m_buckets) {
        for (auto& entry : b.second)
            entry.second->canRelease();
    }
    m_buckets.clear();
    m_slots.clear();
    for (ZQThreadOnlyMutex* m : m_stripeLocks)
        delete m;
}

int32_t ZQConnectionPool::add(const ZQIOHandlePtr& handle)
{
    if (m_slotCount > 0) {
        ZQMutexLock lock(m_tableLock);
        if (m_freeHead >= 0) {
            int32_t slot = m_freeHead;
            uint32_t g = m_generation.fetch_add(1) + 1;
            uint32_t high = (g % 32768u) + 32768u;
            int32_t id = int32_t((high << 16) | uint32_t(slot));
            m_slots[size_t(slot)] = handle;
            handle->setId(id);
            m_freeHead = m_next[size_t(slot)];
            if (m_freeHead < 0)
                m_freeTail = -1;
            m_next[size_t(slot)] = int32_t(high);
            return id;
        }
    }
    uint32_t stripe = (uint32_t(handle->hashCode()) + uint32_t(handle->getCreated())) % m_stripeCount;
    ZQMutexLock lock(*m_stripeLocks[stripe]);
    int32_t id = m_counters[stripe];
    handle->setId(id);
    m_buckets[stripe][id] = handle;
    uint32_t next = uint32_t(id) + m_stripeCount;
    // Stripe identifiers stay positive: wrap back to the stripe's start.
    if (next == 0 || next > 0x7FFFFFFFu)
        next = stripe == 0 ? m_stripeCount : stripe;
    m_counters[stripe] = int32_t(next);
    return id;
}

ZQIOHandlePtr ZQConnectionPool::find(int32_t id)
{
    if (id < 0) {
        int32_t slot = id & 0xFFFF;
        ZQMutexLock lock(m_tableLock);
        if (slot >= m_slotCount || m_next[size_t(slot)] != int32_t(uint32_t(id) >> 16))
            return ZQIOHandlePtr();
        return m_slots[size_t(slot)];
    }
    uint32_t stripe = uint32_t(id) % m_stripeCount;
    ZQMutexLock lock(*m_stripeLocks[stripe]);
    auto& bucket = m_buckets[stripe];
    auto it = bucket.find(id);
    return it == bucket.end() ? ZQIOHandlePtr() : it->second;
}

ZQIOHandlePtr ZQConnectionPool::remove(int32_t id)
{
    ZQIOHandlePtr handle;
    if (id < 0) {
        int32_t slot = id & 0xFFFF;
        {
            ZQMutexLock lock(m_tableLock);
            if (slot >= m_slotCount || m_next[size_t(slot)] != int32_t(uint32_t(id) >> 16))
                return ZQIOHandlePtr();
            handle = m_slots[size_t(slot)];
            if (!handle)
                DumpAssertMessage("control/plqmg_control_http/util/ZQIOHandle.cpp", __LINE__);
            m_slots[size_t(slot)] = ZQIOHandlePtr();
            m_next[size_t(slot)] = -1;
            if (m_freeTail >= 0)
                m_next[size_t(m_freeTail)] = slot;
            else
                m_freeHead = slot;
            m_freeTail = slot;
        }
        if (handle)
            handle->canRelease();
        return handle;
    }
    uint32_t stripe = uint32_t(id) % m_stripeCount;
    ZQMutexLock lock(*m_stripeLocks[stripe]);
    handle = find(id);
    if (handle) {
        handle->canRelease();
        m_buckets[stripe].erase(id);
    }
    return handle;
}

void ZQConnectionPool::check(ZQIOHandle* handle, int64_t now, int idleSeconds, bool strict)
{
    if (idleSeconds == -1 && strict) {
        m_engine->close(handle->getId(), false);
        return;
    }
    int64_t idle = now - handle->getLastActivity();
    if (idle <= idleSeconds)
        return;
    if (!strict && idle <= 5 * int64_t(idleSeconds))
        return;
    if (m_engine->canGC(handle->getChannel()))
        m_engine->close(handle->getId(), false);
}

int ZQConnectionPool::sweep(int idleSeconds, bool strict)
{
    int64_t now = nowSeconds();
    int visited = 0;
    if (m_slotCount > 0) {
        // Copies: a close may remove the slot's handle on this thread.
        std::vector<ZQIOHandlePtr> used;
        ZQMutexLock lock(m_tableLock);
        for (auto& h : m_slots) {
            if (h)
                used.push_back(h);
        }
        for (auto& h : used)
            check(h.Ptr(), now, idleSeconds, strict);
        visited += int(used.size());
    }
    for (uint32_t s = 0; s < m_stripeCount; ++s) {
        ZQMutexLock lock(*m_stripeLocks[s]);
        std::vector<ZQIOHandlePtr> used;
        for (auto& entry : m_buckets[s])
            used.push_back(entry.second);
        visited += int(used.size());
        for (auto& h : used)
            check(h.Ptr(), now, idleSeconds, strict);
    }
    return visited;
}

bool ZQConnectionPool::stripesEmpty()
{
    for (auto* m : m_stripeLocks)
        m->lockMutex();
    bool empty = true;
    for (auto& b : m_buckets)
        empty = empty && b.second.empty();
    for (auto* m : m_stripeLocks)
        m->unlockMutex();
    return empty;
}
