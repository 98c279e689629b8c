#include "protocols/sip/toolkit/RtpWire.h"

namespace rtpwire {

void writeHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp,
                 uint32_t ssrc)
{
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    out[4] = static_cast<uint8_t>(timestamp >> 24);
    out[5] = static_cast<uint8_t>(timestamp >> 16);
    out[6] = static_cast<uint8_t>(timestamp >> 8);
    out[7] = static_cast<uint8_t>(timestamp);
    out[8] = static_cast<uint8_t>(ssrc >> 24);
    out[9] = static_cast<uint8_t>(ssrc >> 16);
    out[10] = static_cast<uint8_t>(ssrc >> 8);
    out[11] = static_cast<uint8_t>(ssrc);
}

bool parseHeader(const uint8_t* data, size_t length, Header& out)
{
    if (data == nullptr || length < kHeaderLength || (data[0] >> 6) != 2)
        return false;
    size_t offset = kHeaderLength + 4u * (data[0] & 0x0F);
    if (offset > length)
        return false;
    if (data[0] & 0x10) {
        if (offset + 4 > length)
            return false;
        size_t words = (static_cast<size_t>(data[offset + 2]) << 8) | data[offset + 3];
        offset += 4 + 4 * words;
        if (offset > length)
            return false;
    }
    size_t end = length;
    if (data[0] & 0x20) {
        // The last byte counts the padding, itself included.
        size_t padding = data[length - 1];
        if (padding == 0 || padding > end - offset)
            return false;
        end -= padding;
    }
    out.payloadType = data[1] & 0x7F;
    out.marker = (data[1] & 0x80) != 0;
    out.sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
    out.timestamp = (static_cast<uint32_t>(data[4]) << 24) | (static_cast<uint32_t>(data[5]) << 16) |
                    (static_cast<uint32_t>(data[6]) << 8) | data[7];
    out.ssrc = (static_cast<uint32_t>(data[8]) << 24) | (static_cast<uint32_t>(data[9]) << 16) |
               (static_cast<uint32_t>(data[10]) << 8) | data[11];
    out.payloadOffset = offset;
    out.payloadLength = end - offset;
    return true;
}

void packDtmf(uint8_t* out, const DtmfEvent& event)
{
    out[0] = event.event;
    out[1] = static_cast<uint8_t>((event.end ? 0x80 : 0) | (event.volume & 0x3F));
    out[2] = static_cast<uint8_t>(event.duration >> 8);
    out[3] = static_cast<uint8_t>(event.duration);
}

int unpackDtmf(const uint8_t* data, size_t length, DtmfEvent& out)
{
    if (data == nullptr || length < kDtmfEventLength)
        return -1;
    out.event = data[0];
    out.end = (data[1] & 0x80) != 0;
    out.volume = data[1] & 0x3F;
    out.duration = static_cast<uint16_t>((data[2] << 8) | data[3]);
    return static_cast<int>(kDtmfEventLength);
}

} // namespace rtpwire
