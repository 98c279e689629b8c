// The block coder: argument checks and their order, the block layout (LSB
// first header, slack, second half at bit 314), the silence block, corrupt
// blocks, and the decoder's own noise generator.
#include "codecs/nm/NMBlockCoder.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/nm/NMBitAllocation.h"
#include "codecs/nm/NMTables.h"

namespace {

// Reads the block the way the format defines it, independently of the coder.
class LsbReader {
public:
    explicit LsbReader(const unsigned char* block) : m_block(block) {}
    unsigned read(int bits)
    {
        unsigned v = 0;
        for (int i = 0; i < bits; ++i, ++m_pos)
            v |= ((m_block[m_pos / 8] >> (m_pos % 8)) & 1u) << i;
        return v;
    }
    int bit(int pos) const { return (m_block[pos / 8] >> (pos % 8)) & 1; }
    int pos() const { return m_pos; }

private:
    const unsigned char* m_block;
    int m_pos = 0;
};

struct StateHolder {
    nm::CoderState* state = nullptr;
    uint8_t kind;
    explicit StateHolder(uint8_t k) : kind(k) { EXPECT_EQ(nm::createState(k, &state), nm::kResultOk); }
    ~StateHolder()
    {
        if (state) {
            EXPECT_EQ(nm::destroyState(state, kind), nm::kResultOk);
        }
    }
};

NMCoderRecord record(short* pcm, unsigned char* coded)
{
    NMCoderRecord r{};
    r.pcm = pcm;
    r.coded = coded;
    r.blockSize = nm::kBlockBytes;
    return r;
}

std::vector<short> speechLike(int samples, unsigned seed)
{
    // Harmonics of a moving pitch under a slow envelope, plus a little noise.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 200.0);
    std::vector<short> v(samples);
    double phase = 0;
    for (int n = 0; n < samples; ++n) {
        const double f0 = 120 + 30 * std::sin(2 * std::numbers::pi * n / 4000.0);
        phase += 2 * std::numbers::pi * f0 / 8000.0;
        double x = 0;
        for (int h = 1; h <= 12; ++h)
            x += std::sin(h * phase) / h;
        const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * n / 2400.0);
        v[n] = static_cast<short>(std::lround(6000 * env * x + noise(gen)));
    }
    return v;
}

