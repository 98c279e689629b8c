// A played RTMP stream's sink receiving audio and video from the server,
// the header-byte maps, the Speex sample count, and the stream wrapper's
// play, publish and senders over a recording net connection.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPStreams.h"
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"

namespace {

using mediatest::audio;
using mediatest::deliver;

// Feeds hand-built RTMP message bodies, type 8 for audio and type 9 for video, into a played
// stream's sink and compares what its queues hold afterwards. Tests deliver a message, then empty
// the jitter buffer through drain() or the video buffer through video(). One sink lives for a
// whole test, so entries left in a queue or bytes left in a decoder carry over into the next
// delivery. The header maps and the Speex counter are tested as plain functions, and the stream
// wrapper runs over a fake net connection that records its calls.
struct Got {
    uint32_t length;
    uint32_t codec;
    uint32_t duration;
    bool silence;
};

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp before the sink exists, and GoogleTest then skips the
        // test body, so no test reaches a null sink.
        ASSERT_TRUE(mediatest::loadCodecs());
        mediatest::useSteppedClock();
        sink = std::make_unique<ConfNSSink>(mediatest::manager());
    }
    std::vector<Got> drain()
    {
        std::vector<Got> got;
        // Silence packets behind others are skipped on take; look at the
        // queue without the buffer's play-out rules by counting first.
        while (AudioPacket* p = sink->jitterBuffer()->take(false)) {
            // The caller owns a taken packet, so its fields are copied into a Got before the
            // delete.
            got.push_back({p->length, p->codecId, p->duration, p->silence});
            delete p;
        }
        return got;
    }
    // Entries come out as start code, unit, start code, and length covers all three: a 5-byte unit
    // gives length 13, and the bytes from 4 up to 9 are returned. An entry over 4096 bytes ends
    // the loop with the later ones still queued, so use this only for units of up to 4088 bytes.
    std::vector<std::vector<uint8_t>> video()
    {
        std::vector<std::vector<uint8_t>> units;
        videoFrameBuffer* v = sink->videoBuffer();
        // A sink that has had no usable video has no buffer yet; the result is then the same as
        // for an empty queue.
        if (v == nullptr)
            return units;
        uint8_t dest[4096];
        uint32_t length = 0;
        while (v->take(dest, sizeof(dest), &length) == videoFrameBuffer::TAKE_OK)
            units.emplace_back(dest + 4, dest + length - 4);
        return units;
    }

    std::unique_ptr<ConfNSSink> sink;
};

TEST(AudioHeaderTest, BothMapsMatchTheTable)
{
    // The two maps are not inverses. Five of these headers give codec 200 at different rates,
    // while 200 goes back only to 0x52.
    const struct {
        uint8_t header;
        uint32_t codec;
        uint32_t rate;
    } received[] = {{0x42, 200, 16000}, {0x52, 200, 8000}, {0x62, 200, 5512}, {0x66, 200, 11025},
                    {0x6A, 201, 22050}, {0x6E, 200, 44100}, {0x70, 8, 8000},  {0x80, 0, 8000},
                    {0xB2, 111, 16000}, {0xCE, 202, 48000}};
    for (const auto& r : received) {
        // Neither start value appears in the table, so a map that returned true without writing
        // its outputs would fail. Starting codec at 0 would hide that for header 0x80.
        uint32_t codec = 99, rate = 0;
        ASSERT_TRUE(rtmpmedia::audioHeaderToCodec(r.header, &codec, &rate)) << int(r.header);
        EXPECT_EQ(codec, r.codec);
        EXPECT_EQ(rate, r.rate);
    }
    uint32_t codec, rate;
    EXPECT_FALSE(rtmpmedia::audioHeaderToCodec(0x22, &codec, &rate));

    // The flag matters for 201, which goes out as 0x6A without it and as 0x52 with it.
    const struct {
        uint32_t codec;
        bool flag;
        uint8_t header;
    } sent[] = {{0, false, 0x80},   {8, false, 0x70},   {111, false, 0xB2}, {200, false, 0x52},
                {202, false, 0xCE}, {201, false, 0x6A}, {201, true, 0x52}};
    for (const auto& s : sent) {
        uint8_t header = 0;
        ASSERT_TRUE(rtmpmedia::codecToAudioHeader(s.codec, s.flag, &header)) << s.codec;
        EXPECT_EQ(header, s.header) << s.codec;
    }
    uint8_t header;
    // The sink marks the packets it makes from 0x42 as 117, but there is no header to send that
    // codec under.
    EXPECT_FALSE(rtmpmedia::codecToAudioHeader(117, false, &header));
    EXPECT_FALSE(rtmpmedia::codecToAudioHeader(99, false, &header));
}

