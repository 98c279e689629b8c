/*
 * Turns 128 samples at a time into 128 coefficients and back, both ways through the same 128-point
 * DCT-IV. The forward side windows and folds 256 samples into 128 values before the DCT; the
 * inverse side unfolds the DCT output, windows it and adds the part kept from the call before. The
 * DCT runs as a 64-point complex FFT between two twiddle multiplications. What must survive
 * between calls sits in the caller's history; the only shared data is a constant table.
 */
#include "codecs/nm/NMTransform.h"

#include <cmath>
#include <numbers>

#include "codecs/nm/NMTables.h"

namespace nm {
namespace {

constexpr int kM = kCoefficients; // 128
constexpr int kFft = kM / 2;      // 64-point complex FFT
constexpr int kQuarter = kM / 2;

// Twiddles are computed once in double and rounded, so every build computes
// the same float values.
struct Twiddles {
    float preRe[kFft], preIm[kFft];   // exp(-i pi (4n + 1) / (4M))
    float postRe[kFft], postIm[kFft]; // exp(-i pi k / M)
    float fftRe[kFft / 2], fftIm[kFft / 2]; // exp(-2 i pi j / 64)
    unsigned char bitrev[kFft];

    Twiddles()
    {
        const double pi = std::numbers::pi;
        for (int n = 0; n < kFft; ++n) {
            double a = -pi * (4 * n + 1) / (4.0 * kM);
            preRe[n] = static_cast<float>(std::cos(a));
            preIm[n] = static_cast<float>(std::sin(a));
            double b = -pi * n / kM;
            postRe[n] = static_cast<float>(std::cos(b));
            postIm[n] = static_cast<float>(std::sin(b));
            // The six index bits are mirrored: n = 1 goes to 32 and n = 6 (000110) to 24.
            int r = 0;
            for (int bit = 0; bit < 6; ++bit)
                if (n & (1 << bit))
                    r |= 1 << (5 - bit);
            bitrev[n] = static_cast<unsigned char>(r);
        }
        for (int j = 0; j < kFft / 2; ++j) {
            double c = -2.0 * pi * j / kFft;
            fftRe[j] = static_cast<float>(std::cos(c));
            fftIm[j] = static_cast<float>(std::sin(c));
        }
    }
};

const Twiddles& twiddles()
{
    static const Twiddles t;
    return t;
}

// In-place radix-2 decimation-in-time FFT; input already in bit-reversed order.
void fft64(float* re, float* im, const Twiddles& t)
{
    for (int len = 2; len <= kFft; len <<= 1) {
        const int half = len >> 1;
        // The table holds the 32 roots of the longest pass; shorter passes step through it, by 32
        // at len 2 and by 1 at len 64.
        const int stride = kFft / len;
        for (int start = 0; start < kFft; start += len) {
            for (int j = 0; j < half; ++j) {
                const float wr = t.fftRe[j * stride];
                const float wi = t.fftIm[j * stride];
                const int a = start + j;
                const int b = a + half;
                const float xr = re[b] * wr - im[b] * wi;
                const float xi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - xr;
                im[b] = im[a] - xi;
                re[a] += xr;
                im[a] += xi;
            }
        }
    }
}

// DCT-IV of size 128: out[k] = sum(n) in[n] cos(pi/128 (n + 0.5)(k + 0.5)).
void dct4(const float* in, float* out)
{
    const Twiddles& t = twiddles();
    float re[kFft], im[kFft];
    // Even-indexed inputs become real parts, odd ones taken from the end imaginary parts: n = 0
    // pairs in[0] with in[127]. All input is consumed before out is written.
    for (int n = 0; n < kFft; ++n) {
        const float a = in[2 * n];
        const float b = in[kM - 1 - 2 * n];
        const int p = t.bitrev[n];
        re[p] = a * t.preRe[n] - b * t.preIm[n];
        im[p] = a * t.preIm[n] + b * t.preRe[n];
    }
    fft64(re, im, t);
    for (int k = 0; k < kFft; ++k) {
        const float yr = re[k] * t.postRe[k] - im[k] * t.postIm[k];
        const float yi = re[k] * t.postIm[k] + im[k] * t.postRe[k];
        out[2 * k] = yr;
        out[kM - 1 - 2 * k] = -yi;
    }
}

} // namespace

void forwardTransform(const float* s, float* history, float* coefficients)
{
    const float* w = window();
    float v[kM];
    for (int n = 0; n < kQuarter; ++n) {
        v[n] = -w[kQuarter + n] * s[kQuarter - 1 - n] - w[kQuarter - 1 - n] * s[kQuarter + n];
        // The old history must be read before the next line replaces it with the fold of the new
        // half.
        v[kQuarter + n] = history[n];
        history[n] = w[n] * s[n] - w[kM - 1 - n] * s[kM - 1 - n];
    }
    dct4(v, coefficients);
    // A DCT-IV applied twice multiplies by 64; 0.125 here and 0.125 in the inverse cancel that.
    for (int k = 0; k < kM; ++k)
        coefficients[k] *= 0.125f;
}

void inverseTransform(const float* coefficients, float* history, float* out)
{
    const float* w = window();
    float u[kM];
    dct4(coefficients, u);
    for (int n = 0; n < kQuarter; ++n) {
        out[n] = (w[n] * u[kQuarter + n] - w[kM - 1 - n] * history[kQuarter - 1 - n]) * 0.125f;
        out[kQuarter + n] =
            (-w[kQuarter + n] * u[kM - 1 - n] - w[kQuarter - 1 - n] * history[n]) * 0.125f;
    }
    // A separate loop, because the one above reads history from both ends: at n = 40 it needs
    // history[23], which a merged loop would already have overwritten.
    for (int n = 0; n < kQuarter; ++n)
        history[n] = u[n];
}

} // namespace nm
