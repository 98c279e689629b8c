// H.264 payloads per packetization mode: which packet types each mode takes
// and what comes out, aggregation units that overrun their packet,
// fragments with the end marker and large NAL units, decoding order keys
// and the interleaved release with its bound, and the packet sizes of the
// packetizers with a round trip through the matching depacketizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocols/sip/H264VideoDePacketizer.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The size passed is one more than the payload, so it is never 0, even for the empty payload that
// one case feeds. The append is skipped then, because data() of an empty vector may be null.
RtpPacketPtr packetOf(const Bytes& payload)
{
    RtpPacketPtr packet = std::make_shared<RtpPacket>(static_cast<uint32_t>(payload.size() + 1));
    if (!payload.empty())
        packet->append(payload.data(), static_cast<uint32_t>(payload.size()));
    return packet;
}

struct Out {
    EVideoDePacketizationRetCode result;
    NALUList units;
};

Out feed(IVideoDePacketizer& d, const Bytes& payload, uint16_t sequence = 7, uint32_t timestamp = 9000,
         bool marker = false)
{
    Out out;
    // Set to a value that is no result code the tests expect, so a depacketizer that returns
    // without setting the result fails the comparison and does not pass on a leftover value.
    out.result = static_cast<EVideoDePacketizationRetCode>(-1);
    out.units = d.depacketize(packetOf(payload), sequence, timestamp, marker, out.result);
    return out;
}

// Builds a test unit whose bytes rise by 7, so neighbours differ and a shifted or swapped piece
// shows up in a comparison. With the default fill of 0x11 the bytes after the header are 0x18,
// 0x1F, 0x26 and so on; the pattern repeats after 256 bytes.
Bytes nal(uint8_t header, size_t size, uint8_t fill = 0x11)
{
    Bytes b(size, fill);
    if (size > 0)
        b[0] = header;
    for (size_t i = 1; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + fill);
    return b;
}

// High byte first, the order RTP payloads use: 0x1234 becomes 0x12, 0x34. Bits above the lower 16
// are lost.
void put16(Bytes& b, size_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes bytesOf(const NALUContainerPtr& unit)
{
    return Bytes(unit->getData(), unit->getData() + unit->getSize());
}

// FU-A (or FU-B for the start, with a DON) fragments of a NAL unit, pieces
// of at most chunk bytes.
std::vector<Bytes> fragments(const Bytes& unit, size_t chunk, bool fuB = false, uint16_t don = 0)
{
    std::vector<Bytes> out;
    // The walk starts behind the NAL header, which is not sent as a byte of its own: its bits are
    // spread over the two bytes in front of each fragment. A unit of one byte therefore gives no
    // fragments at all.
    size_t at = 1;
    while (at < unit.size()) {
        size_t n = std::min(chunk, unit.size() - at);
        bool start = at == 1, end = at + n == unit.size();
        Bytes f;
        // The first byte keeps the top three bits of the NAL header and puts the fragment type in
        // the lower five: a 0x65 unit gives 0x7C with type 28.
        f.push_back(static_cast<uint8_t>((unit[0] & 0xE0) | (start && fuB ? 29 : 28)));
        // The second byte holds the start bit, the end bit and the type of the original unit. For
        // 0x65 the start fragment has 0x85, a middle one 0x05 and the last one 0x45.
        f.push_back(static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (unit[0] & 0x1F)));
        if (start && fuB)
            put16(f, don);
        f.insert(f.end(), unit.begin() + static_cast<long>(at), unit.begin() + static_cast<long>(at + n));
        out.push_back(f);
        at += n;
    }
    return out;
}

} // namespace