TEST_F(SinkTest, AudioMessagesBecomePacketsByCodec)
{
    // The count given to audio() is the payload after the header byte. Payloads are cut into whole
    // pieces, 64 bytes for NM and 160 for the G.711 codecs, and one that does not divide evenly,
    // such as 100 or 150, gives no packet at all. At 22050 Hz a piece of 256 samples lasts 11.61
    // ms; the running ends 11.6, 23.2, 34.8 and 46.4 are cut to 11, 23, 34 and 46, hence durations
    // of 11, 12, 11 and 12 that do not drift.
    const struct {
        const char* what;
        std::vector<uint8_t> message;
        std::vector<Got> packets;
    } cases[] = {
        {"empty: silence", {}, {{0, rtmpmedia::kNothingRead, 0, true}}},
        {"NM header only", audio(0x52, 0), {}},
        {"NM 192", audio(0x52, 192), {{64, 200, 32, false}, {64, 200, 32, false}, {64, 200, 32, false}}},
        {"NM 100", audio(0x52, 100), {}},
        {"NM 22 kHz",
         audio(0x6A, 256),
         {{64, 201, 11, false}, {64, 201, 12, false}, {64, 201, 11, false}, {64, 201, 12, false}}},
        {"A-law 320", audio(0x70, 320), {{160, 8, 20, false}, {160, 8, 20, false}}},
        {"mu-law 160", audio(0x80, 160), {{160, 0, 20, false}}},
        {"mu-law 150", audio(0x80, 150), {}},
        {"NM 16 kHz", audio(0x42, 128), {{256, 117, 16, false}, {256, 117, 16, false}}},
        {"unknown, 5 bytes", audio(0x22, 4), {}},
        {"unknown", audio(0x22, 9), {}},
    };
    for (const auto& c : cases) {
        deliver(sink.get(), 8, c.message, 40);
        // Emptying the queue here keeps one case's packets from being counted in the next.
        std::vector<Got> got = drain();
        ASSERT_EQ(got.size(), c.packets.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].length, c.packets[i].length) << c.what << " " << i;
            EXPECT_EQ(got[i].codec, c.packets[i].codec) << c.what << " " << i;
            EXPECT_EQ(got[i].duration, c.packets[i].duration) << c.what << " " << i;
            EXPECT_EQ(got[i].silence, c.packets[i].silence) << c.what << " " << i;
        }
    }
}

TEST_F(SinkTest, UnknownHeadersAreLoggedUnlessFiveBytesLong)
{
    LogCapture log;
    deliver(sink.get(), 8, audio(0x22, 4));
    EXPECT_EQ(log.count("unsupported audio codec"), 0);
    deliver(sink.get(), 8, audio(0x22, 9), 77);
    // The logged length includes the header byte: nine payload bytes are reported as 10.
    EXPECT_EQ(log.count("unsupported audio codec (header: 0x22, data length: 10, timestamp: 77) received; data "
                        "dropped !!"),
              1);
}

TEST_F(SinkTest, OpusGivesOneRawPacketPer10MillisecondsDecodedAndKeepsTheRest)
{
    // The test codec's opus passes its bytes through: 96 bytes per ms.
    const struct {
        uint32_t ms;
        size_t packets;
    } cases[] = {{20, 2}, {40, 4}, {60, 6}, {120, 12}};
    for (const auto& c : cases) {
        // 20 ms is 1920 bytes in and two packets of 160 bytes out, so the output has a sixth of
        // the decoded bytes.
        deliver(sink.get(), 8, audio(0xCE, c.ms * 96));
        std::vector<Got> got = drain();
        ASSERT_EQ(got.size(), c.packets) << c.ms;
        for (const Got& g : got) {
            EXPECT_EQ(g.length, 160u);
            EXPECT_EQ(g.codec, rtmpmedia::kRaw);
            EXPECT_EQ(g.duration, 10u);
        }
    }
    // 15 ms: one piece now, the other half waits for the next packet.
    deliver(sink.get(), 8, audio(0xCE, 15 * 96));
    // Of the 15 ms, 10 leave as a packet and 5 stay in the sink.
    EXPECT_EQ(drain().size(), 1u);
    deliver(sink.get(), 8, audio(0xCE, 15 * 96));
    // The 5 ms kept and the 15 new ones make exactly two packets, so nothing is left to disturb
    // the next check.
    EXPECT_EQ(drain().size(), 2u);
    // More than 120 ms does not fit the decoder's buffer and is dropped.
    deliver(sink.get(), 8, audio(0xCE, 130 * 96));
    // The message is dropped whole, not cut to the twelve packets that 120 ms would give.
    EXPECT_EQ(drain().size(), 0u);
}

