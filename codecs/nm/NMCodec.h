// The NM codecs of the NM codec plug-in (KVRCodecNM.so): NMCodec ("NM",
// identifier 200) codes 256 samples of 8 kHz PCM into one 64-byte block of
// the NM block coder; NMCodec_22KHz ("NM22k", 201) runs the same block coder
// at 22.05 kHz behind NMResampler, taking 160 samples of 8 kHz PCM per
// encode and giving 92 or 93 samples per decoded block.
//
// Both follow the codec contract of core/KVRCodec.h: the length pointer
// holds the capacity on entry; what does not fit, and input shorter than the
// codec needs, is refused whole with status 1 and length 0.
//
// Threads: none inside; a codec carries coder, queue and converter state
// from frame to frame and serves one direction of one stream, on one thread
// at a time. Everything is allocated at construction.
#pragma once

#include "codecs/nm/NMCoder.h"
#include "codecs/nm/NMResampler.h"
#include "core/KVRCodec.h"
#include "core/SmootherQueue.h"

class NMCodec : public KVRCodec {
public:
    NMCodec();

    // 256 samples (512 bytes) into one 64-byte block.
    KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out,
                     unsigned int* outLength) override;
    // The first 64-byte block of the input into 256 samples (512 bytes).
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm,
                     unsigned int* pcmBytes) override;
    // NM has no silence frame: returns 0 and writes nothing, not even the
    // length.
    KVRStatus getSilenceFrame(unsigned char* out, unsigned int sampleCount,
                              unsigned int* outLength) override;

    // Always: a coder whose state could not be allocated has printed its
    // error and fails every call instead.
    bool readyForUse() const { return true; }

private:
    Linear2NMEncoder m_encoder;
    NM2LinearDecoder m_decoder;
};

class NMCodec_22KHz : public KVRCodec {
public:
    NMCodec_22KHz();

    // 160 samples (320 bytes) of 8 kHz PCM in; upsampled to 441 samples at
    // 22.05 kHz and queued; every whole 256-sample block queued comes out as
    // 64 bytes (one or two blocks per call, 128 bytes at most).
    KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out,
                     unsigned int* outLength) override;
    // The first 64-byte block of the input into 256 samples at 22.05 kHz,
    // converted to 92 or 93 samples at 8 kHz.
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm,
                     unsigned int* pcmBytes) override;
    // As for NMCodec.
    KVRStatus getSilenceFrame(unsigned char* out, unsigned int sampleCount,
                              unsigned int* outLength) override;

    bool readyForUse() const { return true; }

private:
    Linear2NMEncoder m_encoder;
    NM2LinearDecoder m_decoder;
    SmootherQueue m_queue;
    NMResampler m_resampler;
    // 160 samples upsampled to 441 in place.
    short m_work[441];
    // One 22.05 kHz block taken from the queue for encoding.
    short m_block[256];
    // One decoded block, converted to 8 kHz in place.
    short m_pcm[256];
};
