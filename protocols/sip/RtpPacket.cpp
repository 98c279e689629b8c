/*
 * Fills and measures the packet buffer: append grows the payload behind the header, while
 * setReceived lays both lengths over bytes already read into it.
 */
#include "protocols/sip/RtpPacket.h"

#include <cstring>

RtpPacket::RtpPacket(uint32_t capacity)
    : m_buffer(new uint8_t[capacity + kHeaderRoom]()), m_capacity(capacity), m_payloadLength(0),
      m_headerLength(kHeaderRoom)
{
}

RtpPacket::~RtpPacket()
{
    delete[] m_buffer;
}

bool RtpPacket::append(const void* data, uint32_t n)
{
    if (n == 0 || data == nullptr)
        return false;
    // Summed in 64 bits, so a very large n cannot wrap around and pass the check.
    uint64_t end = static_cast<uint64_t>(m_headerLength) + m_payloadLength + n;
    if (end > static_cast<uint64_t>(m_capacity) + kHeaderRoom)
        return false;
    std::memcpy(m_buffer + m_headerLength + m_payloadLength, data, n);
    m_payloadLength += n;
    return true;
}

uint8_t* RtpPacket::getPayload() const
{
    return m_payloadLength == 0 ? nullptr : m_buffer + m_headerLength;
}

void RtpPacket::setReceived(uint32_t headerLength, uint32_t payloadLength)
{
    uint32_t size = getBufferSize();
    // With capacity 100 the size is 112, so lengths 20 and 200 become 20 and 92.
    m_headerLength = headerLength > size ? size : headerLength;
    m_payloadLength = payloadLength > size - m_headerLength ? size - m_headerLength : payloadLength;
}
