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
