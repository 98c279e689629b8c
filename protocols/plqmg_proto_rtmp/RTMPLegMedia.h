// The media of an RTMP call leg: the read and write raw-frame slots through
// which the core's media path moves audio and video, the choice of the
// leg's read and write codecs by codec identifier, the silence rule that
// stops sending audio during long quiet stretches, and the averaging of the
// activity levels reported to the server application. The streams belong to
// the leg's stream manager.
//
// The read, write and video codecs are the leg's own (the core's media path
// codes to and from them).
//
// Threads: readRawFrame runs on the thread that reads the leg,
// writeRawFrame on the thread that writes to it; the setters may run on the
// plug-in's message thread meanwhile (the settings mutex guards the silence
// level; the timeout and interval are single 32-bit values).
#ifndef KVR_PROTO_RTMP_RTMPLEGMEDIA_H
#define KVR_PROTO_RTMP_RTMPLEGMEDIA_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCodec.h"
#include "core/KVRTypes.h"

class ActiveStreamManager;
class IkvrPluginManager;
class KVRCallLeg;
class KVRFrame;

class RTMPLegMedia {
public:
    // leg (not null) is the call leg this media belongs to: its codecs, id
    // and uuid in log lines, hang-up requests, causes and the core's
    // activity-level switch; new codecs come from manager. Neither is owned.
    RTMPLegMedia(KVRCallLeg* leg, IkvrPluginManager* manager);
    RTMPLegMedia(const RTMPLegMedia&) = delete;
    RTMPLegMedia& operator=(const RTMPLegMedia&) = delete;

    // The streams; null until the leg's setup made them (not owned).
    void setStreamManager(ActiveStreamManager* streams) { m_streams.store(streams, std::memory_order_release); }

    // Slot 11: 0 with the frame filled (possibly empty), 1 when a video unit
    // did not fit the frame, 6 when no audio could be read.
    KVRStatus readRawFrame(KVRFrame* frame);
    // Slot 12: 0 when sent or dropped by the rules, 5 when sending failed.
    KVRStatus writeRawFrame(KVRFrame* frame);

    // True when nothing had to change; false when the read (write) codec
    // was replaced, or is missing (the leg is then hung up).
    bool testandSetCodec(uint32_t id);
    bool testandSetWriteCodec(uint32_t id);

    // The setters of the audio settings: false (logged) out of range.
    bool setSilenceLevel(uint32_t level);
    bool setSilenceTimeout(uint32_t milliseconds);
    bool setActivityInterval(uint32_t milliseconds);
    // "Audio"/"SilenceLevel", "SilenceTimeout" and "ActivityInterval" below
    // callLegs; a missing or empty key leaves its value as it is.
    void applyAudioSettings(const ZQConfigNodePtr& callLegs);

    uint32_t silenceLevel();
    uint32_t silenceTimeout() const { return m_silenceTimeout.load(std::memory_order_relaxed); }
    uint32_t activityInterval() const { return m_activityInterval.load(std::memory_order_relaxed); }

private:
    bool testAndSet(uint32_t id, bool writeSide);
    void averageActivity(int32_t level);
    int32_t legId() const;

    KVRCallLeg* const m_leg;
    IkvrPluginManager* const m_manager;
    std::atomic<ActiveStreamManager*> m_streams{nullptr};
    ZQThreadOnlyMutex m_settingsLock;
    uint32_t m_silenceLevel GUARDED_BY(m_settingsLock) = 0;
    std::atomic<uint32_t> m_silenceTimeout{0};
    std::atomic<uint32_t> m_activityInterval{1000};
    // State of the writing thread only.
    uint32_t m_quietStart = 0;
    bool m_forcedSilence = false;
    uint64_t m_levelSum = 0;
    uint32_t m_levelCount = 0;
    uint32_t m_intervalStart = 0;
};

#endif
