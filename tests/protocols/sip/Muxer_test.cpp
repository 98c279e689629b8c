// The media queue: the audio bound and its drops, durations per codec,
// placement of NAL units by order key, the entry bound that keeps
// reference units, the standing-backlog report and the drop counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LogCapture.h"
#include "protocols/sip/Muxer.h"

namespace {

uint32_t g_now = 0;
uint32_t fakeClock()
{
    return g_now;
}

IMediaPacketPtr audio(uint32_t size, uint8_t type = 0, uint32_t timestamp = 0)
{
    std::vector<uint8_t> payload(size, 0xD5);
    return std::make_shared<AudioPacket>(payload.data(), size, type, timestamp);
}

NALUContainerPtr video(uint32_t key, uint8_t header = 0x41, uint32_t timestamp = 0)
{
    uint8_t bytes[3] = {header, 0x9A, 0x00};
    return std::make_shared<NALUContainer>(bytes, 3, timestamp, false, key);
}

void pushVideo(Muxer& muxer, const NALUContainerPtr& unit)
{
    NALUList list{unit};
    muxer.pushVideo(list);
}

// The queue as a string: "V<key>" and "A" from the front.
std::string drain(Muxer& muxer)
{
    std::string out;
    while (IMediaPacketPtr p = muxer.pop()) {
        if (auto* v = dynamic_cast<IVideoPacket*>(p.get()))
            out += "V" + std::to_string(v->getOrderKey()) + " ";
        else
            out += "A ";
    }
    return out;
}

} // namespace

TEST(MuxerTest, FiftyOneAudioPushesKeepFiftyAndCountOneDrop)
{
    Muxer muxer(fakeClock);
    for (int i = 0; i < 51; ++i)
        muxer.pushAudio(audio(160, 0, 160u * i));
    EXPECT_EQ(muxer.audioCount(), 50u);
    EXPECT_EQ(muxer.size(), 50u);
    uint32_t a = 9, v = 9;
    muxer.takeDropCounts(a, v);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(v, 0u);
    muxer.takeDropCounts(a, v);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(v, 0u);
    // The oldest went: the first left is the second pushed.
    IMediaPacketPtr first = muxer.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getTimestamp(), 160u);
}

TEST(MuxerTest, AudioDurationsFollowSizeForG711AndTheRtpClockOtherwise)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> sizes;
        uint8_t type;
        std::vector<uint32_t> timestamps;
        std::vector<uint32_t> durations;
    };
    const Case cases[] = {
        {"G.711 remainders carry over", {160, 161, 159}, 0, {0, 160, 320}, {20, 20, 20}},
        {"A-law 30 ms packets", {240, 240}, 8, {0, 240}, {30, 30}},
        {"speex 20 ms", {38, 38, 38}, 111, {1000, 1160, 1320}, {20, 20, 20}},
        {"speex 60 ms steps", {62, 62}, 111, {0, 480}, {20, 60}},
        {"speex step of 250 ms is implausible", {20, 20}, 111, {0, 2000}, {20, 20}},
        {"speex step of 5 ms is implausible", {20, 20}, 111, {0, 40}, {20, 20}},
        {"speex 10 ms", {20, 20}, 111, {0, 80}, {20, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Muxer muxer(fakeClock);
        for (size_t i = 0; i < c.sizes.size(); ++i)
            muxer.pushAudio(audio(c.sizes[i], c.type, c.timestamps[i]));
        for (uint32_t expected : c.durations) {
            IMediaPacketPtr p = muxer.pop();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->getDuration(), expected);
        }
    }
}

TEST(MuxerTest, TimestampsAreRebasedPerMediumAndALowerOneRestartsTheBase)
{
    Muxer muxer(fakeClock);
    muxer.pushAudio(audio(160, 0, 5000));
    muxer.pushAudio(audio(160, 0, 5160));
    muxer.pushAudio(audio(160, 0, 100));
    pushVideo(muxer, video(1, 0x41, 90000));
    pushVideo(muxer, video(2, 0x41, 93000));
    std::vector<uint32_t> stamps;
    while (IMediaPacketPtr p = muxer.pop()) {
        stamps.push_back(p->getTimestamp());
        if (dynamic_cast<IVideoPacket*>(p.get())) {
            EXPECT_EQ(p->getDuration(), 0u);
        }
    }
    // Video goes in front of the audio queued after the last video entry:
    // here there was none, so both are appended.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0, 160, 0, 0, 3000}));
}

