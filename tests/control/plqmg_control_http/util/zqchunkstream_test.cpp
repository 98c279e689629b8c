// The chunk stream writer: header compression, chunking, the audio chunk
// size, weighted selection, control messages, flow control, producers that
// give a message up or keep filling it, and a round trip through KVRCore's
// input stream.
#include "control/plqmg_control_http/util/zqchunkstream.h"

#include <gtest/gtest.h>

#include <map>

#include "PLQMGUtils/ZQInputStream.h"
#include "PLQMGUtils/ZQMessage.h"
#include "tests/control/plqmg_control_http/util/chunkstream_test_support.h"

using namespace chunkout;

namespace {

// A writer past a version-4 handshake (no blocks) with one queue stream.
struct Fixture {
    Collector collector;
    ZQChunkOutputStream writer{ZQChunkOutputStream::MODE_PLAIN};
    std::vector<Queue*> queues;
    std::vector<ZQChunkStreamRecord*> records;

    Fixture()
    {
        writer.setSendFunction(&Collector::send, &collector);
        writer.onStreamEvent(6, 4, 0);
    }
    ~Fixture()
    {
        for (ZQChunkStreamRecord* r : records)
            writer.closeStream(r);
        pump(writer);
        for (Queue* q : queues)
            delete q;
    }
    Queue& addQueue(uint32_t weight = 2)
    {
        Queue* q = new Queue;
        queues.push_back(q);
        ZQChunkStreamRecord* r = new ZQChunkStreamRecord(&Queue::source, q);
        records.push_back(r);
        writer.addStream(r, weight, nullptr);
        return *q;
    }
};

uint32_t payloadValue(const std::vector<uint8_t>& out, const Chunk& c)
{
    const uint8_t* p = out.data() + c.dataOffset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// KVRCore message with a 4-byte value, as the input stream raises them.
ZQMessagePtr coreMessage(uint8_t type, std::vector<uint8_t> bytes)
{
    ZQMessagePtr m(new ZQMessage(256));
    EXPECT_TRUE(m->append(bytes.data(), static_cast<uint32_t>(bytes.size())));
    m->setType(type);
    return m;
}

} // namespace

TEST(ZQChunkOutputStreamTest, HeaderCompressionByTimestampLengthAndType)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> timestamps;
        std::vector<int> formats;
    };
    const Case cases[] = {
        {"zero timestamps", {0, 0, 0}, {0, 0, 0}},
        {"steady delta", {1000, 1040, 1080}, {0, 2, 3}},
        {"negative delta", {1000, 900}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Queue& q = f.addQueue();
        for (uint32_t t : c.timestamps)
            q.push(20, t, 1, pattern(50));
        EXPECT_EQ(pump(f.writer).size(), c.timestamps.size());
        std::vector<Chunk> chunks = decode(f.collector.out);
        ASSERT_EQ(chunks.size(), c.formats.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].format, c.formats[i]) << i;
            EXPECT_EQ(chunks[i].csid, 3u);
        }
        if (c.formats.size() == 3 && c.formats[1] == 2) {
            EXPECT_EQ(chunks[1].timestampField, 40u);
        }
    }

    // A new length or type gives a 7-byte header; a new stream id a full one.
    Fixture f;
    Queue& q = f.addQueue();
    q.push(20, 100, 1, pattern(50));
    q.push(20, 200, 1, pattern(60));
    q.push(18, 300, 1, pattern(60));
    q.push(18, 400, 5, pattern(60));
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[1].format, 1);
    EXPECT_EQ(chunks[2].format, 1);
    EXPECT_EQ(chunks[3].format, 0);
    EXPECT_EQ(chunks[3].streamId, 5u);
}

TEST(ZQChunkOutputStreamTest, LongMessageIsCutAtTheChunkSize)
{
    Fixture f;
    Queue& q = f.addQueue();
    q.push(20, 0, 1, pattern(300));
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].dataLength, 128u);
    EXPECT_EQ(chunks[1].dataLength, 128u);
    EXPECT_EQ(chunks[2].dataLength, 44u);
    EXPECT_EQ(chunks[1].format, 3);
    EXPECT_EQ(chunks[2].format, 3);
    // The 0xC0 continuations take one byte of header.
    EXPECT_EQ(chunks[1].dataOffset, chunks[0].dataOffset + 128 + 1);
}

