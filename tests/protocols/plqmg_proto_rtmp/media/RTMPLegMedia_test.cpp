// An RTMP call leg's media slots over a stream manager on a recording net
// connection, on a stepped clock: the silence rule's threshold and forced
// silence, activity averaging, the codec choice on reads and writes with
// its empty frame, the wait for the server's write codec, and the writes
// that are not sent.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/PLQMGCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPLegMedia.h"
#include "tests/core/TestLegSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"

namespace {

using mediatest::g_now;

struct Settings : RTMPLegMediaSettings {
    uint32_t level = 0, timeout = 0, interval = 1000;
    uint32_t getSilenceLevel() override { return level; }
    uint32_t getSilenceTimeout() override { return timeout; }
    uint32_t getActivityInterval() override { return interval; }
};

class LegMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mediatest::loadCodecs());
        mediatest::useSteppedClock();
        leg = std::make_unique<StubLeg>();
        leg->setId(42);
        streams = std::make_unique<ActiveStreamManager>(ZQConfigNodePtr(), &net, mediatest::manager());
        streams->start(ZQString("leg-out"));
        media = std::make_unique<RTMPLegMedia>(leg.get(), &settings, mediatest::manager());
        media->setStreamManager(streams.get());
        leg->setReadCodec(codec(u"opus"));
        leg->setWriteCodec(codec(u"G711a"));
        frame = std::make_unique<KVRFrame>(4096);
    }
    static KVRCodecPtr codec(const char16_t* name) { return mediatest::manager()->getNewCodec(ZQString(name)); }
    // Writes one 160-byte A-law frame with the activity level.
    KVRStatus write(int32_t level)
    {
        frame->setCodec(leg->getWriteCodec());
        frame->length = 160;
        frame->flags = 0;
        frame->videoMarker = 0;
        frame->activityLevel = level;
        return media->writeRawFrame(frame.get());
    }
    // What the published stream sent: 'A' audio, 'S' silence, 'L' a level.
    std::string sent()
    {
        std::string s;
        for (const mediatest::Sent& m : net.find("leg-out")->sent)
            s += m.name == "AudioActivityLevel" ? 'L' : m.bytes.empty() ? 'S' : 'A';
        return s;
    }
    std::vector<int32_t> levels()
    {
        std::vector<int32_t> v;
        for (const mediatest::Sent& m : net.find("leg-out")->sent) {
            if (m.name == "AudioActivityLevel")
                v.push_back(m.number);
        }
        return v;
    }

    mediatest::FakeNetConnection net;
    Settings settings;
    std::unique_ptr<StubLeg> leg;
    std::unique_ptr<ActiveStreamManager> streams;
    std::unique_ptr<RTMPLegMedia> media;
    std::unique_ptr<KVRFrame> frame;
};

TEST_F(LegMediaTest, SilenceRuleThresholdAndForcedSilence)
{
    const struct {
        uint32_t level;
        uint32_t timeout;
        std::vector<int32_t> levels;
        const char* sent;
    } cases[] = {
        {50, 0, {3071, 3071, 3071, 3072, 3071, 3071}, "ASAAS"},
        {50, 0, {3072, 3072, 3072}, "AAA"},
        {50, 0, {-1, -1, -1}, "AAA"},
        {0, 0, {0, 0, 0}, "AAA"},
        {50, 40, {10, 10, 10, 10, 10}, "AAS"}, // quiet from the first frame; 40 ms later forced
    };
    for (const auto& c : cases) {
        net.find("leg-out")->sent.clear();
        media = std::make_unique<RTMPLegMedia>(leg.get(), &settings, mediatest::manager());
        media->setStreamManager(streams.get());
        leg->setWriteCodec(codec(u"G711a"));
        settings.interval = 10000;
        settings.level = c.level;
        settings.timeout = c.timeout;
        for (int32_t l : c.levels) {
            EXPECT_EQ(write(l), 0);
            g_now += 20;
        }
        EXPECT_EQ(sent(), c.sent) << c.level << "/" << c.timeout << " " << c.levels.size();
        EXPECT_EQ(frame->flags & KVR_FRAME_SILENCE, 0u);
    }
}

