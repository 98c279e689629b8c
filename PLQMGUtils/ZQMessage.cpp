// KVRCore's messages.
#include "PLQMGUtils/ZQMessage.h"

#include <atomic>
#include <cstring>

#include "PLQMGUtils/ZQMutexPool.h"
#include "PLQMGUtils/ZQPool.h"

namespace {

// Picks the lock of each new message round robin. Unsigned and atomic: a
// plain signed counter races and goes negative after 2^31 messages.
// Relaxed: only the spread matters, not an order.
std::atomic<uint32_t> g_lockCounter{0};

// The pool has a fixed number of locks, so messages share them: code that holds the lock of one
// message and takes that of another may meet the same mutex.
ZQThreadOnlyMutex* nextLock()
{
    return ZQMutexPool::messageLocks().get(static_cast<long>(g_lockCounter.fetch_add(1, std::memory_order_relaxed) %
                                                             ZQMutexPool::SIZE));
}

} // namespace

// The payload size is the next multiple of four above capacity: 255 gives 256, and 256 gives 260.
ZQMessage::ZQMessage(uint32_t capacity, ZQPool<ZQMessage>* pool)
    : m_pool(pool), m_reuseCount(0), m_next(nullptr), m_payload(new ZQMemory((capacity & ~3u) + 4, nullptr)),
      m_flag(0), m_lock(nextLock()), m_secondFlag(0)
{
    if (pool != nullptr)
        _use();
}

ZQMessage::~ZQMessage() = default;

// The cleanup passed along drops both attached objects, so a message resting in the pool does not
// keep them alive.
long ZQMessage::_release()
{
    return zqReleaseToPool(this, m_pool, m_reuseCount, [this] {
        m_firstObject = ZQObjectPtr();
        m_secondObject = ZQObjectPtr();
        m_flag = 0;
    });
}

void ZQMessage::setLength(uint32_t n, bool alsoFill)
{
    m_header.setLength(n);
    if (alsoFill)
        setFill(n);
}

bool ZQMessage::setLengthAndGrow(uint32_t n)
{
    // Growth comes before the header is touched, so on failure the length stays as it was.
    if (getCapacity() < n && !zqGrowMemory(m_payload, n))
        return false;
    m_header.setLength(n);
    setFill(n);
    return true;
}

bool ZQMessage::append(const void* bytes, uint32_t n)
{
    uint32_t length = getLength();
    // Summed in 64 bits, since a large n would wrap a 32-bit sum and slip under the limit of
    // 0xFFFFFF (16777215) bytes.
    uint64_t wanted = uint64_t(length) + n;
    if (wanted > 0xFFFFFF)
        return false;
    if (wanted > getCapacity() && !zqGrowMemory(m_payload, static_cast<uint32_t>(wanted)))
        return false;
    // getData is read after any growth, which may have moved the bytes.
    if (n > 0)
        std::memcpy(m_payload->getData() + length, bytes, n);
    m_header.setLength(static_cast<uint32_t>(wanted));
    setFill(static_cast<uint32_t>(wanted));
    return true;
}

bool ZQMessage::reserve(uint32_t n)
{
    // A capacity of exactly n still grows, unlike in setLengthAndGrow; length and fill stay
    // unchanged.
    if (getCapacity() > n)
        return true;
    return zqGrowMemory(m_payload, n);
}

void ZQMessage::setFill(uint32_t n)
{
    if (m_payload)
        m_payload->setFill(n);
}

void ZQMessage::setAborted(uint32_t v)
{
    if (m_payload)
        m_payload->setAborted(v);
}

ZQMessage* ZQMessage::newForPool(uint32_t size, ZQPool<ZQMessage>* pool)
{
    return new ZQMessage(size, pool);
}

void ZQMessage::prepareForReuse(uint32_t size)
{
    m_next = nullptr;
    m_header = ZQMessageHeader();
    if (m_payload) {
        m_payload->resetForReuse();
        // A failed growth is not reported here, so the capacity may remain below size.
        if (getCapacity() < size)
            (void)zqGrowMemory(m_payload, size);
    } else {
        m_payload = ZQMemoryPtr(new ZQMemory((size & ~3u) + 4, nullptr));
    }
}

// A default-constructed pointer is not null: it holds a new message outside any pool, with a
// payload of 260 bytes.
ZQMessagePtr::ZQMessagePtr() : ZQPtr<ZQMessage>(new ZQMessage(256)) {}
