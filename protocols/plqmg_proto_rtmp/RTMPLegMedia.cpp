#include "protocols/plqmg_proto_rtmp/RTMPLegMedia.h"

#include "PLQMGUtils/ZQMBString.h"
#include "core/IkvrPluginManager.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPAssert.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPMediaClock.h"

namespace {

struct CodecRow {
    uint32_t id;
    const char* readMissing;
    const char* writeMissing; // null: not a write codec
};

const CodecRow kCodecs[] = {
    {rtmpmedia::kG711u, "[LEG ID:%d] - G711u codec not found, Cleaning up the call leg %s",
     "[LEG ID:%d] - G711u codec not found, Cleaning up the call leg %s"},
    {rtmpmedia::kG711a, "[LEG ID:%d] - G711a codec not found, Cleaning up the call leg %s",
     "[LEG ID:%d] - G711a codec not found, Cleaning up the call leg %s"},
    {rtmpmedia::kSpeex, "[LEG ID:%d] - speex codec not found, Cleaning up the call leg %s",
     "[LEG ID:%d] - speex codec not found, Cleaning up the call leg %s"},
    {rtmpmedia::kRaw, "[LEG ID:%d] - Raw codec not found, Cleaning up the call leg %s", nullptr},
    {rtmpmedia::kNM, "[LEG ID:%d] - NM codec not found, Cleaning up the call leg %s",
     "[LEG ID:%d] - NM codec not found, Cleaning up the call leg %s"},
    {rtmpmedia::kNM22k, "[LEG ID:%d] - nm22k codec not found, Cleaning up the call leg %s",
     "[LEG ID:%d] - nm22k codec not found, Cleaning up the call leg %s"},
    {rtmpmedia::kOpus, "[LEG ID:%d] - opus codec not found, Cleaning up the call leg %s",
     "[LEG ID:%d] - Opus codec not found, Cleaning up the call leg %s"},
};

} // namespace

RTMPLegMedia::RTMPLegMedia(KVRCallLeg* leg, RTMPLegMediaSettings* settings, IkvrPluginManager* manager)
    : m_leg(leg), m_settings(settings), m_manager(manager)
{
}

int32_t RTMPLegMedia::legId() const
{
    return static_cast<int32_t>(m_leg->getId());
}

bool RTMPLegMedia::testandSetCodec(uint32_t id)
{
    return testAndSet(id, false);
}

void RTMPLegMedia::holdAudioForWriteCodec(uint32_t withinMillis)
{
    m_holdEnds.store(rtmpmedia::tick() + withinMillis, std::memory_order_relaxed);
    m_holdingAudio.store(true, std::memory_order_release);
}

bool RTMPLegMedia::testandSetWriteCodec(uint32_t id)
{
    return testAndSet(id, true);
}

bool RTMPLegMedia::testAndSet(uint32_t id, bool writeSide)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (id == rtmpmedia::kNothingRead)
        return true;
    KVRCodecPtr current = writeSide ? m_leg->getWriteCodec() : m_leg->getReadCodec();
    if (current && current->getCodecId() == id)
        return true;
    const ZQString uuid = m_leg->getuuid();
    const CodecRow* row = nullptr;
    for (const CodecRow& r : kCodecs) {
        if (r.id == id && (!writeSide || r.writeMissing != nullptr))
            row = &r;
    }
    if (row == nullptr) {
        logger->log(RTMPLEG, ERROR,
                    writeSide ? "[LEG ID:%d] - testandSetWriteCodec: Unknown codec type requested, Cleaning up the "
                                "call leg %s"
                              : "[LEG ID:%d] - testandSetCodec: Unknown codec type requested, Cleaning up the call "
                                "leg %s",
                    legId(), uuid.toMultiByte().c_str());
        m_leg->setState(CS_HANGUP);
        return false;
    }
    KVRCodecPtr made = m_manager != nullptr ? m_manager->getNewCodec(ZQString(rtmpmedia::codecName(id)))
                                            : KVRCodecPtr();
    if (!made) {
        logger->log(RTMPLEG, ERROR, writeSide ? row->writeMissing : row->readMissing, legId(),
                    uuid.toMultiByte().c_str());
        m_leg->setState(CS_HANGUP);
        return false;
    }
    if (writeSide)
        m_leg->setWriteCodec(made);
    else
        m_leg->setReadCodec(made);
    return false;
}

