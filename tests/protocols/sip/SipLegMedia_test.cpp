// The media paths of a SIP call leg against a UDP peer on the loopback
// address: reading audio, video and telephone events into frames, writing
// audio with its timestamps and the drops that keep the stream in step,
// writing H.264 as packetized NAL units on the 90 kHz clock, and sending
// digits as RFC 4733 events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WaitSupport.h"
#include "core/LogCapture.h"
#include "core/TestLegSupport.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/SipLegMedia.h"
#include "protocols/sip/toolkit/RtpWire.h"
#include "protocols/sip/RtpPeerTestSupport.h"

namespace {

using namespace rtppeer;

// Checks a SIP leg's media code against real RTP on loopback sockets while time itself stands
// still until a test or the media code moves it. The fixture joins a stub leg, a hand-driven
// clock, a session whose answers are plain fields, and two UDP peers. Packets sent by a peer come
// out of readRawFrame, and frames given to writeRawFrame or digits given to SendDtmfEvent arrive
// at a peer, where header and payload are compared. Because the media code reads the fake clock,
// timestamps and waits are exact numbers, but datagrams still need real time to arrive, so reads
// are polled.
class FakeClock : public SipMediaClock {
public:
    uint64_t tickMillis() override { return tick; }
    int64_t wallMicros() override { return wall; }
    // Returns at once and moves both clocks by the same span, so code that waits sees the time it
    // waited for. The total in slept lets a test check how long the media code would have paused.
    void sleepMillis(uint32_t ms) override
    {
        tick += ms;
        wall += ms * 1000;
        slept += ms;
    }
    // The tests subtract this start value to get elapsed milliseconds, as in (tick - 100000) * 8
    // for a timestamp. A new start value has to be changed there too.
    uint64_t tick = 100000;
    // Microseconds, unlike tick. The digit test repeats this value as the moment its digit begins.
    int64_t wall = 5000000;
    uint32_t slept = 0;
};

// A codec that turns nothing into nothing: encode and decode succeed with length 0. Audio frames
// in these tests carry ready-made bytes, so just the codec's name, parameters and silence frame
// matter.
class SilenceCodec : public KVRCodec {
public:
    SilenceCodec(uint8_t id, const char* name) { setParams(id, ZQString(name), 8000, 20, 160, 320, 160); }
    // The comma operator binds last: the length is set to 0 first, then status 0 is returned.
    KVRStatus encode(const short*, unsigned int, unsigned char*, unsigned int* n) override { return *n = 0, 0; }
    KVRStatus decode(const unsigned char*, unsigned int, short*, unsigned int* n) override { return *n = 0, 0; }
    KVRStatus getSilenceFrame(unsigned char* out, unsigned int samples, unsigned int* length) override
    {
        // One byte per sample, 0xD5 being silence in A-law. The caller's buffer must hold at least
        // that many bytes, as nothing here checks it.
        std::fill(out, out + samples, 0xD5);
        *length = samples;
        return 0;
    }
};

// The session as the media code sees it, with each answer taken from a public field that a test
// may change between two calls. The video session stays null until openVideo is called.
class MediaSession : public ISipMediaSession {
public:
    RTPSessionPtr audioRtp() override { return audio; }
    RTPSessionPtr videoRtp() override { return video; }
    bool audioSendBlocked() override { return audioBlocked; }
    bool videoSendBlocked() override { return videoBlocked; }
    // Looks the name up in list order. With last false the first match wins, with last true the
    // final one: for G711a listed as 8 and then 18 the results are 8 and 18. An unknown name gives
    // 0.
    int negotiatedPayloadType(const ZQString& name, bool last) override
    {
        int found = 0;
        for (auto& entry : codecs)
            if (ZQString(entry.first.c_str()) == name) {
                found = entry.second;
                if (!last)
                    break;
            }
        return found;
    }
    // Writes the type even when it returns false, so a caller sees -1 in that case. Type 0 would
    // count as negotiated.
    bool telephoneEventType(int& type) override
    {
        type = dtmfType;
        return dtmfType >= 0;
    }
    // Just counts the calls; the video reading test compares the total with its number of packets.
    void sendInfoKeepAlive() override { ++infos; }

