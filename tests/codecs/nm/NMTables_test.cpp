// The block format's numbers, checked against the values the format is
// defined by (typed in here independently of the coder's tables).
#include "codecs/nm/NMTables.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The three positions pin the layout by arithmetic. With the block at 512 bits and the second half
// starting at bit 314, kDetailBits must be 198, which is also the distance from the end of the 116
// header bits to bit 314, so both halves have equal room.
TEST(NMTablesTest, SizesMatchTheBlockFormat)
{
    EXPECT_EQ(nm::kHeaderBits, 116);
    EXPECT_EQ(nm::kSecondHalfBit, 314);
    EXPECT_EQ(nm::kSecondHalfBit + nm::kDetailBits, nm::kBlockBits);
    EXPECT_EQ(nm::kBlockBits, 512);
}

TEST(NMTablesTest, BandEdgesAndWidths)
{
    // A width is the difference of neighbouring edges: band 9 runs from 18 to 21 and is 3 wide.
    // The 24 edges and 23 widths fit kBands of 23, so a change of kBands needs both lists changed
    // with it, as the loops index them by kBands without a bounds check.
    const std::vector<int> edges = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 21, 24,
                                    28, 32, 37, 43, 49, 56, 64, 73, 83, 95, 109, 124};
    const std::vector<int> widths = {2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 7, 8, 9, 10, 12, 14, 15};
    for (int b = 0; b <= nm::kBands; ++b)
        EXPECT_EQ(nm::kBandEdges[b], edges[b]) << "edge " << b;
    for (int b = 0; b < nm::kBands; ++b)
        EXPECT_EQ(nm::kBandEdges[b + 1] - nm::kBandEdges[b], widths[b]) << "band " << b;
}

TEST(NMTablesTest, EnvelopeTables)
{
    // The 64 entries here can be addressed by a 6-bit index and the 32 deltas below by a 5-bit
    // one. One of the first and 22 of the second make 6 + 22 * 5 = 116, the size of the header.
    const std::vector<int> band0 = {
        3134,  5342,  6870,  7792,  8569,  9185,  9744,  10191, 10631, 11061, 11434, 11770, 12116,
        12513, 12925, 13300, 13674, 14027, 14352, 14716, 15117, 15477, 15824, 16157, 16513, 16804,
        17090, 17401, 17679, 17948, 18238, 18520, 18764, 19078, 19381, 19640, 19921, 20205, 20500,
        20813, 21162, 21465, 21794, 22137, 22453, 22756, 23067, 23350, 23636, 23926, 24227, 24521,
        24819, 25107, 25414, 25730, 26120, 26497, 26895, 27344, 27877, 28463, 29426, 31355};
    const std::vector<int> delta = {-11725, -9420, -7910, -6801, -5948, -5233, -4599, -4039,
                                    -3507,  -3030, -2596, -2170, -1774, -1383, -1016, -660,
                                    -329,   -1,    337,   696,   1085,  1512,  1962,  2433,
                                    2968,   3569,  4314,  5279,  6622,  8154,  10076, 12975};
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(nm::kBand0Table[i], band0[i]) << "band-0 index " << i;
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(nm::kDeltaTable[i], delta[i]) << "delta index " << i;
}

