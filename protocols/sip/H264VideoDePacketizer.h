// H.264 over RTP (RFC 6184): the three packetization modes of the SDP
// (0 single NAL unit, 1 non-interleaved, 2 interleaved), each a class that
// turns received RTP payloads into NAL units and NAL units into RTP
// payloads to send.
//
// Every size, decoding order number and offset comes from the network: a
// unit is taken only when it lies wholly inside the payload, and a
// reassembled NAL unit only as far as its container holds
// (NALUContainer::kMaxNaluSize).
//
// Threads: a depacketizer belongs to one RTP session. depacketize runs on
// the session's reading thread, packetize on its writing thread and touches
// no state; the interleaved mode's reorder list has its own lock.
#ifndef KVR_PROTOCOLS_SIP_H264VIDEODEPACKETIZER_H
#define KVR_PROTOCOLS_SIP_H264VIDEODEPACKETIZER_H

#include <cstdint>
#include <list>
#include <memory>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/NALUContainer.h"
#include "protocols/sip/RtpPacket.h"

// Results of depacketize; the RTP session logs them by these names.
enum EVideoDePacketizationRetCode {
    kVideoDePacketization_NoError = 0,
    kVideoDePacketization_UndefinedNALU = 1,
    kVideoDePacketization_NotSupportedNALU = 2,
    kVideoDePacketization_UnSufficentMemory = 3,
    kVideoDePacketization_OutOfOrder = 4,
    kVideoDePacketization_FragmentationStart = 5,
    kVideoDePacketization_FragmentationIntermediate = 6,
};

typedef std::list<RtpPacketPtr> RtpPacketList;

// Virtual operations are kept in the system's slot order.
class IVideoDePacketizer {
public:
    virtual ~IVideoDePacketizer() = default;
    // The NAL units the packet completed (possibly none) and the result.
    virtual NALUList depacketize(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp, bool marker,
                                 EVideoDePacketizationRetCode& result) = 0;
    // The RTP packets of one NAL unit, each with 12 bytes of header room in
    // front of its payload; empty when the unit cannot be sent in this mode.
    virtual RtpPacketList packetize(const uint8_t* nal, uint32_t length, uint16_t counter) = 0;
};

typedef std::shared_ptr<IVideoDePacketizer> IVideoDePacketizerPtr;

// The byte-level operations the modes share.
class H264DePacketizer : public IVideoDePacketizer {
public:
    // NAL unit types of the payload format.
    enum : uint8_t { STAP_A = 24, STAP_B = 25, MTAP16 = 26, MTAP24 = 27, FU_A = 28, FU_B = 29 };
    // Payload bytes per packet before a NAL unit is fragmented.
    static constexpr uint32_t kMaxPayload = 600;

protected:
    static uint8_t typeOf(uint8_t header) { return header & 0x1F; }
    // A packet holding one copy of the bytes behind the header room.
    static RtpPacketPtr makePacket(const uint8_t* head, uint32_t headLength, const uint8_t* data,
                                   uint32_t dataLength);
    // Splits an aggregation payload from offset: units of {16-bit size,
    // extra bytes, NAL unit}, while each lies wholly inside the payload.
    // keyFor and timestampFor give each unit's order key and timestamp
    // from its index and extra bytes.
    template <class KeyFn, class TimestampFn>
    static void splitUnits(const uint8_t* payload, uint32_t length, uint32_t offset, uint32_t extra, bool marker,
                           KeyFn keyFor, TimestampFn timestampFor, NALUList& out);
    // Starts a reassembly with the rebuilt header and the first piece.
    static NALUContainerPtr startUnit(uint8_t indicator, uint8_t fuHeader, const uint8_t* data, uint32_t length,
                                      uint32_t timestamp, bool marker, uint32_t key);
    // Appends a piece; false when it does not fit.
    static bool appendPiece(const NALUContainerPtr& unit, const uint8_t* data, uint32_t length);
    // FU-A packets of the NAL unit's bytes from offset on: middle ones of
    // 598 bytes while more than 600 remain, the last one with E.
    static void appendFuA(const uint8_t* nal, uint32_t length, uint32_t offset, RtpPacketList& out);
};

class H264_SNU_DePacketizer : public H264DePacketizer {
public:
    NALUList depacketize(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp, bool marker,
                         EVideoDePacketizationRetCode& result) override;
    RtpPacketList packetize(const uint8_t* nal, uint32_t length, uint16_t counter) override;

protected:
    // One NAL unit that is a view on the packet's payload.
    static NALUList single(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp, bool marker,
                           EVideoDePacketizationRetCode& result);
};

class H264_NonInterleaved_DePacketizer : public H264_SNU_DePacketizer {
public:
    NALUList depacketize(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp, bool marker,
                         EVideoDePacketizationRetCode& result) override;
    RtpPacketList packetize(const uint8_t* nal, uint32_t length, uint16_t counter) override;

private:
    // Reading thread only.
    NALUContainerPtr m_pending;
};

class H264_Interleaved_DePacketizer : public H264DePacketizer {
public:
    // Units the reorder list holds at most; the front one goes out when a
    // further unit arrives.
    static constexpr size_t kMaxReorder = 64;

    NALUList depacketize(const RtpPacketPtr& packet, uint16_t sequence, uint32_t timestamp, bool marker,
                         EVideoDePacketizationRetCode& result) override;
    RtpPacketList packetize(const uint8_t* nal, uint32_t length, uint16_t counter) override;

    // For the tests.
    size_t reorderSize();

private:
    NALUList unpack(const RtpPacketPtr& packet, uint32_t timestamp, bool marker,
                    EVideoDePacketizationRetCode& result);
    // Sorts the new units into the reorder list and takes out what is due.
    NALUList release(const NALUList& units);

    // Reading thread only.
    NALUContainerPtr m_pending;
    ZQThreadOnlyMutex m_lock;
    NALUList m_reorder GUARDED_BY(m_lock);
    uint16_t m_expected GUARDED_BY(m_lock) = 0;
    // The first unit sets the expected decoding order number: a sender's
    // numbers need not start at 0.
    bool m_started GUARDED_BY(m_lock) = false;
};

// Kind 1 single NAL unit, 2 non-interleaved, 3 interleaved; empty for any
// other kind.
IVideoDePacketizerPtr createDePacketizer(int kind);

#endif
