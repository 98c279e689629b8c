// Codec identifiers of the RTMP call legs' media (the byte a codec and a
// frame carry) and the names under which the plug-in manager makes them.
// kNothingRead is our own value, outside the byte range, for a read that
// delivered no audio, so that 0 can stand for G.711 mu-law everywhere.
#ifndef KVR_PROTO_RTMP_RTMPCODECIDS_H
#define KVR_PROTO_RTMP_RTMPCODECIDS_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRCodec.h"

class IkvrPluginManager;

namespace rtmpmedia {

enum CodecId : uint32_t {
    kG711u = 0,
    kG711a = 8,
    kH264 = 99,
    kSpeex = 111,
    kRaw = 117,
    kNM = 200,
    kNM22k = 201,
    kOpus = 202,
    kNothingRead = 0x100,
};

// The plug-in manager's name of a codec identifier; null when unknown.
const char16_t* codecName(uint32_t id);

// Keeps codec when it already has the identifier, else asks the manager for
// a new codec of that name. False (codec left as it was) when the name is
// unknown or the manager gives none.
bool reuseOrMakeCodec(IkvrPluginManager* manager, uint32_t id, KVRCodecPtr& codec);

enum PcmResult { PCM_READY = 0, PCM_UNKNOWN_CODEC = 1, PCM_DECODE_FAILED = 2 };

// The 16-bit PCM of an audio packet in pcm (capacity bytes), its size in
// *bytes: raw PCM (117) is copied (whole samples, at most capacity); G.711,
// Speex, NM, NM 22 kHz and Opus are decoded with codec, which is kept while
// it has the packet's identifier and otherwise made anew through manager.
// The decoder is given the capacity, so nothing is written past it.
PcmResult packetPcm(IkvrPluginManager* manager, KVRCodecPtr& codec, uint32_t id, const unsigned char* data,
                    uint32_t length, short* pcm, unsigned int capacity, unsigned int* bytes);

// Mean absolute sample value of 16-bit PCM (-32768 counting as 32768), cut
// to an integer; 0 below 2 bytes.
uint32_t pcmLevel(const short* pcm, unsigned int bytes);

} // namespace rtmpmedia

#endif
