// The client side of the plain RTMP handshake: the bytes of C0 + C1 and of
// C2. The writer sends them; the reader reads S0, S1 and S2.
//
// Pure functions; any thread.
#ifndef KVR_PROTO_RTMP_RTMPHANDSHAKE_H
#define KVR_PROTO_RTMP_RTMPHANDSHAKE_H

#include <cstdint>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

constexpr uint8_t kRtmpVersion = 3;

// Fills out[0] with the version and out[1..1536] with C1 for the clock
// value `now` (milliseconds; masked to 31 bits).
void rtmpMakeC0C1(uint8_t out[1 + kRtmpHandshakeSize], uint32_t now);

// C2: a copy of S1 whose bytes 4-7 carry the milliseconds spent reading S1.
void rtmpMakeC2(uint8_t out[kRtmpHandshakeSize], const uint8_t s1[kRtmpHandshakeSize], uint32_t readMillis);

#endif
