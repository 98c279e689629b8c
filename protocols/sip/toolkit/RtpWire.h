// The RTP wire format of the SIP media (RFC 3550 headers, RFC 4733 telephone
// events): writing a fixed 12-byte header, checking and reading the header
// of a received datagram, packing and unpacking the 4-byte event payload.
// No RTCP. Pure functions on caller buffers; any thread.
#ifndef KVR_PROTOCOLS_SIP_TOOLKIT_RTPWIRE_H
#define KVR_PROTOCOLS_SIP_TOOLKIT_RTPWIRE_H

#include <cstddef>
#include <cstdint>

namespace rtpwire {

// Bytes of a header without CSRCs or extension.
constexpr size_t kHeaderLength = 12;
// Bytes of a telephone-event payload.
constexpr size_t kDtmfEventLength = 4;

struct Header {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Where the payload starts (behind CSRCs and extension).
    size_t payloadOffset = 0;
    // Payload bytes, padding excluded.
    size_t payloadLength = 0;
};

// Writes version 2, no padding, extension or CSRCs, into out[0..12).
void writeHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp,
                 uint32_t ssrc);

// Reads a received datagram's header. False, with out unspecified, when the
// datagram is not RTP version 2 or its CSRC list, extension or padding does
// not fit inside it.
[[nodiscard]] bool parseHeader(const uint8_t* data, size_t length, Header& out);

// RFC 4733 named event.
struct DtmfEvent {
    uint8_t event = 0;
    bool end = false;
    // 0-63, in -dBm0.
    uint8_t volume = 0;
    // In timestamp units.
    uint16_t duration = 0;
};

// Packs into out[0..4).
void packDtmf(uint8_t* out, const DtmfEvent& event);
// The bytes used (4), or -1 when fewer than 4 are given.
int unpackDtmf(const uint8_t* data, size_t length, DtmfEvent& out);

} // namespace rtpwire

#endif
