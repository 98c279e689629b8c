// RTP sessions against a UDP peer on the loopback address: reading audio
// and video into the consumers, the checks on who sent a datagram and
// whether it is RTP, sending audio, H.264 and telephone events with their
// header fields, and a closed session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WaitSupport.h"
#include "core/LogCapture.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/RTPSession.h"
#include "protocols/sip/toolkit/RtpWire.h"
#include "protocols/sip/RtpPeerTestSupport.h"

namespace {

using namespace rtppeer;

// Drives a session over real loopback sockets, with a Peer as the far end and two sinks that keep
// what the session hands over. For receiving, a test opens the session, has the peer send to
// localPort, calls readAudio() or readVideo() on its own thread and then checks the sinks, drop
// counters and captured log. For sending, it calls write(), sendDtmfEvent() or sendVideo() and
// parses what the peer receives with rtpwire. The session must be open before the peer sends,
// since a datagram to a port nobody has bound is lost.
class AudioSink : public IAudioStreamConsumer {
public:
    void consumeAudio(AudioPacketPtr packet) override { packets.push_back(packet); }
    std::vector<AudioPacketPtr> packets;
};

// Counts deliveries apart from units, so a test can tell one call with one whole unit from several
// calls with pieces.
class VideoSink : public IVideoStreamConsumer {
public:
    void consumeVideo(NALUList& units) override
    {
        ++calls;
        // The parameter hides the member of the same name, so this-> is needed to append to the
        // sink's own list.
        for (const NALUContainerPtr& u : units)
            this->units.push_back(u);
    }
    int calls = 0;
    std::vector<NALUContainerPtr> units;
};

// Reads until the sink holds n packets or the wait gives up.
template <class Read, class Count>
void readUntil(Read read, Count count, size_t n)
{
    // The comma runs read() on each poll, drops its result and lets count() decide, so a datagram
    // already waiting is seen on the first poll. A timeout is a non-fatal failure, so callers that
    // index the sink assert its size first.
    EXPECT_TRUE(kvrtest::waitUntil(
        "packets read", [&] { return read(), count() >= n; }, std::chrono::seconds(10)));
}

// The destructor's body runs before the members are destroyed, so close() comes while the sinks
// given to the session still exist; they are declared after session and would otherwise go first.
// close() also has to cope with a session that never opened, as when the port was in use.
struct SessionFixture : ::testing::Test {
    SessionFixture() : localPort(freePort()), session(new RTPSession(5)) {}
    ~SessionFixture() override { session->close(); }

    // The first open picks its port again when the one picked was taken in
    // between; later ones (and pickAgain false) open on localPort as it is.
    bool openAudio(const char* remote = "127.0.0.1")
    {
        // The port is a parameter rather than read from localPort, so that openOnFreePort can call
        // this again with another one.
        auto open = [&](int port) {
            return session->openAudio(ZQString("127.0.0.1"), ZQString(remote), port, static_cast<int>(peer.port()),
                                      &audio);
        };
        if (!pickAgain)
            return open(localPort);
        // Cleared before the attempt, so the second call in a test opens on the port the first one
        // settled on.
        pickAgain = false;
        return openOnFreePort(localPort, open);
    }

    Peer peer;
    int localPort;
    bool pickAgain = true;
    RTPSessionPtr session;
    AudioSink audio;
    VideoSink video;
};

} // namespace

TEST_F(SessionFixture, ReadsAudioFromTheRemoteSideIntoTheConsumer)
{
    ASSERT_TRUE(openAudio());
    RtpPacketPtr none;
    RtpReadInfo info;
    // A stale non-zero length, so that the reset to 0 shows even though the call fails for want of
    // a packet.
    info.totalLength = 55;
    EXPECT_EQ(session->readPacket(none, info), -1);
    EXPECT_EQ(info.totalLength, 0u);

    peer.send(rtp(8, 1, 240, Bytes(240, 0xD5)), localPort);
    // Event 5; 0x8A is the end bit 0x80 plus volume 10; the last two bytes are the duration, 0 *
    // 256 + 160 = 160.
    peer.send(rtp(101, 2, 480, {5, 0x8A, 0, 160}, true), localPort);
    readUntil([&] { session->readAudio(); }, [&] { return audio.packets.size(); }, 2);
    ASSERT_EQ(audio.packets.size(), 2u);
    EXPECT_EQ(audio.packets[0]->getSize(), 240u);
    EXPECT_EQ(audio.packets[0]->getPayloadType(), 8);
    EXPECT_EQ(audio.packets[0]->getTimestamp(), 240u);
    EXPECT_EQ(audio.packets[1]->getPayloadType(), 101);
    RtpDtmfInfo dtmf;
    EXPECT_EQ(RTPSession::unpackDtmf(audio.packets[1]->getData(), audio.packets[1]->getSize(), dtmf), 4);
    EXPECT_EQ(dtmf.event, 5);
    EXPECT_TRUE(dtmf.end);
    EXPECT_EQ(dtmf.volume, 10);
    EXPECT_EQ(dtmf.duration, 160);
    // An event takes four bytes. The buffer holds them, but the size given is 3, and the size
    // decides.
    EXPECT_EQ(RTPSession::unpackDtmf(audio.packets[1]->getData(), 3, dtmf), -1);
}

