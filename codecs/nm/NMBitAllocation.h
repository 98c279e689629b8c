// Bit allocation of the NM block coder: shares the 198 detail bits of a
// transform over the 124 coded coefficients from the envelope alone, so the
// encoder and the decoder reach the same allocation. Integer arithmetic
// only; pure function, safe from any thread.
#pragma once

#include <cstdint>

namespace nm {

// envelope: the 124 per-coefficient envelope values (log2 energy x 1024).
// bits: out, 124 values of 0..6 whose sum never exceeds 198.
// bitCounts: optional out, the number of bit-count evaluations made (<= 20).
// Returns the slack, 198 minus the sum of the bits.
int allocateBits(const int32_t* envelope, uint8_t* bits, int* bitCounts = nullptr);

} // namespace nm
