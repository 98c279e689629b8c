// speexCodec: the Speex codec of the Speex plug-in (KVRCodecSpeex.so),
// "speex", identifier 111, on Debian's libspeex in narrowband mode: 160
// samples (320 bytes) of 8 kHz PCM per 20 ms frame. The encoder runs at
// quality 3, complexity 1, high-pass filter off; the decoder with its
// high-pass filter off.
//
// It follows the codec contract of core/KVRCodec.h: the length pointer
// holds the capacity on entry; what does not fit, and PCM shorter than one
// frame, is refused whole with status 1 and length 0.
//
// Threads: none inside; encoder and decoder keep Speex state from frame to
// frame, so a codec serves one stream direction, on one thread at a time.
#pragma once

#include <speex/speex_bits.h>

#include "core/KVRCodec.h"

class speexCodec : public KVRCodec {
public:
    speexCodec();
    ~speexCodec() override;
    speexCodec(const speexCodec&) = delete;
    speexCodec& operator=(const speexCodec&) = delete;

    // One frame of 160 samples into one Speex frame; 4 when the encoder
    // could not be set up.
    KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out,
                     unsigned int* outLength) override;
    // Every Speex frame of the packet, in order, while a whole frame fits
    // the capacity; a packet with more frames than fit is refused whole.
    // Damaged data ends the packet with what was decoded before it (status
    // 0). 4 without a decoder.
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm,
                     unsigned int* pcmBytes) override;
    // The fixed 20-byte frame of silence, whatever the sample count.
    KVRStatus getSilenceFrame(unsigned char* out, unsigned int sampleCount,
                              unsigned int* outLength) override;

    // False when the decoder could not be set up; the factory then hands
    // out no codec.
    bool readyForUse() const { return m_decoder != nullptr; }

private:
    SpeexBits m_encodeBits;
    SpeexBits m_decodeBits;
    void* m_encoder;
    void* m_decoder;
    int m_frameSize;
    // One frame: the encoder's input copied (libspeex takes it non-const)
    // and the decoder's output before it is known to fit.
    short m_frame[160];
};
