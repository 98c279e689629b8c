// The jitter buffer of a played RTMP stream on a stepped clock: the catch-up
// target from the depth that stayed queued over an interval, the mode
// chosen with and without fast playback and activity threshold, the codec-
// change packet, the fast-playback ramp, Speex silence skipped while
// catching up, and the thinning past the delayed-frame threshold.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"

namespace {

using mediatest::g_now;

AudioPacket* g711a(uint32_t ts = 0)
{
    AudioPacket* p = new AudioPacket(160, ts, rtmpmedia::kG711a);
    for (int i = 0; i < 160; ++i)
        p->storage()[i] = static_cast<unsigned char>(0x55 ^ (i * 7));
    p->duration = 20;
    return p;
}

class JitterBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mediatest::loadCodecs());
        mediatest::useSteppedClock(0);
        jb = std::make_unique<RTMPJitterBuffer>(mediatest::manager());
    }
    void insertAt(uint32_t t, AudioPacket* p = nullptr)
    {
        g_now = t;
        jb->insert(p != nullptr ? p : g711a(t));
    }
    // Makes an interval (the default 10 s) in which the queue never held
    // fewer than depth packets, closed by one more insert: the queue then
    // holds depth + 1. first makes the first packet queued.
    void standingDepth(uint32_t depth, const std::function<AudioPacket*()>& first = nullptr)
    {
        for (uint32_t i = 0; i + 2 < depth; ++i)
            insertAt(0, i == 0 && first ? first() : nullptr);
        insertAt(10001, depth == 2 && first ? first() : nullptr); // closes the first interval (minimum 1)
        insertAt(10002);                                          // the second interval's minimum: depth
        insertAt(20003);                                          // closes it
    }

    std::unique_ptr<RTMPJitterBuffer> jb;
};

TEST_F(JitterBufferTest, CatchUpTargetFollowsTheStandingDepth)
{
    const struct {
        uint32_t depth;
        uint32_t target;
    } cases[] = {{2, 1}, {3, 2}, {6, 5}, {21, 15}, {22, 15}};
    for (const auto& c : cases) {
        g_now = 0;
        jb = std::make_unique<RTMPJitterBuffer>(mediatest::manager());
        standingDepth(c.depth);
        EXPECT_EQ(jb->catchUpTarget(), c.target) << "depth " << c.depth;
        EXPECT_EQ(jb->packetsToDrop(), c.target) << "depth " << c.depth;
        EXPECT_EQ(jb->mode(), 1) << "depth " << c.depth;
        EXPECT_EQ(jb->count(), c.depth + 1);
    }
}

TEST_F(JitterBufferTest, ModeFollowsFastPlaybackThresholdAndTheLastTarget)
{
    const struct {
        double limit;
        uint32_t threshold;
        int takesBetween; // takes with the drop flag between two standing intervals
        int firstMode;
        int secondMode;
    } cases[] = {
        {1.0, 0, 0, 1, 1},    // no fast playback: drop mode
        {0.9, 0, 0, 2, 2},    // fast playback without threshold
        {0.9, 3072, 0, 1, 2}, // threshold: drop mode first, then most of the target still to drop
        {0.9, 3072, 2, 1, 1}, // the consumer dropped enough meanwhile
        {0.3, 0, 0, 1, 1},    // a limit below 0.49 disables fast playback
    };
    for (const auto& c : cases) {
        g_now = 0;
        jb = std::make_unique<RTMPJitterBuffer>(mediatest::manager());
        jb->setSpeedLimit(c.limit);
        jb->setActivityThreshold(c.threshold);
        standingDepth(6);
        EXPECT_EQ(jb->mode(), c.firstMode) << c.limit << " " << c.threshold;
        if (c.firstMode == 2)
            delete jb->take(false); // the codec-change packet
        for (int i = 0; i < c.takesBetween; ++i)
            delete jb->take(true);
        // A second interval with the queue standing at least at 6 again.
        const uint32_t queued = jb->count();
        for (uint32_t i = queued; i < 5; ++i)
            insertAt(20003);
        insertAt(20004);
        insertAt(30005);
        EXPECT_EQ(jb->mode(), c.secondMode) << c.limit << " " << c.threshold << " " << c.takesBetween;
    }
}