TEST_F(SessionFixture, OneReadDrainsEveryWaitingDatagramInOrder)
{
    // More than one batch of the receive path, and one datagram longer than
    // the receive buffer, which arrives cut to it.
    ASSERT_TRUE(openAudio());
    const uint16_t count = 7;
    // The first payload byte is the index, which shows the order of arrival; the timestamps tell
    // the same, 800 for the sixth datagram.
    for (uint16_t i = 0; i < count; ++i)
        peer.send(rtp(8, static_cast<uint16_t>(100 + i), 160u * i, Bytes(i == 5 ? 2500 : 160, static_cast<uint8_t>(i))),
                  localPort);
    // Loopback datagrams wait in the socket once the send returns.
    session->readAudio();
    // One readAudio() call has to bring all seven. Polling with readUntil here would also pass for
    // a reader that takes one datagram per call.
    ASSERT_EQ(audio.packets.size(), count);
    for (uint16_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const AudioPacketPtr& packet = audio.packets[i];
        EXPECT_EQ(packet->getTimestamp(), 160u * i);
        // The 2500-byte payload is delivered cut to the capacity, not dropped, and the datagram
        // behind it is unharmed.
        EXPECT_EQ(packet->getSize(), i == 5 ? RTPSession::kAudioPacketCapacity : 160u);
        EXPECT_EQ(packet->getData()[0], i);
    }
    // With the socket empty, a read returns without delivering anything twice.
    session->readAudio();
    EXPECT_EQ(audio.packets.size(), count);
}

