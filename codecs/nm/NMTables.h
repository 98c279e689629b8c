// Fixed numbers of the NM block format: sizes, band layout, envelope and
// dequantisation tables, and the transform window.
//
// These values are part of the wire format that RTMP peers send and expect
// for codec identifiers 200 and 201; none of them may change.
#pragma once

#include <cstdint>

namespace nm {

constexpr int kSamplesPerBlock = 256;
constexpr int kHalfSamples = 128;       // one transform
constexpr int kCoefficients = 128;      // per transform
constexpr int kCodedCoefficients = 124; // the last 4 are always zero
constexpr int kHistorySize = 64;        // folded half-window kept per direction
constexpr int kBands = 23;
constexpr int kBlockBytes = 64;
constexpr int kBlockBits = kBlockBytes * 8;
constexpr int kBand0Bits = 6;
constexpr int kDeltaBits = 5;
constexpr int kHeaderBits = kBand0Bits + (kBands - 1) * kDeltaBits; // 116
constexpr int kDetailBits = 198;         // per half
constexpr int kMaxBitsPerCoefficient = 6;
constexpr int kMaxBitCounts = 20;        // bit-count evaluations per allocation
constexpr int kSecondHalfBit = kHeaderBits + kDetailBits; // 314

// First coefficient of each band, then the end of the coded range.
extern const uint8_t kBandEdges[kBands + 1];

// log2 energy x 1024 that the 6-bit band-0 index stands for.
extern const int32_t kBand0Table[64];

// Envelope step from one band to the next that a 5-bit index stands for.
extern const int32_t kDeltaTable[32];

// Normalised coefficient values: a leading 0.0, then for b = 1..6 bits an
// ascending table of 2^b values starting at position 2^b - 1.
extern const float kDequant[127];

// The table for b bits (1..6): 2^b ascending values.
inline const float* dequantTable(int bits) { return kDequant + (1 << bits) - 1; }

// Index of the nearest entry of the b-bit table to v, found by bisection:
// the largest entry below v, or its upper neighbour when strictly nearer;
// beyond either end the end entry.
int quantiseIndex(float v, int bits);

// Sine window w[n] = sin(pi (n + 0.5) / 256), first half (n = 0..127); the
// second half mirrors it.
const float* window();

} // namespace nm
