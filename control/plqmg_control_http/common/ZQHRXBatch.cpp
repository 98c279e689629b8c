#include "control/plqmg_control_http/common/ZQHRXBatch.h"

#include <cstring>

#include "control/plqmg_control_http/util/zqmemory.h"

namespace {

uint32_t lengthOf(const plq::ZQMessagePtr& m)
{
    return m.Ptr() != nullptr ? m->getLength() : 0;
}

} // namespace

bool ZQHRXBatch::appendMessage(const void* data, uint32_t length)
{
    if (m_leading.Ptr() == nullptr)
        m_leading = plq::newZQMessage();
    return m_leading.Ptr() != nullptr && m_leading->append(data, length);
}

bool ZQHRXBatch::addPart(const void* data, uint32_t length)
{
    if (m_ids.empty()) {
        plq::ZQMessagePtr part = plq::newZQMessage();
        if (part.Ptr() == nullptr || !part->append(data, length))
            return false;
        m_parts.push_back(part);
        m_ids.push_back(m_transactionId);
        return true;
    }
    if (m_parts.front().Ptr() == nullptr)
        m_parts.front() = plq::newZQMessage();
    return m_parts.front().Ptr() != nullptr && m_parts.front()->append(data, length);
}

uint32_t ZQHRXBatch::leadingLength() const
{
    // The leading message's length is 24 bits wide.
    return lengthOf(m_leading) & 0xFFFFFF;
}

bool ZQHRXBatch::merge(const ZQHRXBatch& other)
{
    if (m_ids.size() >= MAX_PARTS || other.m_parts.size() > MAX_PARTS - m_ids.size())
        return false;
    const uint32_t n = leadingLength();
    if (n != other.leadingLength())
        return false;
    if (n > 0 && std::memcmp(m_leading->getData(), other.m_leading->getData(), n) != 0)
        return false;
    for (const plq::ZQMessagePtr& part : other.m_parts) {
        m_parts.push_back(part);
        m_ids.push_back(other.m_transactionId);
    }
    return true;
}

uint64_t ZQHRXBatch::bodyLength() const
{
    uint64_t total = 4 + uint64_t(leadingLength());
    for (const plq::ZQMessagePtr& part : m_parts)
        total += lengthOf(part);
    return total;
}

ZQBuffer ZQHRXBatch::getBody() const
{
    const uint64_t length = bodyLength();
    if (length > UINT32_MAX)
        return ZQBuffer();
    ZQBuffer body = bufferFromMemory(nullptr, uint32_t(length));
    const uint8_t head[2] = {0x00, 0x01};
    body.write(head, 2);
    if (leadingLength() > 0)
        body.write(m_leading->getData(), leadingLength());
    const uint8_t count[2] = {uint8_t(m_ids.size() >> 8), uint8_t(m_ids.size())};
    body.write(count, 2);
    for (const plq::ZQMessagePtr& part : m_parts)
        if (lengthOf(part) > 0)
            body.write(part->getData(), part->getLength());
    return body;
}
