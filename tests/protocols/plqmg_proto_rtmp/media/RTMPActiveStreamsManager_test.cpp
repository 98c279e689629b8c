// The stream manager of an RTMP call leg over a recording net connection,
// on a stepped clock: the "RtmpBuffer" settings, the played-stream set and
// its bound, single-stream reads, mixing (peaks, clipping, duration carry),
// the writes by codec (NM 22 kHz splitting, one silence message per quiet
// stretch) and the H.264 packaging with its decoder configuration.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/PLQMGCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPStreams.h"
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"

namespace {

using mediatest::FakeNetConnection;
using mediatest::FakeNetStream;

// Builds CallLegs/Audio/RtmpBuffer with one child node per key. withBuffer false gives a bare
// root, while empty keys with withBuffer true give the RtmpBuffer node without children; the
// settings test treats these as two cases.
ZQConfigNodePtr callLegs(const std::map<std::string, std::string>& keys, bool withBuffer = true)
{
    ZQConfigNodePtr root(new ZQConfigNode(ZQString(u"CallLegs")));
    if (!withBuffer)
        return root;
    ZQConfigNodePtr buffer = root->findNode(ZQString(u"Audio"), true)->findNode(ZQString(u"RtmpBuffer"), true);
    for (const auto& [key, value] : keys)
        buffer->findNode(ZQString(key.c_str()), true)->setData(ZQString(value.c_str()));
    return root;
}

// duration is stored as given and not worked out from bytes: the default 10 fits 160 bytes, which
// are 80 samples at 8 kHz. The loop fills by the requested bytes, so these must stay within
// AudioPacket::kMaxData. Tests hand the packet to insert and do not delete it.
AudioPacket* rawPacket(uint32_t bytes, short sample, uint32_t duration = 10)
{
    AudioPacket* p = new AudioPacket(bytes, 0, rtmpmedia::kRaw);
    short* s = reinterpret_cast<short*>(p->storage());
    for (uint32_t i = 0; i < bytes / 2; ++i)
        s[i] = sample;
    p->duration = duration;
    return p;
}

// Each test starts with a manager on the default settings, at tick 1000, over an empty recording
// connection. If the codecs do not load, the ASSERT in SetUp ends the test before its body runs.
class StreamManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mediatest::loadCodecs());
        mediatest::useSteppedClock();
        asm_ = std::make_unique<ActiveStreamManager>(callLegs({}, false), &net, mediatest::manager());
    }
    RTMPJitterBuffer* jitter(const char* name)
    {
        // The cast holds for streams made by addPlayedStream, whose sink is a ConfNSSink; the
        // tests pass only such names. An unknown name gives null.
        FakeNetStream* s = net.find(name);
        return s != nullptr ? static_cast<ConfNSSink*>(s->sink)->jitterBuffer() : nullptr;
    }
    FakeNetStream* published() { return net.find("leg-out"); }
    KVRFrame* audioFrame(uint32_t codecId, const std::vector<uint8_t>& data, uint32_t flags = 0)
    {
        // The previous frame is deleted here, so one pointer from audioFrame is valid at a time,
        // and what the manager holds back between writes has to be its own copy. data must fit
        // into 4096 bytes.
        frame = std::make_unique<KVRFrame>(4096);
        frame->setCodec(mediatest::manager()->getNewCodec(ZQString(rtmpmedia::codecName(codecId))));
        frame->codecId = static_cast<uint8_t>(codecId);
        if (!data.empty())
            std::memcpy(frame->data, data.data(), data.size());
        frame->length = static_cast<uint32_t>(data.size());
        frame->flags = flags;
        return frame.get();
    }

    // Declared before asm_ and so destroyed after it: the manager still gives its streams back to
    // net while it is being destroyed.
    FakeNetConnection net;
    std::unique_ptr<ActiveStreamManager> asm_;
    std::unique_ptr<KVRFrame> frame;
};

