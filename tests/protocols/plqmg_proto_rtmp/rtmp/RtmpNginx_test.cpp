// The wire layer against a real RTMP server: nginx with the Debian RTMP
// module, started on 127.0.0.1 with a configuration of the test's own. The
// test plays the connection engine over a plain socket: handshake,
// "connect", "createStream", "publish" and more than 5 MB of audio, then
// checks that tshark's RTMP dissector decodes the session cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestSupport.h"

using namespace rtmptest;

namespace {

// Backs one chunk channel by pull: the writer calls take with the queue as its context and gets
// the oldest message, ownership included, or null when nothing waits. There is no lock, since the
// thread that fills the queue also runs the writer.
struct MessageQueue {
    std::deque<RtmpMessagePtr> messages;
    static RtmpMessagePtr take(void* context)
    {
        auto* self = static_cast<MessageQueue*>(context);
        if (self->messages.empty())
            return nullptr;
        RtmpMessagePtr m = std::move(self->messages.front());
        self->messages.pop_front();
        return m;
    }
};

// A command from the server, kept past the life of its message. The payload is the whole body,
// name and transaction id included, so a test parses it again from the start.
struct Received {
    std::string name;
    int32_t transactionId;
    uint32_t streamId;
    Bytes payload;
};

// The engine's part, in one thread: writer output to the socket, socket
// input to the reader, control events to the writer.
class Session {
public:
    // Takes ownership of the socket, which the destructor closes. The writer and reader keep
    // pointers to this object and its members, so a Session has to stay at one address. Commands
    // and media get separate channels of equal weight.
    explicit Session(int fd_) : fd(fd_)
    {
        writer.setOutput(&Session::output, this);
        reader.setInput(&ByteSource::pull, &input);
        reader.setControlEventHandler(&Session::event, this);
        commands = writer.registerChannel(&MessageQueue::take, &commandQueue, RtmpChunkWriter::kDefaultWeight);
        media = writer.registerChannel(&MessageQueue::take, &mediaQueue, RtmpChunkWriter::kDefaultWeight);
    }
    ~Session() { close(fd); }

    // Runs the pipes until done() holds; false on a deadline, a closed
    // connection or a protocol error.
    bool runUntil(const std::function<bool()>& done, int seconds, std::string* why)
    {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (Clock::now() > deadline) {
                *why = "deadline passed";
                return false;
            }
            bool wrote = true;
            bool produced = false;
            // Moves writer output into pending until a round writes nothing or 256 KB are waiting,
            // which bounds the buffer when the server reads slowly. The last round may go past
            // that mark.
            while (wrote && pending.size() < 262144) {
                writer.produce(&wrote);
                produced = produced || wrote;
            }
            if (!pending.empty()) {
                // A blocking send could leave both sides waiting for the other to read, so a full
                // socket buffer only ends this attempt and the loop goes on to receive.
                // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that ends
                // the test program.
                ssize_t n = send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    // Only the n bytes the kernel took are recorded and erased. After a partial
                    // send the rest stays at the front of pending and enters the capture once,
                    // when it goes out.
                    record(true, pending.data(), size_t(n));
                    pending.erase(pending.begin(), pending.begin() + n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    *why = "send failed";
                    return false;
                }
            }
            // POLLOUT is asked for only while bytes wait; an idle socket is nearly always
            // writable, and poll would return at once and spin.
            pollfd p{fd, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
            // No wait after a round that produced output, 20 ms when there is nothing to send, 5
            // ms when unsent bytes remain. A failed poll, such as one cut short by a signal, goes
            // back to the deadline check.
            if (poll(&p, 1, produced ? 0 : pending.empty() ? 20 : 5) < 0)
                continue;
            // Hang-up and error are read too, so that recv reports them as n <= 0 and the run ends
            // instead of looping until the deadline.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buffer[65536];
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    *why = "connection closed by the server";
                    return false;
                }
                record(false, buffer, size_t(n));
                input.add(Bytes(buffer, buffer + n));
                bool more = true;
                // One read can complete several messages or none, so the reader is drained before
                // it decides on an acknowledgement and before its error state is checked.
                while (RtmpMessagePtr m = reader.nextMessage(&more))
                    dispatch(*m);
                reader.decideAcknowledgement();
                if (reader.protocolError()) {
                    *why = "protocol error";
                    return false;
                }
            }
        }
        return true;
    }

    // Returns the first match, or null. Both keys are needed because each answered call brings a
    // "_result" of its own. The pointer goes into a vector that dispatch appends to, so it holds
    // only until the next runUntil.
    const Received* find(const char* name, int32_t transactionId) const
    {
        for (const Received& r : received)
            if (r.name == name && r.transactionId == transactionId)
                return &r;
        return nullptr;
    }

    // Accepts all bytes every time, so the writer never sees a short write; the limit on pending
    // in runUntil does the holding back.
    static size_t output(void* context, const uint8_t* data, size_t length)
    {
        auto* self = static_cast<Session*>(context);
        self->pending.insert(self->pending.end(), data, data + length);
        return length;
    }

    // User control events end here. A ping request is answered with its own data: the first two
    // bytes are the event type, so the echo starts at offset 2. Other events go on to the writer,
    // which takes the server's window and bandwidth from them.
    static bool event(void* context, const RtmpControlEvent& e)
    {
        auto* self = static_cast<Session*>(context);
        if (e.type == RTMP_EVENT_USER_CONTROL) {
            if (e.value == RTMP_UC_PING_REQUEST)
                self->writer.queueUserControl(
                    RtmpChunkWriter::makeUserControl(RTMP_UC_PING_RESPONSE, e.data + 2, e.length - 2));
            return true;
        }
        if (e.type == RTMP_EVENT_ACK_RECEIVED)
            ++self->acknowledgements;
        return self->writer.handleControlEvent(e);
    }

    // Keeps AMF0 commands whose name can be read and drops the rest. The body is copied because
    // the message is released after each turn of the reading loop.
    void dispatch(RtmpMessageBuffer& m)
    {
        if (m.type != RTMP_MSG_AMF0_COMMAND)
            return;
        AmfStream in(m.data(), m.length());
        Received r;
        if (!in.readString(r.name))
            return;
        r.transactionId = 0;
        in.readInt(r.transactionId);
        r.streamId = m.streamId;
        r.payload.assign(m.data(), m.data() + m.length());
        received.push_back(r);
    }

    void record(bool fromClient, const uint8_t* data, size_t length)
    {
        segments.emplace_back(fromClient, Bytes(data, data + length));
    }

    int fd;
    RtmpChunkReader reader;
    RtmpChunkWriter writer;
    ByteSource input;
    Bytes pending;
    MessageQueue commandQueue;
    MessageQueue mediaQueue;
    RtmpChunkChannel* commands;
    RtmpChunkChannel* media;
    std::vector<Received> received;
    int acknowledgements = 0;
    // True marks bytes from the client. The order is that in which this side sent and received
    // them, and writeCapture replays it as is.
    std::vector<std::pair<bool, Bytes>> segments;
};