TEST_F(JitterBufferTest, EnteringFastPlaybackAnnouncesRawPcmThenHandsOutDecodedPackets)
{
    LogCapture log;
    jb->setSpeedLimit(0.9);
    standingDepth(6);
    ASSERT_EQ(jb->mode(), 2);
    const uint32_t queued = jb->count();
    std::unique_ptr<AudioPacket> change(jb->take(false));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->length, 0u);
    EXPECT_EQ(change->duration, 0u);
    EXPECT_EQ(change->codecId, rtmpmedia::kRaw);
    EXPECT_EQ(change->timestamp, 0u); // the front packet's, which stays queued
    EXPECT_EQ(jb->count(), queued);
    EXPECT_EQ(log.count("changing codec ....."), 1);
    std::unique_ptr<AudioPacket> next(jb->take(false));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->codecId, rtmpmedia::kRaw);
    EXPECT_TRUE(next->catchUp);
    EXPECT_EQ(next->length, 320u); // 160 samples of decoded A-law, the ramp not started yet
    EXPECT_EQ(next->duration, 20u);
}

TEST_F(JitterBufferTest, FastPlaybackShortensPacketsAlongTheRamp)
{
    jb->setSpeedLimit(0.9);
    standingDepth(22); // target 15; the interval's factor is far below 0.9
    ASSERT_EQ(jb->mode(), 2);
    delete jb->take(false);
    const uint32_t expected[] = {160, 156, 152, 148, 148};
    for (uint32_t samples : expected) {
        std::unique_ptr<AudioPacket> p(jb->take(false));
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->catchUp);
        EXPECT_EQ(p->length, 2 * samples);
        EXPECT_EQ(p->codecId, rtmpmedia::kRaw);
    }
}

TEST_F(JitterBufferTest, SpeexSilenceAtTheHeadIsSkippedWhileCatchingUp)
{
    standingDepth(6, [] {
        AudioPacket* p = new AudioPacket(10, 0, rtmpmedia::kSpeex);
        p->silence = true;
        p->duration = 20;
        return p;
    });
    ASSERT_EQ(jb->packetsToDrop(), 5u);
    std::unique_ptr<AudioPacket> p(jb->take(false));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->codecId, rtmpmedia::kG711a);
    EXPECT_TRUE(p->catchUp);
    EXPECT_EQ(jb->packetsToDrop(), 4u);
    EXPECT_EQ(jb->packetsOut(), 2u);
}

// Past the delayed-frame threshold T the queue is thinned to T/2 packets:
// the deleted ones spread evenly (the oldest first), the kept ones in their
// order, the newest among them.
TEST_F(JitterBufferTest, ThePacketPastTheDelayedFrameThresholdThinsTheQueueToHalfTheThreshold)
{
    for (uint32_t n : {101u, 150u, 400u}) {
        SCOPED_TRACE(n);
        LogCapture log;
        KVRLogger::getInstance()->setLogLevel(ZQString(u"DATA"));
        jb = std::make_unique<RTMPJitterBuffer>(mediatest::manager());
        // A queue of n - 1 under a higher threshold, then T = 100 for the
        // n-th packet.
        jb->setDelayedFrameThreshold(1000);
        for (uint32_t i = 0; i + 1 < n; ++i)
            insertAt(0, g711a(i));
        EXPECT_EQ(jb->count(), n - 1);
        jb->setDelayedFrameThreshold(100);
        insertAt(0, g711a(n - 1));
        ASSERT_EQ(jb->count(), 50u);
        EXPECT_EQ(log.count("Forcefully dropped " + std::to_string(n - 50) + " audio frames"), 1);

        std::vector<uint32_t> kept;
        while (AudioPacket* p = jb->take(false)) {
            kept.push_back(p->timestamp);
            delete p;
        }
        ASSERT_EQ(kept.size(), 50u);
        EXPECT_EQ(kept.back(), n - 1);
        // Evenly spread: every gap between kept packets is within one of
        // n / 50, and the kept ones come in their order.
        const uint32_t lower = n / 50, upper = (n + 49) / 50;
        for (size_t i = 1; i < kept.size(); ++i) {
            ASSERT_GT(kept[i], kept[i - 1]);
            EXPECT_GE(kept[i] - kept[i - 1], lower) << "at " << i;
            EXPECT_LE(kept[i] - kept[i - 1], upper) << "at " << i;
        }
    }
}