TEST(SpeexCountTest, SamplesCountedByFrameMode)
{
    // Frames lie on bit boundaries, not byte boundaries. A mode 0 frame takes five bits and counts
    // 160 samples, so five zero bytes are 40 bits, 8 frames and 1280 samples. In 0x03 0xC0 the
    // first five bits are one such frame and the next five, 01111, end the count.
    const struct {
        const char* what;
        std::vector<uint8_t> bits;
        int samples;
    } cases[] = {
        {"empty", {}, 0},
        {"mode 0 then end", {0x03, 0xC0}, 160},
        {"zeros are mode 0 frames", std::vector<uint8_t>(5, 0x00), 1280},
        {"wideband layer, then mode 0, end", {0x90, 0x00, 0x00, 0x00, 0x00, 0x7C}, 160},
        {"three wideband layers", {0x88, 0x88, 0x88, 0x00}, 0},
        {"in-band code 0 then mode 0, end", {0x70, 0x00, 0xF0}, 160},
        {"mode 9 ends", {0x48, 0x00}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtmpmedia::speexSampleCount(c.bits.data(), static_cast<uint32_t>(c.bits.size())), c.samples)
            << c.what;
    // Mode 3 frames of 160 bits each.
    std::vector<uint8_t> two(40, 0);
    two[0] = 0x18;  // 00011...
    two[20] = 0x18; // the second frame starts at bit 160
    // The result counts samples, not bits; mode 3 merely has 160 of both per frame.
    EXPECT_EQ(rtmpmedia::speexSampleCount(two.data(), 40), 320);
}

TEST_F(SinkTest, SpeexPacketsCarryTheirDurationAndSilenceMark)
{
    // The header byte moves the Speex data up by one, so the frames at data bytes 0 and 20 start
    // at indexes 1 and 21.
    std::vector<uint8_t> speech(1 + 40, 0);
    speech[0] = 0xB2;
    speech[1] = 0x18;
    speech[21] = 0x18;
    deliver(sink.get(), 8, speech);
    // 10 bytes holding one 160-sample frame: 10 == 160 / 16, a silence packet.
    std::vector<uint8_t> quiet(1 + 10, 0);
    quiet[0] = 0xB2;
    quiet[1] = 0x03;
    quiet[2] = 0xC0;
    deliver(sink.get(), 8, quiet);
    EXPECT_EQ(sink->jitterBuffer()->count(), 2u);
    std::unique_ptr<AudioPacket> a(sink->jitterBuffer()->take(false));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->length, 40u);
    // Two frames are 320 samples, 40 ms at 8 samples per ms. The silence mark would need 320 / 16
    // = 20 bytes, and this packet has 40.
    EXPECT_EQ(a->duration, 40u);
    EXPECT_FALSE(a->silence);
    std::unique_ptr<AudioPacket> b(sink->jitterBuffer()->take(false));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->duration, 20u);
    EXPECT_TRUE(b->silence);
}

// Builds a configuration message with one sequence set and one picture set. spsLengthDelta changes
// only the declared length, not the bytes that follow, which is how a corrupt record is made. The
// low two bits of lengthByte plus one give the size of the later NAL length fields: 0xFD means 2,
// 0xFF means 4.
std::vector<uint8_t> avcc(uint8_t lengthByte, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                          int spsLengthDelta = 0)
{
    std::vector<uint8_t> m = {0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xC0, 0x1E, lengthByte, 0xE1};
    const size_t spsLength = sps.size() + spsLengthDelta;
    m.push_back(static_cast<uint8_t>(spsLength >> 8));
    m.push_back(static_cast<uint8_t>(spsLength));
    m.insert(m.end(), sps.begin(), sps.end());
    m.push_back(0x01);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(pps.size()));
    m.insert(m.end(), pps.begin(), pps.end());
    return m;
}