// The session as a capture: Ethernet, IPv4 and TCP headers around the bytes
// each side sent, with the server on port 1935 so the dissector picks it.
void writeCapture(const std::string& path, const std::vector<std::pair<bool, Bytes>>& segments)
{
    FILE* f = fopen(path.c_str(), "wb");
    // A failed ASSERT returns from this function alone, not from the calling test.
    ASSERT_NE(f, nullptr);
    auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    // The pcap file header, in the machine's own byte order; readers tell the order from the magic
    // number. Version 2.4, no zone offset, the largest packet size, then link type 1 for Ethernet.
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(262144);
    put32(1);
    // The next sequence number of each side. A packet carries its sender's as sequence and the
    // other side's as acknowledgement, so the capture shows no loss or gap.
    uint32_t seq[2] = {1000, 5000}; // client, server
    uint32_t tick = 0;
    auto packet = [&](bool fromClient, uint8_t flags, const uint8_t* data, size_t length) {
        // 54 is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP. The vector starts zeroed, so
        // fields not set below, checksums among them, stay 0.
        Bytes p(54 + length);
        p[12] = 0x08;
        uint8_t* ip = p.data() + 14;
        ip[0] = 0x45;
        // IPv4 holds this length in 16 bits, which limits what one packet can carry. A full piece
        // of 16384 bytes gives 16424, or 0x4028, written as 0x40 then 0x28.
        uint16_t total = uint16_t(40 + length);
        ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
        ip[8] = 64, ip[9] = 6;
        ip[12] = 127, ip[15] = fromClient ? 1 : 2;
        ip[16] = 127, ip[19] = fromClient ? 2 : 1;
        uint8_t* tcp = ip + 20;
        uint16_t src = fromClient ? 40000 : 1935, dst = fromClient ? 1935 : 40000;
        tcp[0] = uint8_t(src >> 8), tcp[1] = uint8_t(src), tcp[2] = uint8_t(dst >> 8), tcp[3] = uint8_t(dst);
        uint32_t s = seq[fromClient ? 0 : 1], a = seq[fromClient ? 1 : 0];
        if (flags == 0x02)
            a = 0;
        for (int i = 0; i < 4; ++i) {
            tcp[4 + i] = uint8_t(s >> (24 - 8 * i));
            tcp[8 + i] = uint8_t(a >> (24 - 8 * i));
        }
        tcp[12] = 0x50, tcp[13] = flags, tcp[14] = 0xFF, tcp[15] = 0xFF;
        if (length > 0)
            memcpy(tcp + 20, data, length);
        // Time is made up: each packet comes 1 ms after the one before, so packet 1001 is stamped
        // 1 second and 1000 microseconds.
        ++tick;
        put32(tick / 1000);
        put32((tick % 1000) * 1000);
        put32(uint32_t(p.size()));
        put32(uint32_t(p.size()));
        fwrite(p.data(), 1, p.size(), f);
        // A SYN takes up one sequence number. The client's goes out as 1000, so its first data
        // byte is 1001.
        seq[fromClient ? 0 : 1] += uint32_t(length) + ((flags & 0x02) ? 1 : 0);
    };
    // SYN, SYN-ACK and ACK, made up here so the dissector sees the connection from its start.
    packet(true, 0x02, nullptr, 0);
    packet(false, 0x12, nullptr, 0);
    packet(true, 0x10, nullptr, 0);
    // Larger segments are cut to fit the 16-bit IP length: a receive of 65536 bytes becomes four
    // packets.
    for (const auto& [fromClient, bytes] : segments)
        for (size_t done = 0; done < bytes.size(); done += 16384)
            packet(fromClient, 0x18, bytes.data() + done, std::min<size_t>(16384, bytes.size() - done));
    fclose(f);
}

