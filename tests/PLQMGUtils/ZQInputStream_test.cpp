// The chunk input stream: version bytes and handshake, chunk headers and
// timestamps, protocol control messages, acknowledgements, splits of the
// input at every place, and the bounds on what a peer may make it hold.
#include "PLQMGUtils/ZQInputStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "tests/PLQMGUtils/chunk_test_encoder.h"
#include "tests/PLQMGUtils/chunk_test_harness.h"

using chunktest::Encoder;
using chunktest::Harness;
using chunktest::pattern;

namespace {

// Copies up to the terminating zero and leaves it out, so it suits text without zero bytes.
std::vector<uint8_t> bytesOf(const char* s)
{
    return std::vector<uint8_t>(s, s + strlen(s));
}

// A session with everything the stream knows: handshake, a chunk-size
// change, several chunk streams in all header forms, interleaved chunks,
// extended timestamps and every protocol control message.
std::vector<uint8_t> recordedSession()
{
    Encoder e;
    // Nine messages follow the handshake besides the control traffic: one of 300 bytes, three on
    // chunk stream 4, one each on 300, 70 and 3, and the interleaved pair.
    e.handshake(3);
    e.message(3, 20, 0, 0, pattern(300, 1));
    e.setChunkSize(4096);
    e.message(4, 9, 1000, 1, pattern(10000, 2));
    // The last argument picks the header form. Form 1 leaves out the stream id, and form 2 also
    // leaves out length and type, so the next message must again be 5000 bytes of type 9.
    e.message(4, 9, 40, 1, pattern(5000, 3), 1);
    e.message(4, 9, 40, 1, pattern(5000, 4), 2);
    e.control(5, Encoder::u32(2500000));
    e.control(6, {0, 0x26, 0x25, 0xA0, 2});
    e.control(4, {0, 6, 0, 0, 0, 9});
    e.control(3, Encoder::u32(12345));
    e.control(7, {1, 2, 3});
    // Chunk stream ids above 63 do not fit the one-byte basic header. The timestamp is above
    // 0xFFFFFF and needs the extended field, and 6000 bytes at chunk size 4096 take two chunks.
    e.message(300, 8, 0x1234567, 1, pattern(6000, 5));
    e.message(70, 18, 77, 3, bytesOf("meta"));
    e.message(3, 20, 5, 0, {});
    // Two messages interleaved chunk by chunk at chunk size 128.
    e.setChunkSize(128);
    // Two separate encoders, both at the default chunk size, produce the messages whole so that
    // their chunks can be cut apart and mixed.
    Encoder a, b;
    a.message(6, 8, 10, 1, pattern(300, 6));
    b.message(7, 9, 20, 1, pattern(300, 7));
    // a: 12-byte header + 128, 1 + 128, 1 + 44; b likewise.
    size_t aCuts[] = {140, 129, 45}, bCuts[] = {140, 129, 45};
    size_t ai = 0, bi = 0;
    // The chunks go out as a, b, a, b, a, b. The reader has to keep separate progress for each
    // chunk stream, and message a is complete before b.
    for (int i = 0; i < 3; ++i) {
        e.out.insert(e.out.end(), a.out.begin() + ai, a.out.begin() + ai + aCuts[i]);
        ai += aCuts[i];
        e.out.insert(e.out.end(), b.out.begin() + bi, b.out.begin() + bi + bCuts[i]);
        bi += bCuts[i];
    }
    return e.out;
}

// Resident memory of this process in KiB, or -1 when the line is not found, which the caller must
// check.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

// Each row sends its prefix and one message, and states which version bytes are accepted, which
// one brings a handshake and which leave acknowledgements off.
TEST(ZQInputStreamTest, VersionTable)
{
    struct Case {
        std::vector<uint8_t> prefix;
        bool handshake;
        // Event codes in the order raised. Code 6 carries a version byte in arg1, 3 follows it for
        // versions below 3, and 7 and 8 stand for the two handshake blocks.
        std::vector<int> events;
        std::vector<intptr_t> versions;
        bool acks;
        bool error;
    };
    // A zero byte does not end the version phase, so {0, 2} reports two versions. 0x86 is read as
    // a signed byte, 134 - 256 = -122, and takes the same path as 1 and 2, while 0x7F stays
    // positive and fails like 5 and 6.
    const Case cases[] = {
        {{0, 2}, false, {6, 3, 6, 3}, {0, 2}, false, false},
        {{2}, false, {6, 3}, {2}, false, false},
        {{1}, false, {6, 3}, {1}, false, false},
        {{0x86}, false, {6, 3}, {-122}, false, false},
        {{3}, true, {6, 7, 8}, {3}, true, false},
        {{4}, false, {6}, {4}, true, false},
        {{6}, false, {}, {}, true, true},
        {{5}, false, {}, {}, true, true},
        {{0x7F}, false, {}, {}, true, true},
    };
    for (const Case& c : cases) {
        // The last prefix byte names the row, as the first row has two.
        SCOPED_TRACE(int(c.prefix.back()));
        Encoder e;
        e.out = c.prefix;
        // 3072 bytes are the two handshake blocks of 1536 bytes each.
        if (c.handshake)
            for (int i = 0; i < 3072; ++i)
                e.byte(static_cast<uint8_t>(i));
        e.message(3, 20, 7, 1, bytesOf("hello"));
        Harness h;
        h.feed(e.out);
        EXPECT_EQ(h.failed, c.error);
        EXPECT_EQ(h.stream.getChunkInputStream().hasError(), c.error);
        EXPECT_EQ(h.eventCodes(), c.events);
        std::vector<intptr_t> versions;
        for (const chunktest::Event& ev : h.events)
            if (ev.event == 6)
                versions.push_back(ev.arg1);
        EXPECT_EQ(versions, c.versions);
        EXPECT_EQ(h.stream.getChunkInputStream().acknowledgementsOn(), c.acks);
        // ASSERT rather than EXPECT, because the lines below index the first message.
        ASSERT_EQ(h.messages.size(), c.error ? 0u : 1u);
        if (!c.error) {
            EXPECT_EQ(h.messages[0].payload, bytesOf("hello"));
            EXPECT_EQ(h.messages[0].timestamp, 7u);
        }
    }
}

TEST(ZQInputStreamTest, HandshakeBlocksAreReportedWithTheirBytes)
{
    Encoder e;
    e.handshake(3);
    // Marks the first byte of each block, at offsets 1 and 1537, so that the events can be told
    // apart by arg1.
    e.out[1] = 0xAB;
    e.out[1 + 1536] = 0xCD;
    Harness h;
    // The pieces add up to 3073 bytes. The first block arrives as 700 + 836, and the second begins
    // with a single byte on its own.
    h.feedSplit(e.out, {1, 700, 836, 1, 1535});
    ASSERT_EQ(h.events.size(), 3u);
    EXPECT_EQ(h.events[1].event, 7);
    EXPECT_EQ(h.events[1].arg1, 0xAB);
    EXPECT_EQ(h.events[2].event, 8);
    EXPECT_EQ(h.events[2].arg1, 0xCD);
    EXPECT_EQ(h.stream.getChunkInputStream().getReceived(), 3073u);
}

TEST(ZQInputStreamTest, TimestampsAcrossHeaderForms)
{
    Encoder e;
    // Version 4 is followed directly by chunks, as the version table shows, so the tests that
    // start with this byte need no handshake.
    e.byte(4);
    e.message(3, 9, 1000, 1, pattern(10, 1));
    e.message(3, 9, 30, 1, pattern(10, 2), 1);
    e.message(3, 9, 30, 1, pattern(10, 3), 2);
    // A 0-byte header at a message start adds the stored delta again.
    e.basic(3, 3);
    auto p = pattern(10, 4);
    e.out.insert(e.out.end(), p.begin(), p.end());
    // Type 0 resets to the absolute value.
    e.message(3, 9, 5, 1, pattern(10, 5));
    Harness h;
    h.feed(e.out);
    ASSERT_EQ(h.messages.size(), 5u);
    // 1000 is absolute, the next three each add 30, and the last header sets 5 although that is
    // lower than the time before it.
    const uint32_t expected[] = {1000, 1030, 1060, 1090, 5};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(h.messages[i].timestamp, expected[i]) << i;
}

// 0x1000000 is one more than the three-byte timestamp field can hold, which forces the extended
// field.
TEST(ZQInputStreamTest, ExtendedTimestampsOnContinuationAndZeroByteHeaders)
{
    Encoder e;
    e.byte(4);
    // 300 bytes: the continuation chunks carry the extended field too.
    e.message(3, 9, 0x1000000, 1, pattern(300, 1));
    // A 0xC0 header at the next message start: extended field follows and
    // its value is added again.
    for (int n : {128, 128, 44}) {
        // The three chunks, 128 + 128 + 44 = 300 bytes, form one message that inherits length and
        // type. Each carries the extended field, but only the one that starts the message adds it,
        // giving 0x2000000 and not more.
        e.basic(3, 3);
        e.be(0x1000000, 4);
        e.out.insert(e.out.end(), n, 0x55);
    }
    Harness h;
    h.feed(e.out);
    ASSERT_FALSE(h.failed);
    ASSERT_EQ(h.messages.size(), 2u);
    EXPECT_EQ(h.messages[0].timestamp, 0x1000000u);
    EXPECT_EQ(h.messages[0].payload, pattern(300, 1));
    EXPECT_EQ(h.messages[1].timestamp, 0x2000000u);
    EXPECT_EQ(h.messages[1].length, 300u);
}

TEST(ZQInputStreamTest, ControlTypesOnOtherChunkStreamsAreOrdinaryMessages)
{
    Encoder e;
    e.byte(4);
    // The payload is four zero bytes. As a real chunk-size message this would be the error state,
    // so an unchanged size of 128 shows that type 1 was not acted on.
    for (uint8_t type = 1; type <= 7; ++type)
        e.message(3, type, type, 0, Encoder::u32(0));
    Harness h;
    h.feed(e.out);
    ASSERT_EQ(h.messages.size(), 7u);
    for (uint8_t type = 1; type <= 7; ++type)
        EXPECT_EQ(h.messages[type - 1].type, type);
    // The one event is the version byte.
    EXPECT_TRUE(h.events.size() == 1u);
    EXPECT_EQ(h.stream.getChunkInputStream().getChunkSize(), 128u);
}

TEST(ZQInputStreamTest, SetChunkSize)
{
    Encoder e;
    e.byte(4);
    e.setChunkSize(4096);
    // 5000 bytes at the new size are two chunks of 4096 and 904. A reader still at 128 would take
    // payload bytes for headers.
    e.message(3, 9, 0, 1, pattern(5000, 1));
    Harness h;
    h.feed(e.out);
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].payload, pattern(5000, 1));
    EXPECT_EQ(h.stream.getChunkInputStream().getChunkSize(), 4096u);
    // 1 + (1 + 11 + 4) + (1 + 11 + 4096) + (1 + 904).
    EXPECT_EQ(e.out.size(), 5030u);

    // Zero would stall the reader, the top bit is out of range: both are
    // the error state.
    for (uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        Encoder z;
        z.byte(4);
        z.control(1, Encoder::u32(bad));
        // A well-formed message after the bad size shows that reading stops there, since no
        // message may come out.
        z.message(3, 9, 0, 1, pattern(10, 1));
        Harness hz;
        hz.feed(z.out);
        EXPECT_TRUE(hz.failed);
        EXPECT_TRUE(hz.messages.empty());
    }
}