TEST(H264DePacketizerTest, EachModeTakesItsPacketTypes)
{
    struct Case {
        int kind;
        Bytes payload;
        EVideoDePacketizationRetCode result;
        size_t units;
    };
    // The lower five bits of the first byte are the packet type. Type 24 is followed by a 16-bit
    // size and the unit; type 25 has a decoding order number, here 5, before the first size.
    const Bytes stapA = {24, 0, 2, 0x41, 0x01};
    const Bytes stapB = {25, 0, 5, 0, 2, 0x41, 0x01};
    const Bytes fuAStart = {28, 0x85, 1, 2};
    const Bytes fuB = {29, 0x85, 0, 3, 1, 2};
    // Kind 1 takes single units only, kind 2 also STAP-A and FU-A, and kind 3 the interleaved
    // types but no single units. A known type in the wrong mode is "not supported"; types 0, 30
    // and 31 and packets too short for their fields are "undefined". In kind 3 a fragmented unit
    // has to open with FU-B, so an FU-A with the start bit is out of order there.
    const Case cases[] = {
        {1, {}, kVideoDePacketization_UndefinedNALU, 0},
        {1, {0x65, 1, 2}, kVideoDePacketization_NoError, 1},
        {1, {0x00, 1}, kVideoDePacketization_UndefinedNALU, 0},
        {1, {0x1E, 1}, kVideoDePacketization_UndefinedNALU, 0},
        {1, {0x1F, 1}, kVideoDePacketization_UndefinedNALU, 0},
        {1, stapA, kVideoDePacketization_NotSupportedNALU, 0},
        {1, fuAStart, kVideoDePacketization_NotSupportedNALU, 0},
        {2, {0x67, 1, 2}, kVideoDePacketization_NoError, 1},
        {2, stapA, kVideoDePacketization_NoError, 1},
        {2, {24, 0}, kVideoDePacketization_UndefinedNALU, 0},
        {2, {24, 0, 9, 1}, kVideoDePacketization_UndefinedNALU, 0},
        {2, fuAStart, kVideoDePacketization_FragmentationStart, 0},
        {2, {28}, kVideoDePacketization_UndefinedNALU, 0},
        {2, {28, 0x05, 1}, kVideoDePacketization_OutOfOrder, 0},
        {2, {28, 0x45, 1}, kVideoDePacketization_OutOfOrder, 0},
        {2, stapB, kVideoDePacketization_NotSupportedNALU, 0},
        {2, fuB, kVideoDePacketization_NotSupportedNALU, 0},
        {2, {26, 0, 0}, kVideoDePacketization_NotSupportedNALU, 0},
        {2, {0x1F}, kVideoDePacketization_UndefinedNALU, 0},
        {3, {0x65, 1, 2}, kVideoDePacketization_NotSupportedNALU, 0},
        {3, stapA, kVideoDePacketization_NotSupportedNALU, 0},
        {3, stapB, kVideoDePacketization_NoError, 1},
        {3, {25, 0, 5, 0}, kVideoDePacketization_UndefinedNALU, 0},
        {3, fuB, kVideoDePacketization_FragmentationStart, 0},
        {3, {29, 0x85, 0}, kVideoDePacketization_UndefinedNALU, 0},
        {3, fuAStart, kVideoDePacketization_OutOfOrder, 0},
        {3, {0x00}, kVideoDePacketization_UndefinedNALU, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // A new depacketizer for each row, since a row that feeds a start fragment leaves an
        // unfinished unit behind.
        IVideoDePacketizerPtr d = createDePacketizer(c.kind);
        ASSERT_TRUE(d);
        Out out = feed(*d, c.payload);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.units.size(), c.units);
    }
    // Kinds outside 1 to 3 give a null pointer, so a caller has to test the result before using
    // it.
    EXPECT_FALSE(createDePacketizer(0));
    EXPECT_FALSE(createDePacketizer(4));
}

TEST(H264DePacketizerTest, SingleUnitIsAViewCarryingSequenceTimestampAndMarker)
{
    IVideoDePacketizerPtr d = createDePacketizer(2);
    RtpPacketPtr packet = packetOf({0x65, 0x88, 0x84});
    EVideoDePacketizationRetCode result;
    NALUList units = d->depacketize(packet, 4242, 123456, true, result);
    ASSERT_EQ(units.size(), 1u);
    const NALUContainerPtr& unit = units.front();
    // The unit points into the packet's payload and is not a copy. The order key is the RTP
    // sequence number, and 0x65 splits into NRI 3 and type 5, an IDR slice.
    EXPECT_EQ(unit->getData(), packet->getPayload());
    EXPECT_EQ(unit->getOrderKey(), 4242u);
    EXPECT_EQ(unit->getTimestamp(), 123456u);
    EXPECT_TRUE(unit->isMarker());
    EXPECT_TRUE(unit->isIDR());
    EXPECT_EQ(unit->getNRI(), 3);
}

