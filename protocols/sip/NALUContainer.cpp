#include "protocols/sip/NALUContainer.h"

#include <cstring>

#include "core/KVRLogger.h"

AudioPacket::AudioPacket(const uint8_t* payload, uint32_t size, uint8_t payloadType, uint32_t timestamp)
    : m_data(nullptr), m_size(0), m_payloadType(payloadType), m_timestamp(timestamp), m_duration(0)
{
    if (size > 0 && payload != nullptr) {
        m_data = new uint8_t[size];
        std::memcpy(m_data, payload, size);
        m_size = size;
    }
}

AudioPacket::~AudioPacket()
{
    delete[] m_data;
}

NALUContainer::NALUContainer(const RtpPacketPtr& packet, uint32_t timestamp, bool marker, uint32_t key)
    : m_packet(packet), m_timestamp(timestamp), m_marker(marker ? 1 : 0), m_key(key), m_duration(0)
{
}

NALUContainer::NALUContainer(const uint8_t* data, uint32_t size, uint32_t timestamp, bool marker, uint32_t key)
    : m_timestamp(timestamp), m_marker(marker ? 1 : 0), m_key(key), m_duration(0)
{
    if (size > kMaxNaluSize) {
        KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "NALUContainer", __LINE__);
        return;
    }
    m_packet = std::make_shared<RtpPacket>(size);
    m_packet->append(data, size);
}

NALUContainer::NALUContainer(uint32_t capacity, const uint8_t* data, uint32_t size, uint32_t timestamp, bool marker,
                             uint32_t key)
    : m_packet(std::make_shared<RtpPacket>(capacity > kMaxNaluSize ? kMaxNaluSize : capacity)),
      m_timestamp(timestamp), m_marker(marker ? 1 : 0), m_key(key), m_duration(0)
{
    m_packet->append(data, size);
}

const uint8_t* NALUContainer::getData() const
{
    return m_packet ? m_packet->getPayload() : nullptr;
}

uint32_t NALUContainer::getSize() const
{
    return m_packet ? m_packet->getPayloadLength() : 0;
}

bool NALUContainer::isIDR() const
{
    const uint8_t* data = getData();
    return getSize() >= 2 && (data[0] & 0x1F) == 5;
}

uint8_t NALUContainer::getNRI() const
{
    const uint8_t* data = getData();
    return getSize() == 0 ? 0 : static_cast<uint8_t>((data[0] >> 5) & 0x03);
}

int NALUContainer::appendData(const uint8_t* data, uint32_t length)
{
    if (!m_packet || !m_packet->append(data, length))
        return -1;
    return static_cast<int>(length);
}
