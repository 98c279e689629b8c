// The control module's message base.
#include "control/plqmg_control_http/util/plqmessage.h"

#include <atomic>

#include "PLQMGUtils/ZQMutexPool.h"

namespace plq {

namespace {

// Round-robin pick of the per-message lock. Unsigned and atomic: a plain
// signed counter races and goes negative after 2^31 messages. Relaxed:
// only the spread matters.
std::atomic<uint32_t> g_lockCounter{0};

} // namespace

uint64_t MessageCounters::increment(uint32_t type)
{
    type &= 0xBF;
    if (type >= COUNT)
        return 0;
    return ++m_counts[type];
}

void MessageCounters::add(uint32_t type, uint64_t n)
{
    if (type < COUNT)
        m_counts[type] += n;
}

uint64_t MessageCounters::total() const
{
    uint64_t sum = 0;
    for (uint64_t c : m_counts)
        sum += c;
    return sum;
}

Message::Message() : m_flag(0), m_composite(0) {}

Message::~Message() = default;

bool Message::attachMemory(uint32_t)
{
    return false;
}

void Message::separateFlag()
{
    if (m_header.typeByte() & FLAG_BIT) {
        m_composite = 1;
        m_header.setTypeByte(static_cast<uint8_t>(m_header.typeByte() & ~FLAG_BIT));
    }
}

int Message::priorityClass() const
{
    switch (getType()) {
    case 8:
        return 0;
    case 9:
        return 1;
    case 16:
    case 19:
        return 3;
    default:
        return 2;
    }
}

bool Message::isSharedObject() const
{
    return getType() == 16 || getType() == 19;
}

SingleMessage::SingleMessage()
    : m_lock(ZQMutexPool::messageLocks().get(
          static_cast<long>(g_lockCounter.fetch_add(1, std::memory_order_relaxed) % ZQMutexPool::SIZE)))
{
}

SingleMessage::~SingleMessage() = default;

bool SingleMessage::attachMemory(uint32_t capacity)
{
    m_payload = ZQMemoryPtr(new ZQMemory((capacity & ~3u) + 4, nullptr));
    return true;
}

uint8_t* SingleMessage::getData() const
{
    return m_payload ? m_payload->getData() : nullptr;
}

uint32_t SingleMessage::getFill() const
{
    return m_payload ? m_payload->getFill() : 0;
}

bool SingleMessage::isAborted() const
{
    return m_payload && m_payload->getAborted() > 0;
}

void SingleMessage::abort()
{
    if (m_payload)
        m_payload->setAborted(1);
}

uint8_t SingleMessage::firstByte() const
{
    const uint8_t* data = getData();
    return data != nullptr && getFill() > 0 ? data[0] : 0;
}

bool SingleMessage::isKeyFrame() const
{
    return getType() == 9 && (firstByte() >> 4) == 1;
}

bool SingleMessage::hasNoVideo() const
{
    return getType() != 9 || (firstByte() >> 4) == 5;
}

bool SingleMessage::isDisposable() const
{
    return getType() == 9 && (firstByte() >> 4) == 3;
}

void SingleMessage::countTypes(MessageCounters& counters) const
{
    counters.add(getTypeByte() & 0x1F, 1);
}

uint8_t SingleMessage::getCodec() const
{
    switch (getType()) {
    case 8:
        return firstByte() & 0xF0;
    case 9:
        return firstByte() & 0x0F;
    default:
        return 0;
    }
}

void SingleMessage::resetForPool()
{
    m_payload = ZQMemoryPtr();
    m_firstObject = ZQObjectPtr();
    m_secondObject = ZQObjectPtr();
    m_flag = 0;
}

} // namespace plq
