#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestSupport.h"

using namespace rtmptest;

namespace {

struct MessageQueue {
    std::deque<RtmpMessagePtr> messages;

    void add(uint8_t type, uint32_t streamId, uint32_t timestamp, const Bytes& payload)
    {
        auto message = std::make_unique<RtmpMessageBuffer>(type, streamId, timestamp);
        message->append(payload.data(), uint32_t(payload.size()));
        messages.push_back(std::move(message));
    }
    static RtmpMessagePtr take(void* context)
    {
        auto* self = static_cast<MessageQueue*>(context);
        if (self->messages.empty())
            return nullptr;
        RtmpMessagePtr message = std::move(self->messages.front());
        self->messages.pop_front();
        return message;
    }
};

// A queue that tells the writer when it has a message again, as the
// engine's send queues do; counts the writer's takes.
struct ReadyQueue {
    std::deque<RtmpMessagePtr> messages;
    RtmpChunkWriter* writer = nullptr;
    RtmpChunkChannel* channel = nullptr;
    bool signalled = false;
    int takes = 0;

    void attach(RtmpChunkWriter& w, uint32_t weight)
    {
        writer = &w;
        channel = w.registerQueueChannel(&ReadyQueue::take, this, weight);
    }
    // Queues without telling the writer.
    void addQuietly(uint8_t type, uint32_t streamId, uint32_t timestamp, const Bytes& payload)
    {
        auto message = std::make_unique<RtmpMessageBuffer>(type, streamId, timestamp);
        message->append(payload.data(), uint32_t(payload.size()));
        messages.push_back(std::move(message));
    }
    void add(uint8_t type, uint32_t streamId, uint32_t timestamp, const Bytes& payload)
    {
        addQuietly(type, streamId, timestamp, payload);
        if (!signalled) {
            signalled = true;
            writer->markReady(channel);
        }
    }
    static RtmpMessagePtr take(void* context, bool* last)
    {
        auto* self = static_cast<ReadyQueue*>(context);
        ++self->takes;
        RtmpMessagePtr message;
        if (!self->messages.empty()) {
            message = std::move(self->messages.front());
            self->messages.pop_front();
        }
        *last = self->messages.empty();
        if (*last)
            self->signalled = false;
        return message;
    }
};

// A ReadyQueue that keeps what the writer gives back.
struct ReturningQueue : ReadyQueue {
    std::vector<RtmpMessageBuffer*> kept;
    std::vector<RtmpMessagePtr> owned;
    static void giveBack(void* context, RtmpMessagePtr message)
    {
        auto* self = static_cast<ReturningQueue*>(static_cast<ReadyQueue*>(context));
        self->kept.push_back(message.get());
        self->owned.push_back(std::move(message));
    }
};

class RtmpChunkWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writer.setOutput(&ByteSink::push, &sink);
        completeHandshake(writer, sink);
    }

    // One produce call; returns the bytes it wrote (one whole chunk when
    // the sink takes everything).
    Bytes chunk()
    {
        size_t before = sink.data.size();
        bool wrote = false;
        writer.produce(&wrote);
        return Bytes(sink.data.begin() + long(before), sink.data.end());
    }

    // Produces until the writer has nothing ready; returns the chunks.
    std::vector<Bytes> allChunks()
    {
        std::vector<Bytes> out;
        for (Bytes next = chunk(); !next.empty(); next = chunk())
            out.push_back(next);
        return out;
    }

    // The chunk stream id of each chunk (all below 64 here).
    std::vector<uint32_t> chunkIds()
    {
        std::vector<uint32_t> ids;
        for (const Bytes& c : allChunks())
            ids.push_back(c[0] & 0x3F);
        return ids;
    }

    ByteSink sink;
    RtmpChunkWriter writer;
    MessageQueue queue;
};

