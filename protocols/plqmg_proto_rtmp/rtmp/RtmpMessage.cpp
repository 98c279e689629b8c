// Message payload storage.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

#include <cstdlib>
#include <cstring>

namespace {
// A payload lives in the record's inline array while it fits and in a heap block afterwards, with
// m_data pointing at the one in use. append gets its room through reserve, and capacity never
// shrinks, so a renewed record reuses its storage.
constexpr uint32_t kMaxPayload = 0xFFFFFF;
}

RtmpMessageBuffer::RtmpMessageBuffer(uint8_t type_, uint32_t streamId_, uint32_t timestamp_, uint32_t reserve_)
    : type(type_), streamId(streamId_ & 0xFFFFFF), timestamp(timestamp_), m_data(nullptr), m_capacity(0), m_length(0)
{
    if (reserve_ > 0)
        reserve(reserve_);
}

RtmpMessageBuffer::~RtmpMessageBuffer()
{
    // The inline array is part of the record and must not reach free.
    if (m_data != m_inline)
        free(m_data);
}

bool RtmpMessageBuffer::reserve(uint32_t capacity)
{
    if (capacity <= m_capacity)
        return true;
    if (capacity <= kInlineBytes) {
        // Still within the record (m_data is null or already m_inline).
        m_data = m_inline;
        m_capacity = capacity;
        return true;
    }
    uint8_t* grown = nullptr;
    // realloc can't take the inline array, so the first move to the heap copies by hand.
    if (m_data == m_inline) {
        grown = static_cast<uint8_t*>(malloc(capacity));
        if (grown != nullptr && m_length > 0)
            memcpy(grown, m_inline, m_length);
    } else {
        grown = static_cast<uint8_t*>(realloc(m_data, capacity));
    }
    // A failed realloc leaves the old block valid, so the message is unchanged.
    if (grown == nullptr)
        return false;
    m_data = grown;
    m_capacity = capacity;
    return true;
}

bool RtmpMessageBuffer::append(const void* bytes, uint32_t count)
{
    // Subtracting avoids overflow: at length 0xFFFFF0, 15 more bytes pass and 16 are refused.
    if (count > kMaxPayload - m_length)
        return false;
    if (!reserve(m_length + count))
        return false;
    if (count > 0)
        memcpy(m_data + m_length, bytes, count);
    m_length += count;
    return true;
}

void RtmpMessageBuffer::renew(uint8_t type_, uint32_t streamId_, uint32_t timestamp_)
{
    next = nullptr;
    type = type_;
    streamId = streamId_ & 0xFFFFFF;
    timestamp = timestamp_;
    m_length = 0;
}

bool RtmpMessageBuffer::setLength(uint32_t length)
{
    if (length > m_capacity || length > kMaxPayload)
        return false;
    m_length = length;
    return true;
}
