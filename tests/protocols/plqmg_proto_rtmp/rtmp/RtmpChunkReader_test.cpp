#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"

#include <gtest/gtest.h>

#include "tests/core/LogCapture.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestSupport.h"

using namespace rtmptest;

namespace {

class RtmpChunkReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reader.setInput(&ByteSource::pull, &source);
        reader.setControlEventHandler(&EventRecorder::handle, &events);
    }

    // Every message the input yields now.
    std::vector<RtmpMessagePtr> drain()
    {
        std::vector<RtmpMessagePtr> out;
        bool more = true;
        while (more) {
            RtmpMessagePtr message = reader.nextMessage(&more);
            if (message)
                out.push_back(std::move(message));
        }
        return out;
    }

    void handshake()
    {
        source.add(serverHandshake());
        EXPECT_TRUE(drain().empty());
        ASSERT_TRUE(reader.handshakeDone());
        events.events.clear();
    }

    ByteSource source;
    EventRecorder events;
    RtmpChunkReader reader;
};

TEST_F(RtmpChunkReaderTest, HandshakeRaisesVersionS1AndS2AndCountsItsBytes)
{
    source.step = 100;
    source.add(serverHandshake());
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(reader.handshakeDone());
    EXPECT_EQ(events.types(), (std::vector<int>{RTMP_EVENT_PEER_VERSION, RTMP_EVENT_S1, RTMP_EVENT_S2}));
    EXPECT_EQ(events.events[0].value, 3u);
    Bytes expectedS1(source.data.begin() + 1, source.data.begin() + 1 + kRtmpHandshakeSize);
    EXPECT_EQ(events.events[1].data, expectedS1);
    EXPECT_EQ(reader.bytesReceived(), 1 + 2 * kRtmpHandshakeSize);
    EXPECT_FALSE(reader.protocolError());
}

TEST_F(RtmpChunkReaderTest, HandshakeVersionOtherThanThreeEndsTheConnection)
{
    struct Case {
        uint8_t version;
        std::vector<int> events;
    } cases[] = {
        {4, {}},
        {2, {RTMP_EVENT_PEER_VERSION, RTMP_EVENT_OLD_VERSION}},
        {0, {RTMP_EVENT_PEER_VERSION, RTMP_EVENT_OLD_VERSION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        RtmpChunkReader fresh;
        ByteSource input;
        EventRecorder recorder;
        fresh.setInput(&ByteSource::pull, &input);
        fresh.setControlEventHandler(&EventRecorder::handle, &recorder);
        input.add(serverHandshake(c.version));
        bool more = true;
        EXPECT_EQ(fresh.nextMessage(&more), nullptr);
        EXPECT_TRUE(fresh.protocolError());
        EXPECT_EQ(recorder.types(), c.events);
        // Nothing more is parsed after the error.
        EXPECT_EQ(fresh.nextMessage(&more), nullptr);
        EXPECT_FALSE(more);
    }
}

TEST_F(RtmpChunkReaderTest, ProtocolErrorIsReportedThroughTheGatewayLoggerNotStandardError)
{
    LogCapture log;
    ::testing::internal::CaptureStderr();
    source.add(serverHandshake(4));
    EXPECT_TRUE(drain().empty());
    ASSERT_TRUE(reader.protocolError());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.count("protocol error from peer: handshake version above 3"), 1);
}

TEST_F(RtmpChunkReaderTest, ChunkStreamIdEncodingsNameTheSameChannel)
{
    handshake();
    // Each id is started in its long encoding, aborted by number, then a
    // fresh message on the same encoding must arrive whole: a wrong decoding
    // would miss the abort and swallow the new header as payload.
    struct Case {
        uint32_t id;
        Bytes basicType0;
    } cases[] = {
        {63, {0x3F}},
        {64, {0x00, 0x00}},
        {319, {0x00, 0xFF}},
        {320, {0x01, 0x00, 0x01}},
        {65599, {0x01, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Bytes start = c.basicType0;
        // Type-0 header: timestamp 1, length 200, type 9, stream 1; one chunk.
        Bytes header = {0, 0, 1, 0, 0, 200, 9, 1, 0, 0, 0};
        start.insert(start.end(), header.begin(), header.end());
        Bytes first = pattern(128, 3);
        start.insert(start.end(), first.begin(), first.end());
        source.add(start);
        source.add(control(RTMP_MSG_ABORT, be32(c.id)));
        Bytes payload = pattern(10, 9);
        source.add(chunked(c.id, RTMP_MSG_AUDIO, 1, 5, payload));
        auto messages = drain();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]->type, RTMP_MSG_AUDIO);
        EXPECT_EQ(Bytes(messages[0]->data(), messages[0]->data() + messages[0]->length()), payload);
        EXPECT_EQ(reader.pendingBytes(), 0u);
    }
}

TEST_F(RtmpChunkReaderTest, HeaderTypesCompressAgainstTheChannelsLastHeader)
{
    handshake();
    // csid 4: type 0 (ts 1000, len 3, type 8, stream 1), type 1 (delta 20,
    // len 2, type 9), type 2 (delta 30), type 3 (new message, delta 30 again).
    Bytes stream = {
        0x04, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x03, 0x08, 0x01, 0x00, 0x00, 0x00, 'a', 'b', 'c',
        0x44, 0x00, 0x00, 0x14, 0x00, 0x00, 0x02, 0x09, 'd', 'e',
        0x84, 0x00, 0x00, 0x1E, 'f', 'g',
        0xC4, 'h', 'i',
    };
    source.step = 1;
    source.add(stream);
    auto messages = drain();
    struct Expected {
        uint32_t timestamp;
        uint8_t type;
        const char* payload;
    } expected[] = {{1000, 8, "abc"}, {1020, 9, "de"}, {1050, 9, "fg"}, {1080, 9, "hi"}};
    ASSERT_EQ(messages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i]->timestamp, expected[i].timestamp);
        EXPECT_EQ(messages[i]->type, expected[i].type);
        EXPECT_EQ(messages[i]->streamId, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(messages[i]->data()), messages[i]->length()),
                  expected[i].payload);
    }
}

