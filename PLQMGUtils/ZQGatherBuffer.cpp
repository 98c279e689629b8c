// Segment tables and gather lists.
#include "PLQMGUtils/ZQGatherBuffer.h"

#include <cstring>
#include <new>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQPool.h"

namespace {

// The descriptor left behind by an entry merged into its neighbour.
void* const kMergedPointer = reinterpret_cast<void*>(~uintptr_t(0));
const uint32_t kScratchSize = 1024;

inline uint8_t* endOf(const ZQWSABUF& e)
{
    return static_cast<uint8_t*>(e.iov_base) + e.iov_len;
}

} // namespace

ZQSegments::ZQSegments(uint32_t capacity, ZQPool<ZQSegments>* pool)
    : m_capacity(0), m_word(0), m_entries(nullptr), m_owners(nullptr), m_scratch(kScratchSize, nullptr),
      m_pool(pool), m_reuseCount(0), m_next(nullptr)
{
    allocateArrays(capacity);
    if (pool != nullptr)
        _use();
}

ZQSegments::~ZQSegments()
{
    delete[] m_entries;
    delete[] m_owners;
}

void ZQSegments::allocateArrays(uint32_t capacity)
{
    ZQWSABUF* entries = new ZQWSABUF[capacity];
    ZQMemory** owners = new ZQMemory*[capacity];
    for (uint32_t i = 0; i < capacity; ++i) {
        entries[i].iov_base = nullptr;
        entries[i].iov_len = 0;
        owners[i] = nullptr;
    }
    delete[] m_entries;
    delete[] m_owners;
    m_entries = entries;
    m_owners = owners;
    m_capacity = capacity;
}

long ZQSegments::_release()
{
    return zqReleaseToPool(this, m_pool, m_reuseCount);
}

ZQSegments* ZQSegments::newForPool(uint32_t size, ZQPool<ZQSegments>* pool)
{
    return new ZQSegments(size, pool);
}

void ZQSegments::prepareForReuse(uint32_t size)
{
    m_word = 0;
    m_next = nullptr;
    if (size > m_capacity)
        allocateArrays(size);
}

ZQSegmentsPtr::ZQSegmentsPtr(uint32_t capacity, ZQPool<ZQSegments>* pool)
    : ZQPtr<ZQSegments>(pool != nullptr ? pool->allocate(capacity) : new ZQSegments(capacity, nullptr))
{
}

ZQGatherBuffer::ZQGatherBuffer() : m_entries(nullptr), m_owners(nullptr), m_first(0), m_last(0), m_total(0) {}

ZQGatherBuffer::ZQGatherBuffer(ZQGatherBuffer&& other) noexcept : ZQGatherBuffer()
{
    transfer(other);
}

ZQGatherBuffer& ZQGatherBuffer::operator=(ZQGatherBuffer&& other) noexcept
{
    transfer(other);
    return *this;
}

ZQGatherBuffer::~ZQGatherBuffer()
{
    releaseUsed();
}

void ZQGatherBuffer::setSegments(const ZQSegmentsPtr& segments)
{
    releaseUsed();
    m_segments = segments;
    m_total = 0;
    if (!m_segments) {
        m_tail.reset();
        m_entries = nullptr;
        m_owners = nullptr;
        m_first = m_last = 0;
        return;
    }
    m_tail.set(m_segments->getScratch(), 0, 0);
    m_entries = m_segments->getEntries();
    m_owners = m_segments->getOwners();
    m_first = m_last = static_cast<uint16_t>(m_segments->getCapacity() / 16);
}

void ZQGatherBuffer::releaseUsed()
{
    if (m_owners == nullptr)
        return;
    for (uint32_t i = m_first; i < m_last; ++i) {
        if (m_owners[i] != nullptr) {
            m_owners[i]->_release();
            m_owners[i] = nullptr;
        }
        m_entries[i].iov_base = nullptr;
        m_entries[i].iov_len = 0;
    }
}

void ZQGatherBuffer::dropSlot(uint32_t index)
{
    if (m_owners[index] != nullptr) {
        m_owners[index]->_release();
        m_owners[index] = nullptr;
    }
}