    RTPSessionPtr audio, video;
    bool audioBlocked = false, videoBlocked = false;
    // Order matters when a name occurs twice, since the lookup takes either the first or the last
    // match.
    std::vector<std::pair<std::string, int>> codecs{{"G711a", 8}, {"H264", 99}};
    int dtmfType = 101;
    int infos = 0;
};

// The media class under test with two points opened up: the length of a digit, and a parser
// allocation that can be made to fail.
class TestMedia : public SipLegMedia {
public:
    TestMedia(KVRCallLeg& leg, SipMediaClock* clock) : SipLegMedia(leg, clock) {}
    int dtmfTime() override { return eventMs; }
    // A null result plays the part of a failed allocation; otherwise the real parser is created.
    H264ByteStreamParser* newParser() override { return failVideo ? nullptr : SipLegMedia::newParser(); }
    int eventMs = 80;
    bool failVideo = false;
};

struct LegMediaFixture : ::testing::Test {
    // Uses EXPECT because a constructor cannot hold gtest's ASSERT macros, which return from the
    // function they stand in. The port that opened is the one the tests send their audio to.
    LegMediaFixture() : media(leg, &clock)
    {
        leg.setId(7);
        leg.setReadCodec(KVRCodecPtr(new SilenceCodec(8, "G711a")));
        leg.setWriteCodec(KVRCodecPtr(new SilenceCodec(8, "G711a")));
        leg.setVideoCodec(KVRCodecPtr(new SilenceCodec(99, "H264")));
        session.audio = new RTPSession(7);
        EXPECT_TRUE(openOnFreePort(audioPort, [&](int port) {
            return session.audio->openAudio(ZQString("127.0.0.1"), ZQString("127.0.0.1"), port,
                                            static_cast<int>(audioPeer.port()), &media);
        }));
    }
    // Closes the sessions while media, which they were opened with, still exists. Video is closed
    // just in the tests that opened it.
    ~LegMediaFixture() override
    {
        session.audio->close();
        if (session.video)
            session.video->close();
    }
    // Opens the video session towards the video peer; mode is handed to openVideo unchanged. Tests
    // without video leave it out, and the destructor copes with both.
    void openVideo(int mode)
    {
        session.video = new RTPSession(7);
        ASSERT_TRUE(openOnFreePort(videoPort, [&](int port) {
            return session.video->openVideo(ZQString("127.0.0.1"), ZQString("127.0.0.1"), port,
                                            static_cast<int>(videoPeer.port()), mode, &media);
        }));
    }
    // Reads until a frame with data (or a DTMF-sized empty one, when
    // wantEmpty) comes; false when none came.
    bool readData(KVRFrame& frame)
    {
        return kvrtest::waitUntil(
            "a frame with data",
            [&] {
                // Cleared before each try, so a length left from an earlier round cannot pass for
                // new data. Status 0 alone is not enough either, since a read that finds nothing
                // also returns 0.
                frame.length = 0;
                return media.readRawFrame(&session, &frame) == 0 && frame.length > 0;
            },
            std::chrono::seconds(10));
    }
    // Fills a frame with a constant byte and the leg's write codec. Callers keep bytes and
    // duration in step at 8 bytes per millisecond (160 for 20, 240 for 30) and must pass a frame
    // with enough room.
    void fillAudio(KVRFrame& frame, uint32_t bytes, uint64_t durationMs)
    {
        std::fill(frame.data, frame.data + bytes, 0x2A);
        frame.length = bytes;
        frame.duration = durationMs;
        frame.setCodec(leg.getWriteCodec());
    }