// Puts a big-endian length of sizeBytes bytes before each unit. lastDelta falsifies the last
// length only: 1 makes a 5-byte unit claim 6.
std::vector<uint8_t> nalus(uint32_t sizeBytes, const std::vector<std::vector<uint8_t>>& units, int lastDelta = 0)
{
    std::vector<uint8_t> m = {0x27, 0x01, 0, 0, 0};
    for (size_t u = 0; u < units.size(); ++u) {
        const uint32_t n = static_cast<uint32_t>(units[u].size()) + (u + 1 == units.size() ? lastDelta : 0);
        for (uint32_t i = sizeBytes; i-- > 0;)
            m.push_back(static_cast<uint8_t>(n >> (8 * i)));
        m.insert(m.end(), units[u].begin(), units[u].end());
    }
    return m;
}

TEST_F(SinkTest, DecoderConfigurationRecordsAreCheckedAndGiveTheirSets)
{
    LogCapture log;
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0x95};
    const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    std::vector<uint8_t> m = avcc(0xFD, sps, pps);
    deliver(sink.get(), 9, std::vector<uint8_t>(m.begin(), m.begin() + 12));
    EXPECT_EQ(log.count("Too small data cannot be AVCC"), 1);
    // The declared length is 5 + 20 = 25, the number in the log line.
    deliver(sink.get(), 9, avcc(0xFD, sps, pps, 20));
    EXPECT_EQ(log.count("corrupted AVCC header, buffer overflow possible. length:25"), 1);
    // A picture set length past the end.
    m = avcc(0xFD, sps, pps);
    m.pop_back();
    deliver(sink.get(), 9, m);
    EXPECT_EQ(log.count("corrupted AVCC header"), 2);
    // The length size was taken over from a record that was then rejected.
    EXPECT_EQ(sink->nalLengthSize(), 2u);
    std::vector<std::vector<uint8_t>> units = video();
    ASSERT_EQ(units.size(), 1u); // the sequence set of the record cut inside its picture set
    EXPECT_EQ(units[0], sps);

    deliver(sink.get(), 9, avcc(0xFF, sps, pps));
    units = video();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], sps);
    EXPECT_EQ(units[1], pps);
    EXPECT_EQ(sink->nalLengthSize(), 4u);
}

TEST_F(SinkTest, NalUnitsFollowADelimiterAndSeiInTheMiddleIsDropped)
{
    LogCapture log;
    const std::vector<uint8_t> a = {0x65, 1, 2, 3}, sei = {0x06, 5, 5}, b = {0x41, 7, 7, 7, 7};
    // No configuration record has come yet, so the sink reads 4-byte lengths by default.
    deliver(sink.get(), 9, nalus(4, {a, sei, b}), 80);
    std::vector<std::vector<uint8_t>> units = video();
    ASSERT_EQ(units.size(), 3u);
    // The delimiter is not in the message; the sink adds it ahead of the first unit.
    EXPECT_EQ(units[0], (std::vector<uint8_t>{0x09, 0xF0}));
    EXPECT_EQ(units[1], a);
    EXPECT_EQ(units[2], b);
    EXPECT_EQ(log.count("dropping 1 SEI unit(s) of 3 bytes in the middle of a video message"), 1);
    // A run of SEI units: one line for the message, with the count.
    std::vector<std::vector<uint8_t>> run{a};
    run.insert(run.end(), 5000, sei);
    run.push_back(b);
    deliver(sink.get(), 9, nalus(4, run), 100);
    EXPECT_EQ(video().size(), 3u);
    // This counts both messages so far: one line each, not one per dropped unit.
    EXPECT_EQ(log.count("SEI"), 2);
    EXPECT_EQ(log.count("dropping 5000 SEI unit(s) of 15000 bytes in the middle of a video message"), 1);
    // As the last unit an SEI is kept.
    deliver(sink.get(), 9, nalus(4, {a, sei}));
    EXPECT_EQ(video().size(), 3u);
    // A length past the data stops the message; what came before stays.
    deliver(sink.get(), 9, nalus(4, {a, b}, 1));
    // The delimiter and the first unit remain; the second claims 6 bytes where 5 are left.
    EXPECT_EQ(video().size(), 2u);
    // Too small for the length field.
    deliver(sink.get(), 9, {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41});
    EXPECT_EQ(log.count("dropping very very large or too small rtmp message frame with length: 10"), 1);
    deliver(sink.get(), 9, {0x27, 0x01, 0});
    EXPECT_EQ(log.count("Too small video packet with  length: 3, received from PLQ"), 1);
    EXPECT_EQ(video().size(), 0u);
}