TEST(H264DePacketizerTest, StapAYieldsEveryUnitThatLiesInsideThePacket)
{
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        // Makes the last size field claim more than the packet holds. In the second case it says
        // 21 with 20 bytes left: that unit is dropped, but the complete one before it is still
        // delivered. In the third it says 60010 in a packet of 13 bytes, and nothing comes out.
        size_t declaredExtra; // added to the last size field
        size_t expected;
    };
    const Case cases[] = {
        {"three units", {10, 20, 30}, 0, 3},
        {"last size runs past the end", {10, 20}, 1, 1},
        {"a size of the whole packet", {10}, 60000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = {0x18};
        std::vector<Bytes> parts;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // The index serves as the fill, so units in one packet differ in content as well as in
            // length.
            parts.push_back(nal(0x41, c.sizes[i], static_cast<uint8_t>(i)));
            put16(payload, c.sizes[i] + (i + 1 == c.sizes.size() ? c.declaredExtra : 0));
            payload.insert(payload.end(), parts.back().begin(), parts.back().end());
        }
        IVideoDePacketizerPtr d = createDePacketizer(2);
        Out out = feed(*d, payload, 99);
        ASSERT_EQ(out.units.size(), c.expected);
        size_t i = 0;
        for (const NALUContainerPtr& unit : out.units) {
            EXPECT_EQ(bytesOf(unit), parts[i++]);
            // All units of one aggregation packet share its sequence number as their key; only
            // their place in the list tells their order.
            EXPECT_EQ(unit->getOrderKey(), 99u);
        }
    }
}

TEST(H264DePacketizerTest, FuAReassemblesWithTheEndFragmentsMarker)
{
    const Bytes unit = nal(0x65, 1200);
    // The header byte is left out, so 1199 bytes are cut into 500, 500 and 199.
    std::vector<Bytes> parts = fragments(unit, 500); // start, middle, end
    ASSERT_EQ(parts.size(), 3u);
    IVideoDePacketizerPtr d = createDePacketizer(2);
    EXPECT_EQ(feed(*d, parts[0], 10, 3000, false).result, kVideoDePacketization_FragmentationStart);
    EXPECT_EQ(feed(*d, parts[1], 11, 3000, false).result, kVideoDePacketization_FragmentationIntermediate);
    Out end = feed(*d, parts[2], 12, 3000, true);
    EXPECT_EQ(end.result, kVideoDePacketization_NoError);
    ASSERT_EQ(end.units.size(), 1u);
    EXPECT_EQ(bytesOf(end.units.front()), unit);
    // The key is the sequence number of the start fragment, 10, while the marker comes from the
    // end fragment, the only one that had it set.
    EXPECT_EQ(end.units.front()->getOrderKey(), 10u);
    EXPECT_TRUE(end.units.front()->isMarker());
    // The unit is finished: a further end fragment has nothing to end.
    EXPECT_EQ(feed(*d, parts[2]).result, kVideoDePacketization_OutOfOrder);
    // A single unit packet between fragments drops the unfinished unit.
    EXPECT_EQ(feed(*d, parts[0]).result, kVideoDePacketization_FragmentationStart);
    // The single unit itself is delivered as usual. The middle fragment after it then has no open
    // unit to join, although its start had been accepted.
    EXPECT_EQ(feed(*d, {0x41, 1}).result, kVideoDePacketization_NoError);
    EXPECT_EQ(feed(*d, parts[1]).result, kVideoDePacketization_OutOfOrder);
}

TEST(H264DePacketizerTest, LargeUnitsUpToTheFrameSizeAreKeptLargerOnesDropped)
{
    struct Case {
        int kind;
        size_t size;
        bool kept;
    };
    // The limit lies between 100000 and 105000 bytes and holds for both fragmenting modes.
    const Case cases[] = {{2, 45000, true}, {2, 100000, true}, {2, 105000, false}, {3, 45000, true}, {3, 105000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.size));
        const Bytes unit = nal(0x65, c.size);
        // For kind 3 the first fragment is an FU-B with the order number 500, as that mode accepts
        // no other start.
        std::vector<Bytes> parts = fragments(unit, 1400, c.kind == 3, 500);
        IVideoDePacketizerPtr d = createDePacketizer(c.kind);
        NALUList got;
        std::vector<EVideoDePacketizationRetCode> results;
        for (size_t i = 0; i < parts.size(); ++i) {
            Out out = feed(*d, parts[i], static_cast<uint16_t>(i), 0, i + 1 == parts.size());
            results.push_back(out.result);
            got.splice(got.end(), out.units);
        }
        if (c.kept) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(bytesOf(got.front()), unit);
        } else {
            EXPECT_TRUE(got.empty());
            // The overflowing fragment gives 3, the ones after it 4.
            auto overflow = std::find(results.begin(), results.end(), kVideoDePacketization_UnSufficentMemory);
            ASSERT_NE(overflow, results.end());
            // 105000 bytes make 75 fragments. For the last one to be out of order, the limit must
            // have been passed before it, so by 103601 bytes: the header and 74 fragments of 1400.
            EXPECT_EQ(results.back(), kVideoDePacketization_OutOfOrder);
        }
    }
}

