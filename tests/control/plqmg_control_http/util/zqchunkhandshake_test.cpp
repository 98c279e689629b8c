// The accepting handshake of the chunk stream writer: the key constants,
// version answers, digest and key positions, the two reply forms, second
// block checks, and the encrypted variant end to end against a connecting
// side built here from the same primitives.
#include "control/plqmg_control_http/util/zqchunkstream.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQInputStream.h"
#include "control/plqmg_control_http/util/zqchunkstream_internal.h"
#include "tests/control/plqmg_control_http/util/chunk_test_client.h"
#include "tests/control/plqmg_control_http/util/chunk_test_session.h"
#include "tests/control/plqmg_control_http/util/chunkstream_test_support.h"

using namespace chunkout;
using namespace zqhandshake;

namespace {

std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// Records the events the writer raises.
struct Events {
    std::vector<std::pair<int, intptr_t>> seen;
    uint8_t inputKey[32] = {};
    ZQChunkOutputStream* writer = nullptr;

    static int handle(void* context, int event, intptr_t arg1, intptr_t)
    {
        Events* self = static_cast<Events*>(context);
        self->seen.push_back({event, arg1});
        if (event == 12) {
            std::memcpy(self->inputKey, reinterpret_cast<const uint8_t*>(arg1), 32);
            if (self->writer != nullptr)
                self->writer->decryptInput(self->inputKey);
        }
        return 0;
    }
    int count(int event) const
    {
        int n = 0;
        for (const auto& e : seen)
            n += e.first == event;
        return n;
    }
};

struct Server {
    Collector collector;
    Events events;
    ZQChunkOutputStream writer;

    explicit Server(uint8_t mode) : writer(mode)
    {
        writer.setSendFunction(&Collector::send, &collector);
        writer.setEventFunction(&Events::handle, &events);
        events.writer = &writer;
    }
    void event(int e, intptr_t a1, intptr_t a2 = 0) { writer.onStreamEvent(e, a1, a2); }
    void block(int e, std::vector<uint8_t>& b, intptr_t a2 = 0) { event(e, reinterpret_cast<intptr_t>(b.data()), a2); }
    // Bytes 1 .. 1536 of the output: our first block.
    std::vector<uint8_t> firstBlock() const
    {
        return std::vector<uint8_t>(collector.out.begin() + 1, collector.out.begin() + 1 + BLOCK);
    }
    std::vector<uint8_t> reply() const
    {
        return std::vector<uint8_t>(collector.out.begin() + 1 + BLOCK, collector.out.begin() + 1 + 2 * BLOCK);
    }
};

bool blockSignedBy(const std::vector<uint8_t>& reply, const uint8_t* answered, Constant key)
{
    uint8_t k[68];
    uint32_t n = combine(key, k);
    uint8_t signingKey[32];
    uint8_t expected[32];
    EXPECT_TRUE(CalcHMACSHA256(answered, 32, k, n, signingKey));
    EXPECT_TRUE(CalcHMACSHA256(reply.data(), BLOCK - 32, signingKey, 32, expected));
    return std::memcmp(expected, reply.data() + BLOCK - 32, 32) == 0;
}

} // namespace

TEST(ZQChunkHandshakeTest, CombinedConstantsMatchTheirChecksums)
{
    const struct {
        Constant which;
        uint32_t length;
        const char* sha256;
    } cases[] = {
        {CONNECTING_KEY, 30, "105283468f210b58288ee6eca2307616240489b629ebbd0e632a8946c00e0b49"},
        {ACCEPTING_KEY, 36, "88077f175bf328d450ad5c9cba78dd9dcb8b00c18aa2f6b71f735f63ae6a4f77"},
        {SUFFIX, 32, "d79a1c78562f69e6c388035dd83c4b1b2e909993a3e3ba26a78ce632c8568f94"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        uint8_t value[68];
        ASSERT_EQ(combine(c.which, value), c.length);
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(value, c.length, digest);
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), hex(c.sha256));
    }
    uint8_t full[68];
    uint8_t part[68];
    ASSERT_EQ(combine(ACCEPTING_FULL, full), 68u);
    combine(ACCEPTING_KEY, part);
    EXPECT_EQ(0, std::memcmp(full, part, 36));
    combine(SUFFIX, part);
    EXPECT_EQ(0, std::memcmp(full + 36, part, 32));
    ASSERT_EQ(combine(CONNECTING_FULL, full), 62u);
    EXPECT_EQ(0, std::memcmp(full + 30, part, 32));
}

