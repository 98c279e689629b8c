// Handshake bytes.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpHandshake.h"

#include <cstring>

#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

void rtmpMakeC0C1(uint8_t out[1 + kRtmpHandshakeSize], uint32_t now)
{
    out[0] = kRtmpVersion;
    uint8_t* c1 = out + 1;
    memset(c1, 0, kRtmpHandshakeSize);
    rtmpwire::writeBE32(c1, now & 0x7FFFFFFF);
    // Filler on the even offsets, a multiplicative sequence seeded by the
    // time field; the odd offsets stay zero.
    uint8_t b = c1[3];
    for (uint32_t i = 8; i < kRtmpHandshakeSize; i += 2) {
        b = uint8_t(b * 12111221u + 1u);
        c1[i] = b;
    }
}

void rtmpMakeC2(uint8_t out[kRtmpHandshakeSize], const uint8_t s1[kRtmpHandshakeSize], uint32_t readMillis)
{
    memcpy(out, s1, kRtmpHandshakeSize);
    rtmpwire::writeBE32(out + 4, readMillis);
}