TEST(ZQInputStreamTest, AbortHandsOutThePartialMessageFlagged)
{
    Encoder e;
    e.byte(4);
    // Only the first chunk (12-byte header + 128).
    e.partialMessage(5, 9, 3, 1, pattern(300, 1), 140);
    // The payload of the abort names the chunk stream whose message is dropped, here 5.
    e.control(2, Encoder::u32(5));
    e.message(5, 9, 4, 1, bytesOf("next"));
    Harness h;
    h.feed(e.out);
    ASSERT_EQ(h.messages.size(), 2u);
    EXPECT_EQ(h.messages[0].aborted, 1u);
    // An aborted message keeps its announced length of 300, while its payload holds just the 128
    // bytes received. Users of such a message must go by the fill and not by the length.
    EXPECT_EQ(h.messages[0].length, 300u);
    EXPECT_EQ(h.messages[0].payload.size(), 128u);
    EXPECT_EQ(h.messages[1].aborted, 0u);
    EXPECT_EQ(h.messages[1].payload, bytesOf("next"));
    // The partial message no longer counts as pending once it was handed out.
    EXPECT_EQ(h.stream.getChunkInputStream().pendingBytes(), 0u);
}

TEST(ZQInputStreamTest, AcknowledgementAfterMoreThanHalfTheWindow)
{
    Encoder e;
    e.byte(4);
    e.message(3, 9, 0, 1, pattern(200000, 1));
    Harness h;
    // 125000 bytes is exactly half the starting window and not yet enough. The single byte fed
    // next passes the half and makes the acknowledgement due.
    h.feed(e.out.data(), 125000);
    EXPECT_EQ(h.stream.getChunkInputStream().getReceived(), 125000u);
    EXPECT_EQ(h.eventCodes(), std::vector<int>({6}));
    h.feed(e.out.data() + 125000, 1);
    ASSERT_EQ(h.eventCodes(), std::vector<int>({6, 1}));
    // The acknowledgement carries the total received so far, including the version byte, as four
    // big-endian bytes.
    EXPECT_EQ(h.events[1].payload, Encoder::u32(125001));
    EXPECT_EQ(h.stream.getChunkInputStream().getAcknowledged(), 125001u);
    // Without acknowledgements (version 2) nothing is ever due.
    Encoder old;
    old.byte(2);
    old.message(3, 9, 0, 1, pattern(200000, 1));
    Harness ho;
    ho.feed(old.out);
    EXPECT_EQ(ho.eventCodes(), std::vector<int>({6, 3}));
}

