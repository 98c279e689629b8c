// RtpPacket: the byte buffer one RTP datagram or one NAL unit lives in. The
// buffer holds 12 bytes of header room (zeroed) in front of capacity bytes
// of payload; after a read from the network the header length is where the
// datagram's payload starts. Shared through std::shared_ptr: the last holder
// frees it. One thread at a time fills it; afterwards it is only read.
#ifndef KVR_PROTOCOLS_SIP_RTPPACKET_H
#define KVR_PROTOCOLS_SIP_RTPPACKET_H

#include <cstdint>
#include <memory>

class RtpPacket {
public:
    static constexpr uint32_t kHeaderRoom = 12;

    explicit RtpPacket(uint32_t capacity);
    ~RtpPacket();
    RtpPacket(const RtpPacket&) = delete;
    RtpPacket& operator=(const RtpPacket&) = delete;

    // Copies n bytes behind the payload; false (nothing copied) for n 0 or
    // when they do not fit the remaining capacity.
    bool append(const void* data, uint32_t n);
    // Null while the payload is empty.
    uint8_t* getPayload() const;
    uint32_t getPayloadLength() const { return m_payloadLength; }
    // Header length + payload length.
    uint32_t getTotalLength() const { return m_headerLength + m_payloadLength; }
    // The buffer start; null when the header length is 0.
    uint8_t* getRawBuffer() const { return m_headerLength == 0 ? nullptr : m_buffer; }
    // Capacity + header room: what a read may fill.
    uint32_t getBufferSize() const { return m_capacity + kHeaderRoom; }
    uint32_t getCapacity() const { return m_capacity; }
    uint32_t getHeaderLength() const { return m_headerLength; }
    // The buffer start for a read, whatever the header length.
    uint8_t* buffer() const { return m_buffer; }
    // After a read: where the payload starts and how long it is (clamped to
    // the buffer).
    void setReceived(uint32_t headerLength, uint32_t payloadLength);

private:
    uint8_t* m_buffer;
    uint32_t m_capacity;
    uint32_t m_payloadLength;
    uint32_t m_headerLength;
};

typedef std::shared_ptr<RtpPacket> RtpPacketPtr;

#endif
