// A codec plug-in for tests: G.711 mu-law ("G711u", 0) and A-law ("G711a",
// 8) by the standard companding rules, "raw" (117) 16-bit PCM at 8000 Hz,
// and pass-through stand-ins for "opus" (202) and "H264" (99). All audio
// codecs take 20 ms frames.
//
// Built as a module on its own; a test or benchmark loads it through the
// plug-in manager (KVRPluginManager::loadPlugin), which calls its
// registerPlugins.
#include <cstring>

#include "core/IkvrPluginManager.h"
#include "core/KVRCodec.h"

namespace {

// --- G.711 (companding on 13-bit A-law and 14-bit mu-law magnitudes)

const short kALawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
// These ends apply to magnitudes that already include the bias.
const short kMuLawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
// The bias of 33 puts even a zero sample at 0x21, where bit 0x20 is set. Every segment thus starts
// at a leading one bit, and the four bits below it go into the code.
const int kMuLawBias = 0x21;
const int kMuLawClip = 8159;

// Returns the first segment whose end is not below value, or 8 when value lies above them all. The
// ends must ascend.
int segmentOf(int value, const short* ends)
{
    for (int i = 0; i < 8; ++i) {
        if (value <= ends[i])
            return i;
    }
    return 8;
}

// Example: 1000 >> 3 = 125 falls in segment 2, the low bits are (125 >> 2) & 15 = 15, and 0x2F ^
// 0xD5 gives 0xFA. aLawToLinear turns that back into 1008.
unsigned char linearToALaw(short sample)
{
    int value = sample >> 3;
    int mask;
    if (value >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // One's complement rather than plain negation: -1 becomes 0 and -4096 becomes 4095, which
        // still fits the last segment.
        value = -value - 1;
    }
    int segment = segmentOf(value, kALawSegmentEnds);
    if (segment >= 8)
        return static_cast<unsigned char>(0x7F ^ mask);
    int code = segment << 4;
    // Segments 0 and 1 have the same step size, so both shift by 1; from segment 2 on the step
    // doubles each time.
    code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<unsigned char>(code ^ mask);
}

short aLawToLinear(unsigned char code)
{
    code ^= 0x55;
    int value = (code & 0x0F) << 4;
    int segment = (code & 0x70) >> 4;
    if (segment == 0) {
        // Half a step, so that the result lies in the middle of the interval the code covers.
        value += 8;
    } else {
        // 0x100 restores the leading bit that the code leaves out, and 8 is again half a step.
        // Segment 1 needs no shift, hence segment - 1 below.
        value += 0x108;
        if (segment > 1)
            value <<= segment - 1;
    }
    return static_cast<short>((code & 0x80) ? value : -value);
}

// Example: 1000 >> 2 = 250, plus 33 is 283, in segment 3 with low bits (283 >> 4) & 15 = 1, so
// 0x31 ^ 0xFF gives 0xCE. muLawToLinear returns 988 for it.
unsigned char linearToMuLaw(short sample)
{
    int value = sample >> 2;
    int mask;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (value > kMuLawClip)
        value = kMuLawClip;
    value += kMuLawBias;
    int segment = segmentOf(value, kMuLawSegmentEnds);
    // Reached at the clip limit: 8159 + 33 = 8192 is one above the last end, and the result is the
    // loudest code, 0x80 for positive and 0x00 for negative samples.
    if (segment >= 8)
        return static_cast<unsigned char>(0x7F ^ mask);
    int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<unsigned char>(code ^ mask);
}

short muLawToLinear(unsigned char code)
{
    code = static_cast<unsigned char>(~code);
    // 0x84 is the leading bit (128) plus half a step (4). It also equals the bias at 16-bit scale,
    // 33 * 4, which is why the same number is subtracted at the end.
    int value = ((code & 0x0F) << 3) + 0x84;
    value <<= (code & 0x70) >> 4;
    return static_cast<short>((code & 0x80) ? (0x84 - value) : (value - 0x84));
}

// --- Codecs

class G711Codec : public KVRCodec {
public:
    explicit G711Codec(bool muLaw) : m_muLaw(muLaw)
    {
        // 20 ms at 8000 Hz is 160 samples: 320 bytes of PCM, or 160 coded bytes at one per sample.
        setParams(muLaw ? 0 : 8, ZQString(muLaw ? "G711u" : "G711a"), 8000, 20, 160, 320, 160);
    }
    KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out, unsigned int* outLength) override
    {
        const unsigned int count = pcmBytes / 2;
        // On entry *outLength is the room in out, on return the bytes written. A refusal sets it
        // to 0 before out is touched.
        if (count > *outLength) {
            *outLength = 0;
            return 1;
        }
        for (unsigned int i = 0; i < count; ++i)
            out[i] = m_muLaw ? linearToMuLaw(pcm[i]) : linearToALaw(pcm[i]);
        *outLength = count;
        return 0;
    }
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes) override
    {
        if (length * 2 > *pcmBytes) {
            *pcmBytes = 0;
            return 1;
        }
        for (unsigned int i = 0; i < length; ++i)
            pcm[i] = m_muLaw ? muLawToLinear(in[i]) : aLawToLinear(in[i]);
        *pcmBytes = length * 2;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char* out, unsigned int sampleCount, unsigned int* outLength) override
    {
        // Unlike encode, a short buffer shortens the silence instead of failing.
        if (sampleCount > *outLength)
            sampleCount = *outLength;
        // Silence is the code of a zero sample, not a zero byte: 0xFF for mu-law and 0xD5 for
        // A-law.
        std::memset(out, m_muLaw ? linearToMuLaw(0) : linearToALaw(0), sampleCount);
        *outLength = sampleCount;
        return 0;
    }