TEST(ZQInputStreamTest, ControlMessagesRaiseTheirEvents)
{
    Encoder e;
    e.byte(4);
    e.control(5, Encoder::u32(1000));
    e.control(6, {0, 0, 0x10, 0, 1});
    e.control(4, {0, 6, 0, 0, 0, 9});
    e.control(3, Encoder::u32(77));
    // Type 0x87 is accepted and raises event 11 with its type, whereas types 0 and 8 are the error
    // state in the next test.
    e.control(0x87, {9});
    // The 900 bytes take eight chunks, 12 + 7 + 900 = 919 bytes on the wire. With the 81 bytes
    // before them the buffer is 1000 bytes, above half the window of 1000 set earlier.
    e.message(3, 20, 0, 0, pattern(900, 1));
    Harness h;
    h.feed(e.out);
    ASSERT_FALSE(h.failed);
    EXPECT_EQ(h.stream.getChunkInputStream().getWindow(), 1000u);
    // The window check right after the size message finds 17 + 21 bytes
    // below 500; the buffer's check after the 900-byte message does not.
    std::vector<int> expected = {6, 10, 9, 5, 2, 11, 1};
    EXPECT_EQ(h.eventCodes(), expected);
    EXPECT_EQ(h.events[1].arg1, 1000);
    EXPECT_EQ(h.events[2].payload, std::vector<uint8_t>({0, 0, 0x10, 0, 1}));
    EXPECT_EQ(h.events[3].payload, std::vector<uint8_t>({0, 6, 0, 0, 0, 9}));
    EXPECT_EQ(h.events[5].type, 0x87);
}