TEST_F(SinkTest, VideoOfAnotherCodecIsLoggedOnceAndCountedUntilTheSinkGoes)
{
    LogCapture log;
    deliver(sink.get(), 9, std::vector<uint8_t>(100, 0x22));
    deliver(sink.get(), 9, std::vector<uint8_t>(50, 0x22));
    EXPECT_EQ(log.count("KVR cannot handle video type 2, received from PLQ"), 1);
    // Whole messages are counted, header byte included: 100 + 50.
    EXPECT_EQ(sink->droppedVideoBytes(), 150u);
    EXPECT_EQ(sink->videoBuffer(), nullptr);
    // The total is logged as the sink is destroyed, so the capture must still be alive here.
    sink.reset();
    EXPECT_EQ(log.count("In this session, dropped 150 Bytes of unsupported/invalid video data"), 1);
}

TEST_F(SinkTest, VideoPastTheStreamBoundIsDroppedCountedAndLoggedOncePerRun)
{
    LogCapture log;
    // An entry takes 99008 bytes with its start codes, so 50 of them exceed the bound.
    const std::vector<uint8_t> unit(99000, 0x41);
    for (int i = 0; i < 50; ++i)
        deliver(sink.get(), 9, nalus(4, {unit}));
    EXPECT_EQ(log.count("Received video dropped"), 1);
    EXPECT_GT(sink->droppedVideoBytes(), 0u);
    EXPECT_LE(sink->videoBuffer()->queuedBytes(), videoFrameBuffer::kMaxQueuedBytes);
    // After a read a new run of drops logs again.
    std::vector<uint8_t> dest(100008);
    uint32_t length = 0;
    // The oldest entry is a short delimiter, so this frees too little for another unit. The read
    // itself ends the run of drops, and the next drop is logged again.
    sink->videoBuffer()->take(dest.data(), 100008, &length);
    for (int i = 0; i < 3; ++i)
        deliver(sink.get(), 9, nalus(4, {unit}));
    EXPECT_EQ(log.count("Received video dropped"), 2);
}

TEST(WDXCStreamTest, PlayPublishAndSendersDriveTheNetStream)
{
    mediatest::useSteppedClock(0x80000123u);
    // Declared before the streams so that it outlives them; they use it by pointer.
    mediatest::FakeNetConnection net;
    {
        WDXCStream played(&net, mediatest::manager());
        ASSERT_TRUE(played.play(ZQString("server-a")));
        mediatest::FakeNetStream* s = net.find("server-a");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->received, (std::vector<uint8_t>{9, 8}));
        EXPECT_EQ(s->playStart, -2);
        EXPECT_EQ(s->playLength, -1);
        EXPECT_EQ(s->sink, played.sink());
        // Not published: nothing goes out.
        const uint8_t h = 0x80;
        EXPECT_FALSE(played.sendMedia(5, &h, 1, &h, 1, 8));
        EXPECT_TRUE(s->sent.empty());
    }
    // Leaving the scope destroyed the wrapper, which deleted its net stream.
    EXPECT_EQ(net.deleted, 1);

    WDXCStream out(&net, mediatest::manager());
    ASSERT_TRUE(out.publish(ZQString("leg-7")));
    mediatest::FakeNetStream* s = net.find("leg-7");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->publishType, "live");
    const uint8_t header = 0x70, data[3] = {1, 2, 3};
    EXPECT_TRUE(out.sendMedia(0x80000010u, &header, 1, data, 3, 8));
    EXPECT_TRUE(out.sendMedia(0, &header, 1, data, 3, 8));
    EXPECT_TRUE(out.sendSilence());
    EXPECT_TRUE(out.sendActivityLevel(1234));
    ASSERT_EQ(s->sent.size(), 4u);
    // The top bit of the timestamp is cleared, so 0x80000010 goes out as 0x10.
    EXPECT_EQ(s->sent[0].timestamp, 0x10u);
    EXPECT_EQ(s->sent[0].bytes, (std::vector<uint8_t>{0x70, 1, 2, 3}));
    // A timestamp of 0 is replaced by the clock, 0x80000123 here, with the same bit cleared.
    EXPECT_EQ(s->sent[1].timestamp, 0x123u);
    EXPECT_EQ(s->sent[2].type, 8);
    EXPECT_TRUE(s->sent[2].bytes.empty());
    EXPECT_EQ(s->sent[3].name, "AudioActivityLevel");
    EXPECT_EQ(s->sent[3].number, 1234);
    EXPECT_TRUE(out.close());
    EXPECT_TRUE(s->unpublished);
    EXPECT_TRUE(s->closed);
    EXPECT_FALSE(out.isPublished());
}

} // namespace