TEST(ZQChunkHandshakeTest, VersionAnswers)
{
    struct Case {
        int peer;
        uint8_t mode;
        int answer; // -1: nothing sent
        size_t bytes;
        ZQChunkOutputStream::HandshakeState state;
        int failEvents;
    };
    const Case cases[] = {
        {3, 1, 3, 1 + BLOCK, ZQChunkOutputStream::HS_REPLY, 0},
        {4, 1, -1, 0, ZQChunkOutputStream::HS_DONE, 0},
        {7, 6, -1, 0, ZQChunkOutputStream::HS_DONE, 0},
        {5, 6, -1, 0, ZQChunkOutputStream::HS_DONE, 0},
        {6, 1, 3, 1 + BLOCK, ZQChunkOutputStream::HS_REPLY, 1},
        {6, 2, 6, 1 + BLOCK, ZQChunkOutputStream::HS_REPLY, 0},
        {2, 1, 2, 1, ZQChunkOutputStream::HS_DONE, 0},
        {9, 1, 9, 1 + BLOCK, ZQChunkOutputStream::HS_DONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer * 10 + c.mode);
        Server s(c.mode);
        s.event(6, c.peer);
        pump(s.writer);
        ASSERT_EQ(s.collector.out.size(), c.bytes);
        if (c.answer >= 0) {
            EXPECT_EQ(s.collector.out[0], c.answer);
        }
        EXPECT_EQ(s.writer.handshakeState(), c.state);
        EXPECT_EQ(s.events.count(14), c.failEvents);
        EXPECT_FALSE(s.writer.failed());
        if (c.bytes > 1) {
            std::vector<uint8_t> first = s.firstBlock();
            EXPECT_EQ(std::vector<uint8_t>(first.begin() + 4, first.begin() + 8), (std::vector<uint8_t>{5, 0, 4, 1}));
            uint32_t pos = digestPosition(first.data(), 1);
            uint8_t digest[32];
            ASSERT_TRUE(blockDigest(first.data(), pos, ACCEPTING_KEY, digest));
            EXPECT_EQ(0, std::memcmp(digest, first.data() + pos, 32));
        }
    }
}

TEST(ZQChunkHandshakeTest, DigestAndKeyPositionsStayInRange)
{
    for (int i = 0; i < 200; ++i) {
        Server s(ZQChunkOutputStream::MODE_SCHEME1);
        s.event(6, 6);
        pump(s.writer);
        std::vector<uint8_t> first = s.firstBlock();
        uint32_t digest = digestPosition(first.data(), 1);
        uint32_t key = keyPosition(first.data(), 1);
        ASSERT_GE(digest, 12u);
        ASSERT_LE(digest, 739u);
        ASSERT_GE(key, 772u);
        ASSERT_LE(key, 1403u);
        uint8_t expected[32];
        ASSERT_TRUE(blockDigest(first.data(), digest, ACCEPTING_KEY, expected));
        ASSERT_EQ(0, std::memcmp(expected, first.data() + digest, 32));
    }
}