TEST(MuxerTest, NalUnitsArePlacedByOrderKeyAheadOfLaterAudio)
{
    struct Case {
        uint32_t newKey;
        const char* expected;
    };
    const Case cases[] = {{2, "V1 V2 A A "}, {0, "V1 A A V0 "}, {1, "V1 V1 A A "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newKey);
        Muxer muxer(fakeClock);
        pushVideo(muxer, video(1));
        muxer.pushAudio(audio(160));
        muxer.pushAudio(audio(160));
        pushVideo(muxer, video(c.newKey));
        EXPECT_EQ(drain(muxer), c.expected);
    }
    // A sequence wrap: 0 after 65535 goes to the back.
    Muxer muxer(fakeClock);
    pushVideo(muxer, video(65534));
    pushVideo(muxer, video(65535));
    pushVideo(muxer, video(0));
    EXPECT_EQ(drain(muxer), "V65534 V65535 V0 ");
}

TEST(MuxerTest, FiveHundredEntriesAreTrimmedToFourHundredKeepingReferenceUnits)
{
    Muxer muxer(fakeClock);
    // Every fifth unit belongs to a reference picture (NRI 3).
    for (uint32_t key = 0; key < 500; ++key)
        pushVideo(muxer, video(key, key % 5 == 0 ? 0x65 : 0x01));
    EXPECT_EQ(muxer.size(), 400u);
    uint32_t a = 0, v = 0;
    muxer.takeDropCounts(a, v);
    EXPECT_EQ(v, 100u);
    int reference = 0;
    while (IMediaPacketPtr p = muxer.pop())
        reference += dynamic_cast<IVideoPacket*>(p.get())->getNRI() == 3 ? 1 : 0;
    EXPECT_EQ(reference, 100);

    // Nothing but reference units: the oldest go.
    Muxer full(fakeClock);
    for (uint32_t key = 0; key < 500; ++key)
        pushVideo(full, video(key, 0x65));
    EXPECT_EQ(full.size(), 400u);
    IMediaPacketPtr oldest = full.pop();
    EXPECT_EQ(dynamic_cast<IVideoPacket*>(oldest.get())->getOrderKey(), 100u);
}

TEST(MuxerTest, StandingBacklogIsReportedAndRemovedAfterTenSeconds)
{
    LogCapture log;
    g_now = 1000;
    Muxer muxer(fakeClock);
    uint32_t ts = 0;
    for (int i = 0; i < 7; ++i, ts += 160)
        muxer.pushAudio(audio(160, 0, ts));
    // Steady flow with 7 packets always waiting. The first report window
    // saw the queue fill up (nothing stayed queued all along); the second
    // one, ending just after 20 s, saw 7 waiting all the time.
    for (int i = 0; i < 1002; ++i, ts += 160) {
        g_now += 20;
        muxer.pushAudio(audio(160, 0, ts));
        ASSERT_TRUE(muxer.pop());
    }
    EXPECT_EQ(log.count("Delay (160 milliseconds) due to queue buildup. Removable packets: 0, Max recorded queue "
                        "length:8."),
              1);
    EXPECT_EQ(log.count("Delay (160 milliseconds) due to queue buildup. Removable packets: 7, Max recorded queue "
                        "length:8."),
              1);
    EXPECT_EQ(log.count("Removable delay in queue 7; Max recorded queue length:8"), 1);
    uint32_t a = 0, v = 0;
    muxer.takeDropCounts(a, v);
    EXPECT_EQ(a, 7u);
    EXPECT_LE(muxer.audioCount(), 1u);
}

TEST(MuxerTest, ClearEmptiesTheQueueAndForgetsBasesAndCounters)
{
    Muxer muxer(fakeClock);
    for (int i = 0; i < 60; ++i)
        muxer.pushAudio(audio(160, 0, 8000 + 160u * i));
    muxer.clear();
    EXPECT_EQ(muxer.size(), 0u);
    uint32_t a = 1, v = 1;
    muxer.takeDropCounts(a, v);
    EXPECT_EQ(a, 0u);
    muxer.pushAudio(audio(160, 0, 9000));
    EXPECT_EQ(muxer.pop()->getTimestamp(), 0u);
    EXPECT_FALSE(muxer.pop());
}