TEST(ZQInputStreamTest, MalformedControlMessagesAreTheErrorState)
{
    struct Case {
        const char* name;
        uint8_t type;
        std::vector<uint8_t> payload;
    };
    // The short payloads lack bytes their type needs, such as four of the five for bandwidth. The
    // unknown types carry four bytes, so there it is the type that fails.
    const Case cases[] = {
        {"short chunk size", 1, {0, 0, 1}},     {"short abort", 2, {0}},
        {"short acknowledgement", 3, {}},      {"short user control", 4, {6}},
        {"short window", 5, {0, 0, 0}},         {"short bandwidth", 6, {0, 0, 0, 1}},
        {"unknown type", 8, {0, 0, 0, 0}},      {"unknown type 0", 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        e.byte(4);
        e.control(c.type, c.payload);
        Harness h;
        h.feed(e.out);
        EXPECT_TRUE(h.failed);
        // Sticky: later input gives nothing.
        bool more = true, error = false;
        // Both flags start with the opposite of what is expected, so getMessage has to set them
        // itself on this path.
        EXPECT_FALSE(h.stream.getMessage(more, error));
        EXPECT_FALSE(more);
        EXPECT_TRUE(error);
    }
}

TEST(ZQInputStreamTest, ZeroLengthMessageIsCompleteAfterItsHeader)
{
    Encoder e;
    e.byte(4);
    e.message(3, 20, 1, 0, {});
    Harness h;
    h.feed(e.out);
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].length, 0u);
    // One version byte and a 12-byte header are all the input. No payload byte follows that could
    // trigger completion, so the header has to do it.
    EXPECT_EQ(e.out.size(), 13u);
}