TEST(ZQChunkHandshakeTest, ReplyFormFollowsThePeersVersionField)
{
    struct Case {
        uint8_t v[4];
        bool digestForm;
    };
    const Case cases[] = {
        {{9, 0, 115, 2}, false}, {{9, 0, 116, 2}, true}, {{3, 0, 1, 1}, true},
        {{3, 0, 0, 1}, false},   {{0, 0, 0, 0}, false},  {{10, 0, 45, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.v[2]));
        Server s(ZQChunkOutputStream::MODE_PLAIN);
        s.event(6, 3);
        std::vector<uint8_t> peer = clientBlock(c.v[0], c.v[1], c.v[2], c.v[3]);
        s.block(7, peer, 1234);
        pump(s.writer);
        ASSERT_EQ(s.collector.out.size(), 1 + 2 * BLOCK);
        EXPECT_EQ(s.writer.handshakeState(), ZQChunkOutputStream::HS_DONE);
        std::vector<uint8_t> reply = s.reply();
        if (c.digestForm) {
            uint32_t pos = digestPosition(peer.data(), 1);
            EXPECT_TRUE(blockSignedBy(reply, peer.data() + pos, ACCEPTING_FULL));
        } else {
            EXPECT_EQ(0, std::memcmp(reply.data(), peer.data(), 4));
            EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 8),
                      (std::vector<uint8_t>{0, 0, 0x04, 0xD2}));
            EXPECT_EQ(0, std::memcmp(reply.data() + 8, peer.data() + 8, BLOCK - 8));
        }
    }
}

TEST(ZQChunkHandshakeTest, SecondBlockChecks)
{
    struct Case {
        const char* name;
        int kind; // 0 echo, 1 signed with the connecting key, 2 tampered
        int failEvents;
    };
    const Case cases[] = {{"echo", 0, 0}, {"signed", 1, 0}, {"tampered", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server s(ZQChunkOutputStream::MODE_PLAIN);
        s.event(6, 3);
        std::vector<uint8_t> peer = clientBlock(9, 0, 124, 2);
        s.block(7, peer);
        pump(s.writer);
        std::vector<uint8_t> second = c.kind == 0 ? s.firstBlock() : clientReply(s.firstBlock(), 1);
        if (c.kind == 0)
            second[5] ^= 0xFF; // the time field of an echo may differ
        if (c.kind == 2)
            second[BLOCK - 1] ^= 1;
        s.block(8, second);
        EXPECT_EQ(s.events.count(14), c.failEvents);
        // A plain peer goes on either way.
        EXPECT_FALSE(s.writer.failed());
    }
}


TEST(ZQChunkHandshakeTest, EncryptedVariantEndToEnd)
{
    Server s(ZQChunkOutputStream::MODE_SCHEME1);
    EncryptedClient client;
    s.event(6, 6);
    s.block(7, client.first);
    pump(s.writer);
    ASSERT_EQ(s.collector.out.size(), 1 + 2 * BLOCK);
    EXPECT_EQ(s.collector.out[0], 6);
    EXPECT_TRUE(s.writer.outputEncrypted());
    std::vector<uint8_t> serverFirst = s.firstBlock();
    ASSERT_TRUE(client.keysFrom(serverFirst));
    uint32_t clientDigest = digestPosition(client.first.data(), 1);
    EXPECT_TRUE(blockSignedBy(s.reply(), client.first.data() + clientDigest, ACCEPTING_FULL));

    std::vector<uint8_t> second = clientReply(serverFirst, 1);
    s.block(8, second);
    ASSERT_EQ(s.events.count(12), 1);
    EXPECT_EQ(s.events.count(14), 0);
    ASSERT_NE(s.writer.inputCipher(), nullptr);

    // The client's encrypted bytes come out of the server's input cipher.
    std::vector<uint8_t> plain = pattern(100);
    std::vector<uint8_t> wire(100);
    int n = 100;
    ASSERT_TRUE(client.out->encrypt(plain.data(), 100, wire.data(), &n));
    ASSERT_TRUE(s.writer.inputCipher()->decrypt(wire.data(), 100, wire.data(), &n));
    EXPECT_EQ(wire, plain);

    // The server's chunks decrypt with the client's input key.
    Queue q;
    ZQChunkStreamRecord* record = new ZQChunkStreamRecord(&Queue::source, &q);
    s.writer.addStream(record, 2, nullptr);
    q.push(20, 0, 0, pattern(300, 9));
    size_t start = s.collector.out.size();
    EXPECT_EQ(pump(s.writer).size(), 1u);
    std::vector<uint8_t> chunks(s.collector.out.begin() + start, s.collector.out.end());
    n = static_cast<int>(chunks.size());
    ASSERT_TRUE(client.in->decrypt(chunks.data(), n, chunks.data(), &n));
    std::vector<Chunk> decoded = decode(chunks);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0].length, 300u);
    EXPECT_EQ(chunks[decoded[2].dataOffset], pattern(300, 9)[256]);
    s.writer.closeStream(record);
    pump(s.writer);
}

