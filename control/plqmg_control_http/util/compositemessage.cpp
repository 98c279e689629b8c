/*
 * Parses an aggregate's payload once into a list of entries owned by the root composite; each
 * piece cut from it is only an index range into that list plus a view of the matching bytes.
 * Pieces hold a counted reference on the composite they were cut from, and that chain keeps the
 * root and its entries alive. Both constructors set the range before they derive the header and
 * the codec masks from it.
 */
#include "control/plqmg_control_http/util/compositemessage.h"

#include "PLQMGUtils/ZQAssert.h"

namespace plq {

namespace {

const uint32_t kHeader = ZQMessageHeader::SIZE;
// Header, data, and the 4-byte size of the previous entry behind it.
const uint32_t kEntryOverhead = kHeader + 4;

void assertAt(int line)
{
    DumpAssertMessage("compositemessage", line);
}

}  // namespace

// The parent is always the root, since only the parsing constructor creates entries. The pointer
// is uncounted because the root owns the entry; a counted one would keep the root alive for ever.
SubMessage::SubMessage(CompositeMessage* parent, uint32_t offset, uint32_t index, const uint8_t* header,
                       const ZQMemoryPtr& payload)
    : m_parent(parent), m_offset(offset), m_index(index)
{
    for (uint32_t i = 0; i < kHeader; ++i)
        m_header.bytes[i] = header[i];
    separateFlag();
    m_payload = payload;
}

SubMessage::~SubMessage() = default;

long SubMessage::_use()
{
    return m_parent->_use();
}

long SubMessage::_release()
{
    return m_parent->_release();
}

CompositeMessage::PartialMemory::PartialMemory(const ZQMemoryPtr& owner, uint32_t offset, uint32_t length)
    : ZQMemory(owner->getData() + offset, length, ViewOf{}), m_owner(owner)
{
}

CompositeMessage::ProxyMemory::ProxyMemory(const ZQMemoryPtr& owner, uint8_t* data, uint32_t length)
    : ZQMemory(data, length, ViewOf{}), m_owner(owner)
{
}

CompositeMessage* CompositeMessage::create(const MessagePtr& message)
{
    if (!message || message->getType() != 22) {
        assertAt(108);
        return nullptr;
    }
    if (!message->getPayload()) {
        assertAt(119);
        return nullptr;
    }
    return new CompositeMessage(message->getPayload(), message->getPayload()->getFill());
}

CompositeMessage::CompositeMessage(const ZQMemoryPtr& block, uint32_t length) : m_root(this)
{
    m_payload = block;
    // The parse never reads beyond what the block holds.
    if (length > block->getCapacity())
        length = block->getCapacity();
    m_payload->setFill(length);
    const uint8_t* data = block->getData();
    uint32_t offset = 0;
    // An entry with 5 data bytes at offset 0 puts the next one at 5 + 15 = 20. If the last entry
    // lacks its trailing size, offset ends beyond length, so this test must precede the unsigned
    // subtraction.
    while (offset < length) {
        const uint32_t remaining = length - offset;
        if (remaining <= kHeader) {
            assertAt(362);
            break;
        }
        const uint8_t* h = data + offset;
        const uint32_t size = uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        // Cannot wrap, as remaining is above kHeader here. The trailing 4 bytes are not required.
        if (size > remaining - kHeader) {
            assertAt(362);
            break;
        }
        ZQMemoryPtr view(new ProxyMemory(block, block->getData() + offset + kHeader, size));
        m_entries.push_back(new SubMessage(this, offset, m_count, h, view));
        ++m_count;
        offset += size + kEntryOverhead;
    }
    // setHeader and scan read the entries through this range, so it has to be set first.
    m_begin = 0;
    m_end = m_entries.size();
    setHeader(length);
    scan();
    if (m_begin == m_end)
        assertAt(126);
}

CompositeMessage::CompositeMessage(CompositeMessage* parent, const ZQMemoryPtr& view, size_t begin, size_t end,
                                   uint32_t count)
    : m_parent(parent), m_root(parent->m_root), m_begin(begin), m_end(end), m_count(count)
{
    if (begin == end)
        assertAt(142);
    m_payload = view;
    setHeader(view->getCapacity());
    // A count of 0 asks for the number of entries in the range, as prefix does.
    if (m_count == 0)
        m_count = uint32_t(end - begin);
    scan();
}

CompositeMessage::~CompositeMessage()
{
    // Only the root's list is filled, so a piece deletes nothing. Entries are deleted directly
    // because their _release would act on the root's count.
    for (SubMessage* e : m_entries)
        delete e;
}

void CompositeMessage::setHeader(uint32_t length)
{
    m_header = ZQMessageHeader();
    m_header.setTypeByte(22);
    m_header.setLength(length);
    // A composite takes the time of its first entry, or 0xFFFFFFFF when it has none.
    m_header.setTimestamp(m_begin < m_end ? entries()[m_begin]->getTimestamp() : 0xFFFFFFFF);
}

void CompositeMessage::scan()
{
    for (size_t i = m_begin; i < m_end; ++i) {
        const SubMessage* e = entries()[i];
        const uint8_t type = e->getType();
        // The mask keeps the counter index within 0 to 31.
        m_counters.add(type & 0x1F, 1);
        const uint8_t codec = e->getCodec();
        if (type == 8)
            m_audioFormats |= uint16_t(1u << (codec >> 4));
        else if (type == 9)
            m_videoCodecs |= uint16_t(1u << codec);
        else if (type == 15)
            m_dataFlags |= 2;
        else if (type == 18)
            m_dataFlags |= 1;
    }
}

uint8_t* CompositeMessage::getData() const
{
    return m_payload ? m_payload->getData() : nullptr;
}

uint32_t CompositeMessage::getFill() const
{
    return m_payload ? m_payload->getFill() : 0;
}

void CompositeMessage::countTypes(MessageCounters& counters) const
{
    for (uint32_t t = 0; t < MessageCounters::COUNT; ++t)
        counters.add(t, m_counters.get(t));
}

SubMessage* CompositeMessage::getEntry(uint32_t i) const
{
    return m_begin + i < m_end ? entries()[m_begin + i] : nullptr;
}

void CompositeMessage::split(size_t position, uint32_t index, CompositeMessagePtr& head, CompositeMessagePtr& tail)
{
    // position indexes the root's list, not this piece. A cut at either edge hands back this
    // composite itself and a null other side, so no empty piece is built and entries()[position]
    // below is valid.
    if (position <= m_begin) {
        head = CompositeMessagePtr();
        tail = CompositeMessagePtr(this);
        return;
    }
    if (position >= m_end) {
        head = CompositeMessagePtr(this);
        tail = CompositeMessagePtr();
        return;
    }
    // Entry offsets count from the root's payload, while this piece's bytes start at its first
    // entry. With b = 20, p = 50 and a fill of 60, the head gets bytes 0 to 29 and the tail the 30
    // bytes from 30.
    const uint32_t b = entries()[m_begin]->getOffset();
    const uint32_t p = entries()[position]->getOffset();
    const uint32_t length = m_payload->getFill();
    head = CompositeMessagePtr(
        new CompositeMessage(this, ZQMemoryPtr(new PartialMemory(m_payload, 0, p - b)), m_begin, position, index));
    tail = CompositeMessagePtr(new CompositeMessage(
        this, ZQMemoryPtr(new PartialMemory(m_payload, p - b, length - (p - b))), position, m_end, m_count - index));
}

void CompositeMessage::splitAt(uint32_t index, CompositeMessagePtr& head, CompositeMessagePtr& tail)
{
    if (index < m_count)
        split(m_begin + index, index, head, tail);
    else
        split(m_end, m_count, head, tail);
}

void CompositeMessage::splitByTime(uint32_t t, CompositeMessagePtr& head, CompositeMessagePtr& tail)
{
    size_t position = m_begin;
    uint32_t index = 0;
    // Stops at the first entry that is not earlier than t, so an earlier timestamp behind it stays
    // in the tail. Times 0, 40, 80 with t = 40 leave one entry in the head.
    while (position < m_end && entries()[position]->getTimestamp() < t) {
        ++position;
        ++index;
    }
    split(position, index, head, tail);
}

CompositeMessage* CompositeMessage::prefix()
{
    auto* parent = static_cast<CompositeMessage*>(m_parent.Ptr());
    if (parent == nullptr)
        return nullptr;
    // A piece that starts where its parent does has nothing before it there, so the search moves
    // up a level. Cut five entries at 3 and the tail again at 1: the last piece's prefix is entry
    // 3 alone, while entry 3's own prefix is entries 0 to 2.
    if (m_begin == parent->m_begin)
        return parent->prefix();
    const uint32_t length = entries()[m_begin]->getOffset() - entries()[parent->m_begin]->getOffset();
    return new CompositeMessage(parent, ZQMemoryPtr(new PartialMemory(parent->m_payload, 0, length)),
                                parent->m_begin, m_begin, 0);
}

} // namespace plq