TEST(StreamManagerSettingsTest, RtmpBufferKeysWithRangesAndDefaults)
{
    FakeNetConnection net;
    // A missing interval gives 10, but an interval of 0 gives 100. The other out-of-range values
    // end up like a missing key: activity threshold 100 as 0, delayed threshold 1000 as 100,
    // factor 40 as 1.0. In range, factor 80 becomes a speed limit of 0.8. An empty value counts as
    // missing.
    const struct {
        const char* what;
        std::map<std::string, std::string> keys;
        bool withBuffer;
        uint32_t interval, threshold, delayed;
        double limit;
    } cases[] = {
        {"no node", {}, false, 10, 0, 100, 1.0},
        {"empty node", {}, true, 10, 0, 100, 1.0},
        {"in range",
         {{"MonitoringInterval", "5"}, {"ActivityThreshold", "50"}, {"DelayedFrameThreshold", "20"},
          {"frameResampleFactor", "80"}},
         true, 5, 3072, 20, 0.8},
        {"out of range",
         {{"MonitoringInterval", "0"}, {"ActivityThreshold", "100"}, {"DelayedFrameThreshold", "1000"},
          {"frameResampleFactor", "40"}},
         true, 100, 0, 100, 1.0},
        {"one key", {{"DelayedFrameThreshold", "7"}, {"ActivityThreshold", ""}}, true, 10, 0, 7, 1.0},
    };
    for (const auto& c : cases) {
        ActiveStreamManager m(callLegs(c.keys, c.withBuffer), &net, nullptr);
        EXPECT_EQ(m.monitoringInterval(), c.interval) << c.what;
        EXPECT_EQ(m.activityThreshold(), c.threshold) << c.what;
        EXPECT_EQ(m.delayedFrameThreshold(), c.delayed) << c.what;
        EXPECT_DOUBLE_EQ(m.speedLimit(), c.limit) << c.what;
    }
}

TEST_F(StreamManagerTest, PlayedStreamsAreUniqueBoundedAndNeedAConnection)
{
    LogCapture log;
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("s0")));
    EXPECT_FALSE(asm_->addPlayedStream(ZQString("s0")));
    EXPECT_EQ(net.find("s0")->played, "s0");
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(asm_->addPlayedStream(ZQString(("s" + std::to_string(i)).c_str())));
    EXPECT_FALSE(asm_->addPlayedStream(ZQString("s16")));
    EXPECT_EQ(log.count("a leg plays at most 16 streams"), 1);
    EXPECT_EQ(asm_->playedCount(), 16u);
    FakeNetStream* s3 = net.find("s3");
    ASSERT_TRUE(asm_->removePlayedStream(ZQString("s3")));
    EXPECT_EQ(net.find("s3"), nullptr);
    EXPECT_EQ(net.deleted, 1);
    EXPECT_NE(s3, nullptr);
    EXPECT_FALSE(asm_->removePlayedStream(ZQString("s3")));
    // Without a connection both calls are refused although nothing else stands in the way: 15 of
    // 16 places are taken and s4 is still played, so the count stays 15.
    net.connected = false;
    EXPECT_FALSE(asm_->addPlayedStream(ZQString("late")));
    EXPECT_FALSE(asm_->removePlayedStream(ZQString("s4")));
    EXPECT_EQ(asm_->playedCount(), 15u);
}

TEST_F(StreamManagerTest, OneStreamHandsOnItsPacketsAndReportsWhatItRead)
{
    uint32_t codec = 0;
    KVRFrame f(4096);
    {
        // Without played streams a read still returns true, with an empty frame of 20 ms, so a
        // caller has to look at the codec to learn that nothing was read.
        ActiveStreamManager none(callLegs({}, false), &net, mediatest::manager());
        EXPECT_TRUE(none.readAudio(&f, &codec));
        EXPECT_EQ(codec, rtmpmedia::kNothingRead);
        EXPECT_EQ(f.duration, 20u);
        EXPECT_EQ(f.length, 0u);
    }

    ASSERT_TRUE(asm_->addPlayedStream(ZQString("a")));
    // Packets queued before the first read are flushed by it.
    mediatest::deliver(net.find("a")->sink, 8, mediatest::audio(0x70, 160), 5);
    asm_->readAudio(&f, &codec);
    EXPECT_EQ(codec, rtmpmedia::kNothingRead);
    // The header byte is taken off, so 161 bytes sent arrive as 160 in the frame, which is 20 ms
    // of G.711 at one byte per sample and 8 kHz.
    mediatest::deliver(net.find("a")->sink, 8, mediatest::audio(0x70, 160, 0x42), 60);
    asm_->readAudio(&f, &codec);
    EXPECT_EQ(codec, rtmpmedia::kG711a);
    EXPECT_EQ(f.length, 160u);
    EXPECT_EQ(f.data[0], 0x42);
    EXPECT_EQ(f.duration, 20u);
    EXPECT_EQ(f.timestamp, 60u);
    mediatest::deliver(net.find("a")->sink, 8, {});
    f.flags = 0;
    asm_->readAudio(&f, &codec);
    EXPECT_EQ(f.flags, KVR_FRAME_SILENCE);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(codec, rtmpmedia::kNothingRead);
}

