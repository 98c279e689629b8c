// libFuzzer target: a datagram arriving on a media port. The RTP header is
// checked and read as the session reads it, the payload placed in a packet
// buffer and unpacked as a telephone event, and an audio packet made of it
// goes through a media queue; the payload must lie inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/KVRLogger.h"
#include "protocols/sip/Muxer.h"
#include "protocols/sip/RTPSession.h"
#include "protocols/sip/RtpPacket.h"
#include "protocols/sip/toolkit/RtpWire.h"

namespace {

struct Setup {
    Setup() { KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR")); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size > 65536)
        return 0;
    rtpwire::Header header;
    if (!rtpwire::parseHeader(data, size, header))
        return 0;
    if (header.payloadOffset > size || header.payloadLength > size - header.payloadOffset)
        abort();
    RtpPacketPtr packet = std::make_shared<RtpPacket>(static_cast<uint32_t>(size));
    std::copy(data, data + size, packet->buffer());
    packet->setReceived(static_cast<uint32_t>(header.payloadOffset), static_cast<uint32_t>(header.payloadLength));
    if (packet->getPayloadLength() != header.payloadLength)
        abort();
    RtpDtmfInfo event;
    int used = RTPSession::unpackDtmf(packet->getPayload(), packet->getPayloadLength(), event);
    if (used >= 0 && (packet->getPayloadLength() < 4 || event.volume > 63))
        abort();
    Muxer muxer;
    for (int i = 0; i < 3; ++i)
        muxer.pushAudio(std::make_shared<AudioPacket>(packet->getPayload(), packet->getPayloadLength(),
                                                      header.payloadType, header.timestamp + 160u * i));
    while (IMediaPacketPtr p = muxer.pop())
        if (p->getSize() != header.payloadLength)
            abort();
    return 0;
}
