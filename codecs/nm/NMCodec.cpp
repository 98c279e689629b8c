#include "codecs/nm/NMCodec.h"

#include <cstring>

namespace {

constexpr unsigned int kBlockBytes = 64;
constexpr int kBlockSamples = 256;
constexpr unsigned int kBlockPcmBytes = kBlockSamples * 2;
// 20 ms at 8 kHz in, 441 = 160 * 22050 / 8000 samples at 22.05 kHz.
constexpr int kNarrowSamples = 160;
constexpr unsigned int kNarrowBytes = kNarrowSamples * 2;
constexpr int kWideSamples = 441;
constexpr unsigned int kWideBytes = kWideSamples * 2;
constexpr double kDownRatio = 8000.0 / 22050.0;

KVRStatus refuse(unsigned int* length)
{
    if (length != nullptr)
        *length = 0;
    return KVR_STATUS_FAILURE;
}

} // namespace

NMCodec::NMCodec()
{
    setParams(200, ZQString(u"NM"), 8000, 32, kBlockSamples, kBlockPcmBytes, kBlockBytes);
}

KVRStatus NMCodec::encode(const short* pcm, unsigned int pcmBytes, unsigned char* out, unsigned int* outLength)
{
    if (outLength == nullptr || pcm == nullptr || out == nullptr || pcmBytes < kBlockPcmBytes ||
        *outLength < kBlockBytes)
        return refuse(outLength);
    if (!m_encoder.encode(pcm, out, static_cast<int>(kBlockBytes)))
        return refuse(outLength);
    *outLength = kBlockBytes;
    return KVR_STATUS_SUCCESS;
}

KVRStatus NMCodec::decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes)
{
    if (pcmBytes == nullptr || in == nullptr || pcm == nullptr || length < kBlockBytes ||
        *pcmBytes < kBlockPcmBytes)
        return refuse(pcmBytes);
    if (!m_decoder.decode(in, pcm, static_cast<int>(kBlockPcmBytes)))
        return refuse(pcmBytes);
    *pcmBytes = kBlockPcmBytes;
    return KVR_STATUS_SUCCESS;
}

KVRStatus NMCodec::getSilenceFrame(unsigned char*, unsigned int, unsigned int*)
{
    return KVR_STATUS_SUCCESS;
}

NMCodec_22KHz::NMCodec_22KHz() : m_queue(static_cast<int>(kBlockPcmBytes)), m_work{}, m_block{}, m_pcm{}
{
    setParams(201, ZQString(u"NM22k"), 8000, 11, kNarrowSamples, kNarrowBytes, kBlockBytes);
}

KVRStatus NMCodec_22KHz::encode(const short* pcm, unsigned int pcmBytes, unsigned char* out,
                                unsigned int* outLength)
{
    if (outLength == nullptr || pcm == nullptr || out == nullptr || pcmBytes < kNarrowBytes)
        return refuse(outLength);
    // What this call will hand out is known before anything changes, so a
    // buffer too small is refused with the stream state untouched.
    const unsigned int blocks = (static_cast<unsigned int>(m_queue.printLen()) + kWideBytes) / kBlockPcmBytes;
    if (*outLength < blocks * kBlockBytes)
        return refuse(outLength);

    std::memcpy(m_work, pcm, kNarrowBytes);
    if (!m_resampler.upsample(m_work, kNarrowSamples, kWideSamples, kWideSamples))
        return refuse(outLength);
    if (m_queue.feedData(reinterpret_cast<const unsigned char*>(m_work), static_cast<int>(kWideBytes)) != 0)
        return refuse(outLength);
    unsigned int written = 0;
    while (m_queue.readData(reinterpret_cast<unsigned char*>(m_block), kBlockPcmBytes) ==
           static_cast<int>(kBlockPcmBytes)) {
        if (!m_encoder.encode(m_block, out + written, static_cast<int>(kBlockBytes)))
            return refuse(outLength);
        written += kBlockBytes;
    }
    *outLength = written;
    return KVR_STATUS_SUCCESS;
}

KVRStatus NMCodec_22KHz::decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes)
{
    if (pcmBytes == nullptr || in == nullptr || pcm == nullptr || length < kBlockBytes)
        return refuse(pcmBytes);
    const int count = m_resampler.outputCount(kDownRatio, kBlockSamples, kBlockSamples);
    if (count <= 0 || *pcmBytes < static_cast<unsigned int>(count) * 2)
        return refuse(pcmBytes);
    if (!m_decoder.decode(in, m_pcm, static_cast<int>(kBlockPcmBytes)))
        return refuse(pcmBytes);
    const int converted = m_resampler.convertByRatio(kDownRatio, m_pcm, kBlockSamples, kBlockSamples);
    if (converted <= 0)
        return refuse(pcmBytes);
    std::memcpy(pcm, m_pcm, static_cast<size_t>(converted) * 2);
    *pcmBytes = static_cast<unsigned int>(converted) * 2;
    return KVR_STATUS_SUCCESS;
}

KVRStatus NMCodec_22KHz::getSilenceFrame(unsigned char*, unsigned int, unsigned int*)
{
    return KVR_STATUS_SUCCESS;
}
