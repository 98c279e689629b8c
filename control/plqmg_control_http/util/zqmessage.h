// The control module's ZQMessage: the RTMP message in which the
// administration server builds its replies and the chunk stream writer its
// control messages, over plq::SingleMessage. It lives in namespace plq so
// that it never meets KVRCore's ZQMessage (what the input stream produces)
// under one name: the two are separate types, each read through its own
// accessors.
//
// Threads: as plq::Message. append is the producer's alone; beginCut is the
// chunk stream writer's. Once the writer has begun to cut a message into
// chunks its length is on the wire, so append refuses to change it (and
// can no longer free the block the writer reads).
#ifndef KVR_CONTROL_HTTP_UTIL_ZQMESSAGE_H
#define KVR_CONTROL_HTTP_UTIL_ZQMESSAGE_H

#include <atomic>
#include <cstdint>

#include "control/plqmg_control_http/util/plqmessage.h"

template <class T>
class ZQPool;

namespace plq {

// Virtual operations: those of plq::SingleMessage, with _release and the
// destructor its own.
class ZQMessage : public SingleMessage {
public:
    // A payload of (capacity with the two low bits cleared) + 4 bytes; with
    // a pool the message holds one reference on the pool's behalf.
    ZQMessage(uint32_t capacity, ZQPool<ZQMessage>* pool);

    // A negative count is reported as an assertion. At 1 with a pool the
    // message drops its payload and object references and goes back to the
    // pool; at 0 it is deleted.
    long _release() override;

    // Grows the payload when length + n exceeds its capacity (to (length +
    // n with the two low bits cleared) + 4; false when that fails, nothing
    // changed); copies the bytes behind the length; length += n; fill = new
    // length.
    // False as well, nothing changed, once beginCut has run.
    [[nodiscard]] bool append(const void* bytes, uint32_t n);
    // Marks the first chunk as going out and returns a reference to the
    // payload block, which the writer holds while it cuts the message.
    ZQMemoryPtr beginCut();
    bool isCut() const { return m_cut.load(); }
    uint32_t getReuseCount() const { return m_reuseCount; }
    // A new payload of (size with the two low bits cleared) + 4 bytes from
    // the payload provider, fill and aborted word 0; header and flags
    // cleared.
    void reset(uint32_t size);
    // When the payload holds less than (size & ~3) + 4, a new array of that
    // size (the old bytes are not kept).
    void reserve(uint32_t size);

    // Pool element interface (PLQMGUtils/ZQPool.h).
    static ZQMessage* newForPool(uint32_t size, ZQPool<ZQMessage>* pool);
    static uint64_t accountedSizeFor(uint32_t capacity) { return uint64_t(capacity) + 104; }
    uint64_t accountedSize() const;
    void prepareForReuse(uint32_t size);
    ZQMessage* getNext() const { return m_next; }
    void setNext(ZQMessage* next) { m_next = next; }

protected:
    ~ZQMessage() override;

private:
    ZQPool<ZQMessage>* m_pool;
    uint32_t m_reuseCount;
    ZQMessage* m_next;
    // Set under the message's lock by beginCut; append tests it under the
    // same lock, so the two never interleave.
    std::atomic<bool> m_cut;
};

class ZQMessagePtr : public ZQPtr<ZQMessage> {
public:
    ZQMessagePtr(ZQMessage* ptr = nullptr) : ZQPtr<ZQMessage>(ptr) {}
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

// A message for a 256-byte payload (a 260-byte block): from the message
// pool when one is set, else a new heap message without a pool.
ZQMessagePtr newZQMessage();

} // namespace plq

#endif