TEST_F(RtmpChunkReaderTest, ExtendedTimestampIsReadAfterEveryHeaderOfTheChannel)
{
    handshake();
    struct Case {
        uint32_t timestamp;
        size_t length;
    } cases[] = {{0x01000000, 300}, {0xFFFFFF, 129}, {0xFFFFFE, 300}, {0xFFFFFFFF, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        Bytes payload = pattern(c.length, 5);
        source.add(chunked(6, RTMP_MSG_VIDEO, 1, c.timestamp, payload));
        auto messages = drain();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]->timestamp, c.timestamp);
        EXPECT_EQ(Bytes(messages[0]->data(), messages[0]->data() + messages[0]->length()), payload);
    }
}

TEST_F(RtmpChunkReaderTest, MessageLengthLimitIsTenMebibytes)
{
    handshake();
    source.add(control(RTMP_MSG_SET_CHUNK_SIZE, be32(0x7FFFFFFF)));
    Bytes payload(RtmpChunkReader::kMaxMessageLength, 0x5A);
    source.add(chunked(3, RTMP_MSG_VIDEO, 1, 1, payload, 0x7FFFFFFF));
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->length(), RtmpChunkReader::kMaxMessageLength);
    EXPECT_FALSE(reader.protocolError());

    // One byte more: refused as soon as the header is read.
    Bytes header = {0x03, 0, 0, 2, 0xA0, 0x00, 0x01, 9, 1, 0, 0, 0};
    source.add(header);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(reader.protocolError());
}

TEST_F(RtmpChunkReaderTest, SetChunkSizeChangesIncomingChunkingAndRefusesOutOfRange)
{
    handshake();
    source.add(control(RTMP_MSG_SET_CHUNK_SIZE, be32(4096)));
    Bytes payload = pattern(5000, 1);
    source.add(chunked(3, RTMP_MSG_AUDIO, 1, 1, payload, 4096));
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(reader.chunkSize(), 4096u);
    EXPECT_EQ(Bytes(messages[0]->data(), messages[0]->data() + messages[0]->length()), payload);

    for (uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        RtmpChunkReader fresh;
        ByteSource input;
        fresh.setInput(&ByteSource::pull, &input);
        input.add(serverHandshake());
        input.add(control(RTMP_MSG_SET_CHUNK_SIZE, be32(bad)));
        bool more = true;
        while (fresh.nextMessage(&more) || more) {
        }
        EXPECT_TRUE(fresh.protocolError());
    }
}