TEST_F(RtmpChunkWriterTest, QueueChannelIsAskedOnlyWhileItSaysItHasMessages)
{
    ReadyQueue ready;
    ready.attach(writer, 10);
    ready.addQuietly(RTMP_MSG_AUDIO, 1, 20, pattern(50, 1));
    EXPECT_TRUE(allChunks().empty()) << "a queue that did not mark itself ready was asked";
    EXPECT_EQ(ready.takes, 0);

    writer.markReady(ready.channel);
    ready.signalled = true;
    EXPECT_EQ(chunkIds(), std::vector<uint32_t>({ready.channel->chunkStreamId}));
    // It said "last" with its one message: the writer does not ask again.
    const int takes = ready.takes;
    EXPECT_TRUE(allChunks().empty());
    EXPECT_EQ(ready.takes, takes);

    // Marked ready twice before the writer looks: one entry, both messages.
    ready.add(RTMP_MSG_AUDIO, 1, 40, pattern(50, 2));
    writer.markReady(ready.channel);
    ready.add(RTMP_MSG_AUDIO, 1, 60, pattern(50, 3));
    EXPECT_EQ(chunkIds().size(), 2u);
    EXPECT_TRUE(ready.messages.empty());

    // Closed while marked ready: gone without being asked.
    ready.add(RTMP_MSG_AUDIO, 1, 80, pattern(50, 4));
    const int before = ready.takes;
    writer.closeChannel(ready.channel);
    EXPECT_TRUE(allChunks().empty());
    EXPECT_EQ(ready.takes, before);
}

TEST_F(RtmpChunkWriterTest, ChunksOfReadyChannelsShareTheOutputByWeight)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> weights;
        // Channel index marked ready only after this many chunks (-1: none).
        int lateChannel;
        size_t lateAfter;
    };
    const Case cases[] = {
        {"equal weights take turns", {10, 10, 10}, -1, 0},
        {"a channel ready later joins the turns", {10, 10, 10}, 2, 2},
        {"double weight, double share", {10, 20}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSink out;
        RtmpChunkWriter fresh;
        fresh.setOutput(&ByteSink::push, &out);
        completeHandshake(fresh, out);
        out.data.clear();
        std::vector<ReadyQueue> queues(c.weights.size());
        for (size_t i = 0; i < queues.size(); ++i) {
            queues[i].attach(fresh, c.weights[i]);
            // Ten 300-byte messages: three chunks each at 128 bytes; video,
            // so the chunk size stays.
            for (uint32_t m = 0; m < 10; ++m) {
                if (int(i) == c.lateChannel)
                    queues[i].addQuietly(RTMP_MSG_VIDEO, 1, 10 + m, pattern(300, uint8_t(m)));
                else
                    queues[i].add(RTMP_MSG_VIDEO, 1, 10 + m, pattern(300, uint8_t(m)));
            }
        }
        std::vector<uint32_t> ids;
        for (;;) {
            if (c.lateChannel >= 0 && ids.size() == c.lateAfter) {
                ReadyQueue& late = queues[size_t(c.lateChannel)];
                late.signalled = true;
                fresh.markReady(late.channel);
            }
            const size_t before = out.data.size();
            bool wrote = false;
            fresh.produce(&wrote);
            if (!wrote)
                break;
            ids.push_back(out.data[before] & 0x3F);
        }
        ASSERT_EQ(ids.size(), 30u * queues.size());
        if (c.weights.size() == 3) {
            // Turns in chunk stream id order, the late one included.
            for (size_t k = 0; k < 27; ++k)
                EXPECT_EQ(ids[k], 3 + k % 3) << k;
        } else {
            size_t heavy = 0;
            for (size_t k = 0; k < 30; ++k)
                heavy += ids[k] == 4 ? 1 : 0;
            EXPECT_EQ(heavy, 20u);
        }
    }
}