TEST(ZQChunkOutputStreamTest, AudioRaisesTheChunkSizeBeforeItsSecondChunk)
{
    Fixture f;
    Queue& q = f.addQueue();
    q.push(8, 0, 1, pattern(600));
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].csid, 3u);
    EXPECT_EQ(chunks[0].dataLength, 128u);
    EXPECT_EQ(chunks[1].csid, 2u);
    EXPECT_EQ(chunks[1].type, 1);
    EXPECT_EQ(payloadValue(f.collector.out, chunks[1]), 600u);
    EXPECT_EQ(chunks[2].csid, 3u);
    EXPECT_EQ(chunks[2].dataLength, 472u);
    EXPECT_EQ(f.writer.chunkSize(), 600u);
}

TEST(ZQChunkOutputStreamTest, WeightsShareTheChunks)
{
    Fixture f;
    Queue& a = f.addQueue(2);
    Queue& b = f.addQueue(2);
    Queue& c = f.addQueue(1);
    a.refill = b.refill = c.refill = 20;
    for (int i = 0; i < 100; ++i) {
        bool wrote = false;
        f.writer.writeChunks(wrote);
        ASSERT_TRUE(wrote);
    }
    a.refill = b.refill = c.refill = 0;
    std::map<uint32_t, int> counts;
    for (const Chunk& ch : decode(f.collector.out))
        counts[ch.csid]++;
    EXPECT_EQ(counts[3], 40);
    EXPECT_EQ(counts[4], 40);
    EXPECT_EQ(counts[5], 20);
}

TEST(ZQChunkOutputStreamTest, StreamIdsFillTheLowestFreeNumber)
{
    Fixture f;
    f.addQueue().push(20, 0, 1, pattern(4));
    Queue& second = f.addQueue();
    f.writer.closeStream(f.records[0]);
    f.records.erase(f.records.begin());
    pump(f.writer);
    Queue& third = f.addQueue();
    second.push(20, 0, 1, pattern(4));
    third.push(20, 0, 1, pattern(4));
    f.collector.out.clear();
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].csid, 3u);
    EXPECT_EQ(chunks[1].csid, 4u);
}

TEST(ZQChunkOutputStreamTest, PeerBandwidthSetsTheWindow)
{
    struct Case {
        uint32_t value;
        uint8_t type;
        uint32_t bandwidth;
    };
    const Case cases[] = {
        {500, 0, 1000}, {3000000, 1, 2500000}, {100000, 1, 100000}, {5000000, 2, 5000000}, {0x80000001u, 0, 2500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Fixture f;
        std::vector<uint8_t> bytes = {uint8_t(c.value >> 24), uint8_t(c.value >> 16), uint8_t(c.value >> 8),
                                      uint8_t(c.value), c.type};
        ZQMessagePtr m = coreMessage(6, bytes);
        EXPECT_TRUE(f.writer.onStreamEvent(9, reinterpret_cast<intptr_t>(m.Ptr()), 0));
        EXPECT_EQ(f.writer.bandwidth(), c.bandwidth);
        pump(f.writer);
        std::vector<Chunk> chunks = decode(f.collector.out);
        if (c.value & 0x80000000u) {
            EXPECT_TRUE(chunks.empty());
            continue;
        }
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].csid, 2u);
        EXPECT_EQ(chunks[0].type, 5);
        EXPECT_EQ(payloadValue(f.collector.out, chunks[0]), c.bandwidth);
    }
}

TEST(ZQChunkOutputStreamTest, ClosedHalfSentStreamIsAbortedFirst)
{
    Fixture f;
    Queue& q = f.addQueue();
    Queue& other = f.addQueue();
    q.push(20, 0, 1, pattern(300));
    bool wrote = false;
    f.writer.writeChunks(wrote);
    ASSERT_TRUE(wrote);
    other.push(20, 0, 1, pattern(10));
    f.writer.closeStream(f.records[0]);
    f.records.erase(f.records.begin());
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].csid, 2u);
    EXPECT_EQ(chunks[1].type, 2);
    EXPECT_EQ(payloadValue(f.collector.out, chunks[1]), 3u);
    EXPECT_EQ(chunks[2].csid, 4u);
}