TEST_F(RtmpChunkReaderTest, MalformedControlMessagesEndTheConnection)
{
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"set chunk size of 3 bytes", control(RTMP_MSG_SET_CHUNK_SIZE, {0, 0, 1})},
        {"abort of 2 bytes", control(RTMP_MSG_ABORT, {0, 3})},
        {"acknowledgement of 0 bytes", control(RTMP_MSG_ACKNOWLEDGEMENT, {})},
        {"user control of 1 byte", control(RTMP_MSG_USER_CONTROL, {0})},
        {"ping request without its time", control(RTMP_MSG_USER_CONTROL, {0, 6, 0, 0})},
        {"stream begin without its id", control(RTMP_MSG_USER_CONTROL, {0, 0, 0})},
        {"set buffer length of 6 bytes", control(RTMP_MSG_USER_CONTROL, {0, 3, 0, 0, 0, 1})},
        {"window size of 3 bytes", control(RTMP_MSG_WINDOW_ACK_SIZE, {0, 0, 1})},
        {"peer bandwidth without limit type", control(RTMP_MSG_SET_PEER_BANDWIDTH, be32(5000))},
        {"type 7 on chunk stream 2", control(7, {1, 2, 3})},
        {"command on chunk stream 2", control(RTMP_MSG_AMF0_COMMAND, {5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtmpChunkReader fresh;
        ByteSource input;
        EventRecorder recorder;
        fresh.setInput(&ByteSource::pull, &input);
        fresh.setControlEventHandler(&EventRecorder::handle, &recorder);
        input.add(serverHandshake());
        input.add(c.bytes);
        input.add(chunked(3, RTMP_MSG_AUDIO, 1, 1, {1, 2}));
        bool more = true;
        EXPECT_EQ(fresh.nextMessage(&more), nullptr);
        EXPECT_TRUE(fresh.protocolError());
        EXPECT_EQ(recorder.events.size(), 3u); // only the handshake's
    }
}

TEST_F(RtmpChunkReaderTest, ControlMessagesBecomeEventsAndOtherChunkStreamsDeliver)
{
    handshake();
    source.add(control(RTMP_MSG_ACKNOWLEDGEMENT, be32(123456)));
    source.add(control(RTMP_MSG_USER_CONTROL, {0, 6, 0, 0, 0x12, 0x34}));
    source.add(control(RTMP_MSG_WINDOW_ACK_SIZE, be32(5000000)));
    Bytes bandwidth = be32(2500000);
    bandwidth.push_back(2);
    source.add(control(RTMP_MSG_SET_PEER_BANDWIDTH, bandwidth));
    // A control type on another chunk stream is an ordinary message.
    source.add(chunked(3, 7, 0, 0, {9, 9}));
    auto messages = drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->type, 7);

    ASSERT_EQ(events.types(), (std::vector<int>{RTMP_EVENT_ACK_RECEIVED, RTMP_EVENT_USER_CONTROL,
                                                 RTMP_EVENT_WINDOW_SIZE, RTMP_EVENT_PEER_BANDWIDTH}));
    EXPECT_EQ(events.events[0].value, 123456u);
    EXPECT_EQ(events.events[1].value, 6u);
    EXPECT_EQ(events.events[1].data, (Bytes{0, 6, 0, 0, 0x12, 0x34}));
    EXPECT_EQ(events.events[2].value, 5000000u);
    EXPECT_EQ(reader.acknowledgementWindow(), 5000000u);
    EXPECT_EQ(events.events[3].value, 2500000u);
    EXPECT_EQ(events.events[3].limitType, 2);
}

TEST_F(RtmpChunkReaderTest, AcknowledgementGoesOutOnceHalfTheWindowIsUnacknowledged)
{
    handshake();
    // 3073 handshake bytes count too; top up to exactly 125000.
    // Set Chunk Size takes 16 bytes, a one-chunk message 12 plus payload.
    source.add(control(RTMP_MSG_SET_CHUNK_SIZE, be32(200000)));
    Bytes filler = pattern(125000 - 3073 - 16 - 12, 1);
    source.add(chunked(3, RTMP_MSG_VIDEO, 1, 1, filler, 200000));
    drain();
    ASSERT_EQ(reader.bytesReceived(), 125000u);
    reader.decideAcknowledgement();
    EXPECT_TRUE(events.events.empty());

    source.add(chunked(3, RTMP_MSG_VIDEO, 1, 1, {}, 200000));
    drain();
    reader.decideAcknowledgement();
    ASSERT_EQ(events.types(), (std::vector<int>{RTMP_EVENT_QUEUE_ACK}));
    EXPECT_EQ(events.events[0].value, 125012u);
    reader.decideAcknowledgement();
    EXPECT_EQ(events.events.size(), 1u);
}

TEST_F(RtmpChunkReaderTest, ChunkStreamsAndHeldBytesAreCapped)
{
    // Each message announces 1 MiB and sends one chunk: the reader holds 64
    // KiB for each until the held bytes pass the cap.
    auto basicLength = [](uint32_t id) { return id >= 320 ? 3u : id >= 64 ? 2u : 1u; };
    handshake();
    uint32_t fitting = uint32_t(RtmpChunkReader::kMaxPendingBytes / 65536);
    for (uint32_t id = 3; id < 3 + fitting + 1 && !reader.protocolError(); ++id) {
        Bytes start = chunked(id, RTMP_MSG_VIDEO, 1, 1, pattern(1 << 20, 1));
        start.resize(basicLength(id) + 11 + 128);
        source.add(start);
        drain();
        if (id < 3 + fitting) {
            ASSERT_FALSE(reader.protocolError()) << id;
        }
    }
    EXPECT_TRUE(reader.protocolError());

    RtmpChunkReader fresh;
    ByteSource input;
    fresh.setInput(&ByteSource::pull, &input);
    input.add(serverHandshake());
    for (uint32_t id = 3; id < 3 + RtmpChunkReader::kMaxChunkStreams + 1; ++id) {
        Bytes start = chunked(id, RTMP_MSG_VIDEO, 1, 1, pattern(200, 1));
        start.resize(basicLength(id) + 11 + 128);
        input.add(start);
    }
    bool more = true;
    while (fresh.nextMessage(&more) || more) {
    }
    EXPECT_TRUE(fresh.protocolError());
    EXPECT_LE(fresh.pendingBytes(), RtmpChunkReader::kMaxPendingBytes);
}

} // namespace
