// The NM block coder: 256 samples of 16-bit mono PCM to one 64-byte block
// and back, driven through a wrapper record (see NMCoder.h for the wrapper
// classes).
//
// A state belongs to one stream and one thread at a time: it carries the
// transform history (and, for a decoder, its noise generator) from block to
// block. Every function checks its arguments before any work and changes
// nothing when it refuses.
#pragma once

#include <cstdint>

namespace nm {

// Coder results, 0 for success.
enum Result : uint16_t {
    kResultOk = 0,
    kResultNoMemory = 6000,
    kResultBadState = 6100,
    kResultNotEncoder = 6110,
    kResultNotDecoder = 6115,
    kResultNoRecord = 6170,
    kResultNoCoded = 6130,
    kResultNoPcm = 6125,
    kResultReadByte = 6145,
    kResultWriteByte = 6150,
    kResultReadBit = 6135,
    kResultWriteBit = 6140,
};

constexpr uint32_t kStateMagic = 64206; // 0xFACE
constexpr uint8_t kKindEncoder = 10;
constexpr uint8_t kKindDecoder = 11;

// Signs of noise-filled coefficients. One generator per decoder, so two
// decoders never share a sequence; range 0..32767, as the sign rule expects.
class NoiseGenerator {
public:
    int next()
    {
        m_seed = m_seed * 214013u + 2531011u;
        return static_cast<int>((m_seed >> 16) & 0x7FFF);
    }

private:
    uint32_t m_seed = 1;
};

struct CoderState {
    uint32_t magic;
    uint8_t kind;
    float* history; // 64 floats, owned
    NoiseGenerator noise;
};

} // namespace nm

// Shared in layout by the encoder and decoder wrappers.
struct NMCoderRecord {
    short* pcm;             // encoder: the 256 input samples; decoder: the output
    int32_t sampleCount;    // set to 256 by the decoder after each block
    unsigned char* coded;   // the 64-byte block
    uint16_t blockSize;     // 64
    uint16_t readBytePos;
    uint8_t readBitPos;
    uint16_t writeBytePos;
    uint8_t writeBitPos;
    nm::CoderState* state;
};

namespace nm {

// Makes a state of the given kind with a zero history; 6000 when memory is
// short (*out is then left unchanged).
[[nodiscard]] uint16_t createState(uint8_t kind, CoderState** out);

// Checks the state (6170 none, 6100 bad magic, 6110 other kind), clears it
// and frees it.
[[nodiscard]] uint16_t destroyState(CoderState* state, uint8_t kind);

// Codes record->pcm (256 samples) into record->coded (64 bytes) from the
// record's write position.
[[nodiscard]] uint16_t encodeBlock(CoderState* state, NMCoderRecord* record);

// Decodes record->coded (64 bytes) into record->pcm (256 samples) from the
// record's read position; sets sampleCount to 256.
[[nodiscard]] uint16_t decodeBlock(CoderState* state, NMCoderRecord* record);

} // namespace nm