TEST(RtmpChunkWriterHandshake, SendsC0C1ThenC2OnlyAfterS1)
{
    RtmpChunkWriter writer;
    ByteSink sink;
    writer.setOutput(&ByteSink::push, &sink);
    sink.step = 700; // the output may take the handshake in pieces
    bool wrote = false;
    while (sink.data.size() < 1 + kRtmpHandshakeSize) {
        writer.produce(&wrote);
        ASSERT_TRUE(wrote);
    }
    ASSERT_EQ(sink.data.size(), 1 + kRtmpHandshakeSize);
    EXPECT_EQ(sink.data[0], 3);
    const uint8_t* c1 = sink.data.data() + 1;
    EXPECT_EQ(c1[0] & 0x80, 0);
    EXPECT_EQ(Bytes(c1 + 4, c1 + 8), (Bytes{0, 0, 0, 0}));
    uint8_t b = c1[3];
    for (uint32_t i = 8; i < kRtmpHandshakeSize; i += 2) {
        b = uint8_t(117 * b + 1);
        ASSERT_EQ(c1[i], b) << i;
    }
    EXPECT_EQ(writer.state(), RtmpChunkWriter::SEND_C2);

    writer.produce(&wrote);
    EXPECT_FALSE(wrote);

    Bytes s1 = pattern(kRtmpHandshakeSize, 4);
    RtmpControlEvent event;
    event.type = RTMP_EVENT_S1;
    event.value = 0x01020304;
    event.data = s1.data();
    event.length = kRtmpHandshakeSize;
    ASSERT_TRUE(writer.handleControlEvent(event));
    sink.data.clear();
    while (writer.state() != RtmpChunkWriter::SEND_CHUNKS)
        writer.produce(&wrote);
    Bytes c2 = s1;
    c2[4] = 1, c2[5] = 2, c2[6] = 3, c2[7] = 4;
    EXPECT_EQ(sink.data, c2);
}

TEST(RtmpChunkWriterHandshake, VersionEventsAreAcceptedFromThreeOn)
{
    RtmpChunkWriter writer;
    struct Case {
        int type;
        uint32_t value;
        bool accepted;
    } cases[] = {
        {RTMP_EVENT_PEER_VERSION, 3, true}, {RTMP_EVENT_PEER_VERSION, 2, false},
        {RTMP_EVENT_OLD_VERSION, 0, false}, {RTMP_EVENT_REFUSED, 0, false},
        {RTMP_EVENT_S2, 0, true},           {RTMP_EVENT_WINDOW_SIZE, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        RtmpControlEvent event;
        event.type = c.type;
        event.value = c.value;
        EXPECT_EQ(writer.handleControlEvent(event), c.accepted);
    }
    EXPECT_EQ(writer.peerWindowSize(), 5000u);
}

TEST_F(RtmpChunkWriterTest, BasicHeaderEncodesChunkStreamIds)
{
    std::vector<MessageQueue> queues(400);
    std::vector<RtmpChunkChannel*> channels;
    for (auto& q : queues)
        channels.push_back(writer.registerChannel(&MessageQueue::take, &q, 10));
    struct Case {
        uint32_t id;
        Bytes basic;
    } cases[] = {
        {3, {0x03}}, {63, {0x3F}}, {64, {0x00, 0x00}}, {319, {0x00, 0xFF}}, {320, {0x01, 0x00, 0x01}},
        {402, {0x01, 0x52, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(channels[c.id - 3]->chunkStreamId, c.id);
        queues[c.id - 3].add(RTMP_MSG_VIDEO, 1, 10, {1});
        Bytes out = chunk();
        ASSERT_GT(out.size(), c.basic.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.basic.size())), c.basic);
    }
}

TEST_F(RtmpChunkWriterTest, HeaderTypeFollowsWhatChangedSinceTheLastMessage)
{
    RtmpChunkChannel* channel = writer.registerChannel(&MessageQueue::take, &queue, 10);
    ASSERT_EQ(channel->chunkStreamId, 3u);
    struct Step {
        uint8_t type;
        uint32_t streamId;
        uint32_t timestamp;
        size_t length;
        Bytes header;
    } steps[] = {
        {8, 1, 100, 10, {0x03, 0, 0, 100, 0, 0, 10, 8, 1, 0, 0, 0}},
        {8, 1, 120, 10, {0x83, 0, 0, 20}},          // only the delta differs
        {8, 1, 140, 10, {0xC3}},                    // same delta: no header
        {8, 1, 160, 10, {0xC3}},
        {8, 1, 180, 12, {0x43, 0, 0, 20, 0, 0, 12, 8}}, // length changed
        {9, 1, 200, 12, {0x43, 0, 0, 20, 0, 0, 12, 9}}, // type changed
        {9, 2, 220, 12, {0x03, 0, 0, 220, 0, 0, 12, 9, 2, 0, 0, 0}}, // stream changed
        {9, 2, 210, 12, {0x03, 0, 0, 210, 0, 0, 12, 9, 2, 0, 0, 0}}, // went back
        // The delta equals the type-0 timestamp: still sent once, not implied.
        {9, 2, 420, 12, {0x83, 0, 0, 210}},
        {9, 2, 630, 12, {0xC3}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.timestamp);
        queue.add(s.type, s.streamId, s.timestamp, pattern(s.length, 1));
        Bytes out = chunk();
        ASSERT_EQ(out.size(), s.header.size() + s.length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(s.header.size())), s.header);
    }
}

