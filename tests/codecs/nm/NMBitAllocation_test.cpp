// The bit allocation: budget, bounds and agreement between any two runs on
// the same envelope, over envelopes as real and corrupt block headers give.
#include "codecs/nm/NMBitAllocation.h"

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "codecs/nm/NMTables.h"

namespace {

// The per-coefficient envelope that a header of these indexes describes.
void envelopeFromHeader(const int* indexes, int32_t* envelope)
{
    // Band 0 gives an absolute level and each later band a step from the band before it. The sum
    // is not clamped, so a run of large steps carries on into every band that follows.
    int32_t r = nm::kBand0Table[indexes[0]];
    for (int b = 0; b < nm::kBands; ++b) {
        if (b > 0)
            r += nm::kDeltaTable[indexes[b]];
        for (int i = nm::kBandEdges[b]; i < nm::kBandEdges[b + 1]; ++i)
            envelope[i] = r;
    }
}

struct Allocation {
    uint8_t bits[nm::kCodedCoefficients];
    int slack;
    int counts;
    int sum() const { return std::accumulate(bits, bits + nm::kCodedCoefficients, 0); }
};

// The fields start at zero, so a step count that the allocator failed to set would break the lower
// bound of 1 in expectWithinBudget.
Allocation allocate(const int32_t* envelope)
{
    Allocation a{};
    a.slack = nm::allocateBits(envelope, a.bits, &a.counts);
    return a;
}

// The slack must equal the budget less a sum taken afresh from the bits: with 198 bits to spend
// and 195 given out, it must be 3.
void expectWithinBudget(const Allocation& a)
{
    EXPECT_LE(a.sum(), nm::kDetailBits);
    EXPECT_EQ(a.slack, nm::kDetailBits - a.sum());
    EXPECT_GE(a.counts, 1);
    EXPECT_LE(a.counts, nm::kMaxBitCounts);
    for (uint8_t b : a.bits)
        EXPECT_LE(b, nm::kMaxBitsPerCoefficient);
}

TEST(NMBitAllocationTest, NeverExceedsTheBudgetOverRandomHeaders)
{
    struct Range {
        const char* what;
        int deltaLow, deltaHigh; // range of delta indexes drawn
    };
    // Full range (corrupt blocks), near-flat spectra (real audio), falling
    // and rising envelopes (extremes of the wrap-free range).
    const Range ranges[] = {{"any", 0, 31}, {"flat", 15, 19}, {"falling", 0, 8}, {"rising", 24, 31}};
    // The four ranges share one generator with a fixed seed, so a change to the trials of one
    // range alters the headers drawn for those after it.
    std::mt19937 gen(2024);
    int exact = 0;
    for (const Range& range : ranges) {
        SCOPED_TRACE(range.what);
        std::uniform_int_distribution<int> band0(0, 63);
        std::uniform_int_distribution<int> delta(range.deltaLow, range.deltaHigh);
        for (int trial = 0; trial < 5000; ++trial) {
            int idx[nm::kBands];
            idx[0] = band0(gen);
            for (int b = 1; b < nm::kBands; ++b)
                idx[b] = delta(gen);
            int32_t env[nm::kCodedCoefficients];
            envelopeFromHeader(idx, env);
            const Allocation a = allocate(env);
            expectWithinBudget(a);
            if (a.slack == 0)
                ++exact;
            // The checks above do not end the test by themselves, so this stops at the first bad
            // header instead of reporting up to 20000 of them.
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(exact, 0) << "some envelopes use the whole budget";
}

TEST(NMBitAllocationTest, SilenceEnvelopeSpendsTheBudget)
{
    // A silent block: band 0 at 3134, the deltas nearest to e = 0 after it.
    int idx[nm::kBands] = {0};
    // r follows the envelope as rebuilt from the chosen steps, so the error of one band is made
    // good in the next instead of adding up.
    int32_t r = nm::kBand0Table[0];
    for (int b = 1; b < nm::kBands; ++b) {
        int best = 0;
        for (int i = 1; i < 32; ++i)
            if (std::abs(-r - nm::kDeltaTable[i]) < std::abs(-r - nm::kDeltaTable[best]))
                best = i;
        idx[b] = best;
        r += nm::kDeltaTable[best];
    }
    int32_t env[nm::kCodedCoefficients];
    envelopeFromHeader(idx, env);
    const Allocation a = allocate(env);
    expectWithinBudget(a);
    EXPECT_GT(a.bits[0], a.bits[123]) << "the loud band gets more bits";
    // The total need not land on the budget exactly, and up to 10 unspent bits pass here.
    EXPECT_GE(a.sum(), nm::kDetailBits - 10);
}

TEST(NMBitAllocationTest, LouderCoefficientsNeverGetFewerBits)
{
    // The values run from 30000 down to 5400 with no two alike, which a header cannot describe,
    // since it gives all coefficients of a band one value.
    int32_t env[nm::kCodedCoefficients];
    for (int i = 0; i < nm::kCodedCoefficients; ++i)
        env[i] = 30000 - i * 200; // falling spectrum, strictly
    const Allocation a = allocate(env);
    expectWithinBudget(a);
    for (int i = 1; i < nm::kCodedCoefficients; ++i)
        EXPECT_LE(a.bits[i], a.bits[i - 1]) << i;
    // A flat allocation would pass the loop above, so the two ends must differ.
    EXPECT_GT(a.bits[0], a.bits[123]);
}

TEST(NMBitAllocationTest, SameEnvelopeGivesTheSameAllocation)
{
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> v(0, 40000);
    for (int trial = 0; trial < 200; ++trial) {
        int32_t env[nm::kCodedCoefficients];
        for (int32_t& e : env)
            e = v(gen);
        const Allocation a = allocate(env);
        const Allocation b = allocate(env);
        expectWithinBudget(a);
        // The header does not carry the allocation: a reader of the block works it out again from
        // the envelope, and a single differing count would shift all detail bits after it.
        ASSERT_EQ(0, std::memcmp(a.bits, b.bits, sizeof a.bits));
        ASSERT_EQ(a.slack, b.slack);
    }
}

} // namespace