TEST_F(StreamManagerTest, MixingTakesThePeaksOfEachSignAndClips)
{
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("a")));
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("b")));
    KVRFrame f(4096);
    uint32_t codec = 0;
    asm_->readAudio(&f, &codec); // the first read flushes
    EXPECT_EQ(f.flags, KVR_FRAME_SILENCE);
    // The expected value is the largest positive sample plus the lowest negative one: 20000 and
    // 15000 give 20000, not 35000, and 20000 with -15000 gives 5000. Two negatives keep the lower
    // one, but -32768 with -5 is clipped to -32766.
    const struct {
        short a, b, mixed;
    } cases[] = {{20000, 15000, 20000}, {20000, -15000, 5000}, {-20000, -15000, -20000},
                 {32767, 0, 32767},     {-32768, 100, -32668}, {-32768, -5, -32766}};
    for (const auto& c : cases) {
        jitter("a")->insert(rawPacket(160, c.a));
        jitter("b")->insert(rawPacket(160, c.b));
        asm_->readAudio(&f, &codec);
        ASSERT_EQ(codec, rtmpmedia::kRaw);
        ASSERT_EQ(f.length, 160u);
        EXPECT_EQ(f.duration, 10u);
        const short* s = reinterpret_cast<const short*>(f.data);
        EXPECT_EQ(s[0], c.mixed) << c.a << " " << c.b;
        EXPECT_EQ(s[79], c.mixed) << c.a << " " << c.b;
    }
    // One stream without data: the other alone gives the length.
    jitter("a")->insert(rawPacket(96, 1234));
    // The duration comes from the length and not from the packet, which says 10: 96 bytes are 48
    // samples, or 6 ms at 8 kHz.
    asm_->readAudio(&f, &codec);
    EXPECT_EQ(f.length, 96u);
    EXPECT_EQ(reinterpret_cast<const short*>(f.data)[0], 1234);
    EXPECT_EQ(f.duration, 6u);
    // 168 bytes are 10.5 ms: 10, then the carried half makes 11. (The
    // 96-byte read above ended on a whole 6 ms.)
    for (uint64_t expected : {10u, 11u}) {
        jitter("a")->insert(rawPacket(168, 1));
        jitter("b")->insert(rawPacket(168, 2));
        asm_->readAudio(&f, &codec);
        EXPECT_EQ(f.length, 168u);
        EXPECT_EQ(f.duration, expected);
    }
    asm_->readAudio(&f, &codec);
    EXPECT_EQ(f.flags & KVR_FRAME_SILENCE, KVR_FRAME_SILENCE);
    EXPECT_EQ(f.length, 0u);
}

TEST_F(StreamManagerTest, MixerDropsCatchUpPacketsBelowTheActivityThreshold)
{
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("a")));
    // b stays empty, but a second played stream makes the read go through the mixer.
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("b")));
    KVRFrame f(4096);
    uint32_t codec = 0;
    asm_->readAudio(&f, &codec);
    AudioPacket* quiet = rawPacket(160, 10);
    // The samples of 10 are below 500, so the mixer drops this packet and goes on to the next one
    // of a within the same read; had it been kept, the first sample would be 10 and not 700.
    quiet->activityThreshold = 500;
    jitter("a")->insert(quiet);
    jitter("a")->insert(rawPacket(160, 700));
    asm_->readAudio(&f, &codec);
    ASSERT_EQ(f.length, 160u);
    EXPECT_EQ(reinterpret_cast<const short*>(f.data)[0], 700);
}