KVRStatus RTMPLegMedia::readRawFrame(KVRFrame* frame)
{
    if (frame == nullptr)
        return 0;
    ActiveStreamManager* streams = m_streams.load(std::memory_order_acquire);
    if (streams == nullptr) {
        // Before setup made the streams: an empty 20 ms frame, which the
        // media path and the media nodes pace by.
        frame->setCodec(m_leg->getReadCodec());
        frame->length = 0;
        frame->videoMarker = 0;
        frame->duration = 20;
        return 0;
    }
    switch (streams->readVideo(frame)) {
    case ActiveStreamManager::VIDEO_READ:
        frame->setCodec(m_leg->getVideoCodec());
        frame->videoMarker = 1;
        frame->duration = 0;
        return 0;
    case ActiveStreamManager::VIDEO_TOO_BIG:
        rtmpAssert(__FILE__, __LINE__);
        KVRLogger::getInstance()->log(RTMPLEG, ERROR,
                                      "[LEG ID:%d] - Read, too much video data, memory corruption feared.", legId());
        frame->length = 0;
        return 1;
    default:
        frame->duration = 20;
        break;
    }
    // The leg's read codec, fetched once: a frame in it needs nothing more.
    KVRCodecPtr codec = m_leg->getReadCodec();
    frame->setCodec(codec);
    uint32_t id = rtmpmedia::kNothingRead;
    if (!streams->readAudio(frame, &id))
        return 6;
    if (id != rtmpmedia::kNothingRead && !(codec && codec->getCodecId() == id)) {
        // The read that changes the codec hands back an empty frame; the
        // following reads carry the new codec.
        (void)testandSetCodec(id);
        frame->setCodec(m_leg->getReadCodec());
        frame->length = 0;
        frame->videoMarker = 0;
        frame->duration = 0;
        return 0;
    }
    frame->videoMarker = 0;
    return 0;
}

void RTMPLegMedia::averageActivity(int32_t level)
{
    const uint32_t now = rtmpmedia::tick();
    if (m_intervalStart == 0)
        m_intervalStart = now;
    if (now - m_intervalStart >= m_settings->getActivityInterval()) {
        // Frames without a level (-1) are not counted; an interval that
        // closes with nothing counted reports the closing frame's own level.
        int32_t report = -1;
        if (m_levelCount > 0)
            report = static_cast<int32_t>(m_levelSum / m_levelCount);
        else if (level != -1)
            report = level;
        if (report != -1) {
            ActiveStreamManager* streams = m_streams.load(std::memory_order_acquire);
            if (streams != nullptr)
                streams->sendActivityLevel(report);
        }
        m_intervalStart = 0;
        m_levelSum = 0;
        m_levelCount = 0;
        return;
    }
    if (level != -1) {
        m_levelSum += static_cast<uint32_t>(level);
        ++m_levelCount;
    }
}

KVRStatus RTMPLegMedia::writeRawFrame(KVRFrame* frame)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (frame == nullptr)
        return 0;
    if (frame->length > frame->capacity) {
        rtmpAssert(__FILE__, __LINE__);
        logger->log(RTMPLEG, ERROR, "[LEG ID:%d] - To much data to write", legId());
        return 0;
    }
    ActiveStreamManager* streams = m_streams.load(std::memory_order_acquire);
    if (streams == nullptr)
        return 0;
    if (frame->videoMarker == 1) {
        streams->writeFrame(frame);
        return 0;
    }
    // Between the answer and the server's start of the published stream
    // frames have nowhere to go; dropping them keeps the call (only a lost
    // connection fails a write).
    if (streams->awaitingPublish())
        return 0;
    if (m_holdingAudio.load(std::memory_order_acquire)) {
        if (int32_t(rtmpmedia::tick() - m_holdEnds.load(std::memory_order_relaxed)) < 0)
            return 0;
        m_holdingAudio.store(false, std::memory_order_release);
    }
    if ((frame->flags & KVR_FRAME_SILENCE) == 0) {
        KVRCodecPtr coded = frame->getCodec();
        KVRCodecPtr current = m_leg->getWriteCodec();
        if (coded && current && coded->getCodecId() != current->getCodecId())
            return 0;
    }
    const int32_t level = frame->activityLevel;
    averageActivity(level);

    const double threshold = m_settings->getSilenceLevel() * 6144.0 / 100.0;
    const bool quiet = level != -1 && level < threshold;
    if (!quiet) {
        m_forcedSilence = false;
        m_quietStart = 0;
    } else if (m_forcedSilence) {
        return 0;
    } else if (m_quietStart == 0) {
        m_quietStart = rtmpmedia::tick();
    } else if (rtmpmedia::tick() - m_quietStart >= m_settings->getSilenceTimeout()) {
        m_forcedSilence = true;
        frame->flags |= KVR_FRAME_SILENCE;
        const bool sent = streams->writeFrame(frame);
        frame->flags &= ~static_cast<uint32_t>(KVR_FRAME_SILENCE);
        if (!sent) {
            m_leg->setCause(KVR_CAUSE_CRASH);
            return 5;
        }
        return 0;
    }
    if (streams->writeFrame(frame)) {
        logger->log(RTMPLEG, DATA, "[LEG ID:%d] - RTMP Write: datalen = %d \n", legId(),
                    static_cast<int>(frame->length));
        return 0;
    }
    logger->log(RTMPLEG, DATA, "[LEG ID:%d] - RTMP Write Failed: datalen = %d \n", legId(),
                static_cast<int>(frame->length));
    m_leg->setCause(KVR_CAUSE_CRASH);
    return 5;
}