TEST(NMTablesTest, DequantisationTables)
{
    // Row bits - 1 holds the 1 << bits reconstruction values for that bit count, from 2 values at
    // 1 bit to 64 at 6 bits.
    const std::vector<std::vector<float>> tables = {
        {-0.847256f, 0.722471f},
        {-1.524748f, -0.453148f, 0.375361f, 1.47179f},
        {-1.982258f, -1.192938f, -0.582937f, -0.069378f, 0.390957f, 0.90692f, 1.486274f, 2.221541f},
        {-2.388787f, -1.806754f, -1.410542f, -1.077361f, -0.799501f, -0.555811f, -0.333402f, -0.132449f,
         0.056802f, 0.254877f, 0.477355f, 0.738685f, 1.044306f, 1.395446f, 1.809875f, 2.391876f},
        {-2.389383f, -1.988468f, -1.751404f, -1.564312f, -1.392213f, -1.216465f, -1.04695f, -0.89051f,
         -0.764558f, -0.645458f, -0.525928f, -0.405955f, -0.302972f, -0.20969f,  -0.123987f, -0.047923f,
         0.025773f,  0.100134f,  0.173718f,  0.258554f,  0.35229f,   0.456988f,  0.576775f, 0.700316f,
         0.842552f,  1.009388f,  1.182135f,  1.353456f,  1.532082f,  1.733262f,  1.972235f, 2.397814f},
        {-2.575631f, -2.057332f, -1.898492f, -1.772781f, -1.66626f,  -1.574218f, -1.499332f, -1.431664f,
         -1.365228f, -1.300099f, -1.228093f, -1.158858f, -1.092125f, -1.013574f, -0.920285f, -0.828705f,
         -0.737489f, -0.644776f, -0.559094f, -0.485714f, -0.411032f, -0.34597f,  -0.285116f, -0.234162f,
         -0.187058f, -0.14425f,  -0.110717f, -0.073968f, -0.036561f, -0.007329f, 0.020361f,  0.047904f,
         0.075197f,  0.0981f,    0.122039f,  0.1459f,    0.169435f,  0.197046f,  0.225243f,  0.255687f,
         0.28701f,   0.31971f,   0.352583f,  0.388907f,  0.433492f,  0.476946f,  0.520482f,  0.564453f,
         0.612204f,  0.668593f,  0.734165f,  0.803216f,  0.878404f,  0.956621f,  1.039707f,  1.129377f,
         1.221116f,  1.308028f,  1.40248f,   1.505682f,  1.622773f,  1.772496f,  1.943088f,  2.290393f}};
    // Entry 0 stands before the tables as the single value of a zero-bit table, which is why the
    // 1-bit table starts at index 1.
    EXPECT_EQ(nm::kDequant[0], 0.0f);
    for (int bits = 1; bits <= 6; ++bits) {
        SCOPED_TRACE(bits);
        const auto& want = tables[bits - 1];
        ASSERT_EQ(want.size(), size_t{1} << bits);
        // The tables lie end to end in one array, so each starts after the 2^bits - 1 entries
        // before it: 1 bit at index 1, 2 bits at 3, 6 bits at 63, ending at 126.
        EXPECT_EQ(nm::dequantTable(bits), nm::kDequant + (1 << bits) - 1);
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(nm::dequantTable(bits)[i], want[i]) << "index " << i;
            if (i > 0) {
                // Strict ascent matters to the quantiser cases below: the lowest and highest
                // values must sit at the two ends for clamping to pick index 0 or the last one.
                EXPECT_LT(want[i - 1], want[i]);
            }
        }
    }
}

TEST(NMTablesTest, WindowIsTheSineWindow)
{
    const float* w = nm::window();
    for (int n = 0; n < nm::kHalfSamples; ++n) {
        // Computed in double and rounded once to float, so the exact comparison also holds the
        // table to that rounding.
        const float want = static_cast<float>(std::sin(std::numbers::pi * (n + 0.5) / 256.0));
        EXPECT_EQ(w[n], want) << n;
        // Princen-Bradley: the mirrored second half completes each pair to 1.
        EXPECT_NEAR(w[n] * w[n] + w[127 - n] * w[127 - n], 1.0f, 1e-6f);
    }
}

TEST(NMTablesTest, QuantiserPicksTheNearestEntryAndClampsAtTheEnds)
{
    struct Case {
        int bits;
        float value;
        int index;
    };
    // The two sides of a boundary are tested close to it. The 1-bit entries meet at (-0.847256 +
    // 0.722471) / 2 = -0.0624, between -0.07 and -0.06, and the top 3-bit entries meet at 1.8539,
    // between 1.8 and 1.9.
    const Case cases[] = {
        {1, -5.0f, 0},          // below the smallest
        {1, 5.0f, 1},           // beyond the largest
        {1, -0.06f, 1},         // -0.06 is nearer 0.722471 than -0.847256
        {1, -0.07f, 0},
        {2, 0.375361f, 2},      // exact entry
        {3, 2.221541f, 7},      // exact top entry
        {3, 1.8f, 6},           // 1.8 - 1.486274 < 2.221541 - 1.8
        {3, 1.9f, 7},
        {4, -2.388787f, 0},     // exact bottom entry
        {6, 100.0f, 63},
        {6, -100.0f, 0},
        {6, 0.0f, 29},          // -0.007329 is nearer than 0.020361
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, value " << c.value);
        EXPECT_EQ(nm::quantiseIndex(c.value, c.bits), c.index);
    }
    // Against an exhaustive nearest search on a fine grid.
    for (int bits = 1; bits <= 6; ++bits) {
        const float* t = nm::dequantTable(bits);
        // The grid runs past the outermost entries, -2.575631 and 2.397814, so clamping at both
        // ends is compared too. The strict comparison in the search keeps the lower index on a
        // tie.
        for (float v = -3.0f; v <= 3.0f; v += 0.00137f) {
            int best = 0;
            for (int i = 1; i < (1 << bits); ++i)
                if (std::fabs(t[i] - v) < std::fabs(t[best] - v))
                    best = i;
            ASSERT_EQ(nm::quantiseIndex(v, bits), best) << bits << " bits, value " << v;
        }
    }
}

} // namespace
