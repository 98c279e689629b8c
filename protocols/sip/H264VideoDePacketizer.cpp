/*
 * Turns received RTP payloads into H.264 NAL units and NAL units into RTP payloads, with one class
 * per packetization mode. On receipt the type in the payload's first byte picks the path: a whole
 * unit is passed on, an aggregate is cut up by splitUnits, and fragments gather in m_pending until
 * the end bit releases the unit. The interleaved class then sends finished units through a reorder
 * list sorted by decoding order number. Fragments are appended as they arrive, so packets have to
 * be fed in sending order. Sending keeps no state: in interleaved mode the caller supplies each
 * unit's number.
 */
#include "protocols/sip/H264VideoDePacketizer.h"

namespace {

// Network byte order, read bytewise so that p needs no alignment; the caller has checked that both
// bytes lie inside the payload.
uint32_t be16(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

uint32_t be24(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Bits of the FU header, the second byte of a fragment: start and end of the fragmented unit. The
// low five bits of that byte hold the unit's own type.
constexpr uint8_t kStart = 0x80;
constexpr uint8_t kEnd = 0x40;

} // namespace

// --- Shared operations

RtpPacketPtr H264DePacketizer::makePacket(const uint8_t* head, uint32_t headLength, const uint8_t* data,
                                          uint32_t dataLength)
{
    // Sized for both parts together; a caller with a single part passes null and 0 for the second.
    RtpPacketPtr packet = std::make_shared<RtpPacket>(headLength + dataLength);
    packet->append(head, headLength);
    packet->append(data, dataLength);
    return packet;
}

template <class KeyFn, class TimestampFn>
void H264DePacketizer::splitUnits(const uint8_t* payload, uint32_t length, uint32_t offset, uint32_t extra,
                                  bool marker, KeyFn keyFor, TimestampFn timestampFor, NALUList& out)
{
    // Testing offset < length first keeps the subtraction from wrapping. With length 10 and offset
    // 1, a size of 3 ends at 6 and a size of 2 there ends at 10, which still fits; a size of 3
    // there would end at 11 and stop the split, keeping the units found so far.
    for (uint32_t index = 0; offset < length && length - offset >= 2 + extra; ++index) {
        uint32_t size = be16(payload + offset);
        const uint8_t* extraBytes = payload + offset + 2;
        // Summed in 64 bits so that a wrapped sum cannot pass the bounds test.
        uint64_t end = static_cast<uint64_t>(offset) + 2 + extra + size;
        if (end > length)
            break;
        // An empty unit yields nothing, but index still counts it, so keys derived from the index
        // stay right for the units behind it.
        if (size > 0)
            out.push_back(std::make_shared<NALUContainer>(extraBytes + extra, size, timestampFor(extraBytes),
                                                          marker, keyFor(index, extraBytes)));
        offset = static_cast<uint32_t>(end);
    }
}

NALUContainerPtr H264DePacketizer::startUnit(uint8_t indicator, uint8_t fuHeader, const uint8_t* data,
                                             uint32_t length, uint32_t timestamp, bool marker, uint32_t key)
{
    // A fragment does not carry the unit's header byte: the top three bits come from the
    // indicator, the type from the FU header. For example 0x7C and 0x85 give 0x60 | 0x05 = 0x65.
    uint8_t header = static_cast<uint8_t>((indicator & 0xE0) | (fuHeader & 0x1F));
    NALUContainerPtr unit =
        std::make_shared<NALUContainer>(NALUContainer::kMaxNaluSize, &header, 1, timestamp, marker, key);
    if (!appendPiece(unit, data, length))
        return NALUContainerPtr();
    return unit;
}

bool H264DePacketizer::appendPiece(const NALUContainerPtr& unit, const uint8_t* data, uint32_t length)
{
    // An empty piece counts as success, so a fragment with headers but no data does not end the
    // reassembly.
    return length == 0 || unit->appendData(data, length) >= 0;
}

void H264DePacketizer::appendFuA(const uint8_t* nal, uint32_t length, uint32_t offset, RtpPacketList& out)
{
    uint8_t head[2] = {static_cast<uint8_t>((nal[0] & 0xE0) | FU_A), typeOf(nal[0])};
    // The offset passed in must not exceed length, or the unsigned difference would wrap. A
    // 1500-byte unit entered at offset 599 has 901 bytes left: one middle packet takes 598 and the
    // last one carries 303. A round runs only above 600 and takes 598, so at least 3 bytes remain
    // for the end fragment.
    while (length - offset > kMaxPayload) {
        out.push_back(makePacket(head, 2, nal + offset, kMaxPayload - 2));
        offset += kMaxPayload - 2;
    }
    head[1] = static_cast<uint8_t>(kEnd | typeOf(nal[0]));
    out.push_back(makePacket(head, 2, nal + offset, length - offset));
}

// --- Single NAL unit mode

NALUList H264_SNU_DePacketizer::single(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp,
                                       bool marker, EVideoDePacketizationRetCode& result)
{
    NALUList out;
    // These payloads carry no decoding order number, so the sequence number becomes the order key.
    out.push_back(std::make_shared<NALUContainer>(packet, timestamp, marker, sequence));
    result = kVideoDePacketization_NoError;
    return out;
}

NALUList H264_SNU_DePacketizer::depacketize(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp,
                                            bool marker, EVideoDePacketizationRetCode& result)
{
    if (!packet || packet->getPayloadLength() == 0) {
        result = kVideoDePacketization_UndefinedNALU;
        return NALUList();
    }
    uint8_t type = typeOf(packet->getPayload()[0]);
    if (type >= 1 && type <= 23)
        return single(packet, sequence, timestamp, marker, result);
    // Types 24 to 29 are aggregates and fragments, which this mode does not use; 0, 30 and 31 are
    // undefined.
    result = type >= STAP_A && type <= FU_B ? kVideoDePacketization_NotSupportedNALU
                                            : kVideoDePacketization_UndefinedNALU;
    return NALUList();
}

RtpPacketList H264_SNU_DePacketizer::packetize(const uint8_t* nal, uint32_t length, uint16_t)
{
    RtpPacketList out;
    // This mode has no fragments, so a unit goes out whole whatever its length.
    if (nal != nullptr && length > 0)
        out.push_back(makePacket(nal, length, nullptr, 0));
    return out;
}

// --- Non-interleaved mode

NALUList H264_NonInterleaved_DePacketizer::depacketize(const RtpPacketPtr& packet, uint16_t sequence,
                                                       uint32_t timestamp, bool marker,
                                                       EVideoDePacketizationRetCode& result)
{
    NALUList out;
    if (!packet || packet->getPayloadLength() == 0) {
        result = kVideoDePacketization_UndefinedNALU;
        return out;
    }
    const uint8_t* payload = packet->getPayload();
    const uint32_t length = packet->getPayloadLength();
    const uint8_t type = typeOf(payload[0]);
    if (type >= 1 && type <= 23) {
        // A whole unit in between ends the run of fragments, so the unfinished unit is dropped and
        // a later fragment cannot be joined to it.
        m_pending.reset();
        return single(packet, sequence, timestamp, marker, result);
    }
    if (type == STAP_A) {
        m_pending.reset();
        // One indicator byte and a 2-byte size are the least. All units share the packet's
        // sequence number as key, so their order among themselves rests on their place in the
        // list.
        if (length >= 3)
            splitUnits(
                payload, length, 1, 0, marker, [&](uint32_t, const uint8_t*) { return uint32_t(sequence); },
                [&](const uint8_t*) { return timestamp; }, out);
        result = out.empty() ? kVideoDePacketization_UndefinedNALU : kVideoDePacketization_NoError;
        return out;
    }
    if (type == FU_A) {
        if (length < 2) {
            result = kVideoDePacketization_UndefinedNALU;
            return out;
        }
        const uint8_t fuHeader = payload[1];
        if (fuHeader & kStart) {
            // A new start replaces an unfinished unit. If the first piece does not fit, m_pending
            // ends up empty and the fragments that follow are answered with OutOfOrder.
            m_pending = startUnit(payload[0], fuHeader, payload + 2, length - 2, timestamp, marker, sequence);
            result = m_pending ? kVideoDePacketization_FragmentationStart : kVideoDePacketization_UnSufficentMemory;
            return out;
        }
        // Without its start fragment a unit has no header byte, so middle and end fragments are
        // refused until the next start.
        if (!m_pending) {
            result = kVideoDePacketization_OutOfOrder;
            return out;
        }
        if (!appendPiece(m_pending, payload + 2, length - 2)) {
            m_pending.reset();
            result = kVideoDePacketization_UnSufficentMemory;
            return out;
        }
        if (fuHeader & kEnd) {
            // The end fragment's packet is the one a sender marks.
            m_pending->setMarker(marker);
            out.push_back(m_pending);
            m_pending.reset();
            result = kVideoDePacketization_NoError;
        } else {
            result = kVideoDePacketization_FragmentationIntermediate;
        }
        return out;
    }
    result = type >= STAP_B && type <= FU_B ? kVideoDePacketization_NotSupportedNALU
                                            : kVideoDePacketization_UndefinedNALU;
    return out;
}

RtpPacketList H264_NonInterleaved_DePacketizer::packetize(const uint8_t* nal, uint32_t length, uint16_t)
{
    RtpPacketList out;
    if (nal == nullptr || length == 0)
        return out;
    if (length <= kMaxPayload) {
        out.push_back(makePacket(nal, length, nullptr, 0));
        return out;
    }
    uint8_t head[2] = {static_cast<uint8_t>((nal[0] & 0xE0) | FU_A), static_cast<uint8_t>(kStart | typeOf(nal[0]))};
    // The header byte is skipped (nal + 1) because the two head bytes carry its bits. Length is at
    // least 601 here, so at least 2 bytes remain after this piece and start and end never share a
    // packet.
    out.push_back(makePacket(head, 2, nal + 1, kMaxPayload - 2));
    appendFuA(nal, length, 1 + kMaxPayload - 2, out);
    return out;
}

// --- Interleaved mode

NALUList H264_Interleaved_DePacketizer::unpack(const RtpPacketPtr& packet, uint32_t timestamp, bool marker,
                                               EVideoDePacketizationRetCode& result)
{
    NALUList out;
    const uint8_t* payload = packet->getPayload();
    const uint32_t length = packet->getPayloadLength();
    const uint8_t type = typeOf(payload[0]);
    switch (type) {
    case STAP_B:
    case MTAP16:
    case MTAP24: {
        m_pending.reset();
        // Indicator (1), decoding order number (2) and one unit's size (2) make 5; an MTAP unit
        // adds a 1-byte number difference and a 2- or 3-byte timestamp offset, making 8 or 9.
        const uint32_t minimum = type == STAP_B ? 5 : type == MTAP16 ? 8 : 9;
        if (length >= minimum) {
            // STAP-B units count up from this base, MTAP units add their own difference byte. The
            // masks keep keys within 16 bits: base 65535 gives three STAP-B units the keys 65535,
            // 0 and 1.
            const uint32_t don = be16(payload + 1);
            if (type == STAP_B)
                splitUnits(
                    payload, length, 3, 0, marker,
                    [&](uint32_t index, const uint8_t*) { return (don + index) & 0xFFFF; },
                    [&](const uint8_t*) { return timestamp; }, out);
            else
                splitUnits(
                    payload, length, 3, type == MTAP16 ? 3 : 4, marker,
                    [&](uint32_t, const uint8_t* extra) { return (don + extra[0]) & 0xFFFF; },
                    [&](const uint8_t* extra) {
                        return timestamp + (type == MTAP16 ? be16(extra + 1) : be24(extra + 1));
                    },
                    out);
        }
        result = out.empty() ? kVideoDePacketization_UndefinedNALU : kVideoDePacketization_NoError;
        return out;
    }
    case FU_B: {
        m_pending.reset();
        if (length < 4) {
            result = kVideoDePacketization_UndefinedNALU;
            return out;
        }
        // The number in bytes 2 and 3 becomes the unit's key; the FU-A fragments that follow carry
        // none and simply extend this unit.
        m_pending = startUnit(payload[0], payload[1], payload + 4, length - 4, timestamp, marker, be16(payload + 2));
        result = m_pending ? kVideoDePacketization_FragmentationStart : kVideoDePacketization_UnSufficentMemory;
        return out;
    }
    case FU_A: {
        if (!m_pending) {
            result = kVideoDePacketization_OutOfOrder;
            return out;
        }
        if (length < 2) {
            result = kVideoDePacketization_UndefinedNALU;
            return out;
        }
        const uint8_t fuHeader = payload[1];
        // Here a fragmented unit opens with an FU-B, so an FU-A with the start bit is refused and
        // the unit in progress stays as it is.
        if (fuHeader & kStart) {
            result = kVideoDePacketization_NotSupportedNALU;
            return out;
        }
        if (!appendPiece(m_pending, payload + 2, length - 2)) {
            m_pending.reset();
            result = kVideoDePacketization_UnSufficentMemory;
            return out;
        }
        if (fuHeader & kEnd) {
            m_pending->setMarker(marker);
            out.push_back(m_pending);
            m_pending.reset();
            result = kVideoDePacketization_NoError;
        } else {
            result = kVideoDePacketization_FragmentationIntermediate;
        }
        return out;
    }
    default:
        // The cases above take 25 to 29, so 1 to 24 are the single units and STAP-A of the other
        // modes.
        result = type >= 1 && type <= STAP_A ? kVideoDePacketization_NotSupportedNALU
                                             : kVideoDePacketization_UndefinedNALU;
        return out;
    }
}

NALUList H264_Interleaved_DePacketizer::release(const NALUList& units)
{
    NALUList out;
    ZQMutexLock guard(m_lock);
    if (!m_started) {
        // Needs a non-empty list, which depacketize ensures before the call.
        m_expected = static_cast<uint16_t>(units.front()->getOrderKey());
        m_started = true;
    }
    const uint16_t expected = m_expected;
    // Distance ahead of the expected number modulo 65536, so the order survives a wrap: with 65534
    // expected, 65535 is 1 away and 0 is 2 away. A late 65533 is 65535 away and sorts to the back.
    auto distance = [expected](const NALUContainerPtr& unit) {
        return static_cast<uint16_t>(unit->getOrderKey() - expected);
    };
    for (const NALUContainerPtr& unit : units) {
        auto it = m_reorder.begin();
        while (it != m_reorder.end() && distance(*it) <= distance(unit))
            ++it;
        m_reorder.insert(it, unit);
    }
    // Everything due goes out: the expected unit and those that follow it
    // without a gap; a full list gives up waiting for its missing units.
    for (;;) {
        if (m_reorder.empty())
            break;
        const NALUContainerPtr& front = m_reorder.front();
        // Say 10 is expected but lost: 11 to 74 fill the list with 64 units, and 75 makes it 65.
        // Then 11 goes out, 12 becomes the expected number, and the rest follow without a gap.
        if (static_cast<uint16_t>(front->getOrderKey()) != m_expected && m_reorder.size() <= kMaxReorder)
            break;
        m_expected = static_cast<uint16_t>(front->getOrderKey() + 1);
        out.push_back(front);
        // Comes last because front refers to the element removed here.
        m_reorder.pop_front();
    }
    return out;
}

NALUList H264_Interleaved_DePacketizer::depacketize(const RtpPacketPtr& packet, uint16_t, uint32_t timestamp,
                                                    bool marker, EVideoDePacketizationRetCode& result)
{
    if (!packet || packet->getPayloadLength() == 0) {
        result = kVideoDePacketization_UndefinedNALU;
        return NALUList();
    }
    NALUList units = unpack(packet, timestamp, marker, result);
    // The result can be NoError although the final list is empty: a finished unit may still wait
    // in the reorder list for an earlier one.
    if (units.empty())
        return units;
    return release(units);
}

RtpPacketList H264_Interleaved_DePacketizer::packetize(const uint8_t* nal, uint32_t length, uint16_t counter)
{
    RtpPacketList out;
    if (nal == nullptr || length == 0)
        return out;
    // The caller has to raise counter by one per unit, wrapping at 65536, since release on the
    // receiving side waits at each gap.
    const uint8_t don[2] = {static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    if (length <= kMaxPayload) {
        uint8_t type = typeOf(nal[0]);
        // A short unit travels as a STAP-B with one entry, because a plain single unit has no
        // field for the number. Aggregates and fragments may not be nested in it, hence the type
        // check.
        if (length < 2 || type < 1 || type > 23)
            return out;
        uint8_t head[5] = {static_cast<uint8_t>((nal[0] & 0xE0) | STAP_B), don[0], don[1],
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        out.push_back(makePacket(head, 5, nal, length));
        return out;
    }
    uint8_t head[4] = {static_cast<uint8_t>((nal[0] & 0xE0) | FU_B), static_cast<uint8_t>(kStart | typeOf(nal[0])),
                       don[0], don[1]};
    // The number takes two more head bytes, so the first piece is 596 bytes and appendFuA
    // continues at offset 597.
    out.push_back(makePacket(head, 4, nal + 1, kMaxPayload - 4));
    appendFuA(nal, length, 1 + kMaxPayload - 4, out);
    return out;
}

size_t H264_Interleaved_DePacketizer::reorderSize()
{
    ZQMutexLock guard(m_lock);
    return m_reorder.size();
}

IVideoDePacketizerPtr createDePacketizer(int kind)
{
    // Each kind is the SDP packetization mode plus one. Every call makes a new object, since
    // reassembly and reorder state belong to one stream.
    switch (kind) {
    case 1:
        return std::make_shared<H264_SNU_DePacketizer>();
    case 2:
        return std::make_shared<H264_NonInterleaved_DePacketizer>();
    case 3:
        return std::make_shared<H264_Interleaved_DePacketizer>();
    default:
        return IVideoDePacketizerPtr();
    }
}
