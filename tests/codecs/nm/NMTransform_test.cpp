// The lapped transform against its defining sums (in double), and the
// reconstruction of forward then inverse with its delay of one half.
#include "codecs/nm/NMTransform.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/nm/NMTables.h"

namespace {

// Covers the full 256 samples of two halves, rising to the middle and falling after it, whereas
// the table from nm::window is checked for its rising half.
double w(int n) { return std::sin(std::numbers::pi * (n + 0.5) / 256.0); }
// The phase 64.5 is 1/2 + 128/2, the shift that makes the aliasing of neighbouring blocks cancel
// when they are overlapped.
double c(double n, int k) { return std::cos(std::numbers::pi / 128.0 * (n + 64.5) * (k + 0.5)); }

std::vector<float> randomSamples(size_t count, unsigned seed, float amplitude)
{
    // A fixed seed repeats the same input on each run, so a failure can be reproduced.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(count);
    for (float& x : v)
        x = dist(gen);
    return v;
}

TEST(NMTransformTest, ForwardMatchesTheDefiningSum)
{
    const auto z = randomSamples(3 * 128, 7, 20000.0f);
    float history[64] = {};
    float X[128];
    nm::forwardTransform(z.data(), history, X); // primes the history with half 0
    for (int half = 1; half < 3; ++half) {
        SCOPED_TRACE(half);
        nm::forwardTransform(z.data() + 128 * half, history, X);
        for (int k = 0; k < 128; ++k) {
            double want = 0;
            // The sum spans the previous half and the current one: for half 1 it reads samples 0
            // to 255, for half 2 samples 128 to 383.
            for (int n = 0; n < 256; ++n)
                want += w(n) * z[128 * (half - 1) + n] * c(n, k);
            want /= 8.0;
            EXPECT_NEAR(X[k], want, 0.5 + std::fabs(want) * 1e-5) << "k " << k;
        }
    }
}

TEST(NMTransformTest, InverseMatchesTheDefiningSum)
{
    const auto prev = randomSamples(128, 11, 5000.0f);
    const auto cur = randomSamples(128, 12, 5000.0f);
    float history[64] = {};
    float out[128];
    // This output is overwritten by the next call; the call is there to load the history with
    // prev.
    nm::inverseTransform(prev.data(), history, out);
    nm::inverseTransform(cur.data(), history, out);
    for (int n = 0; n < 128; ++n) {
        double y = 0, yPrev = 0;
        for (int k = 0; k < 128; ++k) {
            y += cur[k] * c(n, k);
            yPrev += prev[k] * c(n + 128, k);
        }
        // The current block adds its rising half and the previous one its falling half. Dividing
        // by 8 here and in the forward sum gives 1/64 = 2/128 overall, the scale at which the
        // round trip has unity gain.
        const double want = (w(n) * y + w(n + 128) * yPrev) / 8.0;
        EXPECT_NEAR(out[n], want, 0.5 + std::fabs(want) * 1e-5) << "n " << n;
    }
}

TEST(NMTransformTest, ForwardThenInverseReconstructsDelayedByOneHalf)
{
    const int halves = 12;
    const auto input = randomSamples(128 * halves, 3, 32767.0f);
    float encHistory[64] = {};
    float decHistory[64] = {};
    std::vector<float> output(input.size());
    for (int h = 0; h < halves; ++h) {
        float X[128];
        nm::forwardTransform(input.data() + 128 * h, encHistory, X);
        nm::inverseTransform(X, decHistory, output.data() + 128 * h);
    }
    for (int n = 0; n < 128; ++n)
        EXPECT_NEAR(output[n], 0.0f, 0.05f) << "zero history gives silence first";
    // The last 128 input samples are still held in the histories and are not compared.
    for (size_t n = 128; n < output.size(); ++n)
        ASSERT_NEAR(output[n], input[n - 128], 0.05f) << "sample " << n;
}

} // namespace
