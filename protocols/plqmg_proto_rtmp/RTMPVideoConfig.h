// The decoder configuration of a leg's outgoing H.264: collects the first
// sequence and picture parameter sets the leg sends and builds from them,
// once per leg, the AVC sequence header message that must precede the
// first video frame on the published stream.
//
// Threads: used only by the stream manager's write path, on the thread
// that writes to the leg.
#ifndef KVR_PROTO_RTMP_RTMPVIDEOCONFIG_H
#define KVR_PROTO_RTMP_RTMPVIDEOCONFIG_H

#include <cstdint>

#include "PLQMGUtils/ZQObject.h"

class RTMPVideoConfig : public ZQObject {
public:
    // A slot holds a 16-bit big-endian length and up to this many bytes.
    static constexpr uint32_t kMaxSetLength = 98;

    RTMPVideoConfig();

    // Offers one NAL unit the leg sends. True when the configuration message
    // was appended to out at *outLength (advanced past it); the whole message
    // is checked against capacity before its first byte is written. A
    // parameter set longer than kMaxSetLength is refused with a log line.
    bool offerUnit(unsigned char* out, uint32_t* outLength, uint32_t capacity, const unsigned char* unit,
                   uint32_t unitLength);

    bool sent() const { return m_sent; }

private:
    unsigned char m_pps[100];
    unsigned char m_sps[100];
    bool m_ppsSeen;
    bool m_spsSeen;
    bool m_sent;
};

#endif
