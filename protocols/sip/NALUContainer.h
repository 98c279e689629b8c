// The media packets that travel from a call's RTP sessions through its media
// queue to the leg's read path: the packet interfaces, the audio packet, the
// H.264 NAL unit container and the two consumer interfaces through which
// the RTP sessions deliver them.
//
// Packets are shared through std::shared_ptr; the last holder frees them. A
// packet is filled by the thread that receives it and afterwards read by
// the queue and the reader; the timestamp and duration are set by the queue
// under its lock.
#ifndef KVR_PROTOCOLS_SIP_NALUCONTAINER_H
#define KVR_PROTOCOLS_SIP_NALUCONTAINER_H

#include <cstdint>
#include <list>
#include <memory>

#include "protocols/sip/RtpPacket.h"

// Virtual operations are kept in the system's slot order.
class IMediaPacket {
public:
    virtual ~IMediaPacket() = default;
    // Null for an empty packet.
    virtual const uint8_t* getData() const = 0;
    virtual uint32_t getSize() const = 0;
    virtual uint32_t getTimestamp() const = 0;
    virtual void setTimestamp(uint32_t timestamp) = 0;
    // Milliseconds.
    virtual uint32_t getDuration() const = 0;
    virtual void setDuration(uint32_t duration) = 0;
};

class IAudioPacket : public IMediaPacket {
public:
    virtual uint8_t getPayloadType() const = 0;
};

class IVideoPacket : public IMediaPacket {
public:
    // The NAL unit ends an access unit.
    virtual bool isMarker() const = 0;
    // RTP sequence number of the carrying packet, or the decoding order
    // number in interleaved mode.
    virtual uint32_t getOrderKey() const = 0;
    // At least 2 bytes and NAL unit type 5.
    virtual bool isIDR() const = 0;
    // Bits 5-6 of the first byte; 0 when empty.
    virtual uint8_t getNRI() const = 0;
};

typedef std::shared_ptr<IMediaPacket> IMediaPacketPtr;

class AudioPacket : public IAudioPacket {
public:
    // Copies size bytes of the payload (nothing for size 0).
    AudioPacket(const uint8_t* payload, uint32_t size, uint8_t payloadType, uint32_t timestamp);
    ~AudioPacket() override;
    AudioPacket(const AudioPacket&) = delete;
    AudioPacket& operator=(const AudioPacket&) = delete;

    const uint8_t* getData() const override { return m_data; }
    uint32_t getSize() const override { return m_size; }
    uint32_t getTimestamp() const override { return m_timestamp; }
    void setTimestamp(uint32_t timestamp) override { m_timestamp = timestamp; }
    uint32_t getDuration() const override { return m_duration; }
    void setDuration(uint32_t duration) override { m_duration = duration; }
    uint8_t getPayloadType() const override { return m_payloadType; }

private:
    uint8_t* m_data;
    uint32_t m_size;
    uint8_t m_payloadType;
    uint32_t m_timestamp;
    uint32_t m_duration;
};

typedef std::shared_ptr<AudioPacket> AudioPacketPtr;

class NALUContainer : public IVideoPacket {
public:
    // The largest NAL unit a container stores: the size of the frame the
    // leg's read path fills.
    static constexpr uint32_t kMaxNaluSize = 100000;

    // A view: the NAL unit is the packet's payload, shared without copying.
    NALUContainer(const RtpPacketPtr& packet, uint32_t timestamp, bool marker, uint32_t key);
    // A copy of size bytes into a packet of the container's own; a size
    // above kMaxNaluSize is reported as an assertion and leaves the
    // container empty.
    NALUContainer(const uint8_t* data, uint32_t size, uint32_t timestamp, bool marker, uint32_t key);
    // For reassembly: an own packet of capacity bytes (at most
    // kMaxNaluSize) holding the first size bytes.
    NALUContainer(uint32_t capacity, const uint8_t* data, uint32_t size, uint32_t timestamp, bool marker,
                  uint32_t key);

    const uint8_t* getData() const override;
    uint32_t getSize() const override;
    uint32_t getTimestamp() const override { return m_timestamp; }
    void setTimestamp(uint32_t timestamp) override { m_timestamp = timestamp; }
    uint32_t getDuration() const override { return m_duration; }
    void setDuration(uint32_t duration) override { m_duration = duration; }
    bool isMarker() const override { return m_marker != 0; }
    uint32_t getOrderKey() const override { return m_key; }
    bool isIDR() const override;
    uint8_t getNRI() const override;

    // Appends to the container's own packet: the length, or -1 when there is
    // no packet or the bytes do not fit.
    int appendData(const uint8_t* data, uint32_t length);
    void setMarker(bool marker) { m_marker = marker ? 1 : 0; }

private:
    RtpPacketPtr m_packet;
    uint32_t m_timestamp;
    uint8_t m_marker;
    uint32_t m_key;
    uint32_t m_duration;
};

typedef std::shared_ptr<NALUContainer> NALUContainerPtr;
typedef std::list<NALUContainerPtr> NALUList;

// Implemented by the call leg; called by the RTP sessions on the thread that
// drains them.
class IVideoStreamConsumer {
public:
    virtual void consumeVideo(NALUList& units) = 0;

protected:
    ~IVideoStreamConsumer() = default;
};

class IAudioStreamConsumer {
public:
    virtual void consumeAudio(AudioPacketPtr packet) = 0;

protected:
    ~IAudioStreamConsumer() = default;
};

#endif