TEST_F(RtmpChunkWriterTest, ExtendedTimestampIsRepeatedOnContinuationChunks)
{
    writer.registerChannel(&MessageQueue::take, &queue, 10);
    Bytes payload = pattern(300, 2);
    queue.add(RTMP_MSG_VIDEO, 1, 0x01000000, payload);
    std::vector<Bytes> chunks = allChunks();
    ASSERT_EQ(chunks.size(), 3u);
    Bytes type0 = {0x03, 0xFF, 0xFF, 0xFF, 0, 0x01, 0x2C, 9, 1, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 16), type0);
    EXPECT_EQ(chunks[0].size(), 16u + 128);
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Bytes(chunks[i].begin(), chunks[i].begin() + 5), (Bytes{0xC3, 0x01, 0, 0, 0}));
    }
    EXPECT_EQ(chunks[2].size(), 5u + 44);
}

TEST_F(RtmpChunkWriterTest, LongAudioRaisesTheChunkSizeAfterItsFirstChunk)
{
    struct Case {
        uint8_t type;
        size_t length;
        uint32_t newChunkSize; // 0: none
    } cases[] = {{RTMP_MSG_AUDIO, 300, 300}, {RTMP_MSG_AUDIO, 2000, 1024}, {RTMP_MSG_VIDEO, 2000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        RtmpChunkWriter fresh;
        ByteSink out;
        fresh.setOutput(&ByteSink::push, &out);
        completeHandshake(fresh, out);
        MessageQueue source;
        fresh.registerChannel(&MessageQueue::take, &source, 10);
        source.add(c.type, 1, 1, pattern(c.length, 3));
        std::vector<Bytes> chunks;
        bool wrote = true;
        while (wrote) {
            size_t before = out.data.size();
            fresh.produce(&wrote);
            if (wrote)
                chunks.emplace_back(out.data.begin() + long(before), out.data.end());
        }
        ASSERT_GE(chunks.size(), 2u);
        if (c.newChunkSize == 0) {
            EXPECT_EQ(fresh.chunkSize(), 128u);
            EXPECT_EQ(chunks.size(), (c.length + 127) / 128);
            continue;
        }
        Bytes expected = {0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};
        Bytes size = be32(c.newChunkSize);
        expected.insert(expected.end(), size.begin(), size.end());
        EXPECT_EQ(chunks[1], expected);
        EXPECT_EQ(fresh.chunkSize(), c.newChunkSize);
        // The rest of the message goes out in chunks of the new size.
        size_t rest = c.length - 128;
        EXPECT_EQ(chunks.size(), 2 + (rest + c.newChunkSize - 1) / c.newChunkSize);
    }
}

TEST_F(RtmpChunkWriterTest, StallsAfterTenWindowsBeyondTheAllowanceAndResumesOnAcknowledgement)
{
    writer.registerChannel(&MessageQueue::take, &queue, 10);
    Bytes payload = pattern(100, 1);
    for (int i = 0; i < 60000; ++i)
        queue.add(RTMP_MSG_VIDEO, 1, uint32_t(i + 1), payload);
    while (!chunk().empty()) {
    }
    int64_t limit = 250000 + 10 * 250000;
    EXPECT_GT(writer.bytesSent(), limit);
    EXPECT_LT(writer.bytesSent(), limit + 200);
    EXPECT_FALSE(queue.messages.empty());

    RtmpControlEvent ack;
    ack.type = RTMP_EVENT_ACK_RECEIVED;
    ack.value = uint32_t(writer.bytesSent());
    ASSERT_TRUE(writer.handleControlEvent(ack));
    int64_t before = writer.bytesSent();
    EXPECT_GT(writer.sendAllowance(), before);
    while (!chunk().empty()) {
    }
    // Stalled again, one window and a half beyond the acknowledgement.
    EXPECT_GT(writer.bytesSent(), before + 10 * 250000 + 125000);
    EXPECT_LT(writer.bytesSent(), before + 10 * 250000 + 125000 + 200);
    EXPECT_FALSE(queue.messages.empty());
}

TEST_F(RtmpChunkWriterTest, QueuedAcknowledgementGoesOutDuringAStall)
{
    writer.registerChannel(&MessageQueue::take, &queue, 10);
    Bytes payload = pattern(1000, 1);
    for (int i = 0; i < 3000; ++i)
        queue.add(RTMP_MSG_VIDEO, 1, uint32_t(i + 1), payload);
    while (!chunk().empty()) {
    }
    writer.queueAcknowledgement(777);
    Bytes out = chunk();
    Bytes expected = {0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0, 0x03, 0x09};
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(chunk().empty());
}

TEST_F(RtmpChunkWriterTest, PeerBandwidthFollowsTheLimitType)
{
    struct Step {
        uint32_t value;
        uint8_t limitType;
        uint32_t bandwidth; // W afterwards
        bool windowSent;    // a Window Acknowledgement Size of W is queued
    } steps[] = {
        {500, 0, 1000, true},        // hard, raised to the minimum
        {2000, 1, 1000, false},      // soft above the current: nothing
        {800, 2, 1000, false},       // dynamic after soft: nothing
        {4000, 0, 4000, true},       // hard
        {5000000, 2, 5000000, true}, // dynamic after hard
        {0, 0, 5000000, false},      // not positive
        {0x80000000u, 0, 5000000, false},
        {3000, 1, 3000, true},       // soft below the current
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        RtmpControlEvent event;
        event.type = RTMP_EVENT_PEER_BANDWIDTH;
        event.value = s.value;
        event.limitType = s.limitType;
        ASSERT_TRUE(writer.handleControlEvent(event));
        EXPECT_EQ(writer.peerBandwidth(), s.bandwidth);
        std::vector<Bytes> chunks = allChunks();
        if (!s.windowSent) {
            EXPECT_TRUE(chunks.empty());
            continue;
        }
        ASSERT_EQ(chunks.size(), 1u);
        Bytes expected = {0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0};
        Bytes size = be32(s.bandwidth);
        expected.insert(expected.end(), size.begin(), size.end());
        EXPECT_EQ(chunks[0], expected);
    }
}

TEST_F(RtmpChunkWriterTest, FirstDynamicBandwidthIsTakenAsFromAHardLimit)
{
    RtmpControlEvent event;
    event.type = RTMP_EVENT_PEER_BANDWIDTH;
    event.value = 5000000;
    event.limitType = 2;
    int64_t allowance = writer.sendAllowance();
    ASSERT_TRUE(writer.handleControlEvent(event));
    EXPECT_EQ(writer.peerBandwidth(), 5000000u);
    EXPECT_EQ(writer.sendAllowance(), allowance + 5000000);
}

TEST_F(RtmpChunkWriterTest, ClosedChannelHoldingAMessageIsAborted)
{
    RtmpChunkChannel* channel = writer.registerChannel(&MessageQueue::take, &queue, 10);
    queue.add(RTMP_MSG_VIDEO, 1, 1, pattern(300, 1));
    queue.add(RTMP_MSG_VIDEO, 1, 2, pattern(300, 1));
    ASSERT_FALSE(chunk().empty());
    writer.closeChannel(channel);
    std::vector<Bytes> chunks = allChunks();
    ASSERT_EQ(chunks.size(), 1u);
    Bytes expected = {0x02, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(chunks[0], expected);
    EXPECT_EQ(queue.messages.size(), 1u); // never fetched again
    MessageQueue other;
    EXPECT_EQ(writer.registerChannel(&MessageQueue::take, &other, 10)->chunkStreamId, 3u);
}

// Writer to reader: interleaved messages of several channels survive any
// split of the byte stream, extended timestamps and chunk size changes.
// Both kinds of source: plain ones asked at every chunk, and queues that
// mark themselves ready, half of whose messages come while the writer is
// already at work.
TEST(RtmpChunkWriterReassembly, ReaderReassemblesWhatTheWriterInterleaves)
{
    for (const bool readyQueues : {false, true}) {
        SCOPED_TRACE(readyQueues ? "queues marking themselves ready" : "plain sources");
        ByteSink sink;
        RtmpChunkWriter writer;
        writer.setOutput(&ByteSink::push, &sink);
        completeHandshake(writer, sink);
        std::mt19937 random(7);
        struct Sent {
            uint8_t type;
            uint32_t streamId;
            uint32_t timestamp;
            Bytes payload;
        };
        std::vector<MessageQueue> queues(3);
        std::vector<ReadyQueue> readies(3);
        std::vector<std::vector<Sent>> sent(3);
        for (size_t c = 0; c < 3; ++c) {
            if (readyQueues)
                readies[c].attach(writer, 10);
            else
                writer.registerChannel(&MessageQueue::take, &queues[c], 10);
        }
        const uint8_t types[] = {RTMP_MSG_AUDIO, RTMP_MSG_VIDEO, RTMP_MSG_AMF0_DATA};
        for (size_t c = 0; c < 3; ++c) {
            uint32_t timestamp = c == 2 ? 0xFFFFF0 : 1;
            for (int i = 0; i < 60; ++i) {
                timestamp += random() % 3 == 0 ? 0 : uint32_t(random() % 40);
                size_t length = random() % 5 == 0 ? random() % 9000 : random() % 300;
                Sent s{types[c], uint32_t(1 + c % 2), timestamp, pattern(length, uint8_t(random()))};
                if (!readyQueues)
                    queues[c].add(s.type, s.streamId, s.timestamp, s.payload);
                else if (i < 30)
                    readies[c].add(s.type, s.streamId, s.timestamp, s.payload);
                sent[c].push_back(s);
            }
        }
        writer.queueSetChunkSize(700);
        std::vector<size_t> added(3, readyQueues ? 30 : 60);

        RtmpChunkReader reader;
        ByteSource input;
        input.add(serverHandshake());
        reader.setInput(&ByteSource::pull, &input);
        std::vector<std::vector<Sent>> received(3);
        sink.step = 1;
        bool more = true;
        for (int rounds = 0; rounds < 1000000; ++rounds) {
            sink.step = 1 + random() % 600;
            // The rest of the queues' messages, a few at a time.
            bool adding = false;
            for (size_t c = 0; c < 3; ++c) {
                if (added[c] < sent[c].size() && random() % 4 == 0) {
                    const Sent& s = sent[c][added[c]++];
                    readies[c].add(s.type, s.streamId, s.timestamp, s.payload);
                }
                adding = adding || added[c] < sent[c].size();
            }
            bool wrote = false;
            writer.produce(&wrote);
            input.add(sink.data);
            sink.data.clear();
            input.step = 1 + random() % 500;
            while (RtmpMessagePtr m = reader.nextMessage(&more)) {
                size_t c = m->type == RTMP_MSG_AUDIO ? 0 : m->type == RTMP_MSG_VIDEO ? 1 : 2;
                received[c].push_back({m->type, m->streamId, m->timestamp, Bytes(m->data(), m->data() + m->length())});
            }
            if (!wrote && !adding && input.pos == input.data.size())
                break;
        }
        ASSERT_FALSE(reader.protocolError());
        EXPECT_EQ(reader.chunkSize(), writer.chunkSize());
        EXPECT_GE(reader.chunkSize(), 700u);
        for (size_t c = 0; c < 3; ++c) {
            SCOPED_TRACE(c);
            ASSERT_EQ(received[c].size(), sent[c].size());
            for (size_t i = 0; i < sent[c].size(); ++i) {
                ASSERT_EQ(received[c][i].timestamp, sent[c][i].timestamp) << i;
                ASSERT_EQ(received[c][i].streamId, sent[c][i].streamId) << i;
                ASSERT_EQ(received[c][i].payload, sent[c][i].payload) << i;
            }
        }
    }
}

// A message's payload keeps every byte and an exact capacity while it grows
// within the record's own storage, across its edge and beyond it.
TEST(RtmpMessageBufferTest, PayloadGrowsAcrossTheRecordsOwnStorage)
{
    const uint32_t edge = RtmpMessageBuffer::kInlineBytes;
    const struct {
        uint32_t reserve;
        std::vector<uint32_t> appends;
    } cases[] = {
        {0, {100, 100}},        // stays inside
        {0, {edge}},            // exactly fills it
        {0, {100, edge}},       // crosses the edge with bytes to carry
        {edge + 1, {10, 20}},   // starts outside
        {16, {edge, edge * 4}}, // grows outside again
        {1024, {161}},          // a default reserve
    };
    for (const auto& c : cases) {
        RtmpMessageBuffer message(RTMP_MSG_AUDIO, 1, 0, c.reserve);
        EXPECT_EQ(message.capacity(), c.reserve);
        Bytes expected;
        for (uint32_t count : c.appends) {
            Bytes piece(count);
            for (uint32_t i = 0; i < count; ++i)
                piece[i] = uint8_t(expected.size() + i * 7);
            ASSERT_TRUE(message.append(piece.data(), count));
            expected.insert(expected.end(), piece.begin(), piece.end());
            EXPECT_EQ(message.capacity(), std::max<uint32_t>(c.reserve, uint32_t(expected.size())));
        }
        ASSERT_EQ(message.length(), expected.size());
        EXPECT_EQ(Bytes(message.data(), message.data() + message.length()), expected) << c.reserve;
    }
}

// A queue channel registered with a give-back gets each of its messages back
// once produceAll has written it whole (a message cut into chunks only
// after its last chunk), and nothing of a channel marked closed.
TEST_F(RtmpChunkWriterTest, ProduceAllGivesWrittenMessagesBackToTheirQueue)
{
    ReturningQueue q;
    q.writer = &writer;
    q.channel = writer.registerQueueChannel(&ReadyQueue::take, static_cast<ReadyQueue*>(&q), 1,
                                            &ReturningQueue::giveBack);
    ASSERT_NE(q.channel, nullptr);
    std::vector<RtmpMessageBuffer*> added;
    for (size_t size : {161u, 300u, 20u}) {
        q.add(RTMP_MSG_AUDIO, 1, uint32_t(10 * size), Bytes(size, 0x5A));
        added.push_back(q.messages.back().get());
    }
    bool more = false;
    // A budget that stops inside the 300-byte message: only the first is
    // back.
    writer.produceAll(200, &more);
    EXPECT_TRUE(more);
    EXPECT_EQ(q.kept, std::vector<RtmpMessageBuffer*>(added.begin(), added.begin() + 1));
    writer.produceAll(1 << 20, &more);
    EXPECT_FALSE(more);
    EXPECT_EQ(q.kept, added);
    // A plain produce keeps the caller's share: the completed message is
    // returned to it, not given back.
    q.add(RTMP_MSG_AUDIO, 1, 9000, Bytes(10, 1));
    bool wrote = false;
    RtmpMessagePtr done = writer.produce(&wrote);
    EXPECT_TRUE(wrote);
    EXPECT_NE(done, nullptr);
    EXPECT_EQ(q.kept.size(), added.size());
    // Closed: its message is not given back.
    q.add(RTMP_MSG_AUDIO, 1, 9100, Bytes(10, 2));
    writer.closeChannel(q.channel);
    writer.produceAll(1 << 20, &more);
    EXPECT_EQ(q.kept.size(), added.size());
}

} // namespace
