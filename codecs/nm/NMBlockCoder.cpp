#include "codecs/nm/NMBlockCoder.h"

#include <cmath>
#include <new>

#include "codecs/nm/NMBitAllocation.h"
#include "codecs/nm/NMTables.h"
#include "codecs/nm/NMTransform.h"

namespace nm {
namespace {

// Fields go least significant bit first; a field that does not fit in the
// current byte continues in the low bits of the next one. A write at bit 0
// replaces the byte, so the output needs no clearing.
void writeBits(NMCoderRecord* r, unsigned value, int count)
{
    while (count > 0) {
        const int room = 8 - r->writeBitPos;
        const int take = count < room ? count : room;
        const unsigned part = value & ((1u << take) - 1u);
        unsigned char& byte = r->coded[r->writeBytePos];
        if (r->writeBitPos == 0)
            byte = static_cast<unsigned char>(part);
        else
            byte = static_cast<unsigned char>(byte | (part << r->writeBitPos));
        value >>= take;
        count -= take;
        r->writeBitPos = static_cast<uint8_t>(r->writeBitPos + take);
        if (r->writeBitPos == 8) {
            r->writeBitPos = 0;
            if (++r->writeBytePos >= r->blockSize)
                r->writeBytePos = 0;
        }
    }
}

unsigned readBits(NMCoderRecord* r, int count)
{
    unsigned value = 0;
    int have = 0;
    while (count > 0) {
        const int room = 8 - r->readBitPos;
        const int take = count < room ? count : room;
        const unsigned part = (r->coded[r->readBytePos] >> r->readBitPos) & ((1u << take) - 1u);
        value |= part << have;
        have += take;
        count -= take;
        r->readBitPos = static_cast<uint8_t>(r->readBitPos + take);
        if (r->readBitPos == 8) {
            r->readBitPos = 0;
            if (++r->readBytePos >= r->blockSize)
                r->readBytePos = 0;
        }
    }
    return value;
}

void writePadding(NMCoderRecord* r, int count)
{
    for (; count > 8; count -= 8)
        writeBits(r, 0, 8);
    writeBits(r, 0, count);
}

void skipBits(NMCoderRecord* r, int count)
{
    for (; count > 8; count -= 8)
        readBits(r, 8);
    readBits(r, count);
}

// Nearest table value to v; the first (lowest) index wins a tie.
template <typename T>
int nearestIndex(const T* table, int size, float v)
{
    int best = 0;
    float bestDist = 0;
    for (int i = 0; i < size; ++i) {
        const float d = v - static_cast<float>(table[i]);
        const float dist = d * d;
        if (i == 0 || dist < bestDist) {
            best = i;
            bestDist = dist;
        }
    }
    return best;
}

float bandGain(int32_t r)
{
    return std::exp2(static_cast<float>(r) * 0.5f / 1024.0f);
}

// Per-coefficient envelope from the per-band reconstruction.
void spreadEnvelope(const int32_t* bandEnvelope, int32_t* envelope)
{
    for (int b = 0; b < kBands; ++b)
        for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i)
            envelope[i] = bandEnvelope[b];
}

short toSample(float x)
{
    if (x > 32767.0f)
        return 32767;
    if (x < -32768.0f)
        return -32768;
    if (std::isnan(x)) // only a corrupt block gets here; keep the cast defined
        return 0;
    return static_cast<short>(static_cast<int>(x));
}

uint16_t checkState(const CoderState* state)
{
    if (!state || state->magic != kStateMagic)
        return kResultBadState;
    return kResultOk;
}

// The checks a block call starts with: a live state of the kind, a record,
// both of its buffers and all four positions (the record is shared by both
// directions, so either call refuses a record that is out of range in any
// of them); wrongKind when the state is of the other kind.
uint16_t checkBlockCall(const CoderState* state, const NMCoderRecord* r, uint8_t kind, uint16_t wrongKind)
{
    if (uint16_t rc = checkState(state))
        return rc;
    if (state->kind != kind)
        return wrongKind;
    if (!r)
        return kResultNoRecord;
    if (!r->coded)
        return kResultNoCoded;
    if (!r->pcm)
        return kResultNoPcm;
    if (r->readBytePos >= r->blockSize)
        return kResultReadByte;
    if (r->writeBytePos >= r->blockSize)
        return kResultWriteByte;
    if (r->readBitPos > 7)
        return kResultReadBit;
    if (r->writeBitPos > 7)
        return kResultWriteBit;
    return kResultOk;
}

} // namespace

uint16_t createState(uint8_t kind, CoderState** out)
{
    CoderState* s = new (std::nothrow) CoderState{};
    if (!s)
        return kResultNoMemory;
    s->history = new (std::nothrow) float[kHistorySize]();
    if (!s->history) {
        delete s;
        return kResultNoMemory;
    }
    s->magic = kStateMagic;
    s->kind = kind;
    *out = s;
    return kResultOk;
}