// The result must not depend on how the input is cut. The session parsed in one piece is the
// reference for the byte-by-byte and the random runs.
TEST(ZQInputStreamTest, WholeByteByByteAndRandomSplitsAgree)
{
    std::vector<uint8_t> session = recordedSession();
    Harness whole;
    whole.feed(session);
    ASSERT_FALSE(whole.failed);
    ASSERT_EQ(whole.messages.size(), 9u);
    // The third message on chunk stream 4: 1000 + 40 + 40.
    EXPECT_EQ(whole.messages[3].timestamp, 1080u);
    EXPECT_EQ(whole.messages[4].timestamp, 0x1234567u);
    EXPECT_EQ(whole.messages[4].payload, pattern(6000, 5));
    // Handshake timing varies with the split; compare without it.
    auto strip = [](std::vector<chunktest::Event> ev) {
        for (auto& e : ev)
            if (e.event == 7)
                e.arg2 = 0;
        return ev;
    };

    Harness single;
    single.feedSplit(session, std::vector<size_t>(session.size(), 1));
    EXPECT_EQ(single.messages, whole.messages);
    // Only the number of events is compared here; the random rounds below compare them one by one.
    EXPECT_EQ(strip(single.events).size(), strip(whole.events).size());

    // The fixed seed gives the same splits on each run, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<size_t> sizes;
        size_t total = 0;
        while (total < session.size()) {
            // Odd rounds use pieces of 1 to 50 bytes, which often cut inside headers, and even
            // rounds pieces of up to 3000. The last piece may reach past the end of the session.
            size_t n = 1 + random() % (round % 2 ? 50 : 3000);
            sizes.push_back(n);
            total += n;
        }
        Harness split;
        split.feedSplit(session, sizes);
        EXPECT_FALSE(split.failed);
        EXPECT_EQ(split.messages, whole.messages);
        // Acknowledgements depend on where buffers end; every other event
        // comes in the same order with the same arguments.
        auto withoutAcks = [&](const std::vector<chunktest::Event>& ev) {
            std::vector<chunktest::Event> kept;
            for (const auto& e : strip(ev))
                if (e.event != 1)
                    kept.push_back(e);
            return kept;
        };
        EXPECT_EQ(withoutAcks(split.events), withoutAcks(whole.events));
    }
}

