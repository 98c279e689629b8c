// The NM lapped transform: an MDCT of 128 coefficients over 256 samples with
// a sine window, computed through a 64-point complex FFT in single precision.
//
// Each direction keeps a 64-float history (the folded half-window the next
// transform needs); a zeroed history starts a stream. Forward then inverse
// reconstructs the input delayed by one half (128 samples). Pure functions
// over caller-owned buffers; safe from any thread.
#pragma once

namespace nm {

// samples: the 128 new input samples; history: in/out, 64 floats;
// coefficients: out, 128 floats
//   X[k] = 1/8 sum(n=0..255) w[n] z[n] cos(pi/128 (n + 64.5)(k + 0.5))
// where z is the previous half followed by the new one.
void forwardTransform(const float* samples, float* history, float* coefficients);

// coefficients: the 128 coefficients of this half; history: in/out, 64
// floats; samples: out, 128 floats (the overlap-added output).
void inverseTransform(const float* coefficients, float* history, float* samples);

} // namespace nm