TEST_F(JitterBufferTest, EmptyBufferGivesNothingAndSilenceBehindOthersIsSkipped)
{
    EXPECT_EQ(jb->take(false), nullptr);
    EXPECT_EQ(jb->packetsOut(), 0u);
    AudioPacket* quiet = new AudioPacket(0, 5, rtmpmedia::kNothingRead);
    quiet->silence = true;
    insertAt(0, quiet);
    insertAt(0, g711a(7));
    std::unique_ptr<AudioPacket> p(jb->take(false));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->timestamp, 7u);
    EXPECT_EQ(jb->packetsOut(), 2u);
    // Alone, a silence packet is handed out.
    quiet = new AudioPacket(0, 9, rtmpmedia::kNothingRead);
    quiet->silence = true;
    insertAt(0, quiet);
    p.reset(jb->take(false));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->silence);
}

// The plug-in reports a broken expectation in the core's form, with the
// source file's base name and no build path.
TEST_F(JitterBufferTest, ANullPacketIsReportedAsAnAssertionOfTheFile)
{
    LogCapture log;
    jb->insert(nullptr);
    EXPECT_EQ(jb->count(), 0u);
    std::vector<std::string> asserts;
    for (const std::string& line : log.lines())
        if (line.find("KVR ASSERT [") != std::string::npos)
            asserts.push_back(line);
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_NE(asserts[0].find("KVR ASSERT [bufferQueue.cpp:"), std::string::npos) << asserts[0];
    EXPECT_EQ(asserts[0].rfind("CORE\t", 0), 0u) << asserts[0];
}

TEST_F(JitterBufferTest, PacketsLongerThanTheirStorageAreCut)
{
    LogCapture log;
    AudioPacket p(300, 0, rtmpmedia::kSpeex);
    EXPECT_EQ(p.length, AudioPacket::kMaxData);
    EXPECT_EQ(log.count("Audio Data Len 300 is greater than Max Allowed 256"), 1);
}

// A packet handed back comes out of makePacket again as a new one would:
// zeroed, stamped with the arrival tick then, every mark of its last use
// gone.
TEST_F(JitterBufferTest, AHandedBackPacketIsMadeAgainAsNew)
{
    g_now = 100;
    insertAt(100, g711a(40));
    AudioPacket* used = jb->take(false);
    ASSERT_NE(used, nullptr);
    used->catchUp = true;
    used->silence = true;
    used->activityThreshold = 9;
    jb->recycle(used);
    g_now = 160;
    AudioPacket* again = jb->makePacket(64, 80, rtmpmedia::kNM);
    EXPECT_EQ(again, used);
    EXPECT_EQ(again->data, again->storage());
    EXPECT_EQ(again->length, 64u);
    EXPECT_EQ(again->timestamp, 80u);
    EXPECT_EQ(again->arrival, 160u);
    EXPECT_EQ(again->codecId, rtmpmedia::kNM);
    EXPECT_EQ(again->duration, 0u);
    EXPECT_FALSE(again->catchUp);
    EXPECT_FALSE(again->silence);
    EXPECT_EQ(again->activityThreshold, 0u);
    EXPECT_EQ(std::vector<unsigned char>(again->storage(), again->storage() + AudioPacket::kMaxData),
              std::vector<unsigned char>(AudioPacket::kMaxData, 0));
    // More handed back than are kept: the rest are deleted, all are valid.
    std::vector<AudioPacket*> made{again};
    for (int i = 0; i < 7; ++i)
        made.push_back(jb->makePacket(160, 0, rtmpmedia::kG711a));
    for (AudioPacket* p : made)
        jb->recycle(p);
    jb->recycle(nullptr);
}

} // namespace