uint16_t destroyState(CoderState* state, uint8_t kind)
{
    if (!state)
        return kResultNoRecord;
    if (state->magic != kStateMagic)
        return kResultBadState;
    if (state->kind != kind)
        return kResultNotEncoder;
    state->magic = 0;
    state->kind = 0;
    delete[] state->history;
    state->history = nullptr;
    delete state;
    return kResultOk;
}

uint16_t encodeBlock(CoderState* state, NMCoderRecord* r)
{
    if (uint16_t rc = checkBlockCall(state, r, kKindEncoder, kResultNotEncoder))
        return rc;

    float input[kSamplesPerBlock];
    for (int i = 0; i < kSamplesPerBlock; ++i)
        input[i] = r->pcm[i];
    float coef[2][kCoefficients];
    forwardTransform(input, state->history, coef[0]);
    forwardTransform(input + kHalfSamples, state->history, coef[1]);

    int32_t bandEnv[kBands];
    float scale[kBands];
    for (int b = 0; b < kBands; ++b) {
        const int first = kBandEdges[b];
        const int width = kBandEdges[b + 1] - first;
        float energy = 0.0f;
        for (int i = first; i < first + width; ++i)
            energy += coef[0][i] * coef[0][i] + coef[1][i] * coef[1][i];
        energy /= static_cast<float>(2 * width);
        if (energy < 1.0f)
            energy = 1.0f;
        const float e = std::floor(std::log(energy) * 1.442695f * 1024.0f + 0.5f);
        if (b == 0) {
            const int idx = nearestIndex(kBand0Table, 64, e);
            writeBits(r, static_cast<unsigned>(idx), kBand0Bits);
            bandEnv[b] = kBand0Table[idx];
        } else {
            const int idx = nearestIndex(kDeltaTable, 32, e - static_cast<float>(bandEnv[b - 1]));
            writeBits(r, static_cast<unsigned>(idx), kDeltaBits);
            bandEnv[b] = bandEnv[b - 1] + kDeltaTable[idx];
        }
        scale[b] = 1.0f / bandGain(bandEnv[b]);
    }

    int32_t envelope[kCodedCoefficients];
    spreadEnvelope(bandEnv, envelope);
    uint8_t bits[kCodedCoefficients];
    const int slack = allocateBits(envelope, bits);

    for (int half = 0; half < 2; ++half) {
        for (int b = 0; b < kBands; ++b) {
            for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
                if (bits[i] == 0)
                    continue;
                writeBits(r, static_cast<unsigned>(quantiseIndex(coef[half][i] * scale[b], bits[i])),
                          bits[i]);
            }
        }
        // The first half's slack keeps the second half at bit 314; the
        // second half's is never read but is written so blocks are
        // reproducible.
        writePadding(r, slack);
    }
    return kResultOk;
}

uint16_t decodeBlock(CoderState* state, NMCoderRecord* r)
{
    if (uint16_t rc = checkBlockCall(state, r, kKindDecoder, kResultNotDecoder))
        return rc;

    int32_t bandEnv[kBands];
    float gain[kBands];
    bandEnv[0] = kBand0Table[readBits(r, kBand0Bits)];
    for (int b = 1; b < kBands; ++b)
        bandEnv[b] = bandEnv[b - 1] + kDeltaTable[readBits(r, kDeltaBits)];
    for (int b = 0; b < kBands; ++b)
        gain[b] = bandGain(bandEnv[b]);

    int32_t envelope[kCodedCoefficients];
    spreadEnvelope(bandEnv, envelope);
    uint8_t bits[kCodedCoefficients];
    const int slack = allocateBits(envelope, bits);

    float output[kSamplesPerBlock];
    for (int half = 0; half < 2; ++half) {
        float coef[kCoefficients];
        for (int b = 0; b < kBands; ++b) {
            for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
                if (bits[i] > 0) {
                    coef[i] = dequantTable(bits[i])[readBits(r, bits[i])] * gain[b];
                } else {
                    const float sign = state->noise.next() < 16385 ? -1.0f : 1.0f;
                    coef[i] = sign * 0.7071f * gain[b];
                }
            }
        }
        for (int i = kCodedCoefficients; i < kCoefficients; ++i)
            coef[i] = 0.0f;
        if (half == 0)
            skipBits(r, slack);
        inverseTransform(coef, state->history, output + half * kHalfSamples);
    }

    for (int i = 0; i < kSamplesPerBlock; ++i)
        r->pcm[i] = toSample(output[i]);
    r->sampleCount = kSamplesPerBlock;
    return kResultOk;
}

} // namespace nm
