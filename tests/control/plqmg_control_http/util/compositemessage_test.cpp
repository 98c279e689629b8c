// Aggregates taken apart and cut, the media queries and the type counters.
#include "control/plqmg_control_http/util/compositemessage.h"

#include <gtest/gtest.h>

#include <vector>

#include "control/plqmg_control_http/util/zqmessage.h"

namespace {

struct Entry {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> data;
};

// Builds an aggregate payload: header, data, the 4-byte previous size.
std::vector<uint8_t> aggregate(const std::vector<Entry>& entries, bool trailer = true)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        ZQMessageHeader h;
        h.setTypeByte(e.type);
        h.setLength(uint32_t(e.data.size()));
        h.setTimestamp(e.timestamp);
        h.setStreamId(1);
        out.insert(out.end(), h.bytes, h.bytes + ZQMessageHeader::SIZE);
        out.insert(out.end(), e.data.begin(), e.data.end());
        if (trailer || i + 1 < entries.size()) {
            const uint32_t prev = uint32_t(e.data.size() + 11);
            for (int s = 24; s >= 0; s -= 8)
                out.push_back(uint8_t(prev >> s));
        }
    }
    return out;
}

plq::ZQMessagePtr message(uint8_t type, const std::vector<uint8_t>& payload)
{
    plq::ZQMessagePtr m = plq::newZQMessage();
    m->setTypeByte(type);
    EXPECT_TRUE(m->append(payload.data(), uint32_t(payload.size())));
    return m;
}

plq::CompositeMessagePtr parse(const std::vector<uint8_t>& payload)
{
    plq::ZQMessagePtr m = message(22, payload);
    return plq::CompositeMessagePtr(plq::CompositeMessage::create(plq::MessagePtr(m.Ptr())));
}

TEST(MessageMediaTest, SingleMessageQueries)
{
    struct Case {
        uint8_t type;
        uint8_t first;
        bool key, noVideo, disposable;
        uint8_t codec;
    } cases[] = {
        {9, 0x17, true, false, false, 0x07},  {9, 0x37, false, false, true, 0x07},
        {9, 0x57, false, true, false, 0x07},  {9, 0x27, false, false, false, 0x07},
        {8, 0xAF, false, true, false, 0xA0},  {18, 0x02, false, true, false, 0},
        {0x49, 0x17, false, true, false, 0},
    };
    for (const Case& c : cases) {
        plq::ZQMessagePtr m = message(c.type, {c.first, 0});
        EXPECT_EQ(c.key, m->isKeyFrame()) << int(c.type) << " " << int(c.first);
        EXPECT_EQ(c.noVideo, m->hasNoVideo()) << int(c.type) << " " << int(c.first);
        EXPECT_EQ(c.disposable, m->isDisposable()) << int(c.type) << " " << int(c.first);
        EXPECT_EQ(c.codec, m->getCodec()) << int(c.type);
    }
    plq::MessageCounters counters;
    message(0x49, {0})->countTypes(counters);
    EXPECT_EQ(1u, counters.get(9));
    // Types 24-31 are not counted and write nothing past the counters.
    for (int t = 0; t < 256; ++t)
        message(uint8_t(t), {0})->countTypes(counters);
    EXPECT_EQ(0u, counters.get(24));
    EXPECT_EQ(1u + 8u, counters.get(9));
    EXPECT_EQ(1u + 24u * 8u, counters.total());
    EXPECT_EQ(0u, counters.increment(0x1F));
    EXPECT_EQ(10u, counters.increment(0x49 & 0x5F));
    counters.reset();
    EXPECT_EQ(0u, counters.total());
}

TEST(CompositeMessageTest, ParsesEntriesAndHeaders)
{
    const std::vector<Entry> entries = {
        {8, 100, {0xAF, 1, 2, 3, 4}}, {0x29, 120, {}}, {9, 0x01000140, {0x17, 0, 0, 0, 0, 0, 0}}};
    for (bool trailer : {true, false}) {
        plq::CompositeMessagePtr c = parse(aggregate(entries, trailer));
        ASSERT_TRUE(c);
        ASSERT_EQ(3u, c->getCount());
        EXPECT_EQ(0u, c->getEntry(0)->getOffset());
        EXPECT_EQ(20u, c->getEntry(1)->getOffset());
        EXPECT_EQ(35u, c->getEntry(2)->getOffset());
        EXPECT_EQ(2u, c->getEntry(2)->getIndex());
        EXPECT_EQ(22, c->getType());
        EXPECT_EQ(100u, c->getTimestamp());
        EXPECT_EQ(0u, c->getStreamId());
        EXPECT_EQ(c->getFill(), c->getLength());
        // Bit 5 moves into the filter flag.
        EXPECT_EQ(9, c->getEntry(1)->getTypeByte());
        EXPECT_TRUE(c->getEntry(1)->carriesFlag());
        EXPECT_EQ(0x01000140u, c->getEntry(2)->getTimestamp());
        EXPECT_EQ(7u, c->getEntry(2)->getLength());
        EXPECT_EQ(0x17, c->getEntry(2)->getData()[0]);
        EXPECT_TRUE(c->getEntry(2)->isKeyFrame());
        EXPECT_EQ(c->getData() + 35 + 11, c->getEntry(2)->getData());  // a view, not a copy
        EXPECT_FALSE(c->isKeyFrame());
        EXPECT_FALSE(c->hasNoVideo());
        EXPECT_FALSE(c->isDisposable());
        EXPECT_EQ(1u << 10, c->getAudioFormats());
        EXPECT_EQ((1u << 7) | 1u, c->getVideoCodecs());  // the empty entry reads as 0
        plq::MessageCounters counters;
        c->countTypes(counters);
        EXPECT_EQ(1u, counters.get(8));
        EXPECT_EQ(2u, counters.get(9));
    }
    EXPECT_TRUE(parse(aggregate({{8, 1, {0x20}}, {8, 2, {0x20}}}))->hasNoVideo());
    plq::CompositeMessagePtr data = parse(aggregate({{18, 1, {2}}, {15, 2, {0}}}));
    EXPECT_FALSE(data->hasNoVideo());
    EXPECT_EQ(3, data->getDataFlags());
}

