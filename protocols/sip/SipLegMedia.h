// SipLegMedia: the media paths of a SIP call leg, behind the leg's slots 11
// to 13. Reading drains the call's RTP sessions into the leg's media queue
// and hands the core one packet per read: audio as it came in RTP, video as
// an H.264 Annex-B byte stream, telephone events as digits queued on the
// leg. Writing sends audio as RTP stamped from the leg's clock, splits an
// H.264 byte stream into NAL units for the packetizer, and sends RFC 4733
// events.
//
// The leg owns one; it asks the call's SIP session, through
// ISipMediaSession, for the RTP sessions and the negotiated media on every
// call, so media that changes mid-call is followed.
//
// Threads: readRawFrame runs on the bridge thread that reads the leg,
// writeRawFrame and SendDtmfEvent on the bridge thread that writes to it;
// the two sides may run at once and each keeps its own fields. The queue
// and the RTP sessions carry their own locks. consumeAudio and consumeVideo
// run on the thread that drains the RTP sessions (the reading thread).
#ifndef KVR_PROTOCOLS_SIP_SIPLEGMEDIA_H
#define KVR_PROTOCOLS_SIP_SIPLEGMEDIA_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"
#include "protocols/sip/Muxer.h"
#include "protocols/sip/NALUContainer.h"
#include "protocols/sip/RTPSession.h"

class H264ByteStreamParser;
class KVRCallLeg;
class KVRFrame;

// What the media paths need of a call's SIP session. Any thread.
class ISipMediaSession {
public:
    // Either may be empty.
    virtual RTPSessionPtr audioRtp() = 0;
    virtual RTPSessionPtr videoRtp() = 0;
    // Held by the remote side (media state 1) or recvonly in the SDP.
    virtual bool audioSendBlocked() = 0;
    virtual bool videoSendBlocked() = 0;
    // The payload type negotiated for a codec name: the last matching entry
    // (last true) or the first; 0 when none matches.
    virtual int negotiatedPayloadType(const ZQString& codecName, bool last) = 0;
    // False when telephone events were not negotiated.
    virtual bool telephoneEventType(int& payloadType) = 0;
    // Sends the periodic INFO when it is due.
    virtual void sendInfoKeepAlive() = 0;

protected:
    ~ISipMediaSession() = default;
};

// The clocks and the pause of the paths; tests pass their own.
class SipMediaClock {
public:
    virtual ~SipMediaClock() = default;
    // The tick counter in milliseconds.
    virtual uint64_t tickMillis();
    // Wall-clock time in microseconds.
    virtual int64_t wallMicros();
    virtual void sleepMillis(uint32_t ms);
};

class SipLegMedia : public IAudioStreamConsumer, public IVideoStreamConsumer {
public:
    // leg is the owner; clock null uses the system's.
    explicit SipLegMedia(KVRCallLeg& leg, SipMediaClock* clock = nullptr);
    virtual ~SipLegMedia();
    SipLegMedia(const SipLegMedia&) = delete;
    SipLegMedia& operator=(const SipLegMedia&) = delete;

    // Slot 11. session null: no call session (6). 0 otherwise.
    KVRStatus readRawFrame(ISipMediaSession* session, KVRFrame* frame);
    // Slot 12. 1 for a frame longer than its buffer, or video once the
    // video path could not get its memory; 0 otherwise (also when nothing
    // was sent).
    KVRStatus writeRawFrame(ISipMediaSession* session, KVRFrame* frame);
    // Slot 13: the first character as an RFC 4733 event. 1 for a character
    // that is no digit; 0 otherwise.
    KVRStatus SendDtmfEvent(ISipMediaSession* session, const char* digits);

    // The leg's reset: empties the queue, clears the video-started and
    // pending flags and the video NAL counter.
    void reset();

    void consumeAudio(AudioPacketPtr packet) override;
    void consumeVideo(NALUList& units) override;

    // The DTMF event length in ms (the SIP manager's dtmfTime).
    virtual int dtmfTime();

    Muxer& queue() { return *m_muxer; }

protected:
    // Memory of the video writer; null when none can be had.
    virtual H264ByteStreamParser* newParser();
    virtual KVRFrame* newFrame();

private:
    uint32_t legId() const;
    void fillVideoFrame(KVRFrame* frame, const IVideoPacket& unit, bool first);
    void takeDtmf(ISipMediaSession* session, const IAudioPacket& packet);
    void writeVideo(ISipMediaSession* session, KVRFrame* frame, KVRStatus& status);
    // The send timestamp for a packet now: false (and the timestamp left)
    // when the stream runs more than the largest lead ahead of the clock.
    bool nextAudioTimestamp();
    // Waits, on the writing thread, until the clock reaches the send
    // timestamp, when that lies at most one step (the last frame's
    // samples) ahead: frames handed over back to back leave one frame's
    // time apart.
    void waitForAudioTime();
    int sendEvent(const RTPSessionPtr& rtp, uint8_t event, uint32_t duration, bool marker, bool end, int copies,
                  uint8_t payloadType);

    KVRCallLeg& m_leg;
    std::unique_ptr<SipMediaClock> m_ownClock;
    SipMediaClock* m_clock;
    MuxerPtr m_muxer;
    const uint64_t m_clockBase;

    // Reading side.
    uint32_t m_lastDtmfTimestamp;
    int32_t m_emptyReads;
    uint32_t m_lastVideoTimestamp;
    // Kept apart from the timestamp: the queue rebases the first one to 0.
    bool m_haveLastVideoTimestamp;
    std::atomic<bool> m_videoStarted;

    // Writing side.
    uint64_t m_audioTimestamp;
    // Timestamp units of the last audio frame sent: the step to the next.
    uint64_t m_audioStep;
    uint64_t m_dtmfEndTimestamp;
    int64_t m_lastDtmfMicros;
    uint32_t m_audCountdown;
    std::atomic<uint16_t> m_videoCounter;
    H264ByteStreamParser* m_parser;
    KVRFrame* m_workFrame;
    KVRFrame* m_pendingFrame;
    std::atomic<bool> m_pending;
    bool m_videoFailed;
    bool m_dtmfRefusedLogged;
};

#endif