TEST_F(SessionFixture, DropsForeignAndMalformedDatagramsAndKeepsReading)
{
    LogCapture log;
    struct Case {
        const char* name;
        Bytes datagram;
    };
    Bytes version1 = rtp(0, 1, 0, Bytes(20, 1));
    // The top two bits of the first byte are the version: 0x40 gives 1, where RTP has 2.
    version1[0] = 0x40;
    Bytes csrcOverrun = rtp(0, 1, 0, Bytes(8, 1));
    csrcOverrun[0] = 0x8F; // 15 CSRCs in 8 bytes
    // The extension's length field 0x0010 counts 32-bit words, so it claims 64 bytes where 2
    // follow. 0x90 is version 2 with the extension bit.
    Bytes extensionOverrun = rtp(0, 1, 0, {0xBE, 0xDE, 0x00, 0x10, 1, 2});
    extensionOverrun[0] = 0x90;
    // The last byte is the padding count: 200 in a payload of 4 bytes. 0xA0 is version 2 with the
    // padding bit.
    Bytes paddingOverrun = rtp(0, 1, 0, {1, 2, 3, 200});
    paddingOverrun[0] = 0xA0;
    const Case cases[] = {{"version 1", version1},
                          {"CSRCs past the end", csrcOverrun},
                          {"extension past the end", extensionOverrun},
                          {"padding past the payload", paddingOverrun},
                          {"shorter than a header", {0x80, 0, 1}}};
    ASSERT_TRUE(openAudio());
    for (const Case& c : cases)
        peer.send(c.datagram, localPort);
    // An empty datagram from the remote address (the peer's own send wants
    // bytes): dropped like the others, and what follows still arrives.
    {
        // This socket has the remote's address but a port of its own. Its datagram is still
        // counted as malformed, not foreign, so the port does not make a sender foreign.
        int other = zqUdpSocketOpen();
        ASSERT_TRUE(zqUdpSocketBind(other, "127.0.0.1", 0));
        uint32_t loopback = 0;
        ASSERT_TRUE(zqUdpParseAddress("127.0.0.1", loopback));
        const uint8_t nothing = 0;
        EXPECT_EQ(zqUdpSocketSendTo(other, &nothing, 0, loopback, static_cast<unsigned>(localPort)), 0);
        zqUdpSocketClose(other);
    }
    // Padding and an extension that fit are taken off the payload.
    Bytes padded = rtp(0, 9, 0, {7, 7, 7, 0, 0, 3});
    // The count 3 includes its own byte, so 0, 0, 3 go and 7, 7, 7 stay.
    padded[0] = 0xA0;
    peer.send(padded, localPort);
    // One extension word: 4 bytes of extension header and 4 of data are skipped, which leaves 9,
    // 9.
    Bytes extended = rtp(0, 10, 0, {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4, 9, 9});
    extended[0] = 0x90;
    peer.send(extended, localPort);
    readUntil([&] { session->readAudio(); }, [&] { return audio.packets.size(); }, 2);
    ASSERT_EQ(audio.packets.size(), 2u);
    EXPECT_EQ(Bytes(audio.packets[0]->getData(), audio.packets[0]->getData() + audio.packets[0]->getSize()),
              (Bytes{7, 7, 7}));
    EXPECT_EQ(Bytes(audio.packets[1]->getData(), audio.packets[1]->getData() + audio.packets[1]->getSize()),
              (Bytes{9, 9}));
    // Five table cases and the empty datagram. They were queued ahead of the two good packets, so
    // they have been handled by the time those arrive. The six drops share one log line.
    EXPECT_EQ(session->malformedDrops(), 6u);
    EXPECT_EQ(log.count("Malformed RTP packet"), 1);

    // The SDP names another remote address: nothing from here is media.
    session->setRemoteAddress(ZQString("192.0.2.1"), static_cast<int>(peer.port()));
    peer.send(rtp(0, 11, 0, Bytes(160, 1)), localPort);
    peer.send(rtp(0, 12, 0, Bytes(160, 1)), localPort);
    // Nothing reaches the sink here, so the wait has to watch the drop counter instead.
    readUntil([&] { session->readAudio(); }, [&] { return static_cast<size_t>(session->foreignDrops()); }, 2);
    EXPECT_EQ(session->foreignDrops(), 2u);
    EXPECT_EQ(audio.packets.size(), 2u);
    EXPECT_EQ(log.count("RTP packet from an address other than the remote 192.0.2.1 dropped"), 1);
}

TEST_F(SessionFixture, WritesAudioWithOneSsrcAndConsecutiveSequenceNumbers)
{
    ASSERT_TRUE(openAudio());
    // The first 12 bytes are room for the RTP header, which is why write() returns 172 for 160
    // bytes of audio. The 0x55 in them does not reach the wire as a header.
    Bytes frame(12 + 160, 0x55);
    ASSERT_EQ(session->write(frame.data(), static_cast<uint32_t>(frame.size()), 0, 160, false), 172);
    ASSERT_EQ(session->write(frame.data(), static_cast<uint32_t>(frame.size()), 0, 320, true), 172);
    rtpwire::Header a, b;
    Bytes first = peer.receive(), second = peer.receive();
    ASSERT_TRUE(rtpwire::parseHeader(first.data(), first.size(), a));
    ASSERT_TRUE(rtpwire::parseHeader(second.data(), second.size(), b));
    EXPECT_EQ(a.ssrc, session->getSSRC());
    EXPECT_EQ(b.ssrc, a.ssrc);
    // The sum is an int, so without the cast 65535 + 1 would be 65536 and never match the wrapped
    // number 0.
    EXPECT_EQ(static_cast<uint16_t>(a.sequence + 1), b.sequence);
    EXPECT_EQ(a.timestamp, 160u);
    EXPECT_EQ(b.timestamp, 320u);
    EXPECT_FALSE(a.marker);
    EXPECT_TRUE(b.marker);
    EXPECT_EQ(a.payloadLength, 160u);
}

