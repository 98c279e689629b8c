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
// writeRawFrame on the thread that writes to it; the settings are read
// through their owner, which may change them from the plug-in's message
// thread meanwhile and guards them itself.
#ifndef KVR_PROTO_RTMP_RTMPLEGMEDIA_H
#define KVR_PROTO_RTMP_RTMPLEGMEDIA_H

#include <atomic>
#include <cstdint>

#include "core/KVRTypes.h"

class ActiveStreamManager;
class IkvrPluginManager;
class KVRCallLeg;
class KVRFrame;

// The audio settings the silence rule and the averaging read: silence level
// (percent of 6144), silence timeout and activity interval (milliseconds).
class RTMPLegMediaSettings {
public:
    virtual uint32_t getSilenceLevel() = 0;
    virtual uint32_t getSilenceTimeout() = 0;
    virtual uint32_t getActivityInterval() = 0;

protected:
    ~RTMPLegMediaSettings() = default;
};

class RTMPLegMedia {
public:
    // leg (not null) is the call leg this media belongs to: its codecs, id
    // and uuid in log lines, hang-up requests and causes; settings (not
    // null) gives the audio settings; new codecs come from manager. None is
    // owned.
    RTMPLegMedia(KVRCallLeg* leg, RTMPLegMediaSettings* settings, IkvrPluginManager* manager);
    RTMPLegMedia(const RTMPLegMedia&) = delete;
    RTMPLegMedia& operator=(const RTMPLegMedia&) = delete;

    // The streams; null until the leg's setup made them (not owned).
    void setStreamManager(ActiveStreamManager* streams) { m_streams.store(streams, std::memory_order_release); }

    // Slot 11: 0 with the frame filled (possibly empty; without streams an
    // empty 20 ms frame), 1 when a video unit did not fit the frame, 6 when
    // no audio could be read.
    KVRStatus readRawFrame(KVRFrame* frame);
    // Slot 12: 0 when sent or dropped by the rules (or without streams), 5
    // when sending failed.
    KVRStatus writeRawFrame(KVRFrame* frame);

    // True when nothing had to change; false when the read (write) codec
    // was replaced, or is missing (the leg is then hung up).
    bool testandSetCodec(uint32_t id);
    bool testandSetWriteCodec(uint32_t id);

    // Outgoing audio is held back (not sent) until the server has named
    // the write codec (writeCodecNamed), at most withinMillis from now;
    // then the write codec of the moment stands. Whenever it is, a frame
    // coded in another codec (coded before a change) is not sent either,
    // so no audio leaves in a codec other than the call's.
    void holdAudioForWriteCodec(uint32_t withinMillis);
    void writeCodecNamed() { m_holdingAudio.store(false, std::memory_order_release); }
    bool holdingAudio() const { return m_holdingAudio.load(std::memory_order_acquire); }

private:
    bool testAndSet(uint32_t id, bool writeSide);
    void averageActivity(int32_t level);
    int32_t legId() const;

    KVRCallLeg* const m_leg;
    RTMPLegMediaSettings* const m_settings;
    IkvrPluginManager* const m_manager;
    std::atomic<ActiveStreamManager*> m_streams{nullptr};
    std::atomic<bool> m_holdingAudio{false};
    std::atomic<uint32_t> m_holdEnds{0};
    // State of the writing thread only.
    uint32_t m_quietStart = 0;
    bool m_forcedSilence = false;
    uint64_t m_levelSum = 0;
    uint32_t m_levelCount = 0;
    uint32_t m_intervalStart = 0;
};

#endif