TEST(NMBlockCoderTest, ChecksArgumentsInOrderAndChangesNothingWhenRefusing)
{
    StateHolder enc(nm::kKindEncoder), dec(nm::kKindDecoder);
    nm::CoderState badMagic = *enc.state;
    badMagic.magic = 1;
    short pcm[256] = {};
    unsigned char coded[64];

    enum Op { Encode, Decode };
    struct Case {
        const char* what;
        Op op;
        nm::CoderState* state;
        bool noRecord, noCoded, noPcm;
        int readByte, readBit, writeByte, writeBit;
        uint16_t want;
    };
    const Case cases[] = {
        {"no state", Encode, nullptr, true, true, true, 99, 99, 99, 99, nm::kResultBadState},
        {"bad magic", Decode, &badMagic, false, false, false, 0, 0, 0, 0, nm::kResultBadState},
        {"encode with a decoder", Encode, dec.state, true, false, false, 0, 0, 0, 0, nm::kResultNotEncoder},
        {"decode with an encoder", Decode, enc.state, true, false, false, 0, 0, 0, 0, nm::kResultNotDecoder},
        {"no record", Encode, enc.state, true, false, false, 0, 0, 0, 0, nm::kResultNoRecord},
        {"no coded before no pcm", Decode, dec.state, false, true, true, 0, 0, 0, 0, nm::kResultNoCoded},
        {"no pcm", Encode, enc.state, false, false, true, 0, 0, 99, 0, nm::kResultNoPcm},
        {"read byte at block end", Decode, dec.state, false, false, false, 64, 9, 0, 0, nm::kResultReadByte},
        {"write byte at block end", Encode, enc.state, false, false, false, 0, 0, 64, 9, nm::kResultWriteByte},
        {"read bit above 7", Decode, dec.state, false, false, false, 0, 8, 0, 0, nm::kResultReadBit},
        {"write bit above 7", Encode, enc.state, false, false, false, 0, 0, 0, 8, nm::kResultWriteBit},
        // Both calls check all four positions, bytes before bits.
        {"encode with the read byte at block end", Encode, enc.state, false, false, false, 64, 0, 0, 0, nm::kResultReadByte},
        {"decode with the write byte at block end", Decode, dec.state, false, false, false, 0, 0, 64, 0, nm::kResultWriteByte},
        {"read byte before write byte", Encode, enc.state, false, false, false, 64, 0, 64, 0, nm::kResultReadByte},
        {"write byte before read bit", Decode, dec.state, false, false, false, 0, 8, 64, 0, nm::kResultWriteByte},
        {"encode with the read bit above 7", Encode, enc.state, false, false, false, 0, 8, 0, 0, nm::kResultReadBit},
        {"decode with the write bit above 7", Decode, dec.state, false, false, false, 0, 0, 0, 8, nm::kResultWriteBit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(coded, 0xA5, sizeof coded);
        float history[64];
        if (c.state)
            std::memcpy(history, c.state->history, sizeof history);
        NMCoderRecord r = record(c.noPcm ? nullptr : pcm, c.noCoded ? nullptr : coded);
        r.readBytePos = static_cast<uint16_t>(c.readByte);
        r.readBitPos = static_cast<uint8_t>(c.readBit);
        r.writeBytePos = static_cast<uint16_t>(c.writeByte);
        r.writeBitPos = static_cast<uint8_t>(c.writeBit);
        NMCoderRecord* rp = c.noRecord ? nullptr : &r;
        EXPECT_EQ(c.op == Encode ? nm::encodeBlock(c.state, rp) : nm::decodeBlock(c.state, rp), c.want);
        for (unsigned char b : coded)
            ASSERT_EQ(b, 0xA5);
        if (c.state) {
            EXPECT_EQ(0, std::memcmp(history, c.state->history, sizeof history));
        }
        EXPECT_EQ(r.sampleCount, 0);
    }
}

TEST(NMBlockCoderTest, DestroyChecksTheState)
{
    EXPECT_EQ(nm::destroyState(nullptr, nm::kKindEncoder), nm::kResultNoRecord);
    StateHolder enc(nm::kKindEncoder);
    EXPECT_EQ(enc.state->magic, nm::kStateMagic);
    EXPECT_EQ(enc.state->kind, nm::kKindEncoder);
    EXPECT_EQ(nm::destroyState(enc.state, nm::kKindDecoder), nm::kResultNotEncoder);
    nm::CoderState badMagic = *enc.state;
    badMagic.magic = 0;
    EXPECT_EQ(nm::destroyState(&badMagic, nm::kKindEncoder), nm::kResultBadState);
}

TEST(NMBlockCoderTest, BlockLayoutPutsTheSecondHalfAtBit314)
{
    StateHolder enc(nm::kKindEncoder), dec(nm::kKindDecoder);
    const auto input = speechLike(256 * 40, 1);
    int slackSeen = 0;
    for (int block = 0; block < 40; ++block) {
        SCOPED_TRACE(block);
        unsigned char coded[64];
        NMCoderRecord r = record(const_cast<short*>(input.data()) + 256 * block, coded);
        ASSERT_EQ(nm::encodeBlock(enc.state, &r), nm::kResultOk);
        EXPECT_EQ(r.writeBytePos, 0) << "512 bits written, the position wrapped";
        EXPECT_EQ(r.writeBitPos, 0);

        LsbReader in(coded);
        int32_t env[nm::kCodedCoefficients];
        int32_t rec = nm::kBand0Table[in.read(6)];
        for (int b = 0; b < nm::kBands; ++b) {
            if (b > 0)
                rec += nm::kDeltaTable[in.read(5)];
            for (int i = nm::kBandEdges[b]; i < nm::kBandEdges[b + 1]; ++i)
                env[i] = rec;
        }
        ASSERT_EQ(in.pos(), 116);
        uint8_t bits[nm::kCodedCoefficients];
        const int slack = nm::allocateBits(env, bits);
        const int used = std::accumulate(bits, bits + nm::kCodedCoefficients, 0);
        slackSeen += slack;
        // The slack after each half is zero.
        for (int p = 116 + used; p < 314; ++p)
            ASSERT_EQ(in.bit(p), 0) << "first-half slack bit " << p;
        for (int p = 314 + used; p < 512; ++p)
            ASSERT_EQ(in.bit(p), 0) << "trailing slack bit " << p;

        // The decoder never reads the slack: setting it changes nothing.
        unsigned char dirty[64];
        std::memcpy(dirty, coded, 64);
        for (int p = 116 + used; p < 314; ++p)
            dirty[p / 8] = static_cast<unsigned char>(dirty[p / 8] | (1 << (p % 8)));
        for (int p = 314 + used; p < 512; ++p)
            dirty[p / 8] = static_cast<unsigned char>(dirty[p / 8] | (1 << (p % 8)));
        StateHolder d1(nm::kKindDecoder), d2(nm::kKindDecoder);
        short out1[256], out2[256];
        NMCoderRecord r1 = record(out1, coded), r2 = record(out2, dirty);
        ASSERT_EQ(nm::decodeBlock(d1.state, &r1), nm::kResultOk);
        ASSERT_EQ(nm::decodeBlock(d2.state, &r2), nm::kResultOk);
        EXPECT_EQ(0, std::memcmp(out1, out2, sizeof out1));
        EXPECT_EQ(r1.sampleCount, 256);

        // Flipping the second half's first detail bit does change the output.
        if (used > 0) {
            std::memcpy(dirty, coded, 64);
            dirty[314 / 8] ^= 1 << (314 % 8);
            StateHolder d3(nm::kKindDecoder);
            NMCoderRecord r3 = record(out2, dirty);
            ASSERT_EQ(nm::decodeBlock(d3.state, &r3), nm::kResultOk);
            EXPECT_NE(0, std::memcmp(out1, out2, sizeof out1));
        }
    }
    EXPECT_GT(slackSeen, 0) << "some block leaves slack, so the padding is exercised";
}

TEST(NMBlockCoderTest, SilenceCodesTheLowestEnvelopeAndDecodesToLowNoise)
{
    StateHolder enc(nm::kKindEncoder), dec(nm::kKindDecoder);
    short silence[256] = {};
    unsigned char coded[64];
    NMCoderRecord r = record(silence, coded);
    ASSERT_EQ(nm::encodeBlock(enc.state, &r), nm::kResultOk);

    LsbReader in(coded);
    EXPECT_EQ(in.read(6), 0u) << "band 0 nearest to e = 0 is 3134";
    int32_t rec = 3134;
    for (int b = 1; b < nm::kBands; ++b) {
        // e = 0 in every band: the delta nearest to 0 - r(previous).
        int best = 0;
        for (int i = 1; i < 32; ++i)
            if (std::abs(-rec - nm::kDeltaTable[i]) < std::abs(-rec - nm::kDeltaTable[best]))
                best = i;
        EXPECT_EQ(in.read(5), static_cast<unsigned>(best)) << "band " << b;
        rec += nm::kDeltaTable[best];
    }

    short out[256];
    int nonZero = 0;
    for (int block = 0; block < 4; ++block) {
        NMCoderRecord d = record(out, coded);
        ASSERT_EQ(nm::decodeBlock(dec.state, &d), nm::kResultOk);
        for (short s : out) {
            EXPECT_LT(std::abs(s), 64);
            nonZero += s != 0;
        }
    }
    EXPECT_GT(nonZero, 0) << "noise-filled, not muted";
}

TEST(NMBlockCoderTest, AnyBlockDecodesWithinRange)
{
    // Corrupt or hostile blocks: every header and detail pattern decodes
    // to clipped samples without fault.
    StateHolder dec(nm::kKindDecoder);
    std::mt19937 gen(99);
    unsigned char coded[64];
    short out[256];
    for (int trial = 0; trial < 2000; ++trial) {
        for (unsigned char& b : coded)
            b = static_cast<unsigned char>(gen());
        if (trial % 4 == 0)
            std::memset(coded, 0xFF, 4); // loudest band 0 with the largest steps up
        NMCoderRecord r = record(out, coded);
        ASSERT_EQ(nm::decodeBlock(dec.state, &r), nm::kResultOk);
    }
    // A block that saturates: band 0 at its top value, flat after it, every
    // detail at its largest index.
    std::memset(coded, 0xFF, sizeof coded);
    for (int b = 1; b < nm::kBands; ++b)
        for (int i = 0; i < 5; ++i) {
            const int pos = 6 + 5 * (b - 1) + i;
            const int bit = (17 >> i) & 1; // delta index 17 is -1
            coded[pos / 8] = static_cast<unsigned char>((coded[pos / 8] & ~(1 << (pos % 8))) | (bit << (pos % 8)));
        }
    NMCoderRecord r = record(out, coded);
    ASSERT_EQ(nm::decodeBlock(dec.state, &r), nm::kResultOk);
    ASSERT_EQ(nm::decodeBlock(dec.state, &r), nm::kResultOk);
    int clipped = 0;
    for (short s : out)
        clipped += s == 32767 || s == -32768;
    EXPECT_GT(clipped, 0);
}

TEST(NMBlockCoderTest, NoiseGeneratorGivesHalfNegativeSignsAndIsPerObject)
{
    nm::NoiseGenerator a, b;
    int negative = 0;
    const int draws = 100000;
    for (int i = 0; i < draws; ++i) {
        const int v = a.next();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        negative += v < 16385;
    }
    EXPECT_NEAR(negative / double(draws), 0.5, 0.01);
    nm::NoiseGenerator c;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(b.next(), c.next()) << "an untouched generator is not advanced by another";
}

} // namespace