TEST_F(LegMediaTest, ActivityLevelsAreAveragedPerIntervalSkippingUncomputedLevels)
{
    // Interval 1000 ms, a frame every 20 ms with the level of its number.
    for (int k = 0; k <= 101; ++k) {
        write(k);
        g_now += 20;
    }
    EXPECT_EQ(levels(), (std::vector<int32_t>{24, 75}));

    // Frames without a level are not counted.
    net.find("leg-out")->sent.clear();
    media = std::make_unique<RTMPLegMedia>(leg.get(), &settings, mediatest::manager());
    media->setStreamManager(streams.get());
    leg->setWriteCodec(codec(u"G711a"));
    settings.interval = 100;
    for (int k = 0; k < 7; ++k) {
        write(k % 2 == 0 ? -1 : 300);
        g_now += 20;
    }
    EXPECT_EQ(levels(), (std::vector<int32_t>{300}));

    // Interval 0: every frame reports its own level, none for -1.
    net.find("leg-out")->sent.clear();
    settings.interval = 0;
    for (int32_t l : {5, -1, 7}) {
        write(l);
        g_now += 20;
    }
    EXPECT_EQ(levels(), (std::vector<int32_t>{5, 7}));
}

TEST_F(LegMediaTest, ReadsSwitchCodecWithOneEmptyFrame)
{
    ASSERT_TRUE(streams->addPlayedStream(ZQString("srv")));
    INetStreamSink* sink = net.find("srv")->sink;
    EXPECT_EQ(media->readRawFrame(frame.get()), 0); // starts reading: flushes
    EXPECT_EQ(frame->getCodec()->getCodecId(), rtmpmedia::kOpus);
    EXPECT_EQ(frame->duration, 20u);
    const struct {
        uint8_t header;
        uint32_t codec;
    } cases[] = {{0x70, rtmpmedia::kG711a}, {0x80, rtmpmedia::kG711u}, {0x52, rtmpmedia::kNM}};
    for (const auto& c : cases) {
        mediatest::deliver(sink, 8, mediatest::audio(c.header, c.header == 0x52 ? 128 : 320, 0x33));
        ASSERT_EQ(media->readRawFrame(frame.get()), 0);
        EXPECT_EQ(frame->length, 0u) << int(c.header);
        EXPECT_EQ(frame->duration, 0u);
        EXPECT_EQ(frame->getCodec()->getCodecId(), c.codec);
        ASSERT_EQ(media->readRawFrame(frame.get()), 0);
        EXPECT_EQ(frame->getCodec()->getCodecId(), c.codec);
        EXPECT_GT(frame->length, 0u);
        EXPECT_EQ(frame->videoMarker, 0);
        while (frame->length > 0)
            media->readRawFrame(frame.get());
    }
    // Silence and nothing read keep the codec.
    mediatest::deliver(sink, 8, {});
    media->readRawFrame(frame.get());
    EXPECT_EQ(frame->getCodec()->getCodecId(), rtmpmedia::kNM);
    EXPECT_EQ(frame->flags & KVR_FRAME_SILENCE, KVR_FRAME_SILENCE);
}

TEST_F(LegMediaTest, UnknownOrMissingCodecsEndTheLeg)
{
    LogCapture log;
    EXPECT_TRUE(media->testandSetWriteCodec(rtmpmedia::kG711a));
    EXPECT_FALSE(media->testandSetWriteCodec(rtmpmedia::kG711u));
    EXPECT_EQ(leg->getWriteCodec()->getCodecId(), rtmpmedia::kG711u);
    EXPECT_NE(leg->getState(), CS_HANGUP);
    EXPECT_FALSE(media->testandSetWriteCodec(rtmpmedia::kRaw));
    EXPECT_EQ(log.count("[LEG ID:42] - testandSetWriteCodec: Unknown codec type requested, Cleaning up the call leg"),
              1);
    EXPECT_EQ(leg->getState(), CS_HANGUP);

    StubLeg other;
    other.setId(43);
    RTMPLegMedia bare(&other, &settings, nullptr);
    EXPECT_FALSE(bare.testandSetCodec(rtmpmedia::kNM));
    EXPECT_EQ(log.count("[LEG ID:43] - NM codec not found, Cleaning up the call leg"), 1);
    EXPECT_FALSE(bare.testandSetWriteCodec(rtmpmedia::kOpus));
    EXPECT_EQ(log.count("[LEG ID:43] - Opus codec not found, Cleaning up the call leg"), 1);
    EXPECT_EQ(other.getState(), CS_HANGUP);
}

