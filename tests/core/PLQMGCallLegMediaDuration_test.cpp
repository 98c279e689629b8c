// Frame durations on the media path come from the PCM samples a frame
// carries (8 per millisecond, the rest carried to the next frame), not from
// a codec's frame duration: a codec that counts 11 ms per frame while its
// blocks decode to 92 or 93 samples and its encoder takes 20 ms of PCM.
#include "core/PLQMGCallLeg.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/KVRCodec.h"
#include "tests/core/TestLegSupport.h"

namespace {

// Like the NM codec at 22.05 kHz: 11 ms and 160 samples per frame by its
// parameters; each decode gives the next count of a list of sample counts,
// each encode of 160 samples gives one 64-byte block.
class ElevenMsCodec : public KVRCodec {
public:
    explicit ElevenMsCodec(uint8_t id, std::vector<unsigned int> decodeCounts = {})
        : m_counts(std::move(decodeCounts))
    {
        setParams(id, ZQString("eleven"), 8000, 11, 160, 320, 64);
    }
    KVRStatus encode(const short*, unsigned int, unsigned char* out, unsigned int* len) override
    {
        std::memset(out, 1, 64);
        *len = 64;
        return 0;
    }
    KVRStatus decode(const unsigned char*, unsigned int, short* pcm, unsigned int* len) override
    {
        const unsigned int count = m_counts[m_next++ % m_counts.size()];
        std::memset(pcm, 0, count * 2);
        *len = count * 2;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int*) override { return 0; }

private:
    std::vector<unsigned int> m_counts;
    size_t m_next = 0;
};

class DurationLeg : public StubLeg {
public:
    KVRStatus writeRawFrame(KVRFrame* frame) override
    {
        durations.push_back(frame->duration);
        return 0;
    }
    std::vector<uint64_t> durations;
};

TEST(CallLegMediaDurationTest, DecodedFramesLastWhatTheirSamplesLastWithTheFractionCarried)
{
    DurationLeg leg;
    // The write codec takes the decoded PCM as it comes (one 93-sample
    // block is one frame), so every frame is sent through the encoder.
    leg.setWriteCodec(KVRCodecPtr(new ElevenMsCodec(7)));
    KVRCodecPtr source(new ElevenMsCodec(9, {92, 93, 93, 92, 93}));
    KVRFrame frame(1024);
    frame.setCodec(source);
    uint64_t total = 0;
    unsigned int samples = 0;
    for (int i = 0; i < 20; ++i) {
        frame.length = 64;
        frame.duration = 11;
        ASSERT_EQ(leg.writeFrame(&frame), 0);
        const unsigned int count = std::vector<unsigned int>{92, 93, 93, 92, 93}[i % 5];
        samples += count;
        EXPECT_TRUE(frame.duration == 11 || frame.duration == 12) << frame.duration;
        total += frame.duration;
        // Never more than the samples so far, never a millisecond short.
        EXPECT_EQ(total, samples / 8);
    }
    EXPECT_EQ(samples, 1852u);
}

TEST(CallLegMediaDurationTest, EncodedFramesLastTheirPcmNotTheCodecsFrameDuration)
{
    struct Case {
        const char* what;
        unsigned int pcmBytes;
        uint64_t duration;
    };
    // 320 bytes in one go, and 200-byte pieces re-framed to 320.
    for (const Case& c : {Case{"whole frames", 320, 20}, Case{"re-framed", 200, 20}}) {
        SCOPED_TRACE(c.what);
        DurationLeg leg;
        leg.setWriteCodec(KVRCodecPtr(new ElevenMsCodec(7)));
        KVRFrame pcm(4096);
        for (int i = 0; i < 8; ++i) {
            std::memset(pcm.data, 0, c.pcmBytes);
            pcm.length = c.pcmBytes;
            ASSERT_EQ(leg.writeFrame(&pcm), 0);
        }
        ASSERT_FALSE(leg.durations.empty());
        for (uint64_t d : leg.durations)
            EXPECT_EQ(d, c.duration);
    }
}

} // namespace