TEST_F(StreamManagerTest, WritesNeedAPublishedStreamAndGoOutByCodec)
{
    LogCapture log;
    const std::vector<uint8_t> alaw(160, 0x55);
    EXPECT_FALSE(asm_->writeFrame(audioFrame(rtmpmedia::kG711a, alaw)));
    EXPECT_FALSE(asm_->sendActivityLevel(5));
    EXPECT_EQ(log.count("RTMP: data sent failed, no stream or connection is available"), 2);
    asm_->start(ZQString("leg-out"));
    asm_->start(ZQString("other"));
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(net.find("other"), nullptr);

    EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kG711a, alaw)));
    EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kG711u, alaw)));
    // 128 bytes go out as two messages of 64 plus a header byte. The 100 bytes of the next write
    // are logged as an incorrect size, yet it returns true and sends one message of 64. With
    // KVR_FRAME_NM22K the 90 bytes are not split and get the header 0x52 in place of 0x6A.
    EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kNM22k, std::vector<uint8_t>(128, 1))));
    EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kNM22k, std::vector<uint8_t>(100, 2))));
    EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kNM22k, std::vector<uint8_t>(90, 3), KVR_FRAME_NM22K)));
    EXPECT_FALSE(asm_->writeFrame(audioFrame(rtmpmedia::kRaw, alaw)));
    EXPECT_TRUE(asm_->sendActivityLevel(77));
    EXPECT_EQ(log.count("NM22K packet of incorrect size 100"), 1);
    EXPECT_EQ(log.count("Invalid codec, will not send this frame to PLQ"), 1);
    const std::vector<mediatest::Sent>& sent = published()->sent;
    const struct {
        uint8_t header;
        size_t length;
    } expected[] = {{0x70, 161}, {0x80, 161}, {0x6A, 65}, {0x6A, 65}, {0x6A, 65}, {0x52, 91}};
    ASSERT_EQ(sent.size(), std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(sent[i].type, 8) << i;
        EXPECT_EQ(sent[i].bytes[0], expected[i].header) << i;
        EXPECT_EQ(sent[i].bytes.size(), expected[i].length) << i;
        EXPECT_NE(sent[i].timestamp, 0u) << i; // the current tick
    }
    EXPECT_EQ(sent.back().name, "AudioActivityLevel");
    EXPECT_EQ(sent.back().number, 77);
}

TEST_F(StreamManagerTest, OneSilenceMessagePerQuietStretch)
{
    asm_->start(ZQString("leg-out"));
    const std::vector<uint8_t> alaw(160, 0x55);
    for (int stretch = 0; stretch < 2; ++stretch) {
        EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kG711a, alaw)));
        // One of the three silent frames sends an empty message without even a header byte; the
        // other two return true and send nothing. The audio frame of the next stretch makes
        // silence count as new again, so two stretches give 2 + 2 messages.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(asm_->writeFrame(audioFrame(rtmpmedia::kG711a, {}, KVR_FRAME_SILENCE)));
    }
    const std::vector<mediatest::Sent>& sent = published()->sent;
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].bytes.size(), 161u);
    EXPECT_TRUE(sent[1].bytes.empty());
    EXPECT_EQ(sent[2].bytes.size(), 161u);
    EXPECT_TRUE(sent[3].bytes.empty());
}

