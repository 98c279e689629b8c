#include "codecs/nm/NMResampler.h"

#include <cmath>

namespace {

// s[i] + (s[i+1] - s[i]) * (x - i), the product truncated toward zero. At
// the last sample there is nothing to interpolate toward.
short interpolate(const short* s, int i, int last, double x)
{
    if (i >= last)
        return s[last];
    const double step = (static_cast<double>(s[i + 1]) - s[i]) * (x - i);
    return static_cast<short>(s[i] + static_cast<int>(std::trunc(step)));
}

double fraction(double x)
{
    return x - std::trunc(x);
}

} // namespace

bool NMResampler::plan(double ratio, int count, int capacity, int& out, double& carry) const
{
    if (count < 1 || count > capacity)
        return false;
    const double x = ratio * count + m_carry;
    const int whole = static_cast<int>(x);
    if (ratio > 0.0 && ratio < 1.0) {
        // Never nothing: a block always yields one sample, the carry then
        // going negative to pay it back.
        out = whole == 0 ? 1 : whole;
        carry = x - out;
        return true;
    }
    if (ratio > 1.0) {
        // x > 1 here, so at least one sample comes out.
        if (whole > kMaxOutput || whole > capacity)
            return false;
        out = whole;
        carry = x - whole;
        return true;
    }
    return false;
}

int NMResampler::outputCount(double ratio, int count, int capacity) const
{
    int out = 0;
    double carry = 0.0;
    return plan(ratio, count, capacity, out, carry) ? out : 0;
}

int NMResampler::convertByRatio(double ratio, short* samples, int count, int capacity)
{
    int out = 0;
    double carry = 0.0;
    if (samples == nullptr || !plan(ratio, count, capacity, out, carry))
        return 0;
    if (ratio < 1.0) {
        downsample(samples, out, count);
    } else if (out > count) {
        if (!upsample(samples, count, out, capacity))
            return 0;
    }
    m_carry = carry;
    return out;
}

void NMResampler::downsample(short* s, int outCount, int inCount)
{
    if (s == nullptr || outCount < 1 || inCount < 1)
        return;
    const int last = inCount - 1;
    // In place from the front: output j reads input at j * n / m >= j, which
    // no earlier output has overwritten.
    for (int j = 1; j < outCount; ++j) {
        const double x = static_cast<double>(j) * inCount / outCount;
        s[j] = interpolate(s, static_cast<int>(x), last, x);
    }
}

bool NMResampler::upsample(short* s, int inCount, int outCount, int capacity)
{
    if (s == nullptr || inCount < 1 || outCount <= inCount || outCount > capacity)
        return false;
    const short first = s[0];
    const short lastSample = s[inCount - 1];
    const double step = static_cast<double>(outCount) / inCount;
    const int last = inCount - 1;
    int k = 1;
    // In place from the back: output j + k reads input at j / step, below
    // every position written so far. Positions whose source would need the
    // sample after the last are left to the next block's bridge.
    for (int j = outCount - 2; j >= 1; --j) {
        const double x = j / step;
        const int i = static_cast<int>(x);
        if (i + 1 > last) {
            ++k;
            continue;
        }
        s[j + k] = interpolate(s, i, last, x);
    }
    s[k] = first;
    for (int p = 0; p < k; ++p) {
        if (m_previousCount > 0) {
            const double d = static_cast<double>(first) - m_previousSample;
            const double f = fraction(static_cast<double>(outCount - k + p) / step);
            s[p] = static_cast<short>(m_previousSample + static_cast<int>(std::trunc(d * f)));
        } else {
            s[p] = 0;
        }
    }
    m_previousCount = k;
    m_previousSample = lastSample;
    return true;
}