AmfValue text(const char* s)
{
    AmfValue v;
    v.setString(s);
    return v;
}

// A port another listener took between its pick and nginx's bind: the
// server the test gets is the nginx it started, on a port picked anew, not
// whatever answers on the first one.
TEST(RtmpNginxTest, APortTakenBeforeNginxBindsItIsPickedAnew)
{
    if (!exists(kNginx) || !exists(kRtmpModule))
        GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    NginxServer server;
    int taken = 0, thief = -1;
    server.beforeStart = [&](int picked) {
        // The hook runs for each port picked, but once thief holds a listener later picks are left
        // alone. That listener stays open to the end of the test, so nginx cannot bind the first
        // port.
        if (thief < 0) {
            taken = picked;
            thief = listenLoopback(&taken);
        }
    };
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_GE(thief, 0);
    EXPECT_NE(server.port, taken);
    ClientRig client;
    // The thief never accepts or answers, so a completed RTMP connect shows that the URL leads to
    // nginx.
    EXPECT_TRUE(client.connect(server.url("live"), 5000)) << server.log();
    close(thief);
}

// Each call waits for its answer before the next is queued, because publish and the audio need the
// stream id that createStream returns. The session is declared after the server, so its socket
// closes before nginx is stopped.
TEST(RtmpNginxTest, ConnectsCreatesAStreamAndPublishesWithoutStalling)
{
    if (!exists(kNginx) || !exists(kRtmpModule))
        GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
    NginxServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    Session session(fd);
    std::string why;

    std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live";
    AmfCommand connect;
    connect.setName("connect");
    connect.setTransactionId(1);
    connect.addCommandProperty("app", text("live"));
    connect.addCommandProperty("tcUrl", text(url.c_str()));
    connect.addCommandProperty("swfUrl", text(url.c_str()));
    connect.addCommandProperty("type", text("nonprivate"));
    connect.addCommandProperty("flashVer", text("PLQc/0.9 (compatible; PLQc/0.9)"));
    // This only queues the message. The handshake and the sending happen inside runUntil, as the
    // writer and reader are driven.
    session.commandQueue.messages.push_back(connect.buildCommandMessage());
    ASSERT_TRUE(session.runUntil([&] { return session.find("_result", 1) != nullptr; }, 10, &why))
        << why << "\n" << server.log();

    // The server's answer: _result, 1, its properties, then the status.
    const Received* result = session.find("_result", 1);
    AmfStream in(result->payload.data(), result->payload.size());
    std::string name;
    int32_t id = 0;
    ASSERT_TRUE(in.readString(name));
    ASSERT_TRUE(in.readInt(id));
    in.skipValue();
    AmfValue status;
    ASSERT_EQ(in.value(status), AMF_OBJECT);
    AmfObject* info = status.getContainer();
    ASSERT_NE(info->find("level"), nullptr);
    EXPECT_STREQ(info->find("level")->getString(), "status");
    EXPECT_STREQ(info->find("code")->getString(), "NetConnection.Connect.Success");
    EXPECT_STREQ(info->find("description")->getString(), "Connection succeeded.");
    EXPECT_FALSE(in.overrun());
    // nginx asked for a dynamic bandwidth and the writer took it.
    EXPECT_EQ(session.writer.peerBandwidth(), 5000000u);

    AmfCommand createStream;
    createStream.setName("createStream");
    createStream.setTransactionId(2);
    session.commandQueue.messages.push_back(createStream.buildCommandMessage());
    ASSERT_TRUE(session.runUntil([&] { return session.find("_result", 2) != nullptr; }, 10, &why)) << why;
    const Received* created = session.find("_result", 2);
    AmfStream createdIn(created->payload.data(), created->payload.size());
    // Skips the name, the transaction id and the command object; the fourth value is the new
    // stream's id.
    createdIn.skipValue();
    createdIn.skipValue();
    createdIn.skipValue();
    int32_t streamId = 0;
    ASSERT_TRUE(createdIn.readInt(streamId));
    ASSERT_GT(streamId, 0);

    AmfCommand publish;
    publish.setName("publish");
    publish.setTransactionId(0);
    publish.addArgument(text("kvrtest"));
    publish.addArgument(text("live"));
    RtmpMessagePtr publishMessage = publish.buildCommandMessage();
    // Set by hand so that publish goes to the created stream. It shares the media queue with the
    // audio, which keeps it ahead of the first audio message.
    publishMessage->streamId = uint32_t(streamId);
    session.mediaQueue.messages.push_back(std::move(publishMessage));
    auto published = [&] {
        // AMF0 stores a string as its plain bytes, so a search of the raw payload finds the code
        // without parsing the status object.
        for (const Received& r : session.received)
            if (r.name == "onStatus" && std::string(r.payload.begin(), r.payload.end()).find("NetStream.Publish.Start") !=
                                            std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(session.runUntil(published, 10, &why)) << why << "\n" << server.log();

    // 12 MB of audio: past the 2.75 MB a writer without the server's window
    // would stop at, and past two of the server's acknowledgement windows.
    const int kMessages = 12000;
    Bytes audio = pattern(1000, 0x10);
    audio[0] = 0xB2;
    int queued = 0;
    // More than a test: runUntil calls this before each round, and it tops the queue up to 64
    // messages so that the 12 MB are never all in memory. It holds once all are made, the queue is
    // empty and the socket has taken everything pending.
    auto allSent = [&] {
        while (queued < kMessages && session.mediaQueue.messages.size() < 64) {
            // Timestamps step by 20 ms: 20 for the first message, 240000 for the last.
            auto m = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_AUDIO, uint32_t(streamId), uint32_t(20 * queued + 20));
            m->append(audio.data(), uint32_t(audio.size()));
            session.mediaQueue.messages.push_back(std::move(m));
            ++queued;
        }
        return queued == kMessages && session.mediaQueue.messages.empty() && session.pending.empty();
    };
    ASSERT_TRUE(session.runUntil(allSent, 60, &why)) << why << "\n" << server.log();
    // The audio bodies alone are 12000 times 1000 bytes; handshake, commands and chunk headers
    // bring the count above that.
    EXPECT_GT(session.writer.bytesSent(), 12000000);
    EXPECT_EQ(session.writer.chunkSize(), 1000u);

    // A last call answered after all of it: the server parsed every chunk.
    AmfCommand last;
    last.setName("createStream");
    last.setTransactionId(3);
    session.commandQueue.messages.push_back(last.buildCommandMessage());
    ASSERT_TRUE(session.runUntil([&] { return session.find("_result", 3) != nullptr; }, 10, &why))
        << why << "\n" << server.log();
    EXPECT_GE(session.acknowledgements, 2);
    EXPECT_FALSE(session.reader.protocolError());

    if (!exists("/usr/bin/tshark")) {
        fprintf(stderr, "tshark is not installed; the capture is not dissected\n");
        return;
    }
    // Written into the server's folder, so it is removed along with it when the test ends.
    std::string capture = server.dir + "/session.pcap";
    writeCapture(capture, session.segments);
    std::string base = "/usr/bin/tshark -n -r '" + capture + "' -o tcp.desegment_tcp_streams:TRUE ";
    // No output counts as 0 lines, which a tshark that failed to run would give too. The two
    // checks below need matches, so they also show that it ran.
    std::string malformed = run(base + "-Y '_ws.malformed' 2>/dev/null");
    EXPECT_EQ(countLines(malformed), 0u) << malformed.substr(0, 2000);
    std::string decoded = run(base + "-Y 'amf.string == \"NetConnection.Connect.Success\"' 2>/dev/null");
    EXPECT_EQ(countLines(decoded), 1u);
    // The dissector followed every chunk: it finds each audio message.
    std::string audioFields = run(base + "-Y 'rtmpt.audio.data' -T fields -e rtmpt.audio.format 2>/dev/null");
    // tshark prints one line per packet and joins several values with commas, and a full packet
    // holds about 16 audio messages. Lines plus commas gives the messages: a line "x,x,x" counts 1
    // + 2 = 3.
    size_t audioMessages = countLines(audioFields) + size_t(std::count(audioFields.begin(), audioFields.end(), ','));
    EXPECT_EQ(audioMessages, size_t(kMessages));
}

} // namespace