TEST(H264DePacketizerTest, InterleavedKeysComeFromTheDecodingOrderNumbers)
{
    // MTAP16 with DONB 65535 and DOND 2: key 1; timestamp plus the offset.
    IVideoDePacketizerPtr d = createDePacketizer(3);
    Bytes mtap = {26};
    put16(mtap, 65535);
    const Bytes unit = nal(0x41, 5);
    // The size counts the NAL unit alone, 5 bytes, without the order difference and the timestamp
    // offset that stand between it and the unit.
    put16(mtap, unit.size());
    mtap.push_back(2);
    put16(mtap, 300);
    mtap.insert(mtap.end(), unit.begin(), unit.end());
    Out out = feed(*d, mtap, 1, 9000);
    ASSERT_EQ(out.units.size(), 1u);
    // Order numbers are 16 bits wide and wrap: 65535 plus 2 is 65537, which leaves 1.
    EXPECT_EQ(out.units.front()->getOrderKey(), 1u);
    EXPECT_EQ(out.units.front()->getTimestamp(), 9300u);
    EXPECT_EQ(bytesOf(out.units.front()), unit);

    // MTAP24: first unit at byte 9, 24-bit offset.
    IVideoDePacketizerPtr d24 = createDePacketizer(3);
    Bytes mtap24 = {27};
    put16(mtap24, 10);
    put16(mtap24, unit.size());
    mtap24.push_back(0);
    // The offset 0x010000 is 65536, a value that does not fit in 16 bits, so the check fails if
    // the top byte is not read.
    mtap24.insert(mtap24.end(), {0x01, 0x00, 0x00});
    mtap24.insert(mtap24.end(), unit.begin(), unit.end());
    // Goes to the second depacketizer on purpose. The first has just released key 1 and would hold
    // key 10 back while it waits for the numbers between; a new one takes the first unit it sees
    // as its starting point.
    out = feed(*d24, mtap24, 1, 0);
    ASSERT_EQ(out.units.size(), 1u);
    EXPECT_EQ(out.units.front()->getOrderKey(), 10u);
    EXPECT_EQ(out.units.front()->getTimestamp(), 65536u);
}

TEST(H264DePacketizerTest, InterleavedReleasesUnitsInDecodingOrderAndBoundsTheList)
{
    // Only the first order number is sent; the units after it count up by one, so stapB(14, 2)
    // carries 14 and 15. The second byte of each unit is its own number.
    auto stapB = [](uint16_t don, int count) {
        Bytes b = {25};
        put16(b, don);
        for (int i = 0; i < count; ++i) {
            put16(b, 3);
            b.insert(b.end(), {0x41, static_cast<uint8_t>(don + i), 0});
        }
        return b;
    };
    auto keys = [](const NALUList& units) {
        std::string s;
        for (const NALUContainerPtr& u : units)
            s += std::to_string(u->getOrderKey()) + " ";
        return s;
    };
    // Declared as the concrete class because the test reads reorderSize and kMaxReorder from it.
    H264_Interleaved_DePacketizer d;
    // An aggregation of three releases all three at once.
    EXPECT_EQ(keys(feed(d, stapB(10, 3)).units), "10 11 12 ");
    // 14 and 15 wait for 13; 13 releases all three.
    EXPECT_EQ(keys(feed(d, stapB(14, 2)).units), "");
    EXPECT_EQ(d.reorderSize(), 2u);
    EXPECT_EQ(keys(feed(d, stapB(13, 1)).units), "13 14 15 ");
    EXPECT_EQ(d.reorderSize(), 0u);
    // A lost unit (16): the list fills to its bound and then gives up.
    size_t released = 0;
    // A hundred packets of two units carry the numbers 17 to 216, with 16 never sent. Units are
    // held back at first; once the list has reached its bound, the gap is skipped and what comes
    // after it follows without a break.
    for (uint16_t don = 17; don < 17 + 200; don += 2) {
        released += feed(d, stapB(don, 2)).units.size();
        EXPECT_LE(d.reorderSize(), H264_Interleaved_DePacketizer::kMaxReorder);
    }
    // Giving up on the gap must not cost any unit that did arrive: those released and those still
    // held add up to the 200 sent. The next check shows that none is still held at the end.
    EXPECT_EQ(released + d.reorderSize(), 200u);
    EXPECT_EQ(d.reorderSize(), 0u);
}

