// Memory blocks and buffer windows.
#include "PLQMGUtils/ZQBuffer.h"

#include <cstring>
#include <new>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQPool.h"

ZQMemory::ZQMemory(uint32_t capacity, ZQPool<ZQMemory>* pool)
    : m_data(new uint8_t[capacity]), m_capacity(capacity), m_fill(0), m_aborted(0), m_pool(pool),
      m_reuseCount(0), m_next(nullptr)
{
    if (pool != nullptr)
        _use();
}

ZQMemory::ZQMemory(uint8_t* array, uint32_t length)
    : m_data(array), m_capacity(length), m_fill(0), m_aborted(0), m_pool(nullptr), m_reuseCount(0),
      m_next(nullptr)
{
}

ZQMemory::ZQMemory(uint8_t* data, uint32_t length, ViewOf)
    : m_owned(false), m_data(data), m_capacity(length), m_fill(length), m_aborted(0), m_pool(nullptr),
      m_reuseCount(0), m_next(nullptr)
{
}

ZQMemory::~ZQMemory()
{
    if (m_owned)
        delete[] m_data;
}

long ZQMemory::_release()
{
    return zqReleaseToPool(this, m_pool, m_reuseCount);
}

void ZQMemory::ensureCapacity(uint32_t n)
{
    if (n <= m_capacity)
        return;
    uint8_t* fresh = new uint8_t[n];
    delete[] m_data;
    m_data = fresh;
    m_capacity = n;
}

void ZQMemory::resetForReuse()
{
    m_next = nullptr;
    m_fill.exchange(0);
    m_aborted.exchange(0);
}

ZQMemory* ZQMemory::newForPool(uint32_t size, ZQPool<ZQMemory>* pool)
{
    return new ZQMemory(size, pool);
}

void ZQMemory::prepareForReuse(uint32_t size)
{
    resetForReuse();
    ensureCapacity(size);
}

ZQMemoryPtr::ZQMemoryPtr(uint32_t capacity, ZQPool<ZQMemory>* pool)
    : ZQPtr<ZQMemory>(pool != nullptr ? pool->allocate(capacity) : new ZQMemory(capacity, nullptr))
{
}

bool zqGrowMemory(ZQMemoryPtr& ptr, uint32_t n)
{
    uint32_t capacity = (n & ~3u) + 4;
    if (capacity < n)
        return false;
    ZQMemory* old = ptr.Ptr();
    if (old != nullptr && old->getCapacity() == capacity)
        return true;
    uint8_t* array = new (std::nothrow) uint8_t[capacity];
    if (array == nullptr)
        return false;
    ZQMemoryPtr fresh(new ZQMemory(array, capacity));
    if (old != nullptr) {
        uint32_t keep = old->getCapacity() < capacity ? old->getCapacity() : capacity;
        std::memcpy(array, old->getData(), keep);
        fresh->setFill(old->getFill() < capacity ? old->getFill() : capacity);
        fresh->setAborted(old->getAborted());
    }
    ptr = fresh;
    return true;
}

ZQBuffer::ZQBuffer() : m_data(nullptr), m_capacity(0), m_start(0), m_end(0) {}

void ZQBuffer::takeMemory(const ZQMemoryPtr& memory, uint32_t start, uint32_t end)
{
    if (&memory != &m_memory)
        m_memory = memory;
    m_data = m_memory ? m_memory->getData() : nullptr;
    m_capacity = m_memory ? m_memory->getCapacity() : 0;
    if (!(start <= end && end <= m_capacity))
        DumpAssertMessage(__FILE__, __LINE__);
    m_start = start;
    m_end = end;
}

void ZQBuffer::set(const ZQBuffer& source, uint32_t start, uint32_t end)
{
    takeMemory(source.m_memory, start, end);
}

void ZQBuffer::set(const ZQMemoryPtr& memory, uint32_t start, uint32_t end)
{
    takeMemory(memory, start, end);
}

void ZQBuffer::setEnd(uint32_t end)
{
    if (!(m_start <= end && end <= m_capacity))
        DumpAssertMessage(__FILE__, __LINE__);
    m_end = end;
}

void ZQBuffer::extend(uint32_t n)
{
    setEnd(m_end + n);
}

void ZQBuffer::consume(uint32_t n)
{
    m_start = n < m_end - m_start ? m_start + n : m_end;
}

uint32_t ZQBuffer::write(const void* bytes, uint32_t n)
{
    const uint32_t count = n < room() ? n : room();
    if (count > 0)
        std::memcpy(m_data + m_end, bytes, count);
    m_end += count;
    return count;
}

uint8_t ZQBuffer::at(int32_t i) const
{
    const int64_t pos = i >= 0 ? int64_t(m_start) + i : int64_t(m_end) + i;
    if (pos < int64_t(m_start) || pos >= int64_t(m_end)) {
        DumpAssertMessage(__FILE__, __LINE__);
        return 0;
    }
    return m_data[pos];
}

void ZQBuffer::clear()
{
    m_start = 0;
    m_end = 0;
}

void ZQBuffer::reset()
{
    m_start = 0;
    m_end = 0;
    m_memory = ZQMemoryPtr();
    m_data = nullptr;
    m_capacity = 0;
}