namespace {

// One block worked by hand from the format's steps. The header: band 0
// takes index 56 of the band-0 table (26120); each further band adds the
// delta of its index. The allocation (198 bits over the 124 envelope
// values, integer steps): maximum 26457, headroom 15, shift -1, s2 = 10; the
// working values 3/4 of e/2; the first offset and 19 more counts (the step
// search, then halving) settle on offset 12348, whose bits below sum to 195:
// 3 bits of slack, no cut. Every coefficient has at least one bit, so no
// noise fills the decoded spectrum.
struct HandBand {
    int index; // 6-bit band-0 index or 5-bit delta index
    int32_t r; // reconstructed envelope of the band
    int bits;  // bits of each of its coefficients
};
constexpr HandBand kHandBands[nm::kBands] = {
    {56, 26120, 4}, {18, 26457, 4}, {13, 25074, 3}, {16, 24745, 3}, {18, 25082, 3}, {15, 24422, 3},
    {16, 24093, 3}, {18, 24430, 3}, {16, 24101, 3}, {16, 23772, 3}, {17, 23771, 3}, {12, 21997, 2},
    {18, 22334, 2}, {17, 22333, 2}, {12, 20559, 1}, {18, 20896, 2}, {14, 19880, 1}, {12, 18106, 1},
    {17, 18105, 1}, {19, 18801, 1}, {17, 18800, 1}, {17, 18799, 1}, {16, 18470, 1},
};
constexpr int kHandSlack = 3;
// The detail index of coefficient i in half h: (i + 3h) mod 2^bits.
unsigned handIndex(int i, int half, int bits)
{
    return unsigned(i + 3 * half) % (1u << bits);
}
// The block those fields make, least significant bit first; the second
// half starts at bit 314 and ends at bit 509.
constexpr unsigned char kHandBlock[nm::kBlockBytes] = {
    0xb8, 0x6c, 0x50, 0x3e, 0x28, 0x21, 0x8c, 0x4c, 0x46, 0x26, 0x1d, 0x8b, 0x33, 0x46, 0x08, 0x21,
    0xc3, 0xfa, 0x88, 0xc6, 0xfa, 0x88, 0xc6, 0xfa, 0xe4, 0xe4, 0xe4, 0x54, 0x93, 0x53, 0x55, 0x55,
    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x0c, 0x95, 0x1d, 0xd1, 0x58, 0x1f, 0xd1, 0x58, 0x1f,
    0xd1, 0xe4, 0xe4, 0xe4, 0xaa, 0x93, 0xab, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0x0a,
};

} // namespace

