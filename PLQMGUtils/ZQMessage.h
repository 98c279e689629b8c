// KVRCore's ZQMessage: one RTMP message as the chunk input stream hands it
// to its owner (header fields and a payload in a reference-counted memory
// block), and the small messages the input stream asks the writer to send.
// The control module has a message class of its own; the two never stand
// for one another.
//
// The count and the payload's fill and aborted words are atomic, so one
// thread may read a message (the writer, a watcher of a partial message)
// while another fills it. Other fields are written by the thread that
// builds the message before it is shared.
#ifndef KVR_PLQMGUTILS_ZQMESSAGE_H
#define KVR_PLQMGUTILS_ZQMESSAGE_H

#include <cstdint>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQMessageHeader.h"
#include "PLQMGUtils/ZQObject.h"

class ZQThreadOnlyMutex;
template <class T>
class ZQPool;

// Virtual operations are ZQObject's, in its slot order.
class ZQMessage : public ZQObject {
public:
    // Header fields 0; a payload block of (capacity with the two low bits
    // cleared) + 4 bytes, fill 0, aborted 0. With a pool the message holds
    // one extra reference standing for the pool.
    explicit ZQMessage(uint32_t capacity, ZQPool<ZQMessage>* pool = nullptr);
    ZQMessage(const ZQMessage&) = delete;
    ZQMessage& operator=(const ZQMessage&) = delete;

    // The new count; at 0 the message is deleted, at 1 with a pool it goes
    // back to the pool (its object references and flags reset).
    long _release() override;

    // The wire type byte; bit 0x80 is a flag carried with the type.
    uint8_t getType() const { return m_header.typeByte(); }
    void setType(uint8_t type) { m_header.setTypeByte(type); }
    uint32_t getLength() const { return m_header.length(); }
    // length = n; with alsoFill, fill = n too.
    void setLength(uint32_t n, bool alsoFill);
    // Grows the payload when its capacity is below n (false when that
    // fails, nothing changed); then length = fill = n.
    [[nodiscard]] bool setLengthAndGrow(uint32_t n);
    // Grows the payload when length + n exceeds its capacity (false when
    // that fails, nothing changed); copies the bytes behind the length;
    // length and fill become the new length.
    [[nodiscard]] bool append(const void* bytes, uint32_t n);
    // Grows the payload to hold n bytes, keeping its content, length and
    // fill; false when that fails.
    [[nodiscard]] bool reserve(uint32_t n);
    uint32_t getTimestamp() const { return m_header.timestamp(); }
    void setTimestamp(uint32_t t) { m_header.setTimestamp(t); }
    uint32_t getStreamId() const { return m_header.streamId(); }
    // Keeps the low 24 bits.
    void setStreamId(uint32_t id) { m_header.setStreamId(id); }
    const ZQMessageHeader& getHeader() const { return m_header; }

    uint8_t* getData() const { return m_payload ? m_payload->getData() : nullptr; }
    uint32_t getCapacity() const { return m_payload ? m_payload->getCapacity() : 0; }
    uint32_t getFill() const { return m_payload ? m_payload->getFill() : 0; }
    void setFill(uint32_t n);
    // Non-zero once the message was given up (for input: by an Abort
    // Message from the peer). Owners test it before handling a message.
    uint32_t getAborted() const { return m_payload ? m_payload->getAborted() : 0; }
    void setAborted(uint32_t v);
    const ZQMemoryPtr& getPayload() const { return m_payload; }
    // This message's lock, one of a process-wide table of 250.
    ZQThreadOnlyMutex* getLock() const { return m_lock; }
    // The two flags and object references stay as constructed (0, empty)
    // until a pool recycles the message.
    uint8_t getFlag() const { return m_flag; }
    uint8_t getSecondFlag() const { return m_secondFlag; }

    // Pool element interface (ZQPool.h).
    static ZQMessage* newForPool(uint32_t size, ZQPool<ZQMessage>* pool);
    // Payload capacity (0 without a payload) + 104.
    static uint64_t accountedSizeFor(uint32_t capacity) { return uint64_t(capacity) + 104; }
    uint64_t accountedSize() const { return accountedSizeFor(getCapacity()); }
    void prepareForReuse(uint32_t size);
    ZQMessage* getNext() const { return m_next; }
    void setNext(ZQMessage* next) { m_next = next; }
    uint32_t getReuseCount() const { return m_reuseCount; }

protected:
    ~ZQMessage() override;

private:
    ZQPool<ZQMessage>* m_pool;
    uint32_t m_reuseCount;
    ZQMessage* m_next;
    ZQMessageHeader m_header;
    ZQMemoryPtr m_payload;
    ZQObjectPtr m_firstObject;
    uint8_t m_flag;
    ZQThreadOnlyMutex* m_lock;
    uint8_t m_secondFlag;
    ZQObjectPtr m_secondObject;
};

// Default construction holds a new message of payload capacity 256; a
// pointer made from null is empty.
class ZQMessagePtr : public ZQPtr<ZQMessage> {
public:
    ZQMessagePtr();
    ZQMessagePtr(ZQMessage* ptr) : ZQPtr<ZQMessage>(ptr) {}
    ZQMessagePtr(const ZQMessagePtr& other) = default;
    ZQMessagePtr& operator=(const ZQMessagePtr& other) = default;
    // Moving hands the reference over without touching the count; the
    // source is left empty.
    ZQMessagePtr(ZQMessagePtr&& other) noexcept : ZQPtr<ZQMessage>(nullptr) { takeFrom(other); }
    ZQMessagePtr& operator=(ZQMessagePtr&& other) noexcept
    {
        takeFrom(other);
        return *this;
    }
    ~ZQMessagePtr() override = default;
};

#endif
