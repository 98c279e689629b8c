// libFuzzer target: H.264 RTP payloads received on a video port. The first
// byte picks the packetization mode; the rest is cut into payloads, each
// prefixed by a 16-bit length, which the mode's depacketizer takes in turn
// (with made-up sequence numbers and timestamps). Every NAL unit that comes
// out must fit the read frame; it goes through a media queue and is sent
// back through the same mode's packetizer, whose packets must depacketize
// to the same unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/KVRLogger.h"
#include "protocols/sip/H264VideoDePacketizer.h"
#include "protocols/sip/Muxer.h"

namespace {

struct Setup {
    Setup() { KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR")); }
};

void roundTrip(int kind, const NALUContainerPtr& unit)
{
    IVideoDePacketizerPtr sender = createDePacketizer(kind);
    IVideoDePacketizerPtr receiver = createDePacketizer(kind);
    RtpPacketList packets = sender->packetize(unit->getData(), unit->getSize(), 5);
    NALUList back;
    uint16_t sequence = 0;
    for (const RtpPacketPtr& p : packets) {
        if (p->getPayloadLength() > (kind == 1 ? NALUContainer::kMaxNaluSize : 606u))
            abort();
        EVideoDePacketizationRetCode result;
        back.splice(back.end(), receiver->depacketize(p, sequence++, 0, true, result));
    }
    if (packets.empty())
        return;
    // Units that the mode cannot carry alone (aggregation or fragment
    // headers as the NAL type) need not come back.
    uint8_t type = unit->getData()[0] & 0x1F;
    if (type == 0 || type >= 24)
        return;
    if (back.size() != 1 || back.front()->getSize() != unit->getSize() ||
        std::memcmp(back.front()->getData(), unit->getData(), unit->getSize()) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size < 1)
        return 0;
    const int kind = 1 + data[0] % 3;
    IVideoDePacketizerPtr depacketizer = createDePacketizer(kind);
    Muxer muxer;
    size_t at = 1;
    uint16_t sequence = 0xFFF0;
    uint32_t timestamp = 3000;
    while (at + 2 <= size) {
        size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        RtpPacketPtr packet = std::make_shared<RtpPacket>(static_cast<uint32_t>(length));
        if (length > 0)
            packet->append(data + at, static_cast<uint32_t>(length));
        at += length;
        EVideoDePacketizationRetCode result = static_cast<EVideoDePacketizationRetCode>(-1);
        NALUList units = depacketizer->depacketize(packet, sequence++, timestamp, (sequence & 3) == 0, result);
        if (result < kVideoDePacketization_NoError || result > kVideoDePacketization_FragmentationIntermediate)
            abort();
        if (!units.empty() && result != kVideoDePacketization_NoError)
            abort();
        timestamp += 3000;
        for (const NALUContainerPtr& unit : units) {
            if (!unit || unit->getSize() > NALUContainer::kMaxNaluSize)
                abort();
            if (unit->getSize() > 0)
                roundTrip(kind, unit);
        }
        muxer.pushVideo(units);
    }
    while (IMediaPacketPtr p = muxer.pop())
        if (p->getDuration() != 0)
            abort();
    return 0;
}