TEST(ZQInputStreamTest, PartialMessagesAreHandedOutOnce)
{
    Encoder e;
    e.byte(4);
    Encoder m;
    m.message(9, 9, 0, 1, pattern(1000, 1));
    // The 200 bytes are a 12-byte header, a chunk of 128, a one-byte header and 59 bytes of the
    // second chunk.
    e.out.insert(e.out.end(), m.out.begin(), m.out.begin() + 200);
    Harness h;
    h.feed(e.out);
    void* cursor = nullptr;
    ZQMessagePtr partial = h.stream.getPartialMessage(cursor);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->getLength(), 1000u);
    // The fill is 128 and not 187, because the 59 bytes of the unfinished second chunk are not
    // counted yet.
    EXPECT_EQ(partial->getFill(), 128u);
    // A null cursor starts the walk over, and even then the message handed out before is not
    // returned again.
    cursor = nullptr;
    EXPECT_FALSE(h.stream.getPartialMessage(cursor));
    // The rest completes the same message.
    h.feed(m.out.data() + 200, m.out.size() - 200);
    ASSERT_EQ(h.messages.size(), 1u);
    // The pointer taken earlier refers to the message still being filled, so its holder sees the
    // fill grow to 1000.
    EXPECT_EQ(partial->getFill(), 1000u);
}

TEST(ZQInputStreamTest, BoundsEndInTheErrorState)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
    };
    std::vector<Case> cases;
    {
        Encoder e;
        e.byte(4);
        // One more chunk stream than the 512 allowed. Each message is complete after its one byte,
        // so it is the number of streams that fails and not the amount pending.
        for (uint32_t id = 3; id < 3 + 513; ++id)
            e.message(id, 9, 0, 1, pattern(1, 1));
        cases.push_back({"513 chunk streams", e.out});
    }
    {
        Encoder e;
        e.byte(4);
        e.basic(0, 3);
        e.be(0, 3);
        // One byte more than 10 MiB (0xA00000). The input ends with the header, so the length must
        // be refused before any payload is seen.
        e.be(0xA00001, 3);
        e.byte(9);
        e.le32(1);
        cases.push_back({"message over 10 MiB", e.out});
    }
    {
        // 10 MiB announced on 400 streams, one byte each: 400 x 64 KiB
        // passes 24 MiB.
        Encoder e;
        e.byte(4);
        for (uint32_t id = 3; id < 403; ++id) {
            e.basic(0, id);
            e.be(0, 3);
            e.be(0xA00000, 3);
            e.byte(9);
            e.le32(1);
            e.byte(0);
        }
        cases.push_back({"24 MiB in progress", e.out});
    }
    {
        Encoder e;
        e.byte(4);
        e.partialMessage(3, 9, 0, 1, pattern(300, 1), 140);
        // Continuation with a full header announcing less than received.
        e.basic(1, 3);
        e.be(0, 3);
        // 100 is less than the 128 bytes already held, so the number of bytes still to come would
        // be negative.
        e.be(100, 3);
        e.byte(9);
        cases.push_back({"length below received", e.out});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.feed(c.input);
        EXPECT_TRUE(h.failed);
        // The bound on pending bytes holds in the error state as well.
        EXPECT_LE(h.stream.getChunkInputStream().pendingBytes(), ZQChunkInputStream::MAX_PENDING_BYTES);
    }
}

TEST(ZQInputStreamTest, ManyStreamsAnnouncingTenMiBStayFarBelowTheirClaims)
{
    long before = residentKiB();
    // Stops the test when the memory reading failed, as the difference below would mean nothing.
    ASSERT_GT(before, 0);
    Encoder e;
    e.byte(4);
    for (uint32_t id = 3; id < 3 + 512; ++id) {
        e.basic(0, id);
        e.be(0, 3);
        e.be(0xA00000, 3);
        e.byte(9);
        e.le32(1);
        e.byte(1);
    }
    Harness h;
    h.feed(e.out);
    // The first reading was taken before the encoder and the harness existed, so the growth
    // includes the input itself. The limit is in KiB and amounts to 40 MiB.
    long grown = residentKiB() - before;
    EXPECT_LT(grown, 40 * 1024);
    EXPECT_LE(h.stream.getChunkInputStream().pendingBytes(), ZQChunkInputStream::MAX_PENDING_BYTES);
}