TEST(ZQChunkOutputStreamTest, GivenUpMessageIsAbortedAndDropped)
{
    Fixture f;
    Queue& q = f.addQueue();
    plq::ZQMessagePtr m = q.push(20, 0, 1, pattern(300));
    q.push(20, 0, 1, pattern(10));
    bool wrote = false;
    f.writer.writeChunks(wrote);
    m->abort();
    std::vector<plq::ZQMessagePtr> done = pump(f.writer);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->getLength(), 10u);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].type, 2);
    EXPECT_EQ(chunks[2].length, 10u);
}

TEST(ZQChunkOutputStreamTest, AppendAfterTheFirstChunkIsRefused)
{
    Fixture f;
    Queue& q = f.addQueue();
    plq::ZQMessagePtr m = q.push(20, 0, 1, pattern(200));
    bool wrote = false;
    f.writer.writeChunks(wrote);
    std::vector<uint8_t> more(4096, 1);
    EXPECT_FALSE(m->append(more.data(), 4096));
    EXPECT_FALSE(m->append(more.data(), 1));
    EXPECT_EQ(m->getLength(), 200u);
    m = plq::ZQMessagePtr();
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<uint8_t> expected = pattern(200);
    EXPECT_EQ(0, std::memcmp(f.collector.out.data() + chunks[1].dataOffset, expected.data() + 128, 72));
}

TEST(ZQChunkOutputStreamTest, MessageBeingFilledWaitsForAFullChunk)
{
    Fixture f;
    Queue& q = f.addQueue();
    plq::ZQMessagePtr m = plq::newZQMessage();
    ASSERT_TRUE(m->attachMemory(300));
    m->setType(20);
    m->setLength(300);
    std::vector<uint8_t> bytes = pattern(300);
    std::memcpy(m->getData(), bytes.data(), 300);
    m->getPayload()->setFill(100);
    q.messages.push_back(m);
    EXPECT_TRUE(pump(f.writer).empty());
    EXPECT_TRUE(f.collector.out.empty());
    m->getPayload()->setFill(200);
    pump(f.writer);
    EXPECT_EQ(decode(f.collector.out).size(), 1u);
    m->getPayload()->setFill(300);
    EXPECT_EQ(pump(f.writer).size(), 1u);
    EXPECT_EQ(decode(f.collector.out).size(), 3u);
}

TEST(ZQChunkOutputStreamTest, AcknowledgementDueIsSentAsTheWritersOwnMessage)
{
    Fixture f;
    ZQMessagePtr due = coreMessage(0, {0x00, 0x01, 0xE2, 0x41});
    EXPECT_TRUE(f.writer.onStreamEvent(1, reinterpret_cast<intptr_t>(due.Ptr()), 0));
    pump(f.writer);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].csid, 2u);
    EXPECT_EQ(chunks[0].type, 3);
    EXPECT_EQ(payloadValue(f.collector.out, chunks[0]), 0x0001E241u);
}

TEST(ZQChunkOutputStreamTest, PartialTakesContinueWhereTheyStopped)
{
    Fixture f;
    f.collector.limit = 7;
    Queue& q = f.addQueue();
    q.push(20, 5, 1, pattern(300));
    q.push(9, 0x1234567, 1, pattern(20));
    EXPECT_EQ(pump(f.writer).size(), 2u);
    std::vector<Chunk> chunks = decode(f.collector.out);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[3].type, 9);
    EXPECT_EQ(f.writer.bytesSent(), f.collector.out.size());
}

namespace {

uint32_t g_now = 0;
uint32_t fakeClock()
{
    return g_now;
}

// Sends 64 KiB messages until the writer stops.
uint64_t sendUntilStalled(Fixture& f)
{
    pump(f.writer);
    return f.writer.bytesSent();
}

} // namespace