TEST(ZQChunkHandshakeTest, FailedAgreedKeyExchangeStopsTheWriter)
{
    struct Case {
        const char* name;
        bool badFirstDigest;
        bool badSecond;
        bool zeroBlock;
    };
    const Case cases[] = {
        {"tampered first block digest", true, false, false},
        {"tampered second block", false, true, false},
        {"all-zero first block", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server s(ZQChunkOutputStream::MODE_SCHEME1);
        EncryptedClient client;
        if (c.badFirstDigest)
            client.first[digestPosition(client.first.data(), 1)] ^= 1;
        if (c.zeroBlock)
            std::fill(client.first.begin(), client.first.end(), 0);
        s.event(6, 6);
        pump(s.writer);
        s.block(7, client.first);
        pump(s.writer);
        if (c.badSecond) {
            ASSERT_EQ(s.collector.out.size(), 1 + 2 * BLOCK);
            std::vector<uint8_t> second = clientReply(s.firstBlock(), 1);
            second[10] ^= 1;
            s.block(8, second);
        }
        ASSERT_GE(s.events.count(14), 1);
        EXPECT_EQ(s.events.seen.back().first, 14);
        EXPECT_EQ(s.events.seen.back().second, 1);
        EXPECT_TRUE(s.writer.failed());
        EXPECT_EQ(s.events.count(12), 0);
        size_t before = s.collector.out.size();
        Queue q;
        ZQChunkStreamRecord* record = new ZQChunkStreamRecord(&Queue::source, &q);
        s.writer.addStream(record, 2, nullptr);
        q.push(20, 0, 0, pattern(10));
        pump(s.writer);
        EXPECT_EQ(s.collector.out.size(), before);
        s.writer.closeStream(record);
        q.messages.clear();
        pump(s.writer);
    }
}

TEST(ZQChunkHandshakeTest, InputStreamSwitchTakesTheEncryptedVersions)
{
    struct Case {
        uint8_t version;
        bool on;
        bool error;
        bool blocks;
    };
    const Case cases[] = {
        {6, true, false, true},  {7, true, false, false}, {5, true, true, false},
        {8, true, true, false},  {6, false, true, false}, {3, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version) * 2 + c.on);
        ZQInputStream input;
        input.getChunkInputStream().setEncryptedVariant(c.on);
        std::vector<uint8_t> wire = {c.version};
        if (c.blocks)
            wire.resize(1 + 2 * BLOCK, 7);
        // One Set Chunk Size and one message on chunk stream 3.
        const uint8_t tail[] = {0x03, 0, 0, 0, 0, 0, 2, 20, 0, 0, 0, 0, 'h', 'i'};
        wire.insert(wire.end(), tail, tail + sizeof tail);
        ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(wire.size()), nullptr));
        std::memcpy(block->getData(), wire.data(), wire.size());
        ZQBuffer buffer;
        buffer.set(block, 0, static_cast<uint32_t>(wire.size()));
        input.setBuffer(buffer);
        bool more = false;
        bool error = false;
        bool got = input.getMessage(more, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(got, !c.error);
    }
}

