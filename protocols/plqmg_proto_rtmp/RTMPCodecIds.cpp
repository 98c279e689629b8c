#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"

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

uint32_t pcmLevel(const short* pcm, unsigned int bytes)
{
    const unsigned int samples = bytes / 2;
    if (bytes < 2 || pcm == nullptr)
        return 0;
    uint64_t sum = 0;
    for (unsigned int i = 0; i < samples; ++i) {
        const int v = pcm[i];
        sum += static_cast<uint64_t>(v < 0 ? -v : v);
    }
    return static_cast<uint32_t>(sum / samples);
}

} // namespace rtmpmedia