TEST(H264PacketizerTest, PacketSizesPerMode)
{
    struct Case {
        int kind;
        size_t size;
        uint8_t header;
        std::vector<uint32_t> payloads;
        std::vector<uint8_t> types;
    };
    // Packets are at most 600 bytes, except in kind 1, which never splits. In kind 2 each fragment
    // has 2 bytes in front, so the 1499 bytes after the header go out as 598, 598 and 303. An FU-B
    // start has 4, which leaves 596 and makes the last packet 307. A STAP-B adds 5 bytes, so 100
    // becomes 105. A unit whose own type is 24 (0x78) and, in kind 3, a unit of one byte give no
    // packets.
    const Case cases[] = {
        {1, 1500, 0x65, {1500}, {5}},
        {2, 1500, 0x65, {600, 600, 305}, {28, 28, 28}},
        {2, 600, 0x41, {600}, {1}},
        {2, 601, 0x41, {600, 4}, {28, 28}},
        {3, 1500, 0x65, {600, 600, 307}, {29, 28, 28}},
        {3, 100, 0x65, {105}, {25}},
        {3, 100, 0x78, {}, {}},
        {3, 1, 0x41, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.size));
        IVideoDePacketizerPtr d = createDePacketizer(c.kind);
        const Bytes unit = nal(c.header, c.size);
        RtpPacketList packets = d->packetize(unit.data(), static_cast<uint32_t>(unit.size()), 0x1234);
        std::vector<uint32_t> payloads;
        std::vector<uint8_t> types;
        for (const RtpPacketPtr& p : packets) {
            EXPECT_EQ(p->getHeaderLength(), RtpPacket::kHeaderRoom);
            // The 12 bytes are the fixed RTP header, counted in the total but not in the payload.
            EXPECT_EQ(p->getTotalLength(), p->getPayloadLength() + 12);
            payloads.push_back(p->getPayloadLength());
            types.push_back(p->getPayload()[0] & 0x1F);
            // The top three bits of the NAL header must be on each packet, fragments included, so
            // that its importance can be read without reassembly.
            EXPECT_EQ(p->getPayload()[0] & 0xE0, c.header & 0xE0);
        }
        EXPECT_EQ(payloads, c.payloads);
        EXPECT_EQ(types, c.types);
        if (c.kind == 3 && !packets.empty()) { // the counter as DON
            // In a STAP-B the order number follows the first byte directly; in an FU-B the
            // fragment header comes between, so it sits one byte later.
            EXPECT_EQ((packets.front()->getPayload()[c.types[0] == 25 ? 1 : 2] << 8) |
                          packets.front()->getPayload()[c.types[0] == 25 ? 2 : 3],
                      0x1234);
        }
    }
    // A null pointer with length 0 is a permitted call for all three kinds and yields an empty
    // list.
    for (int kind = 1; kind <= 3; ++kind)
        EXPECT_TRUE(createDePacketizer(kind)->packetize(nullptr, 0, 0).empty());
}

TEST(H264PacketizerTest, PacketsDepacketizeToTheSameUnit)
{
    for (int kind = 1; kind <= 3; ++kind) {
        // 2 is the smallest size that kind 3 sends, 600 and 601 lie on either side of the split in
        // kind 2, and 30000 needs many fragments, 51 in kind 2.
        for (size_t size : {2u, 600u, 601u, 30000u}) {
            // Kind 1 would put the 30000 bytes into one packet, so that size is left out for it.
            if (kind == 1 && size > 1400)
                continue;
            SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(size));
            IVideoDePacketizerPtr sender = createDePacketizer(kind);
            IVideoDePacketizerPtr receiver = createDePacketizer(kind);
            const Bytes unit = nal(0x65, size);
            NALUList got;
            uint16_t sequence = 100;
            for (const RtpPacketPtr& p : sender->packetize(unit.data(), static_cast<uint32_t>(size), 77)) {
                Bytes payload(p->getPayload(), p->getPayload() + p->getPayloadLength());
                // The marker is set on each packet, middle fragments too, and still exactly one
                // unit must come out: the end bit finishes a unit, not the marker. Only the
                // payload bytes pass from sender to receiver, in a new packet.
                got.splice(got.end(), feed(*receiver, payload, sequence++, 0, true).units);
            }
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(bytesOf(got.front()), unit);
        }
    }
}
