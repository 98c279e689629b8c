// The rate converter: output counts and their carry, the stateless
// downsample, the upsample bridged from block to block, and the capacity of
// the buffer it converts in place.
#include "codecs/nm/NMResampler.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kDown = 8000.0 / 22050.0;
constexpr double kUp = 22050.0 / 8000.0;

TEST(NMResamplerTest, TwentyBlocksDownGive92Or93SamplesAnd1857Together)
{
    NMResampler resampler;
    int total = 0;
    for (int block = 0; block < 20; ++block) {
        std::vector<short> s(256, 100);
        const int predicted = resampler.outputCount(kDown, 256, 256);
        const int m = resampler.convertByRatio(kDown, s.data(), 256, 256);
        EXPECT_EQ(m, predicted);
        EXPECT_TRUE(m == 92 || m == 93) << "block " << block << ": " << m;
        total += m;
    }
    EXPECT_EQ(total, 1857);
    // The carry keeps the long run exact: 2205 blocks at 22.05 kHz are
    // 204 800 samples at 8 kHz (the last one may still be owed as a carry a
    // hair short of 1).
    for (int block = 20; block < 2205; ++block) {
        std::vector<short> s(256);
        total += resampler.convertByRatio(kDown, s.data(), 256, 256);
    }
    EXPECT_TRUE(total == 204800 || total == 204799) << total;
}

TEST(NMResamplerTest, DownsampleInterpolatesFromEachBlocksOwnFirstSample)
{
    // A ramp of step 10 comes out as a ramp of step 10 * n / m, truncated.
    std::vector<short> s(256);
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<short>(10 * i - 1000);
    NMResampler::downsample(s.data(), 92, 256);
    for (int j = 0; j < 92; ++j) {
        const double x = j * 256.0 / 92;
        const int expected = -1000 + 10 * static_cast<int>(x) + static_cast<int>(10 * (x - static_cast<int>(x)));
        EXPECT_EQ(s[j], expected) << j;
    }
}

TEST(NMResamplerTest, FirstUpsampledBlockStartsWithTwoZerosAndRampsJoinWithoutAStep)
{
    NMResampler resampler;
    std::vector<short> out;
    for (int block = 0; block < 4; ++block) {
        std::vector<short> s(441);
        for (int i = 0; i < 160; ++i)
            s[i] = static_cast<short>(20 * (160 * block + i) + 50);
        ASSERT_TRUE(resampler.upsample(s.data(), 160, 441, 441));
        if (block == 0) {
            EXPECT_EQ(s[0], 0);
            EXPECT_EQ(s[1], 0);
            EXPECT_EQ(s[2], 50);
        }
        out.insert(out.end(), s.begin(), s.end());
    }
    // After the first two lead-in samples the output is the input ramp,
    // two samples late: each step is 20 * 8000 / 22050 = 7.26, give or take
    // the truncation, also across every join of blocks.
    for (size_t n = 3; n < out.size(); ++n) {
        const int step = out[n] - out[n - 1];
        EXPECT_TRUE(step >= 6 && step <= 8) << "at " << n << ": " << out[n - 1] << " -> " << out[n];
    }
    // The bridge sits at the fractions 0.27 and 0.64 between the previous
    // block's last sample and this block's first.
    const int last = 20 * 159 + 50, first = 20 * 160 + 50;
    EXPECT_EQ(out[441], last + static_cast<int>((first - last) * 0.2743764));
    EXPECT_EQ(out[442], last + static_cast<int>((first - last) * 0.6371882));
}

TEST(NMResamplerTest, RefusesWhatDoesNotFitAndRatiosItDoesNotConvert)
{
    struct Case {
        const char* what;
        double ratio;
        int count;
        int capacity;
    };
    const Case cases[] = {
        {"upsampled count above the capacity", kUp, 160, 440},
        {"upsampled count above 512", kUp, 200, 1024},
        {"count below 1", kDown, 0, 256},
        {"count above the capacity", kDown, 257, 256},
        {"ratio 1", 1.0, 100, 256},
        {"ratio 0", 0.0, 100, 256},
        {"negative ratio", -0.5, 100, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NMResampler resampler;
        std::vector<short> s(static_cast<size_t>(c.capacity) + 8, 77);
        EXPECT_EQ(resampler.outputCount(c.ratio, c.count, c.capacity), 0);
        EXPECT_EQ(resampler.convertByRatio(c.ratio, s.data(), c.count, c.capacity), 0);
        for (short v : s)
            ASSERT_EQ(v, 77);
    }
    NMResampler resampler;
    std::vector<short> s(441, 5);
    EXPECT_EQ(resampler.convertByRatio(kUp, s.data(), 160, 441), 441);
}

} // namespace