TEST_F(SessionFixture, DtmfCopiesTakeTheStreamsNextSequenceNumbersAndTheGivenType)
{
    ASSERT_TRUE(openAudio());
    Bytes frame(12 + 160, 0x55);
    ASSERT_GT(session->write(frame.data(), static_cast<uint32_t>(frame.size()), 8, 160, false), 0);
    Bytes audioPacket = peer.receive();
    rtpwire::Header audioHeader;
    ASSERT_TRUE(rtpwire::parseHeader(audioPacket.data(), audioPacket.size(), audioHeader));
    struct Case {
        int copies;
        int sent;
        bool end;
        uint32_t duration;
    };
    // Copies are capped at four, so 7 sends 4. Zero copies send nothing, yet the call still
    // returns 0 and uses up no sequence number. With the last case that makes 4 + 0 + 2 = 6
    // packets.
    const Case cases[] = {{7, 4, false, 20}, {0, 0, false, 40}, {2, 2, true, 80}};
    std::vector<rtpwire::Header> headers;
    std::vector<Bytes> payloads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copies);
        ASSERT_EQ(session->sendDtmfEvent(3, c.duration, c.copies == 7, c.end, 4000, c.copies, 96), 0);
        for (int i = 0; i < c.sent; ++i) {
            Bytes d = peer.receive();
            rtpwire::Header h;
            ASSERT_TRUE(rtpwire::parseHeader(d.data(), d.size(), h));
            headers.push_back(h);
            payloads.push_back(Bytes(d.begin() + 12, d.end()));
        }
    }
    // Would catch copies sent beyond the cap, which the loop above does not read.
    EXPECT_TRUE(peer.receive(50).empty());
    ASSERT_EQ(headers.size(), 6u);
    // The audio packet took the number before the first event packet.
    EXPECT_EQ(headers[0].sequence, static_cast<uint16_t>(audioHeader.sequence + 1));
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers[i].payloadType, 96);
        EXPECT_EQ(headers[i].timestamp, 4000u);
        EXPECT_EQ(headers[i].ssrc, session->getSSRC());
        if (i > 0) {
            EXPECT_EQ(headers[i].sequence, static_cast<uint16_t>(headers[i - 1].sequence + 1));
        }
    }
    // The marker belongs to the start of an event: the first case passes the start flag, while
    // packet 4, the first of the last case, does not.
    EXPECT_TRUE(headers[0].marker);
    EXPECT_FALSE(headers[4].marker);
    // Durations go in as milliseconds and out as 8 kHz clock units: 20 * 8 = 160, and for the last
    // case 80 * 8 = 640, which is 0x02 0x80. The second byte is volume 10, with 0x80 added at the
    // end of the event.
    EXPECT_EQ(payloads[0], (Bytes{3, 10, 0, 160}));
    EXPECT_EQ(payloads[5], (Bytes{3, 0x80 | 10, 0x02, 0x80}));
}

TEST_F(SessionFixture, AClosedSessionRefusesDtmfAndWrites)
{
    LogCapture log;
    ASSERT_TRUE(openAudio());
    session->close();
    EXPECT_FALSE(session->isOpen());
    Bytes frame(12 + 160, 0);
    EXPECT_EQ(session->write(frame.data(), static_cast<uint32_t>(frame.size()), 0, 160, false), -1);
    EXPECT_EQ(session->sendDtmfEvent(1, 20, true, false, 0, 4, 101), -1);
    EXPECT_EQ(log.count("Unable to send DTMF event through RTP session - no rtp session handle available"), 1);
    RtpPacketPtr none;
    RtpReadInfo info;
    EXPECT_EQ(session->readPacket(none, info), -1);
    // It opens again on the same port.
    EXPECT_TRUE(openAudio());
}

TEST_F(SessionFixture, APortInUseCannotBeOpened)
{
    int holder = zqUdpSocketOpen();
    ASSERT_TRUE(zqUdpSocketBind(holder, "127.0.0.1", static_cast<unsigned>(localPort)));
    // With another pick allowed, the open would move to a free port and succeed, and the refusal
    // would not be seen.
    pickAgain = false;
    EXPECT_FALSE(openAudio());
    EXPECT_FALSE(session->isOpen());
    zqUdpSocketClose(holder);
}

