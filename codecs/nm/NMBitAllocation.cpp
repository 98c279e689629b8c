#include "codecs/nm/NMBitAllocation.h"

#include <algorithm>
#include <cstdlib>

#include "codecs/nm/NMTables.h"

namespace nm {
namespace {

// 4228 / 2^19 is the reciprocal of the 124 coded coefficients.
constexpr int64_t kReciprocal124 = 4228;
constexpr int64_t kThreeQuarters = 24576; // 0.75 in Q15

int64_t shiftBy(int64_t v, int amount)
{
    if (amount >= 0)
        return static_cast<int64_t>(static_cast<uint64_t>(v) << amount);
    return v >> -amount;
}

// Doublings that bring a non-negative value to at least 2^30 (31 for 0).
int headroom(int64_t m)
{
    if (m <= 0)
        return 31;
    int h = 0;
    while (m < (int64_t{1} << 30)) {
        m <<= 1;
        ++h;
    }
    return h;
}

struct Allocator {
    int32_t work[kCodedCoefficients];
    int s2;
    int counts = 0;

    int count(int32_t offset)
    {
        ++counts;
        int total = 0;
        for (int i = 0; i < kCodedCoefficients; ++i)
            total += bitsFor(work[i], offset);
        return total;
    }

    int bitsFor(int32_t v, int32_t offset) const
    {
        const int64_t above = int64_t{v} - offset;
        if (above < 0)
            return 0;
        const int64_t b = shiftBy(above + shiftBy(1, s2 - 1), -s2);
        return static_cast<int>(std::min<int64_t>(b, kMaxBitsPerCoefficient));
    }
};

} // namespace

int allocateBits(const int32_t* envelope, uint8_t* bits, int* bitCounts)
{
    Allocator a;

    int32_t m = 0;
    for (int i = 0; i < kCodedCoefficients; ++i)
        m = std::max(m, envelope[i]);
    const int s = headroom(m) - 16;

    int64_t total = 0;
    for (int i = 0; i < kCodedCoefficients; ++i) {
        const int16_t v = static_cast<int16_t>(shiftBy(envelope[i], s));
        a.work[i] = static_cast<int32_t>((int64_t{v} * kThreeQuarters) >> 15);
        total += a.work[i];
    }

    a.s2 = s + 11;
    int64_t d = total - shiftBy(kDetailBits, a.s2);
    int doublings = 0;
    if (d == 0) {
        doublings = 31;
    } else if (d < 0) {
        while (d > -(int64_t{1} << 30)) {
            d *= 2;
            ++doublings;
        }
    } else {
        while (d < (int64_t{1} << 30)) {
            d *= 2;
            ++doublings;
        }
    }
    const int h2 = a.s2 + doublings;
    const int64_t t = ((d >> 16) * kReciprocal124) >> 15;
    int32_t offset = static_cast<int16_t>(shiftBy(t, a.s2 - 19 - h2 + 31));
    int cnt = a.count(offset);

    int32_t prevOffset = offset;
    int prevCnt = cnt;
    if (cnt != kDetailBits) {
        int64_t e = cnt - kDetailBits;
        int k = 0;
        if (e > 0) {
            while (e < 16384) {
                e *= 2;
                ++k;
            }
        } else {
            while (e > -16385) {
                e *= 2;
                ++k;
            }
        }
        const int32_t step =
            static_cast<int16_t>(shiftBy((e * kReciprocal124) >> 15, a.s2 - 19 - k + 15));
        do {
            prevOffset = offset;
            prevCnt = cnt;
            offset = static_cast<int16_t>(offset + step);
            cnt = a.count(offset);
        } while ((int64_t{prevCnt} - kDetailBits) * (int64_t{cnt} - kDetailBits) > 0 &&
                 a.counts < kMaxBitCounts);
    }

    if (cnt != kDetailBits) {
        int32_t lowOff, highOff;
        int lowCnt, highCnt;
        if (cnt <= kDetailBits) {
            lowOff = offset, lowCnt = cnt, highOff = prevOffset, highCnt = prevCnt;
        } else {
            lowOff = prevOffset, lowCnt = prevCnt, highOff = offset, highCnt = cnt;
        }
        while (a.counts < kMaxBitCounts && cnt != kDetailBits) {
            const int32_t mid = (lowOff + highOff) >> 1;
            cnt = a.count(mid);
            if (cnt <= kDetailBits)
                lowOff = mid, lowCnt = cnt;
            else
                highOff = mid, highCnt = cnt;
        }
        const int lowDist = std::abs(lowCnt - kDetailBits);
        const int highDist = std::abs(highCnt - kDetailBits);
        if (highDist < lowDist || (highDist == lowDist && highCnt <= kDetailBits && lowCnt > kDetailBits))
            offset = highOff;
        else
            offset = lowOff;
    }

    int sum = 0;
    for (int i = 0; i < kCodedCoefficients; ++i) {
        int b = a.bitsFor(a.work[i], offset);
        if (sum >= kDetailBits) {
            b = 0;
        } else if (sum + b > kDetailBits) {
            b = kDetailBits - sum;
        }
        sum += b;
        bits[i] = static_cast<uint8_t>(b);
    }
    if (bitCounts)
        *bitCounts = a.counts;
    return kDetailBits - sum;
}

} // namespace nm