uint32_t ZQGatherBuffer::setEntry(uint32_t index, const void* data, uint32_t length, ZQMemory* owner, int flags)
{
    if (!m_segments || index >= m_segments->getCapacity()) {
        DumpAssertMessage(__FILE__, __LINE__);
        return 0;
    }
    // Slots outside the used range hold no owner; this one is about to.
    dropSlot(index);
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    ZQMemory* recorded = nullptr;
    if (flags & ADOPT) {
        if (owner != nullptr)
            DumpAssertMessage(__FILE__, __LINE__);
        recorded = new ZQMemory(bytes, length);
        recorded->_use();
    } else if (flags & CALLER_OWNED) {
        if (owner != nullptr)
            DumpAssertMessage(__FILE__, __LINE__);
    } else if (owner != nullptr && !(flags & COPY)) {
        recorded = owner;
        recorded->_use();
    } else if (bytes != nullptr && length > 0) {
        if ((flags & GROW) && length > m_tail.room()) {
            uint8_t* array = new uint8_t[length];
            std::memcpy(array, bytes, length);
            recorded = new ZQMemory(array, length);
            recorded->_use();
            bytes = array;
        } else {
            uint32_t n = length < m_tail.room() ? length : m_tail.room();
            uint8_t* copy = m_tail.writePos();
            if (n > 0)
                std::memcpy(copy, bytes, n);
            m_tail.extend(n);
            recorded = m_tail.getMemory().Ptr();
            if (recorded != nullptr)
                recorded->_use();
            bytes = copy;
            length = n;
        }
    }
    m_owners[index] = recorded;
    if (!(length == 0 && bytes != nullptr)) {
        m_entries[index].iov_base = bytes;
        m_entries[index].iov_len = length;
    }
    m_total += length;
    return length;
}

uint32_t ZQGatherBuffer::append(const void* data, uint32_t length, ZQMemory* owner, int flags)
{
    if (!m_segments) {
        DumpAssertMessage(__FILE__, __LINE__);
        return 0;
    }
    if ((flags & GROW) && m_last >= m_segments->getCapacity()) {
        grow();
        if (m_last >= m_segments->getCapacity())
            DumpAssertMessage(__FILE__, __LINE__);
    }
    if (m_last >= m_segments->getCapacity())
        return 0;
    uint32_t index = m_last;
    uint32_t n = setEntry(index, data, length, owner, flags);
    if (n == 0) {
        if (data == nullptr && length == 0)
            ++m_last;
        else
            dropSlot(index);
        return 0;
    }
    if (index > m_first && m_owners[index - 1] == m_owners[index] &&
        endOf(m_entries[index - 1]) == static_cast<uint8_t*>(m_entries[index].iov_base)) {
        m_entries[index - 1].iov_len += n;
        m_entries[index].iov_base = kMergedPointer;
        m_entries[index].iov_len = 0;
        dropSlot(index);
    } else {
        ++m_last;
    }
    return n;
}

uint32_t ZQGatherBuffer::prepend(const void* data, uint32_t length, ZQMemory* owner, int flags)
{
    if (!m_segments) {
        DumpAssertMessage(__FILE__, __LINE__);
        return 0;
    }
    if ((flags & GROW) && m_first == 0) {
        grow();
        if (m_first == 0)
            DumpAssertMessage(__FILE__, __LINE__);
    }
    if (m_first == 0)
        return 0;
    uint32_t index = m_first - 1u;
    uint32_t n = setEntry(index, data, length, owner, flags);
    if (n == 0) {
        if (data == nullptr && length == 0)
            --m_first;
        else
            dropSlot(index);
        return 0;
    }
    if (m_first < m_last && m_owners[index] == m_owners[m_first] &&
        endOf(m_entries[index]) == static_cast<uint8_t*>(m_entries[m_first].iov_base)) {
        m_entries[m_first].iov_base = m_entries[index].iov_base;
        m_entries[m_first].iov_len += n;
        m_entries[index].iov_base = kMergedPointer;
        m_entries[index].iov_len = 0;
        dropSlot(index);
    } else {
        --m_first;
    }
    return n;
}