TEST(CompositeMessageTest, MalformedAggregatesKeepEarlierEntries)
{
    std::vector<uint8_t> a = aggregate({{8, 1, {1, 2}}, {9, 2, {0x17, 3}}});
    // The second entry claims more data than the payload holds.
    std::vector<uint8_t> overrun = a;
    overrun[17 + 3] = 0xFF;
    plq::CompositeMessagePtr c = parse(overrun);
    ASSERT_TRUE(c);
    EXPECT_EQ(1u, c->getCount());
    // A remnant of 11 bytes or fewer ends the parse.
    std::vector<uint8_t> remnant = a;
    remnant.insert(remnant.end(), 11, 0);
    EXPECT_EQ(2u, parse(remnant)->getCount());
    // No entry at all: an empty range, timestamp 0xFFFFFFFF.
    plq::CompositeMessagePtr empty = parse(std::vector<uint8_t>(5, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(0u, empty->getCount());
    EXPECT_EQ(0xFFFFFFFFu, empty->getTimestamp());
    // Not an aggregate.
    plq::ZQMessagePtr m = message(9, {0x17});
    EXPECT_EQ(nullptr, plq::CompositeMessage::create(plq::MessagePtr(m.Ptr())));
}

TEST(CompositeMessageTest, SplitsByIndexAndTime)
{
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < 6; ++i)
        entries.push_back({uint8_t(i % 2 ? 9 : 8), 1000 + 10 * i, std::vector<uint8_t>(i + 1, uint8_t(0x20))});
    plq::CompositeMessagePtr c = parse(aggregate(entries));
    ASSERT_EQ(6u, c->getCount());
    plq::CompositeMessagePtr head, tail;
    c->splitAt(0, head, tail);
    EXPECT_FALSE(head);
    EXPECT_EQ(c.Ptr(), tail.Ptr());
    for (uint32_t n : {6u, 11u}) {
        c->splitAt(n, head, tail);
        EXPECT_EQ(c.Ptr(), head.Ptr());
        EXPECT_FALSE(tail);
    }
    c->splitByTime(1000, head, tail);
    EXPECT_FALSE(head);
    c->splitByTime(5000, head, tail);
    EXPECT_FALSE(tail);

    c->splitByTime(1025, head, tail);
    ASSERT_TRUE(head && tail);
    EXPECT_EQ(3u, head->getCount());
    EXPECT_EQ(3u, tail->getCount());
    EXPECT_EQ(1030u, tail->getTimestamp());
    EXPECT_EQ(c->getFill(), head->getFill() + tail->getFill());
    EXPECT_EQ(head->getFill(), head->getLength());
    EXPECT_EQ(tail->getEntry(0)->getOffset() - c->getEntry(0)->getOffset(), head->getFill());
    EXPECT_EQ(c->getData() + head->getFill(), tail->getData());

    plq::CompositeMessagePtr first, second;
    tail->splitAt(1, first, second);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(tail->getFill(), first->getFill() + second->getFill());
    EXPECT_EQ(1u, first->getCount());
    EXPECT_EQ(2u, second->getCount());
    EXPECT_EQ(1040u, second->getTimestamp());
    plq::CompositeMessagePtr before(second->prefix());
    ASSERT_TRUE(before);
    EXPECT_EQ(first->getFill(), before->getFill());
    EXPECT_EQ(first->getData(), before->getData());
    EXPECT_EQ(1u, before->getCount());
    // The first piece begins where its parent begins: the parent's prefix.
    plq::CompositeMessagePtr headOfTail(first->prefix());
    ASSERT_TRUE(headOfTail);
    EXPECT_EQ(head->getFill(), headOfTail->getFill());
    EXPECT_EQ(nullptr, c->prefix());

    // Pieces and entries keep the aggregate alive.
    plq::SingleMessagePtr entry(second->getEntry(1));
    c = plq::CompositeMessagePtr();
    head = tail = first = second = before = headOfTail = plq::CompositeMessagePtr();
    EXPECT_EQ(1050u, entry->getTimestamp());
    EXPECT_EQ(6u, entry->getLength());
    EXPECT_EQ(0x20, entry->getData()[5]);
}

}  // namespace
