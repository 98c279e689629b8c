// NMResampler: linear-interpolation sample-rate converter on 16-bit mono
// samples, working in place. The NM 22.05 kHz codec converts its PCM with
// it in both directions, and the RTMP side's jitter buffer does the same
// for NM streams sampled at 22.05 kHz.
//
// Downsampling has no state: each block starts at its own first sample.
// Upsampling carries the last input sample of the previous block, so that
// consecutive blocks join without a step (the output runs two samples late
// at 160 -> 441). Converting by ratio carries the fractional output sample
// from call to call, so the long-run count is exact.
//
// Threads: none inside; one converter belongs to one stream direction and
// is used by one thread at a time.
#pragma once

class NMResampler {
public:
    // The most samples one conversion by ratio hands out.
    static constexpr int kMaxOutput = 512;

    NMResampler() = default;

    // Converts count samples in place by ratio (output rate / input rate)
    // and returns the number of output samples, or 0 when nothing was
    // converted: count below 1, a ratio that is not positive or exactly 1,
    // an upsampled count above kMaxOutput or above capacity (the samples
    // the buffer holds). Nothing is written at or past capacity.
    int convertByRatio(double ratio, short* samples, int count, int capacity);

    // The count convertByRatio would return for these arguments, without
    // converting anything or changing the carry.
    int outputCount(double ratio, int count, int capacity) const;

    // Downsamples inCount samples to outCount (outCount < inCount) in place
    // from the front. Stateless.
    static void downsample(short* samples, int outCount, int inCount);

    // Upsamples inCount samples to outCount (outCount > inCount) in place,
    // bridging from the previous upsampled block. False, and nothing
    // changed, when outCount is above capacity.
    bool upsample(short* samples, int inCount, int outCount, int capacity);

private:
    // Where convertByRatio would end: the output count and the new carry.
    bool plan(double ratio, int count, int capacity, int& out, double& carry) const;

    // 0 or less: no block upsampled yet; else the number of lead-in samples
    // of the last upsampled block.
    int m_previousCount = -1;
    // The last input sample of the previous upsampled block.
    short m_previousSample = 0;
    // Fraction of an output sample owed by earlier conversions by ratio.
    double m_carry = 0.0;
};
