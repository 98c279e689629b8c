/*
 * Turns audio packets of the RTMP legs into 16-bit PCM and measures its mean level. packetPcm
 * copies raw packets itself and sends other audio through the caller's codec, which
 * reuseOrMakeCodec replaces only when the identifier changes, so decoder state can last from
 * packet to packet.
 */
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"

#include <algorithm>
#include <cstring>

#include "core/IkvrPluginManager.h"

namespace rtmpmedia {

const char16_t* codecName(uint32_t id)
{
    switch (id) {
    case kG711u:
        return u"G711u";
    case kG711a:
        return u"G711a";
    case kH264:
        return u"H264";
    case kSpeex:
        return u"speex";
    case kRaw:
        return u"raw";
    case kNM:
        return u"nm";
    case kNM22k:
        return u"nm22k";
    case kOpus:
        return u"opus";
    default:
        return nullptr;
    }
}

bool reuseOrMakeCodec(IkvrPluginManager* manager, uint32_t id, KVRCodecPtr& codec)
{
    if (codec && codec->getCodecId() == id)
        return true;
    const char16_t* name = codecName(id);
    if (name == nullptr || manager == nullptr)
        return false;
    KVRCodecPtr made = manager->getNewCodec(ZQString(name));
    if (!made)
        return false;
    codec = made;
    return true;
}

PcmResult packetPcm(IkvrPluginManager* manager, KVRCodecPtr& codec, uint32_t id, const unsigned char* data,
                    uint32_t length, short* pcm, unsigned int capacity, unsigned int* bytes)
{
    *bytes = 0;
    // Raw needs no codec. The size is the smaller of length and capacity, cut to an even number:
    // 701 bytes into 641 give 640.
    if (id == kRaw) {
        *bytes = std::min<unsigned int>(length, capacity) & ~1u;
        if (*bytes > 0)
            std::memmove(pcm, data, *bytes);
        return PCM_READY;
    }
    // H.264 has a name in codecName but is video, so it must be turned away before a codec is made
    // for it.
    const bool audio = id == kG711u || id == kG711a || id == kSpeex || id == kNM || id == kNM22k || id == kOpus;
    if (!audio)
        return PCM_UNKNOWN_CODEC;
    unsigned int decoded = capacity;
    if (!reuseOrMakeCodec(manager, id, codec) || codec->decode(data, length, pcm, &decoded) != 0)
        return PCM_DECODE_FAILED;
    *bytes = std::min(decoded, capacity);
    return PCM_READY;
}

uint32_t pcmLevel(const short* pcm, unsigned int bytes)
{
    const unsigned int samples = bytes / 2;
    if (bytes < 2 || pcm == nullptr)
        return 0;
    // 64 bits keep the sum from overflowing, and negating as int lets -32768 become 32768, which a
    // short cannot hold.
    uint64_t sum = 0;
    for (unsigned int i = 0; i < samples; ++i) {
        const int v = pcm[i];
        sum += static_cast<uint64_t>(v < 0 ? -v : v);
    }
    return static_cast<uint32_t>(sum / samples);
}

} // namespace rtmpmedia
