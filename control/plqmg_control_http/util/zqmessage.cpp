// The control module's messages.
#include "control/plqmg_control_http/util/zqmessage.h"

#include <cstring>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQPool.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/zqmemory.h"

namespace plq {

ZQMessage::ZQMessage(uint32_t capacity, ZQPool<ZQMessage>* pool) : m_pool(pool), m_reuseCount(0), m_next(nullptr), m_cut(false)
{
    attachMemory(capacity);
    if (pool != nullptr)
        _use();
}

ZQMessage::~ZQMessage() = default;

long ZQMessage::_release()
{
    if (_get() <= 0)
        DumpAssertMessage(__FILE__, __LINE__);
    return zqReleaseToPool(this, m_pool, m_reuseCount, [this] { resetForPool(); });
}

bool ZQMessage::append(const void* bytes, uint32_t n)
{
    ZQMutexLock guard(*m_lock);
    if (m_cut.load())
        return false;
    uint32_t length = getLength();
    uint64_t wanted = uint64_t(length) + n;
    if (wanted > 0xFFFFFF)
        return false;
    if (wanted > (m_payload ? m_payload->getCapacity() : 0) && !zqGrowMemory(m_payload, static_cast<uint32_t>(wanted)))
        return false;
    if (n > 0)
        std::memcpy(m_payload->getData() + length, bytes, n);
    setLength(static_cast<uint32_t>(wanted));
    m_payload->setFill(static_cast<uint32_t>(wanted));
    return true;
}

ZQMemoryPtr ZQMessage::beginCut()
{
    ZQMutexLock guard(*m_lock);
    m_cut.store(true);
    return m_payload;
}

ZQMessage* ZQMessage::newForPool(uint32_t size, ZQPool<ZQMessage>* pool)
{
    return new ZQMessage(size, pool);
}

uint64_t ZQMessage::accountedSize() const
{
    return accountedSizeFor(m_payload ? m_payload->getCapacity() : 0);
}

void ZQMessage::prepareForReuse(uint32_t size)
{
    m_next = nullptr;
    m_header = ZQMessageHeader();
    m_composite = 0;
    m_cut.store(false);
    attachMemory(size);
}

void ZQMessage::reset(uint32_t size)
{
    m_payload = makeMemory(zqPayloadProvider(), (size & ~3u) + 4);
    m_payload->setFill(0);
    m_payload->setAborted(0);
    m_header = ZQMessageHeader();
    m_flag = 0;
    m_composite = 0;
}

void ZQMessage::reserve(uint32_t size)
{
    const uint32_t wanted = (size & ~3u) + 4;
    if (!m_payload)
        m_payload = makeMemory(zqPayloadProvider(), wanted);
    else if (m_payload->getCapacity() < wanted)
        m_payload->ensureCapacity(wanted);
}

ZQMessagePtr newZQMessage()
{
    if (ZQPool<ZQMessage>* pool = zqMessagePool()) {
        ZQMessage* m = pool->allocate(256);
        ZQMessagePtr ptr(m);
        return ptr;
    }
    ZQMessagePtr ptr(new ZQMessage(0, nullptr));
    ptr->reset(256);
    return ptr;
}

} // namespace plq