    // The order of these members counts: media is built from leg and clock, so both must be
    // declared before it, and they are destroyed after it.
    StubLeg leg;
    FakeClock clock;
    TestMedia media;
    MediaSession session;
    Peer audioPeer, videoPeer;
    int audioPort = 0, videoPort = 0;
};

// Two lowercase digits per byte, high half first, so bytes 09 07 read "0907" and can be compared
// with the literals in the video test.
std::string hex(const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace

TEST_F(LegMediaFixture, WithoutSessionOrFrameReadsGiveTheirStatus)
{
    KVRFrame frame;
    // The two missing arguments differ in status: no session gives 6, no frame gives 0.
    EXPECT_EQ(media.readRawFrame(nullptr, &frame), 6);
    EXPECT_EQ(media.readRawFrame(&session, nullptr), 0);
}

TEST_F(LegMediaFixture, EmptyReadsAskForShortWaitsFirstThenTwentyMilliseconds)
{
    LogCapture log;
    KVRFrame frame;
    std::vector<uint64_t> durations;
    // Nothing is sent to the port, so each read comes back empty. The same frame is reused, and
    // its duration is the wait asked of the caller: 1 ms at first, 2 ms by the 20th read and 20 ms
    // from the 38th. The 39th shows that the wait stops growing there.
    for (int i = 0; i < 39; ++i) {
        ASSERT_EQ(media.readRawFrame(&session, &frame), 0);
        EXPECT_EQ(frame.length, 0u);
        durations.push_back(frame.duration);
    }
    EXPECT_EQ(durations[0], 1u);
    EXPECT_EQ(durations[19], 2u);
    EXPECT_EQ(durations[37], 20u);
    EXPECT_EQ(durations[38], 20u);
    EXPECT_EQ(log.count("No streams found or no data in stream"), 0); // DATA level is below DEBUG
}

TEST_F(LegMediaFixture, AudioPacketsUpToTheFrameArriveWithTheirDurations)
{
    struct Case {
        uint32_t bytes;
        uint64_t duration;
    };
    // 20 ms and 30 ms G.711 and the 172-byte packet that used to end calls.
    const Case cases[] = {{160, 20}, {240, 30}, {172, 21}};
    // Sequence number and timestamp run on through all cases, so the packets look like one
    // unbroken stream. The timestamp grows by the byte count, as one G.711 byte is one sample.
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        audioPeer.send(rtp(8, sequence++, timestamp, Bytes(c.bytes, 0xD5)), audioPort);
        timestamp += c.bytes;
        KVRFrame frame;
        ASSERT_TRUE(readData(frame));
        // The duration comes from the length at 8 bytes per millisecond and is cut to whole
        // milliseconds: 172 / 8 = 21.5 gives 21.
        EXPECT_EQ(frame.length, c.bytes);
        EXPECT_EQ(frame.duration, c.duration);
        EXPECT_EQ(frame.videoMarker, 0);
        EXPECT_EQ(frame.getCodec()->getCodecName(), ZQString("G711a"));
    }
    EXPECT_EQ(leg.getCause(), 0);

    // A packet larger than the frame is dropped; the call goes on.
    LogCapture log;
    audioPeer.send(rtp(8, sequence++, timestamp, Bytes(300, 0xD5)), audioPort);
    // Room for 200 bytes against a payload of 300.
    KVRFrame small(200);
    ASSERT_TRUE(kvrtest::waitUntil(
        "the packet dropped",
        [&] {
            // The status is ignored because the log line shows that the packet was seen; reads
            // before its arrival are just empty.
            media.readRawFrame(&session, &small);
            return log.count("Dropping the packet") == 1;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(small.length, 0u);
    EXPECT_EQ(leg.getCause(), 0);
}

TEST_F(LegMediaFixture, TelephoneEventsQueueEachDigitOnce)
{
    // Three end packets of one event, an event above 15, then another digit.
    audioPeer.send(rtp(101, 1, 800, {5, 0x0A, 0, 160}, true), audioPort);
    // Event 5 with the end bit (0x8A is 0x80 plus volume 10) and duration 2 * 256 + 128 = 640
    // units, 80 ms at 8 kHz. RFC 4733 repeats the end packet under one timestamp, here 800, so the
    // three copies must give one digit.
    for (uint16_t s = 2; s <= 4; ++s)
        audioPeer.send(rtp(101, s, 800, {5, 0x8A, 2, 128}), audioPort);
    audioPeer.send(rtp(101, 5, 2000, {16, 0x8A, 2, 128}), audioPort);
    // Event 11 is the # key. It comes last, so once it is queued the packets before it have been
    // handled.
    audioPeer.send(rtp(101, 6, 3000, {11, 0x8A, 2, 128}), audioPort);
    ASSERT_TRUE(kvrtest::waitUntil(
        "two digits",
        [&] {
            KVRFrame frame;
            media.readRawFrame(&session, &frame);
            EXPECT_EQ(frame.length, 0u);
            return leg.hasDTMF() >= 2;
        },
        std::chrono::seconds(10)));
    // Further reads after the second digit, so that a late repeat would still show up in the count
    // below.
    for (int i = 0; i < 5; ++i) {
        KVRFrame frame;
        media.readRawFrame(&session, &frame);
    }
    char digits[8] = {};
    EXPECT_EQ(leg.dequeueDTMF(digits, sizeof(digits)), 2u);
    EXPECT_EQ(std::string(digits), "5#");

    // Without negotiated events the same payload is audio.
    session.dtmfType = -1;
    // Payload type 101 as before, but with no negotiated event type its four bytes come out as an
    // audio frame and no digit is queued.
    audioPeer.send(rtp(101, 7, 4000, {7, 0x8A, 2, 128}), audioPort);
    KVRFrame frame;
    ASSERT_TRUE(readData(frame));
    EXPECT_EQ(frame.length, 4u);
    EXPECT_EQ(leg.hasDTMF(), 0u);
}

TEST_F(LegMediaFixture, VideoFramesAreAnnexBWithDelimitersBetweenPictures)
{
    openVideo(1);
    videoPeer.send(rtp(99, 1, 3000, {0x67, 0x42}), videoPort);
    videoPeer.send(rtp(99, 2, 6000, {0x65, 0x88}, true), videoPort);
    videoPeer.send(rtp(99, 3, 9000, {0x41, 0x9A}), videoPort);
    std::vector<std::string> frames;
    ASSERT_TRUE(kvrtest::waitUntil(
        "three video frames",
        [&] {
            KVRFrame frame;
            media.readRawFrame(&session, &frame);
            if (frame.length > 0) {
                EXPECT_EQ(frame.videoMarker, 1);
                frames.push_back(hex(frame.data, frame.length));
            }
            return frames.size() == 3;
        },
        std::chrono::seconds(10)));
    // Each frame ends with the start code of the unit that follows, and the first also gets one in
    // front. Joined in order, the frames therefore form one Annex-B stream with a single start
    // code before each unit.
    EXPECT_EQ(frames[0], "000000016742" "00000001");
    // A new timestamp: delimiter first; the marked unit ends with one.
    EXPECT_EQ(frames[1], "0907" "00000001" "6588" "00000001" "0907" "00000001");
    // After the marked unit no delimiter again.
    EXPECT_EQ(frames[2], "419a" "00000001");
    // One keep-alive call for each of the three packets; empty reads in between must not add to
    // it.
    EXPECT_EQ(session.infos, 3);
}

TEST_F(LegMediaFixture, AudioTimestampsFollowTheFramesAndTheMillisecondClock)
{
    std::vector<uint32_t> stamps;
    for (int i = 0; i < 3; ++i) {
        KVRFrame frame(400);
        fillAudio(frame, 240, 30);
        ASSERT_EQ(media.writeRawFrame(&session, &frame), 0);
        rtpwire::Header h;
        Bytes payload;
        ASSERT_TRUE(audioPeer.receive(h, payload));
        EXPECT_EQ(payload.size(), 240u);
        EXPECT_EQ(h.payloadType, 8);
        stamps.push_back(h.timestamp);
        // Moved by exactly one frame after each send: 30 ms are 30 * 8 = 240 units, so the stream
        // and the clock stay level.
        clock.tick += 30;
    }
    EXPECT_EQ(stamps[1] - stamps[0], 240u);
    EXPECT_EQ(stamps[2] - stamps[1], 240u);
    // A pause of a second: the stream jumps to the clock (8 per ms).
    clock.tick += 1000;
    KVRFrame frame(400);
        fillAudio(frame, 240, 30);
    ASSERT_EQ(media.writeRawFrame(&session, &frame), 0);
    rtpwire::Header h;
    Bytes payload;
    ASSERT_TRUE(audioPeer.receive(h, payload));
    // By now 3 * 30 + 1000 = 1090 ms have passed, so the expected timestamp is 8720 rather than
    // one frame after the last.
    EXPECT_EQ(h.timestamp, (clock.tick - 100000) * 8);
    EXPECT_GT(h.timestamp - stamps[2], 240u);
}

TEST_F(LegMediaFixture, FramesHandedOverTogetherLeaveEachAtItsOwnTime)
{
    // The stream in step with the clock, then three frames at once (as
    // when a longer block is cut into frames): each after the first waits
    // for its timestamp's time before it leaves.
    clock.tick += 1000;
    std::vector<uint32_t> stamps, sentAt;
    for (int i = 0; i < 3; ++i) {
        KVRFrame frame(400);
        fillAudio(frame, 160, 20);
        ASSERT_EQ(media.writeRawFrame(&session, &frame), 0);
        // Read after the write, so it includes any sleep the media code made before sending.
        sentAt.push_back(static_cast<uint32_t>(clock.tick - 100000));
        rtpwire::Header h;
        Bytes payload;
        ASSERT_TRUE(audioPeer.receive(h, payload));
        stamps.push_back(h.timestamp);
    }
    // The first frame leaves at once and the next two wait 20 ms each. The timestamps are then
    // 8000, 8160 and 8320, matching 1000, 1020 and 1040 ms.
    EXPECT_EQ(clock.slept, 40u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stamps[i], sentAt[i] * 8) << i;
    EXPECT_EQ(stamps[2] - stamps[0], 320u);
}

TEST_F(LegMediaFixture, AudioFarAheadOfTheClockIsDropped)
{
    LogCapture log;
    int sent = 0;
    for (int i = 0; i < 40; ++i) {
        KVRFrame frame(400);
        fillAudio(frame, 160, 20);
        // A dropped frame still returns 0, so the caller cannot tell it from a sent one; the
        // packets received and the log tell them apart.
        ASSERT_EQ(media.writeRawFrame(&session, &frame), 0);
    }
    rtpwire::Header h;
    Bytes payload;
    while (audioPeer.receive(h, payload, 100))
        ++sent;
    // With the clock standing, a lead of 4000 units (25 frames of 20 ms)
    // is allowed.
    EXPECT_EQ(sent, 25);
    EXPECT_EQ(log.count("Dropping RTP packet"), 40 - 25);
}

TEST_F(LegMediaFixture, RefusedFramesAreNotSent)
{
    struct Case {
        const char* name;
        bool blocked;
        uint32_t flags;
    };
    const Case cases[] = {{"held or recvonly", true, 0}, {"an empty frame for elapsed time", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.audioBlocked = c.blocked;
        KVRFrame frame(400);
        fillAudio(frame, 160, 20);
        frame.flags = c.flags;
        EXPECT_EQ(media.writeRawFrame(&session, &frame), 0);
    }
    KVRFrame tooLong(400);
        fillAudio(tooLong, 160, 20);
    // A length beyond the frame's own capacity is the one case here that returns an error.
    tooLong.length = tooLong.capacity + 1;
    EXPECT_EQ(media.writeRawFrame(&session, &tooLong), 1);
    KVRFrame noRoom(400);
        fillAudio(noRoom, 160, 20);
    // Leaves 11 bytes free, one short of the 12-byte RTP header. The frame is not sent, yet the
    // status is 0. Audio is unblocked below, so that cannot be the reason.
    noRoom.length = noRoom.capacity - 11;
    session.audioBlocked = false;
    EXPECT_EQ(media.writeRawFrame(&session, &noRoom), 0);
    EXPECT_EQ(media.writeRawFrame(nullptr, &noRoom), 0);
    rtpwire::Header h;
    Bytes payload;
    // One wait covers all the frames above: any of them that had left would be in the socket now.
    EXPECT_FALSE(audioPeer.receive(h, payload, 50));
}

TEST_F(LegMediaFixture, DigitsAreSentAsEventsWithTheNegotiatedTypeAndAudioPausesAfterThem)
{
    session.dtmfType = 96;
    media.eventMs = 40;
    // An unknown digit and an empty string are refused with 1. The exact packet count further down
    // shows that they sent nothing.
    EXPECT_EQ(media.SendDtmfEvent(&session, "x"), 1);
    EXPECT_EQ(media.SendDtmfEvent(&session, ""), 1);
    ASSERT_EQ(media.SendDtmfEvent(&session, "5"), 0);
    std::vector<rtpwire::Header> headers;
    std::vector<Bytes> payloads;
    rtpwire::Header h;
    Bytes payload;
    while (audioPeer.receive(h, payload, 100)) {
        headers.push_back(h);
        payloads.push_back(payload);
    }
    ASSERT_EQ(headers.size(), 8u);
    for (size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headers[i].payloadType, 96);
        EXPECT_EQ(headers[i].timestamp, headers[0].timestamp);
        EXPECT_EQ(headers[i].marker, i < 4);
        // The begin packets carry duration 160 (20 ms), the end packets 1 * 256 + 64 = 320, the
        // full 40 ms. All eight share one timestamp, which is what makes them one event.
        EXPECT_EQ(payloads[i], i < 4 ? (Bytes{5, 10, 0, 160}) : (Bytes{5, 0x80 | 10, 1, 64}));
        // The cast makes the step from 65535 to 0 count as consecutive too.
        if (i > 0) {
            EXPECT_EQ(headers[i].sequence, static_cast<uint16_t>(headers[i - 1].sequence + 1));
        }
    }
    EXPECT_EQ(clock.slept, 15u);

    // Audio within 100 ms of the digit is not sent; after it, it is.
    const int64_t start = 5000000;
    // The 100 ms run from the wall time before the digit's 15 ms of sleeps: a frame at 99 ms is
    // held back, one at 100 ms goes out.
    clock.wall = start + 99000;
    KVRFrame early(400);
        fillAudio(early, 160, 20);
    EXPECT_EQ(media.writeRawFrame(&session, &early), 0);
    EXPECT_FALSE(audioPeer.receive(h, payload, 50));
    clock.wall = start + 100000;
    KVRFrame late(400);
        fillAudio(late, 160, 20);
    EXPECT_EQ(media.writeRawFrame(&session, &late), 0);
    ASSERT_TRUE(audioPeer.receive(h, payload));
    EXPECT_EQ(h.payloadType, 8);
    // The frame held back used up no sequence number, so audio follows the last event packet
    // without a gap.
    EXPECT_EQ(h.sequence, static_cast<uint16_t>(headers.back().sequence + 1));
}

TEST_F(LegMediaFixture, ASecondDigitWithoutAudioBetweenIsLedBySilenceInTheWriteCodecsType)
{
    // The same name twice with different types, so the silence packets show which entry was taken.
    session.codecs = {{"G711a", 8}, {"G711a", 18}};
    // At 20 ms a digit is just its four end copies, without the begin packets seen at 40 ms.
    media.eventMs = 20;
    ASSERT_EQ(media.SendDtmfEvent(&session, "1"), 0);
    ASSERT_EQ(media.SendDtmfEvent(&session, "#"), 0);
    std::vector<int> types;
    rtpwire::Header h;
    Bytes payload;
    while (audioPeer.receive(h, payload, 100))
        types.push_back(h.payloadType);
    // 4 end copies, 3 silence packets (the last negotiated A-law entry), 4.
    EXPECT_EQ(types, (std::vector<int>{101, 101, 101, 101, 18, 18, 18, 101, 101, 101, 101}));
}

TEST_F(LegMediaFixture, WithoutNegotiatedEventsNoDigitIsSent)
{
    LogCapture log;
    session.dtmfType = -1;
    // Status 0 although nothing is sent, and two digits leave a single log line.
    EXPECT_EQ(media.SendDtmfEvent(&session, "1"), 0);
    EXPECT_EQ(media.SendDtmfEvent(&session, "2"), 0);
    rtpwire::Header h;
    Bytes payload;
    EXPECT_FALSE(audioPeer.receive(h, payload, 50));
    EXPECT_EQ(log.count("telephone-event was not negotiated"), 1);
}

TEST_F(LegMediaFixture, VideoIsSentAsNalUnitsOnTheNinetyKilohertzClockMarkedBeforeTheDelimiter)
{
    openVideo(1);
    // Four units, each behind a start code, and a closing start code, the same shape that reading
    // video produces.
    const Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, // SPS
                          0, 0, 0, 1, 0x68, 0xCE, 0x38,       // PPS
                          0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, // IDR slice
                          0, 0, 0, 1, 0x09, 0x10,             // delimiter
                          0, 0, 0, 1};
    KVRFrame frame;
    std::copy(stream.begin(), stream.end(), frame.data);
    frame.length = static_cast<uint32_t>(stream.size());
    frame.videoMarker = 1;
    frame.setCodec(leg.getVideoCodec());
    clock.tick = 50000000; // ms; × 90 wraps past 32 bits
    ASSERT_EQ(media.writeRawFrame(&session, &frame), 0);
    std::vector<rtpwire::Header> headers;
    std::vector<Bytes> payloads;
    rtpwire::Header h;
    Bytes payload;
    while (videoPeer.receive(h, payload, 100)) {
        headers.push_back(h);
        payloads.push_back(payload);
    }
    // Three packets for four units: the delimiter is not sent. The slice before it ends the
    // picture and so carries the marker.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(payloads[0][0], 0x67);
    EXPECT_EQ(payloads[1][0], 0x68);
    EXPECT_EQ(payloads[2][0], 0x65);
    EXPECT_FALSE(headers[0].marker);
    EXPECT_FALSE(headers[1].marker);
    EXPECT_TRUE(headers[2].marker);
    for (const rtpwire::Header& header : headers) {
        EXPECT_EQ(header.payloadType, 99);
        // 50000000 * 90 = 4500000000, which leaves 205032704 in 32 bits.
        EXPECT_EQ(header.timestamp, static_cast<uint32_t>(50000000ull * 90));
    }
}

TEST_F(LegMediaFixture, VideoWithoutMemoryFailsWhileAudioGoesOn)
{
    LogCapture log;
    openVideo(1);
    media.failVideo = true;
    KVRFrame frame;
    const Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1};
    std::copy(stream.begin(), stream.end(), frame.data);
    frame.length = static_cast<uint32_t>(stream.size());
    frame.videoMarker = 1;
    // Both writes fail, but the shortage is logged once.
    EXPECT_EQ(media.writeRawFrame(&session, &frame), 1);
    EXPECT_EQ(media.writeRawFrame(&session, &frame), 1);
    EXPECT_EQ(log.count("Unable to allocate h264 byte stream parser, out of memory"), 1);
    KVRFrame audio(400);
        fillAudio(audio, 160, 20);
    // The failed parser concerns video alone: the same media object still sends audio.
    EXPECT_EQ(media.writeRawFrame(&session, &audio), 0);
    rtpwire::Header h;
    Bytes payload;
    EXPECT_TRUE(audioPeer.receive(h, payload));
}