TEST(NMBlockCoderTest, HandWorkedBlockDecodesAsTheStepsSay)
{
    // The fields of the table are the bits of the block.
    LsbReader reader(kHandBlock);
    int32_t envelope[nm::kCodedCoefficients];
    for (int b = 0; b < nm::kBands; ++b) {
        SCOPED_TRACE("band " + std::to_string(b));
        const unsigned index = reader.read(b == 0 ? 6 : 5);
        EXPECT_EQ(unsigned(kHandBands[b].index), index);
        const int32_t r = b == 0 ? nm::kBand0Table[index] : kHandBands[b - 1].r + nm::kDeltaTable[index];
        EXPECT_EQ(kHandBands[b].r, r);
        for (int i = nm::kBandEdges[b]; i < nm::kBandEdges[b + 1]; ++i)
            envelope[i] = kHandBands[b].r;
    }
    for (int half = 0; half < 2; ++half) {
        for (int b = 0; b < nm::kBands; ++b)
            for (int i = nm::kBandEdges[b]; i < nm::kBandEdges[b + 1]; ++i)
                ASSERT_EQ(handIndex(i, half, kHandBands[b].bits), reader.read(kHandBands[b].bits)) << i;
        if (half == 0) {
            EXPECT_EQ(0u, reader.read(kHandSlack));
            EXPECT_EQ(314, reader.pos());
        }
    }
    EXPECT_EQ(509, reader.pos());

    // The coder's allocation is the one worked out by hand.
    uint8_t bits[nm::kCodedCoefficients];
    int counts = 0;
    EXPECT_EQ(kHandSlack, nm::allocateBits(envelope, bits, &counts));
    EXPECT_EQ(20, counts);
    for (int b = 0; b < nm::kBands; ++b)
        for (int i = nm::kBandEdges[b]; i < nm::kBandEdges[b + 1]; ++i)
            EXPECT_EQ(kHandBands[b].bits, bits[i]) << "coefficient " << i;

    // Decoded: each coefficient is its table entry times 2^(r / 2048); the
    // samples are the inverse transform of the two halves, the first with
    // a zero history, computed here straight from its sum.
    std::vector<double> coefficients[2];
    for (int half = 0; half < 2; ++half) {
        coefficients[half].assign(nm::kCoefficients, 0.0);
        for (int b = 0; b < nm::kBands; ++b) {
            const double gain = std::pow(2.0, kHandBands[b].r * 0.5 / 1024.0);
            for (int i = nm::kBandEdges[b]; i < nm::kBandEdges[b + 1]; ++i)
                coefficients[half][size_t(i)] =
                    nm::dequantTable(kHandBands[b].bits)[handIndex(i, half, kHandBands[b].bits)] * gain;
        }
    }
    auto spread = [](const std::vector<double>& x, int n) {
        double y = 0.0;
        for (int k = 0; k < nm::kCoefficients; ++k)
            y += x[size_t(k)] * std::cos(std::numbers::pi / 128.0 * (n + 64.5) * (k + 0.5));
        return y;
    };
    auto window = [](int n) { return std::sin(std::numbers::pi * (n + 0.5) / 256.0); };
    double expected[nm::kSamplesPerBlock];
    for (int n = 0; n < 128; ++n) {
        expected[n] = window(n) * spread(coefficients[0], n) / 8.0;
        expected[128 + n] =
            (window(n) * spread(coefficients[1], n) + window(n + 128) * spread(coefficients[0], n + 128)) / 8.0;
    }

    StateHolder decoder(nm::kKindDecoder);
    short pcm[nm::kSamplesPerBlock] = {};
    unsigned char coded[nm::kBlockBytes];
    std::memcpy(coded, kHandBlock, sizeof coded);
    NMCoderRecord r = record(pcm, coded);
    ASSERT_EQ(nm::kResultOk, nm::decodeBlock(decoder.state, &r));
    EXPECT_EQ(256, r.sampleCount);
    for (int n = 0; n < nm::kSamplesPerBlock; ++n)
        EXPECT_NEAR(std::trunc(expected[n]), pcm[n], 1.0) << "sample " << n;
}