TEST(ZQChunkHandshakeTest, InputStreamDecryptsAfterTheInputKey)
{
    // Encrypted variant through the real input stream: the server side's
    // event handler routes the input stream's events to the writer and
    // installs the input cipher on event 12.
    struct Owner {
        ZQInputStream input;
        Collector collector;
        ZQChunkOutputStream writer{ZQChunkOutputStream::MODE_SCHEME1};
        int fails = 0;
        static int handle(void* context, int event, intptr_t a1, intptr_t a2)
        {
            Owner* self = static_cast<Owner*>(context);
            if (event == 12) {
                self->writer.decryptInput(reinterpret_cast<const uint8_t*>(a1));
                self->input.getChunkInputStream().setInputCipher(self->writer.inputCipher());
            } else if (event == 14) {
                ++self->fails;
            } else if (event != 5) {
                self->writer.onStreamEvent(event, a1, a2);
            }
            return 0;
        }
    } owner;
    owner.input.getChunkInputStream().setEncryptedVariant(true);
    owner.input.getChunkInputStream().setEventHandler(&Owner::handle, &owner);
    owner.writer.setSendFunction(&Collector::send, &owner.collector);
    owner.writer.setEventFunction(&Owner::handle, &owner);

    auto feed = [&](const std::vector<uint8_t>& bytes) {
        ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(bytes.size()), nullptr));
        std::memcpy(block->getData(), bytes.data(), bytes.size());
        ZQBuffer buffer;
        buffer.set(block, 0, static_cast<uint32_t>(bytes.size()));
        owner.input.setBuffer(buffer);
        std::vector<ZQMessagePtr> got;
        bool more = true;
        bool error = false;
        while (more && owner.input.getMessage(more, error))
            got.push_back(owner.input.detachMessage());
        EXPECT_FALSE(error);
        return got;
    };
    EncryptedClient client;
    std::vector<uint8_t> hello = {6};
    hello.insert(hello.end(), client.first.begin(), client.first.end());
    EXPECT_TRUE(feed(hello).empty());
    pump(owner.writer);
    ASSERT_EQ(owner.collector.out.size(), 1 + 2 * BLOCK);
    std::vector<uint8_t> serverFirst(owner.collector.out.begin() + 1, owner.collector.out.begin() + 1 + BLOCK);
    ASSERT_TRUE(client.keysFrom(serverFirst));
    std::vector<uint8_t> rest = clientReply(serverFirst, 1);
    const uint8_t message[] = {0x03, 0, 0, 0, 0, 0, 5, 20, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> secret(message, message + sizeof message);
    int n = static_cast<int>(secret.size());
    ASSERT_TRUE(client.out->encrypt(secret.data(), n, secret.data(), &n));
    rest.insert(rest.end(), secret.begin(), secret.end());
    std::vector<ZQMessagePtr> got = feed(rest);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0]->getData()), 5), "hello");
    EXPECT_EQ(owner.fails, 0);
}

TEST(ZQChunkHandshakeTest, SessionClosesOnAFailedAgreedExchangeAndLogsNoPayload)
{
    // A version-6 peer whose first block's digest was tampered with: the
    // session closes and nothing is sent in clear.
    {
        TestSession session(ZQChunkOutputStream::MODE_SCHEME1);
        EncryptedClient client;
        client.first[digestPosition(client.first.data(), 1)] ^= 1;
        std::vector<uint8_t> hello = {6};
        hello.insert(hello.end(), client.first.begin(), client.first.end());
        EXPECT_FALSE(session.onData(hello.data(), hello.size()));
        EXPECT_TRUE(session.mustClose);
        EXPECT_TRUE(session.takeOutput().empty());
        EXPECT_TRUE(session.log.empty());
    }
    // Bad input after a connect carrying a password: the line names counts
    // and state, never the bytes.
    TestSession session(ZQChunkOutputStream::MODE_PLAIN);
    std::vector<uint8_t> wire = {4, 0x03, 0, 0, 0, 0, 0, 20, 20, 0, 0, 0, 0};
    const char secret[] = "\x02\x00\x07" "connect" "password=hunter2";
    wire.insert(wire.end(), secret, secret + 20);
    const uint8_t bad[] = {0x02, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0};
    wire.insert(wire.end(), bad, bad + sizeof bad);
    int messages = 0;
    session.onMessage = [&](TestSession&, ZQMessage&) { ++messages; };
    EXPECT_FALSE(session.onData(wire.data(), wire.size()));
    EXPECT_EQ(messages, 1);
    ASSERT_EQ(session.log.size(), 1u);
    EXPECT_EQ(session.log[0].find("hunter2"), std::string::npos);
    EXPECT_NE(session.log[0].find(std::to_string(wire.size()) + " bytes"), std::string::npos);
}