TEST_F(LegMediaTest, WithoutStreamsReadsAreEmpty20MsFramesAndWritesDrop)
{
    RTMPLegMedia bare(leg.get(), &settings, mediatest::manager());
    frame->length = 99;
    EXPECT_EQ(bare.readRawFrame(frame.get()), 0);
    EXPECT_EQ(frame->length, 0u);
    EXPECT_EQ(frame->duration, 20u);
    EXPECT_EQ(frame->getCodec()->getCodecId(), rtmpmedia::kOpus);
    frame->length = 160;
    frame->activityLevel = 100;
    EXPECT_EQ(bare.writeRawFrame(frame.get()), 0);
    EXPECT_EQ(sent(), "");
}

TEST_F(LegMediaTest, OversizedAndFailedWrites)
{
    LogCapture log;
    frame->setCodec(leg->getWriteCodec());
    frame->length = frame->capacity + 1;
    EXPECT_EQ(media->writeRawFrame(frame.get()), 0);
    EXPECT_EQ(log.count("[LEG ID:42] - To much data to write"), 1);
    EXPECT_EQ(sent(), "");
    net.find("leg-out")->sendResult = false;
    EXPECT_EQ(write(5000), 5);
    EXPECT_EQ(leg->getCause(), KVR_CAUSE_CRASH);
}

TEST_F(LegMediaTest, WritesBeforeThePublishStartsAreDroppedAndOnlyALostConnectionFails)
{
    // The call is answered before the server has started the leg's stream:
    // those frames are dropped and the call goes on.
    ActiveStreamManager unpublished(ZQConfigNodePtr(), &net, mediatest::manager());
    media->setStreamManager(&unpublished);
    EXPECT_EQ(write(5000), 0);
    EXPECT_EQ(leg->getCause(), KVR_CAUSE_NONE);
    net.connected = false;
    EXPECT_EQ(write(5000), 5);
    EXPECT_EQ(leg->getCause(), KVR_CAUSE_CRASH);
    media->setStreamManager(streams.get());
}

// Outgoing audio waits for the server's write codec: nothing is sent
// until it is named or the wait has passed (the default then stands), and
// a frame coded in a codec the leg no longer writes is never sent.
TEST_F(LegMediaTest, AudioWaitsForTheWriteCodecAndNoFrameLeavesInAnother)
{
    const struct {
        const char* what;
        bool named;       // the server names the codec 100 ms in
        const char* sent; // after frames at 0, 100 (once named), 480 and 500 ms
    } cases[] = {
        {"named", true, "AAA"},
        {"never named", false, "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net.find("leg-out")->sent.clear();
        media = std::make_unique<RTMPLegMedia>(leg.get(), &settings, mediatest::manager());
        media->setStreamManager(streams.get());
        leg->setWriteCodec(codec(u"G711a"));
        const uint32_t start = g_now;
        media->holdAudioForWriteCodec(500);
        EXPECT_EQ(write(5000), 0);
        g_now = start + 100;
        if (c.named)
            media->writeCodecNamed();
        EXPECT_EQ(write(5000), 0);
        g_now = start + 480;
        EXPECT_EQ(write(5000), 0);
        g_now = start + 500;
        EXPECT_EQ(write(5000), 0);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_FALSE(media->holdingAudio());
    }
    // A frame coded before the write codec changed is dropped; one in the
    // new codec goes.
    net.find("leg-out")->sent.clear();
    frame->setCodec(codec(u"G711a"));
    EXPECT_FALSE(media->testandSetWriteCodec(rtmpmedia::kG711u));
    frame->length = 160;
    frame->activityLevel = 5000;
    EXPECT_EQ(media->writeRawFrame(frame.get()), 0);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(write(5000), 0);
    EXPECT_EQ(sent(), "A");
    EXPECT_EQ(net.find("leg-out")->sent.back().bytes.at(0) >> 4, 8); // mu-law
}

TEST_F(LegMediaTest, AVideoUnitTooBigForTheFrameIsDropped)
{
    LogCapture log;
    ASSERT_TRUE(streams->addPlayedStream(ZQString("srv")));
    std::vector<uint8_t> m = {0x27, 0x01, 0, 0, 0, 0, 0, 0x13, 0x88};
    m.resize(9 + 5000, 0x41);
    mediatest::deliver(net.find("srv")->sink, 9, m);
    KVRFrame small(1024);
    EXPECT_EQ(media->readRawFrame(&small), 0); // the delimiter
    EXPECT_EQ(small.videoMarker, 1);
    EXPECT_EQ(small.length, 10u);
    EXPECT_EQ(media->readRawFrame(&small), 1);
    EXPECT_EQ(small.length, 0u);
    EXPECT_EQ(log.count("[LEG ID:42] - Read, too much video data, memory corruption feared."), 1);
}

} // namespace