std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& units)
{
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::vector<uint8_t> lengthPrefixed(const std::vector<uint8_t>& unit)
{
    // The length is written in one byte after three zeros, so a unit has to be shorter than 256
    // bytes; the 4-byte pps becomes 0, 0, 0, 4 and its bytes.
    std::vector<uint8_t> out = {0, 0, 0, static_cast<uint8_t>(unit.size())};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST_F(StreamManagerTest, ParameterSetsTravelWithTheNextKeyFrameAfterOneConfiguration)
{
    asm_->start(ZQString("leg-out"));
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0x95}, pps = {0x68, 0xCE, 0x3C, 0x80},
                               idr = {0x65, 0x88, 0x84, 0x21}, slice = {0x41, 0x9A, 0x02};
    KVRFrame* f = audioFrame(rtmpmedia::kH264, annexB({sps, pps, idr}));
    f->videoMarker = 1;
    EXPECT_TRUE(asm_->writeFrame(f));
    // The key frame waits until the next unit shows where it ends.
    f = audioFrame(rtmpmedia::kH264, annexB({{0x09, 0x10}, slice}));
    f->videoMarker = 1;
    EXPECT_TRUE(asm_->writeFrame(f));
    const std::vector<mediatest::Sent>& sent = published()->sent;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, 9);
    // The three bytes at offset 6 repeat those after 0x67 in sps, and the last two are its length,
    // 5. What follows them in the message is not compared.
    const std::vector<uint8_t> configStart = {0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xC0, 0x1E, 0x03, 0x01, 0x00, 0x05};
    EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin(), sent[0].bytes.begin() + 13), configStart);
    // The second byte is 1 here and 0 in the configuration. With 4 length bytes per unit the
    // message has 5 + 9 + 8 + 8 = 30 bytes, and the delimiter that released it is not part of it.
    std::vector<uint8_t> key = {0x17, 0x01, 0, 0, 0};
    for (const auto& u : {sps, pps, idr}) {
        const std::vector<uint8_t> p = lengthPrefixed(u);
        key.insert(key.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sent[1].bytes, key);
    EXPECT_EQ(sent[1].type, 9);

    // The pending slice goes alone up to the delimiter; then a picture set
    // and an IDR slice make one key-frame message carrying both, and no
    // second configuration.
    f = audioFrame(rtmpmedia::kH264, annexB({{0x09, 0x10}, pps, idr, {0x09, 0x10}, slice}));
    f->videoMarker = 1;
    EXPECT_TRUE(asm_->writeFrame(f));
    // The last slice has no delimiter after it and stays pending, so this write adds two messages
    // to the earlier two.
    ASSERT_EQ(sent.size(), 4u);
    std::vector<uint8_t> nonKey = {0x27, 0x01, 0, 0, 0};
    const std::vector<uint8_t> ps = lengthPrefixed(slice);
    nonKey.insert(nonKey.end(), ps.begin(), ps.end());
    EXPECT_EQ(sent[2].bytes, nonKey);
    key = {0x17, 0x01, 0, 0, 0};
    for (const auto& u : {pps, idr}) {
        const std::vector<uint8_t> p = lengthPrefixed(u);
        key.insert(key.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sent[3].bytes, key);

    // Two slices without a delimiter wait for one.
    f = audioFrame(rtmpmedia::kH264, annexB({slice, slice, slice}));
    f->videoMarker = 1;
    EXPECT_TRUE(asm_->writeFrame(f));
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(StreamManagerTest, VideoReadsTakeUnitsOfTheFirstPlayedStream)
{
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("a")));
    KVRFrame f(64);
    EXPECT_EQ(asm_->readVideo(&f), ActiveStreamManager::VIDEO_NONE);
    const std::vector<uint8_t> msg = {0x27, 0x01, 0, 0, 0, 0, 0, 0, 4, 0x41, 1, 2, 3,
                                      0,    0,    0, 60};
    std::vector<uint8_t> big = msg;
    big.resize(17 + 60, 0x41);
    mediatest::deliver(net.find("a")->sink, 9, big);
    ASSERT_EQ(asm_->readVideo(&f), ActiveStreamManager::VIDEO_READ); // the delimiter
    EXPECT_EQ(f.length, 10u);
    ASSERT_EQ(asm_->readVideo(&f), ActiveStreamManager::VIDEO_READ);
    EXPECT_EQ(f.length, 12u);
    EXPECT_EQ(f.data[4], 0x41);
    // The first unit came out as 12 bytes for its 4, so one of 60 does not fit into the 64-byte
    // frame. It is dropped and not kept for a larger frame: the next read finds nothing.
    EXPECT_EQ(asm_->readVideo(&f), ActiveStreamManager::VIDEO_TOO_BIG);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(asm_->readVideo(&f), ActiveStreamManager::VIDEO_NONE);
}

TEST_F(StreamManagerTest, StopClosesEveryStreamAndKeepsThePlayedList)
{
    asm_->start(ZQString("leg-out"));
    ASSERT_TRUE(asm_->addPlayedStream(ZQString("a")));
    EXPECT_TRUE(asm_->stop());
    EXPECT_TRUE(published()->unpublished);
    // Closed but not deleted: the stream stays in net and in the played list until the manager is
    // destroyed, which gives back the published one as well.
    EXPECT_TRUE(net.find("a")->closed);
    EXPECT_EQ(asm_->playedCount(), 1u);
    asm_.reset();
    EXPECT_TRUE(net.streams.empty());
}

} // namespace
