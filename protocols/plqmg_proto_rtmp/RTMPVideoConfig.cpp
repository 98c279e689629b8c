#include "protocols/plqmg_proto_rtmp/RTMPVideoConfig.h"

#include <cstring>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPAssert.h"

namespace {

uint32_t slotLength(const unsigned char* slot)
{
    return (static_cast<uint32_t>(slot[0]) << 8) | slot[1];
}

} // namespace

RTMPVideoConfig::RTMPVideoConfig() : m_ppsSeen(false), m_spsSeen(false), m_sent(false)
{
    std::memset(m_pps, 0, sizeof(m_pps));
    std::memset(m_sps, 0, sizeof(m_sps));
}

bool RTMPVideoConfig::offerUnit(unsigned char* out, uint32_t* outLength, uint32_t capacity, const unsigned char* unit,
                                uint32_t unitLength)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (out == nullptr || outLength == nullptr || unit == nullptr || unitLength == 0) {
        rtmpAssert(__FILE__, __LINE__);
        return false;
    }
    if (capacity <= *outLength)
        rtmpAssert(__FILE__, __LINE__);
    const unsigned type = unit[0] & 0x1F;
    if (type != 7 && type != 8) {
        if (m_sent) {
            m_spsSeen = false;
            m_ppsSeen = false;
        }
        return false;
    }
    if (m_sent) {
        logger->log(RTMP, DEBUG, "NOT sending another decoder configuration ");
        return false;
    }
    if (unitLength > kMaxSetLength) {
        logger->log(RTMP, INFO, "H.264 %s parameter set of %u bytes is too long for the decoder configuration",
                    type == 7 ? "sequence" : "picture", unitLength);
        return false;
    }
    unsigned char* slot = type == 7 ? m_sps : m_pps;
    slot[0] = static_cast<unsigned char>(unitLength >> 8);
    slot[1] = static_cast<unsigned char>(unitLength);
    std::memcpy(slot + 2, unit, unitLength);
    (type == 7 ? m_spsSeen : m_ppsSeen) = true;
    if (!m_spsSeen || !m_ppsSeen)
        return false;

    const uint32_t spsLength = slotLength(m_sps);
    const uint32_t ppsLength = slotLength(m_pps);
    // 5 bytes of video tag header, 6 of record header, then both sets with
    // their lengths and the picture set count.
    const uint64_t total = 5 + 6 + 2 + spsLength + 1 + 2 + ppsLength;
    if (*outLength > capacity || total > capacity - *outLength) {
        rtmpAssert(__FILE__, __LINE__);
        return false;
    }
    unsigned char* p = out + *outLength;
    const unsigned char* sps = m_sps + 2;
    const unsigned char header[] = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01,
                                    static_cast<unsigned char>(spsLength > 1 ? sps[1] : 0),
                                    static_cast<unsigned char>(spsLength > 2 ? sps[2] : 0),
                                    static_cast<unsigned char>(spsLength > 3 ? sps[3] : 0), 0x03, 0x01};
    std::memcpy(p, header, sizeof(header));
    p += sizeof(header);
    std::memcpy(p, m_sps, 2 + spsLength);
    p += 2 + spsLength;
    *p++ = 0x01;
    std::memcpy(p, m_pps, 2 + ppsLength);
    p += 2 + ppsLength;
    *outLength += static_cast<uint32_t>(p - (out + *outLength));
    logger->log(RTMP, DEBUG, "Sent decoder configuration appended");
    m_sent = true;
    return true;
}
