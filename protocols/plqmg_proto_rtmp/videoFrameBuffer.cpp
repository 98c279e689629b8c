/*
 * Queues video units in order of arrival, each in its own heap block with a start code before and
 * after it. addUnit copies the unit, so the caller keeps its buffer, and take removes the oldest
 * block, copies it out if it fits and frees it. One mutex guards the list and the counters. The
 * byte count includes the 8 framing bytes of each unit.
 */
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"

#include <cstring>

#include "protocols/plqmg_proto_rtmp/RTMPAssert.h"

namespace {
const unsigned char kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
}

videoFrameBuffer::~videoFrameBuffer()
{
    ZQMutexLock guard(m_mutex);
    for (Entry& e : m_entries)
        delete[] e.block;
    m_entries.clear();
}

videoFrameBuffer::AddResult videoFrameBuffer::addUnit(const unsigned char* unit, uint32_t length,
                                                      uint32_t timestamp)
{
    ZQMutexLock guard(m_mutex);
    if (m_entries.size() > kMaxEntries)
        return DROPPED_FULL;
    if (length < 1 || unit == nullptr) {
        rtmpAssert(__FILE__, __LINE__);
        return REFUSED;
    }
    if (length > kMaxUnit) {
        rtmpAssert(__FILE__, __LINE__);
        return REFUSED;
    }
    // Cannot overflow, as length was limited above. A 100-byte unit gives a block of 108: code at
    // 0, unit at 4, code at 104.
    const uint32_t total = length + 8;
    if (m_queuedBytes + total > kMaxQueuedBytes)
        return DROPPED_BYTES;
    Entry e{total, timestamp, new unsigned char[total]};
    std::memcpy(e.block, kStartCode, 4);
    std::memcpy(e.block + 4, unit, length);
    std::memcpy(e.block + 4 + length, kStartCode, 4);
    m_entries.push_back(e);
    m_queuedBytes += total;
    return ADDED;
}

videoFrameBuffer::TakeResult videoFrameBuffer::take(unsigned char* dest, uint32_t capacity, uint32_t* length,
                                                    uint32_t* timestamp)
{
    ZQMutexLock guard(m_mutex);
    if (m_entries.empty())
        return TAKE_EMPTY;
    Entry e = m_entries.front();
    m_entries.erase(m_entries.begin());
    m_queuedBytes -= e.totalLength;
    ++m_takes;
    TakeResult result = TAKE_OK;
    if (e.totalLength > kMaxUnit + 8)
        rtmpAssert(__FILE__, __LINE__);
    // The entry has already left the queue, so a block that does not fit is gone and a retry gets
    // the next one. length must not be null; timestamp may be, and is written only on success.
    if (dest == nullptr || e.totalLength > capacity) {
        *length = 0;
        result = TAKE_TOO_BIG;
    } else {
        std::memcpy(dest, e.block, e.totalLength);
        *length = e.totalLength;
        if (timestamp != nullptr)
            *timestamp = e.timestamp;
    }
    delete[] e.block;
    return result;
}

uint32_t videoFrameBuffer::count()
{
    ZQMutexLock guard(m_mutex);
    return static_cast<uint32_t>(m_entries.size());
}

uint64_t videoFrameBuffer::queuedBytes()
{
    ZQMutexLock guard(m_mutex);
    return m_queuedBytes;
}

uint64_t videoFrameBuffer::takes()
{
    ZQMutexLock guard(m_mutex);
    return m_takes;
}
