// Linear2NMEncoder and NM2LinearDecoder: the two wrappers through which the
// NM codecs reach the block coder. One wrapper codes one stream in order
// (its state carries the transform history), on one thread at a time.
// Failures are printed to standard output and reported as false.
#pragma once

#include "codecs/nm/NMBlockCoder.h"

class Linear2NMEncoder {
public:
    Linear2NMEncoder();
    ~Linear2NMEncoder();
    Linear2NMEncoder(const Linear2NMEncoder&) = delete;
    Linear2NMEncoder& operator=(const Linear2NMEncoder&) = delete;

    // Codes 256 samples at pcm into the 64 bytes at coded; size is the
    // block size and must be 64. False on a wrong size or a coder error.
    bool encode(const short* pcm, unsigned char* coded, int size);

private:
    NMCoderRecord m_record;
};

class NM2LinearDecoder {
public:
    NM2LinearDecoder();
    ~NM2LinearDecoder();
    NM2LinearDecoder(const NM2LinearDecoder&) = delete;
    NM2LinearDecoder& operator=(const NM2LinearDecoder&) = delete;

    // Decodes the 64 bytes at coded into 256 samples at pcm; size is the
    // PCM size in bytes and must be 512. False on a wrong size or a coder
    // error.
    bool decode(const unsigned char* coded, short* pcm, int size);

private:
    NMCoderRecord m_record;
};
