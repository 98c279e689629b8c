// The control module's message base: plq::Message, an RTMP message with the
// header fields the chunk stream writer reads and a payload block, and
// plq::SingleMessage, a message over one memory block with a per-message
// lock and two object references.
//
// The count and the payload's fill and aborted words are atomic: a writer
// may send the first chunks of a message whose producer is still
// appending, reading how far it got from the fill. The header fields are
// written by the producer before the message is shared, and read without a
// lock.
#ifndef KVR_CONTROL_HTTP_UTIL_PLQMESSAGE_H
#define KVR_CONTROL_HTTP_UTIL_PLQMESSAGE_H

#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQMessageHeader.h"
#include "PLQMGUtils/ZQObject.h"

class ZQThreadOnlyMutex;

namespace plq {

// Message counts by type 0 to 23. Types 24 and above are not counted, so a
// peer's entry of such a type changes nothing.
class MessageCounters {
public:
    static const uint32_t COUNT = 24;
    MessageCounters() : m_counts(COUNT, 0) {}
    // 0 for a type above 23.
    uint64_t get(uint32_t type) const { return type < COUNT ? m_counts[type] : 0; }
    void reset() { m_counts.assign(COUNT, 0); }
    // Callers pass the type byte & 0x5F; the new value, 0 for a type that
    // is not counted.
    uint64_t increment(uint32_t type);
    // Adds n to the counter of type (types 0 to 23 only).
    void add(uint32_t type, uint64_t n);
    uint64_t total() const;

private:
    std::vector<uint64_t> m_counts;
};

// Virtual operations: ZQObject's seven, then attachMemory and the four pure
// payload operations, in the system's slot order.
class Message : public ZQObject {
public:
    // Flag bits that travel in the type byte.
    static const uint8_t TYPE_MASK = 0x5F;
    static const uint8_t FLAG_BIT = 0x20;

    Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() override;

    // Gives the message a payload of (capacity with the two low bits
    // cleared) + 4 bytes; false when this kind of message has none.
    virtual bool attachMemory(uint32_t capacity);
    virtual uint8_t* getData() const = 0;
    // The payload's fill (atomic read).
    virtual uint32_t getFill() const = 0;
    // The payload's aborted word (atomic read) is above 0.
    virtual bool isAborted() const = 0;
    // Sets the aborted word to 1 (atomic exchange): the producer gives the
    // message up.
    virtual void abort() = 0;
    // Media queries on the type and the first payload byte (FLV): video
    // frame type 1 key frame, 3 disposable, 5 information frame.
    virtual bool isKeyFrame() const = 0;
    virtual bool hasNoVideo() const = 0;
    virtual bool isDisposable() const = 0;
    virtual void countTypes(MessageCounters& counters) const = 0;

    // Type byte & 0x5F.
    uint8_t getType() const { return m_header.typeByte() & TYPE_MASK; }
    uint8_t getTypeByte() const { return m_header.typeByte(); }
    void setTypeByte(uint8_t byte) { m_header.setTypeByte(byte); }
    // Keeps the flag bits 0x20 and 0x80: (old & 0xA0) | type.
    void setType(uint8_t type) { m_header.setTypeByte(static_cast<uint8_t>((m_header.typeByte() & 0xA0) | type)); }
    // The flag field is set, or bit 0x20 of the type byte.
    bool carriesFlag() const { return m_composite != 0 || (m_header.typeByte() & FLAG_BIT) != 0; }
    // Moves bit 0x20 of the type byte into the flag field.
    void separateFlag();
    void setComposite(bool on) { m_composite = on ? 1 : 0; }
    // 8 (audio) 0, 9 (video) 1, shared-object messages 3, others 2.
    int priorityClass() const;
    // Types 16 and 19.
    bool isSharedObject() const;
    uint32_t getLength() const { return m_header.length(); }
    void setLength(uint32_t n) { m_header.setLength(n); }
    uint32_t getTimestamp() const { return m_header.timestamp(); }
    void setTimestamp(uint32_t t) { m_header.setTimestamp(t); }
    uint32_t getStreamId() const { return m_header.streamId(); }
    void setStreamId(uint32_t id) { m_header.setStreamId(id); }
    // The eleven header bytes (type, length, timestamp, stream id).
    const uint8_t* headerBytes() const { return m_header.bytes; }
    static uint32_t headerSize() { return ZQMessageHeader::SIZE; }
    // The fill equals the declared length.
    bool isComplete() const { return getFill() == getLength(); }
    const ZQMemoryPtr& getPayload() const { return m_payload; }

protected:
    ZQMessageHeader m_header;
    ZQMemoryPtr m_payload;
    // Per-message flag, cleared when a message goes back to a pool.
    uint8_t m_flag;
    // Set for composite messages and for those whose chunk headers carry
    // bit 0x20.
    uint8_t m_composite;
};

// A message over one memory block.
class SingleMessage : public Message {
public:
    SingleMessage();
    ~SingleMessage() override;

    bool attachMemory(uint32_t capacity) override;
    uint8_t* getData() const override;
    uint32_t getFill() const override;
    bool isAborted() const override;
    void abort() override;
    bool isKeyFrame() const override;
    bool hasNoVideo() const override;
    bool isDisposable() const override;
    void countTypes(MessageCounters& counters) const override;
    // Audio: first payload byte & 0xF0; video: & 0x0F; other types 0.
    uint8_t getCodec() const;

    // The lock of this message, one of a process-wide table of 250.
    ZQThreadOnlyMutex* getLock() const { return m_lock; }

protected:
    // The first payload byte, 0 without one.
    uint8_t firstByte() const;
    // Drops the payload and both object references and clears the flag,
    // before a message goes back to a pool.
    void resetForPool();

    ZQObjectPtr m_firstObject;
    ZQObjectPtr m_secondObject;
    ZQThreadOnlyMutex* m_lock;
};

} // namespace plq

#endif