private:
    bool m_muLaw;
};

// Bytes in, the same bytes out: "raw" PCM and the stand-ins.
class CopyCodec : public KVRCodec {
public:
    CopyCodec(uint8_t id, const char* name, unsigned int rate, int ms)
    {
        // For 16000 Hz and 20 ms this gives 320 samples and 640 bytes; with ms 0, as for H264, all
        // frame sizes are 0.
        const unsigned int samples = rate * static_cast<unsigned int>(ms) / 1000;
        setParams(id, ZQString(name), rate, ms, samples, samples * 2, samples * 2);
    }
    KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out, unsigned int* outLength) override
    {
        return copy(pcm, pcmBytes, out, outLength);
    }
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes) override
    {
        return copy(in, length, pcm, pcmBytes);
    }
    KVRStatus getSilenceFrame(unsigned char* out, unsigned int sampleCount, unsigned int* outLength) override
    {
        // A codec without a frame size has no silence to give, so it reports 0 bytes.
        unsigned int bytes = getBytesPerFrame() == 0 ? 0 : sampleCount * 2;
        if (bytes > *outLength)
            bytes = *outLength;
        std::memset(out, 0, bytes);
        *outLength = bytes;
        return 0;
    }

private:
    static KVRStatus copy(const void* in, unsigned int length, void* out, unsigned int* capacity)
    {
        if (length > *capacity) {
            *capacity = 0;
            return 1;
        }
        // memcpy must not get null pointers even for zero bytes, so empty input skips it.
        if (length > 0)
            std::memcpy(out, in, length);
        *capacity = length;
        return 0;
    }
};

enum class Kind { MuLaw, ALaw, Raw, Opus, H264 };

class TestCodecFactory : public KvrPluginFactory<KVRCodec> {
public:
    explicit TestCodecFactory(Kind kind) : m_kind(kind) {}
    KVRCodec* create() override
    {
        switch (m_kind) {
        case Kind::MuLaw:
            return new G711Codec(true);
        case Kind::ALaw:
            return new G711Codec(false);
        case Kind::Raw:
            return new CopyCodec(117, "raw", 8000, 20);
        case Kind::Opus:
            return new CopyCodec(202, "opus", 16000, 20);
        case Kind::H264:
            return new CopyCodec(99, "H264", 90000, 0);
        }
        return nullptr;
    }
    int destroy(KVRCodec* product) override
    {
        // Allocation in create and deletion here both stay inside this module.
        delete product;
        return 0;
    }

private:
    Kind m_kind;
};

} // namespace

void registerPlugins(IkvrPluginManager* manager)
{
    // Each key must equal the name its codec passes to setParams; the test looks codecs up by key
    // and compares getCodecName with it.
    manager->registerCodecPluginFactory(ZQString(u"G711u"), new TestCodecFactory(Kind::MuLaw));
    manager->registerCodecPluginFactory(ZQString(u"G711a"), new TestCodecFactory(Kind::ALaw));
    manager->registerCodecPluginFactory(ZQString(u"raw"), new TestCodecFactory(Kind::Raw));
    manager->registerCodecPluginFactory(ZQString(u"opus"), new TestCodecFactory(Kind::Opus));
    manager->registerCodecPluginFactory(ZQString(u"H264"), new TestCodecFactory(Kind::H264));
}