uint32_t ZQGatherBuffer::append(const ZQBuffer& buffer)
{
    return append(buffer.begin(), buffer.length(), buffer.getMemory().Ptr(), GROW);
}

uint32_t ZQGatherBuffer::append(const ZQGatherBuffer& other)
{
    if (&other == this || other.m_entries == nullptr)
        return other.m_total;
    ZQMemory* otherTail = other.m_tail.getMemory().Ptr();
    for (uint32_t i = other.m_first; i < other.m_last; ++i) {
        ZQMemory* owner = other.m_owners[i];
        if (owner == otherTail)
            owner = nullptr;
        append(other.m_entries[i].iov_base, static_cast<uint32_t>(other.m_entries[i].iov_len), owner, GROW);
    }
    return other.m_total;
}

bool ZQGatherBuffer::grow()
{
    if (!m_segments) {
        DumpAssertMessage(__FILE__, __LINE__);
        return false;
    }
    uint32_t capacity = m_segments->getCapacity();
    uint32_t grown = capacity <= 128 ? 2048 : capacity + 1024;
    if (grown > MAX_ENTRIES)
        grown = MAX_ENTRIES;
    if (grown <= capacity)
        return false;
    uint32_t used = count();
    // A sixteenth of head room, less when a large table would not hold it.
    uint32_t start = grown / 16;
    if (start > grown - used)
        start = grown - used;
    ZQSegmentsPtr table(grown, nullptr);
    ZQWSABUF* entries = table->getEntries();
    ZQMemory** owners = table->getOwners();
    for (uint32_t i = 0; i < used; ++i) {
        entries[start + i] = m_entries[m_first + i];
        owners[start + i] = m_owners[m_first + i];
        m_owners[m_first + i] = nullptr;
    }
    // The tail keeps copying into the block it references, now the new
    // table's scratch.
    ZQMemoryPtr scratch = table->getScratch();
    table->getScratch() = m_segments->getScratch();
    m_segments->getScratch() = scratch;
    m_segments = table;
    m_entries = entries;
    m_owners = owners;
    m_first = static_cast<uint16_t>(start);
    m_last = static_cast<uint16_t>(start + used);
    return true;
}

void ZQGatherBuffer::consume(uint32_t n)
{
    if (!m_segments || n > m_total)
        DumpAssertMessage(__FILE__, __LINE__);
    if (!m_segments)
        return;
    if (n == m_total) {
        clear();
        return;
    }
    while (n > 0 && m_first < m_last) {
        ZQWSABUF& e = m_entries[m_first];
        if (e.iov_len > n) {
            e.iov_base = static_cast<uint8_t*>(e.iov_base) + n;
            e.iov_len -= n;
            m_total -= n;
            return;
        }
        uint32_t len = static_cast<uint32_t>(e.iov_len);
        dropSlot(m_first);
        e.iov_base = nullptr;
        e.iov_len = 0;
        m_total -= len;
        n -= len;
        ++m_first;
    }
}

void ZQGatherBuffer::clear()
{
    if (!m_segments) {
        m_first = m_last = 0;
        return;
    }
    releaseUsed();
    m_total = 0;
    m_tail.clear();
    m_first = m_last = static_cast<uint16_t>(m_segments->getCapacity() / 16);
}

void ZQGatherBuffer::transfer(ZQGatherBuffer& other)
{
    if (&other == this)
        return;
    releaseUsed();
    m_segments = other.m_segments;
    m_tail = other.m_tail;
    m_entries = other.m_entries;
    m_owners = other.m_owners;
    m_first = other.m_first;
    m_last = other.m_last;
    m_total = other.m_total;
    // The owner references move with the entries.
    other.m_segments = ZQSegmentsPtr();
    other.m_tail.reset();
    other.m_entries = nullptr;
    other.m_owners = nullptr;
    other.m_first = other.m_last = 0;
    other.m_total = 0;
}

uint32_t ZQGatherBuffer::count() const
{
    if (m_last < m_first)
        DumpAssertMessage(__FILE__, __LINE__);
    return static_cast<uint32_t>(m_last - m_first);
}