// A socket that already holds the port (the call's reservation) is taken
// over: the port is never free in between, and the session reads on it.
TEST_F(SessionFixture, ASessionTakesOverTheSocketThatReservedItsPort)
{
    int reserved = zqUdpSocketOpen();
    ASSERT_TRUE(zqUdpSocketBind(reserved, "127.0.0.1", 0));
    unsigned port = 0;
    // Binding to port 0 lets the system choose, so the number has to be read back before the
    // session and the peer can use it.
    ASSERT_TRUE(zqUdpSocketLocalPort(reserved, port));
    localPort = static_cast<int>(port);
    ASSERT_TRUE(session->openAudio(ZQString("127.0.0.1"), ZQString("127.0.0.1"), localPort,
                                   static_cast<int>(peer.port()), &audio, reserved));
    int other = zqUdpSocketOpen();
    // The bind fails because the port is still held. The test does not close reserved itself, as
    // the session has taken it over.
    EXPECT_FALSE(zqUdpSocketBind(other, "127.0.0.1", port));
    zqUdpSocketClose(other);
    peer.send(rtp(8, 1, 160, Bytes(160, 0xD5)), localPort);
    readUntil([&] { session->readAudio(); }, [&] { return audio.packets.size(); }, 1);
}

TEST_F(SessionFixture, VideoFragmentsReachTheConsumerAsOneNalUnit)
{
    LogCapture log;
    ASSERT_TRUE(openOnFreePort(localPort, [&](int port) {
        return session->openVideo(ZQString("127.0.0.1"), ZQString("127.0.0.1"), port, static_cast<int>(peer.port()),
                                  1, &video);
    }));
    Bytes unit(3000, 0x33);
    unit[0] = 0x65;
    // FU-A fragments: 0x7C is type 28 with NRI 3, and the second byte carries the start bit 0x80,
    // the end bit 0x40 and the real type 5. The unit's header is rebuilt from both: 0x60 | 5 =
    // 0x65.
    peer.send(rtp(99, 1, 90000, {0x7C, 0x85, 1, 2, 3}), localPort);
    peer.send(rtp(99, 2, 90000, {0x7C, 0x05, 4, 5}), localPort);
    peer.send(rtp(99, 3, 90000, {0x7C, 0x45, 6}, true), localPort);
    readUntil([&] { session->readVideo(); }, [&] { return static_cast<size_t>(video.calls); }, 1);
    // The consumer is called once, when the end fragment completes the unit, and not for the first
    // two.
    ASSERT_EQ(video.calls, 1);
    ASSERT_EQ(video.units.size(), 1u);
    EXPECT_EQ(Bytes(video.units[0]->getData(), video.units[0]->getData() + video.units[0]->getSize()),
              (Bytes{0x65, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(video.units[0]->isMarker());
    EXPECT_EQ(log.count("VideoDePacketization retCode=kVideoDePacketization_FragmentationStart"), 1);
    EXPECT_EQ(log.count("VideoDePacketization retCode=kVideoDePacketization_FragmentationIntermediate"), 1);

    // Sending: a 1500-byte unit as three FU-A packets, one timestamp and
    // marker, consecutive numbers.
    KVRFrame frame;
    std::fill(frame.data, frame.data + 1500, 0x44);
    frame.data[0] = 0x65;
    frame.length = 1500;
    frame.timestamp = 270000;
    ASSERT_EQ(session->sendVideo(&frame, 99, true, 0), 0);
    std::vector<rtpwire::Header> headers;
    for (int i = 0; i < 3; ++i) {
        Bytes d = peer.receive();
        rtpwire::Header h;
        ASSERT_TRUE(rtpwire::parseHeader(d.data(), d.size(), h));
        headers.push_back(h);
    }
    // The unit's header byte is not sent as such, and each packet adds two FU bytes: 1499 + 3 * 2
    // = 1505.
    EXPECT_EQ(headers[0].payloadLength + headers[1].payloadLength + headers[2].payloadLength, 1505u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(headers[i].timestamp, 270000u);
        EXPECT_TRUE(headers[i].marker);
        EXPECT_EQ(headers[i].payloadType, 99);
    }
    EXPECT_EQ(static_cast<uint16_t>(headers[0].sequence + 2), headers[2].sequence);
    // An empty frame is refused even on an open session.
    frame.length = 0;
    EXPECT_EQ(session->sendVideo(&frame, 99, true, 0), -1);
}

TEST(RTPSessionTest, VideoWithoutAKnownModeSendsAndReadsNothing)
{
    RTPSessionPtr session(new RTPSession(0));
    KVRFrame frame;
    frame.length = 10;
    EXPECT_EQ(session->sendVideo(&frame, 99, false, 0), -1);
    session->setPacketizationMode(7);
    // No socket was opened, so the read has to return without one and must not open it.
    session->readVideo();
    EXPECT_FALSE(session->isOpen());
}