TEST(ZQChunkOutputStreamTest, FlowControlStallsWithoutAcknowledgement)
{
    Fixture f;
    g_now = 1000;
    f.writer.setClock(&fakeClock);
    Queue& q = f.addQueue();
    q.refill = 65536;
    uint64_t sent = sendUntilStalled(f);
    EXPECT_GT(sent, 7500000u);
    EXPECT_LT(sent, 7500000u + 65536 + 64);
    // Our own Acknowledgement queued: the throttle does not apply until it
    // has gone out.
    size_t before = f.collector.out.size();
    ZQMessagePtr due = coreMessage(0, {0, 0, 0, 1});
    f.writer.onStreamEvent(1, reinterpret_cast<intptr_t>(due.Ptr()), 0);
    bool wrote = false;
    f.writer.writeChunks(wrote);
    EXPECT_TRUE(wrote);
    EXPECT_GT(f.collector.out.size(), before);
    f.writer.writeChunks(wrote);
    EXPECT_FALSE(wrote);

    q.refill = 0;
    q.messages.clear();
    pump(f.writer);

    // The peer acknowledges everything, then 2 s later the next 4.95 MB:
    // at full bandwidth the allowance is 5,000,000 bytes, so nothing counts
    // as excess and the peer gets a whole bandwidth of room again.
    auto acknowledge = [&] {
        uint64_t total = f.writer.bytesSent();
        uint32_t s = static_cast<uint32_t>(total);
        ZQMessagePtr ack = coreMessage(3, {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
        f.writer.onStreamEvent(2, reinterpret_cast<intptr_t>(ack.Ptr()), 0);
        return total;
    };
    acknowledge();
    for (int i = 0; i < 75; ++i)
        q.push(20, 0, 1, pattern(65536));
    pump(f.writer);
    ASSERT_TRUE(q.messages.empty());
    g_now += 2000;
    uint64_t total = acknowledge();
    EXPECT_EQ(f.writer.sendLimit(), total + 2500000u);
}

TEST(ZQChunkOutputStreamTest, RoundTripThroughTheInputStream)
{
    Fixture f;
    Queue& a = f.addQueue(2);
    Queue& b = f.addQueue(1);
    struct Sent {
        uint8_t type;
        uint32_t timestamp;
        uint32_t streamId;
        std::vector<uint8_t> payload;
    };
    std::vector<Sent> sent = {
        {20, 0, 0, pattern(200, 1)},         {9, 40, 1, pattern(5000, 2)},        {8, 0, 1, pattern(700, 3)},
        {20, 0x1000000, 0, pattern(64, 4)},  {9, 0x1000040, 1, pattern(129, 5)},  {18, 0x2000000, 3, pattern(0, 6)},
        {8, 100, 1, pattern(1024, 7)},       {20, 0x1000001, 0, pattern(1, 8)},
    };
    for (size_t i = 0; i < sent.size(); ++i)
        (i % 2 == 0 ? a : b).push(sent[i].type, sent[i].timestamp, sent[i].streamId, sent[i].payload);
    std::vector<plq::ZQMessagePtr> done = pump(f.writer);
    EXPECT_EQ(done.size(), sent.size());

    ZQInputStream input;
    std::vector<uint8_t> wire = {4};
    wire.insert(wire.end(), f.collector.out.begin(), f.collector.out.end());
    ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(wire.size()), nullptr));
    std::memcpy(block->getData(), wire.data(), wire.size());
    ZQBuffer buffer;
    buffer.set(block, 0, static_cast<uint32_t>(wire.size()));
    input.setBuffer(buffer);
    std::map<uint32_t, std::vector<Sent>> got;
    bool more = true;
    bool error = false;
    while (more) {
        if (!input.getMessage(more, error))
            break;
        ZQMessagePtr m = input.detachMessage();
        Sent s{m->getType(), m->getTimestamp(), m->getStreamId(),
               std::vector<uint8_t>(m->getData(), m->getData() + m->getLength())};
        got[s.payload.empty() ? 6 : s.payload[0]].push_back(s);
    }
    EXPECT_FALSE(error);
    ASSERT_EQ(got.size(), sent.size());
    for (const Sent& s : sent) {
        uint8_t key = s.payload.empty() ? 6 : s.payload[0];
        ASSERT_EQ(got[key].size(), 1u);
        const Sent& r = got[key][0];
        EXPECT_EQ(r.type, s.type);
        EXPECT_EQ(r.timestamp, s.timestamp);
        EXPECT_EQ(r.streamId, s.streamId);
        EXPECT_EQ(r.payload, s.payload);
    }
    EXPECT_EQ(input.getChunkInputStream().getChunkSize(), 1024u);
}
