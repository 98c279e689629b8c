// Aggregate messages (type 22) taken apart: plq::CompositeMessage parses the
// entries of an aggregate's payload into plq::SubMessage views, and cuts a
// composite into pieces by entry count or by time. No payload byte is copied:
// sub-messages and pieces are views into the aggregate's block, each holding
// a reference on it.
//
// An aggregate payload is a sequence of entries: the 11 header bytes (as in
// ZQMessageHeader), the data, and the 4-byte size of the entry that FLV puts
// behind it (not read). Parsing stops at a remnant of 11 or fewer bytes and
// at an entry whose data runs past the payload; the entries before it stay.
//
// Threads: composites are read-only after construction and may be read from
// several threads; references are counted atomically.
#ifndef KVR_CONTROL_HTTP_UTIL_COMPOSITEMESSAGE_H
#define KVR_CONTROL_HTTP_UTIL_COMPOSITEMESSAGE_H

#include <cstdint>
#include <vector>

#include "control/plqmg_control_http/util/plqmessage.h"

namespace plq {

class CompositeMessage;

class MessagePtr : public ZQPtr<Message> {
public:
    MessagePtr(Message* ptr = nullptr) : ZQPtr<Message>(ptr) {}
    MessagePtr(const MessagePtr& other) = default;
    MessagePtr& operator=(const MessagePtr& other) = default;
    ~MessagePtr() override = default;
};

class SingleMessagePtr : public ZQPtr<SingleMessage> {
public:
    SingleMessagePtr(SingleMessage* ptr = nullptr) : ZQPtr<SingleMessage>(ptr) {}
    SingleMessagePtr(const SingleMessagePtr& other) = default;
    SingleMessagePtr& operator=(const SingleMessagePtr& other) = default;
    ~SingleMessagePtr() override = default;
};

// One entry of an aggregate. It has no count of its own: references act on
// the root composite, so holding an entry keeps the whole aggregate alive.
class SubMessage : public SingleMessage {
public:
    long _use() override;
    long _release() override;
    uint32_t getOffset() const { return m_offset; }
    uint32_t getIndex() const { return m_index; }

private:
    friend class CompositeMessage;
    SubMessage(CompositeMessage* parent, uint32_t offset, uint32_t index, const uint8_t* header,
               const ZQMemoryPtr& payload);
    ~SubMessage() override;

    CompositeMessage* m_parent;
    uint32_t m_offset;
    uint32_t m_index;
};

class CompositeMessagePtr;

class CompositeMessage : public Message {
public:
    // The root composite over an aggregate's payload (its current fill);
    // null, with an assertion reported, for a message that is not type 22 or
    // has no payload. No reference is taken.
    static CompositeMessage* create(const MessagePtr& message);

    uint8_t* getData() const override;
    uint32_t getFill() const override;
    bool isAborted() const override { return false; }
    void abort() override {}
    bool isKeyFrame() const override { return false; }
    bool hasNoVideo() const override { return m_audioFormats != 0 && m_videoCodecs == 0; }
    bool isDisposable() const override { return false; }
    void countTypes(MessageCounters& counters) const override;

    uint32_t getCount() const { return m_count; }
    // Entry i of this piece (0 <= i < getCount()).
    SubMessage* getEntry(uint32_t i) const;
    uint16_t getAudioFormats() const { return m_audioFormats; }
    uint16_t getVideoCodecs() const { return m_videoCodecs; }
    uint8_t getDataFlags() const { return m_dataFlags; }
    const MessageCounters& getCounters() const { return m_counters; }

    // Cuts before the entry at position (index entries before it).
    void split(size_t position, uint32_t index, CompositeMessagePtr& head, CompositeMessagePtr& tail);
    void splitAt(uint32_t index, CompositeMessagePtr& head, CompositeMessagePtr& tail);
    // Head: the entries before the first whose timestamp is t or more.
    void splitByTime(uint32_t t, CompositeMessagePtr& head, CompositeMessagePtr& tail);
    // The entries of the parent before this piece; null when none.
    CompositeMessage* prefix();

    // A view of length bytes from offset of owner's data.
    class PartialMemory : public ZQMemory {
    public:
        PartialMemory(const ZQMemoryPtr& owner, uint32_t offset, uint32_t length);

    private:
        ZQMemoryPtr m_owner;
    };
    // A view of length bytes at data inside owner.
    class ProxyMemory : public ZQMemory {
    public:
        ProxyMemory(const ZQMemoryPtr& owner, uint8_t* data, uint32_t length);

    private:
        ZQMemoryPtr m_owner;
    };

protected:
    ~CompositeMessage() override;

private:
    CompositeMessage(const ZQMemoryPtr& block, uint32_t length);
    CompositeMessage(CompositeMessage* parent, const ZQMemoryPtr& view, size_t begin, size_t end, uint32_t count);
    void scan();
    void setHeader(uint32_t length);
    const std::vector<SubMessage*>& entries() const { return m_root->m_entries; }

    uint16_t m_audioFormats = 0;
    uint16_t m_videoCodecs = 0;
    uint8_t m_dataFlags = 0;
    ZQObjectPtr m_parent;
    CompositeMessage* m_root;
    size_t m_begin = 0;
    size_t m_end = 0;
    std::vector<SubMessage*> m_entries;
    uint32_t m_count = 0;
    MessageCounters m_counters;
};

class CompositeMessagePtr : public ZQPtr<CompositeMessage> {
public:
    CompositeMessagePtr(CompositeMessage* ptr = nullptr) : ZQPtr<CompositeMessage>(ptr) {}
    CompositeMessagePtr(const CompositeMessagePtr& other) = default;
    CompositeMessagePtr& operator=(const CompositeMessagePtr& other) = default;
    ~CompositeMessagePtr() override = default;
};

} // namespace plq

#endif
