/*
 * Moves media between a call leg's frames and the RTP sessions of its SIP side. Received packets
 * enter the muxer through consumeAudio and consumeVideo, and readRawFrame pops one per call,
 * turning it into an audio frame, a piece of H.264 byte stream or a queued DTMF digit.
 * writeRawFrame stamps and paces audio itself and passes video to writeVideo, which cuts it into
 * NAL units and sends each one late, once it is known whether it ends a picture. Outgoing audio
 * and DTMF share m_audioTimestamp, so sending a digit also moves the timestamps of the audio that
 * follows.
 */
#include "protocols/sip/SipLegMedia.h"

#include <cstring>
#include <new>

#include "PLQMGUtils/H264ByteStreamParser.h"
#include "core/KVRCodec.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqClock.h"
#include "platform/zqSleep.h"
#include "protocols/sip/sipManager.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

void assertion(int line)
{
    // Only logs; execution continues, so each caller has to leave or skip the bad step itself.
    logger()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "SIPCallLeg", line);
}

// Size of the fixed RTP header. Buffers given to write() keep this many bytes free in front of the
// payload.
constexpr uint32_t kHeaderRoom = 12;
// Start and lowest value of the counter of empty reads; readRawFrame divides the first by the
// counter to get the duration it reports.
constexpr int32_t kEmptyReadStart = 40;
constexpr int32_t kEmptyReadFloor = 2;
// The largest audio packet read: what fits the frame, and at most 120 ms.
constexpr uint32_t kMaxAudioPacketMs = 120;
// RTP timestamp units per millisecond: audio at 8 kHz, video at 90 kHz.
constexpr uint64_t kAudioUnitsPerMs = 8;
constexpr uint64_t kVideoUnitsPerMs = 90;
// 20 ms of audio at 8 units per millisecond.
constexpr uint64_t kFrameStep = 160;
// 500 ms: how far audio timestamps may run ahead of the clock before packets are dropped.
constexpr uint64_t kMaxLead = 4000;
constexpr int64_t kDtmfSuppressMicros = 100000;
constexpr uint32_t kDtmfSpacingMs = 15;
constexpr uint32_t kDtmfStepMs = 20;
// 60 ms in audio units, added to the audio timestamp after each digit.
constexpr uint64_t kDtmfAdvance = 480;
constexpr uint32_t kAudCountdownLimit = 100;
// Marks "no digit sent yet"; the running audio timestamp does not reach this value in practice.
constexpr uint64_t kNoTimestamp64 = ~uint64_t(0);
constexpr uint8_t kAudType = 9;
const unsigned char kStartCode[4] = {0, 0, 0, 1};
const unsigned char kDelimiter[2] = {0x09, 0x07};

int dtmfEventOf(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    // The letters follow '#', so 'A' is 12 and 'D' is 15; lower case gives the same events.
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    if (c >= 'a' && c <= 'd')
        return 12 + (c - 'a');
    return -1;
}

char dtmfDigitOf(uint8_t event)
{
    // The index is the event number, the inverse of dtmfEventOf. Events from 16 on give 0, which
    // takeDtmf ignores.
    static const char digits[] = "0123456789*#ABCD";
    return event < 16 ? digits[event] : 0;
}

} // namespace

uint64_t SipMediaClock::tickMillis()
{
    return static_cast<uint64_t>(zqClockMonotonicMillis());
}

int64_t SipMediaClock::wallMicros()
{
    // The clock counts in units of 100 ns, and ten of them make a microsecond.
    return zqClockRealtimeHns() / 10;
}

void SipMediaClock::sleepMillis(uint32_t ms)
{
    zqSleepMilliseconds(ms);
}

// A clock passed in stays the caller's and must outlive this object; with null an own one is
// created and freed with it. m_clock reads m_ownClock and m_clockBase reads m_clock, so the class
// has to declare them in that order.
SipLegMedia::SipLegMedia(KVRCallLeg& leg, SipMediaClock* clock)
    : m_leg(leg), m_ownClock(clock == nullptr ? new SipMediaClock() : nullptr),
      m_clock(clock == nullptr ? m_ownClock.get() : clock), m_muxer(std::make_shared<Muxer>()),
      m_clockBase(m_clock->tickMillis()), m_lastDtmfTimestamp(0xFFFFFFFFu), m_emptyReads(kEmptyReadStart),
      m_lastVideoTimestamp(0), m_haveLastVideoTimestamp(false), m_videoStarted(false), m_audioTimestamp(kFrameStep), m_audioStep(kFrameStep),
      m_dtmfEndTimestamp(kNoTimestamp64), m_lastDtmfMicros(-1), m_audCountdown(0), m_videoCounter(0),
      m_parser(nullptr), m_workFrame(nullptr), m_pendingFrame(nullptr), m_pending(false), m_videoFailed(false),
      m_dtmfRefusedLogged(false)
{
}

SipLegMedia::~SipLegMedia()
{
    delete m_parser;
    delete m_workFrame;
    delete m_pendingFrame;
}

uint32_t SipLegMedia::legId() const
{
    return m_leg.getId();
}

void SipLegMedia::reset()
{
    // Drops queued packets and the video unit still waiting in m_pendingFrame. Audio timestamps
    // are not reset and keep running on the same clock base.
    m_muxer->clear();
    m_videoStarted.store(false, std::memory_order_relaxed);
    m_pending.store(false, std::memory_order_relaxed);
    m_videoCounter.store(0, std::memory_order_relaxed);
}

void SipLegMedia::consumeAudio(AudioPacketPtr packet)
{
    m_muxer->pushAudio(packet);
}

void SipLegMedia::consumeVideo(NALUList& units)
{
    m_muxer->pushVideo(units);
}

int SipLegMedia::dtmfTime()
{
    sipManager* manager = sipManager::peekInstance();
    // 80 ms is used when no manager exists.
    return manager != nullptr ? manager->dtmfTime.load() : 80;
}

H264ByteStreamParser* SipLegMedia::newParser()
{
    // Returns null instead of throwing when memory is short; writeVideo checks for that, here and
    // for newFrame.
    return new (std::nothrow) H264ByteStreamParser();
}

KVRFrame* SipLegMedia::newFrame()
{
    return new (std::nothrow) KVRFrame();
}

// --- Reading

void SipLegMedia::fillVideoFrame(KVRFrame* frame, const IVideoPacket& unit, bool first)
{
    // Bytes written so far. put() does not check the capacity, so each call below is guarded by a
    // test of its own.
    uint32_t at = 0;
    auto put = [&](const void* bytes, uint32_t n) {
        std::memcpy(frame->data + at, bytes, n);
        at += n;
    };
    const uint32_t capacity = frame->capacity;
    // Every later write ends with a start code, so only the very first unit needs one in front;
    // the next unit follows directly on the code left by the previous frame.
    if (first && capacity >= at + 4)
        put(kStartCode, 4);
    // A new timestamp without a marker before it means that the last packet of the previous
    // picture was not seen. The delimiter closes that picture; 6 bytes are its 2 plus a new start
    // code.
    if (m_haveLastVideoTimestamp && unit.getTimestamp() != m_lastVideoTimestamp && capacity >= at + 6) {
        put(kDelimiter, 2);
        put(kStartCode, 4);
    }
    m_lastVideoTimestamp = unit.getTimestamp();
    m_haveLastVideoTimestamp = true;
    // Added in 64 bits so that a huge size cannot wrap and pass the test. A unit that does not fit
    // is left out.
    if (unit.getSize() > 0 && static_cast<uint64_t>(unit.getSize()) + 4 <= capacity - at) {
        put(unit.getData(), unit.getSize());
        frame->timestamp = unit.getTimestamp();
        put(kStartCode, 4);
    }
    // The marker ends the picture. Forgetting the timestamp stops the next unit from adding a
    // second delimiter. A first unit of 100 bytes with marker thus yields 4 + 100 + 4 + 6 = 114
    // bytes.
    if (unit.isMarker() && capacity >= at + 6) {
        put(kDelimiter, 2);
        put(kStartCode, 4);
        m_haveLastVideoTimestamp = false;
    }
    frame->length = at;
}

void SipLegMedia::takeDtmf(ISipMediaSession* session, const IAudioPacket& packet)
{
    (void)session;
    RtpDtmfInfo event;
    // Only the end of an event counts, so a long key press gives one digit.
    if (RTPSession::unpackDtmf(packet.getData(), packet.getSize(), event) < 0 || !event.end)
        return;
    // End packets are commonly repeated against loss, with the same timestamp; the copies are
    // dropped here. 0xFFFFFFFF means that no digit has been taken yet.
    if (packet.getTimestamp() == m_lastDtmfTimestamp && m_lastDtmfTimestamp != 0xFFFFFFFFu)
        return;
    char digit = dtmfDigitOf(event.event);
    if (digit == 0)
        return;
    logger()->log(SIPLEG, DATA, "[LEG ID:%d] -  DTMF packet recvd....event : %c %d %d\n", legId(), digit, 1,
                  packet.getTimestamp());
    char text[2] = {digit, 0};
    m_leg.queueDTMF(text);
    m_lastDtmfTimestamp = packet.getTimestamp();
}

KVRStatus SipLegMedia::readRawFrame(ISipMediaSession* session, KVRFrame* frame)
{
    if (frame == nullptr)
        return 0;
    if (session == nullptr)
        return 6;
    // Both sessions are read before the muxer is popped, so anything they hand to consumeAudio or
    // consumeVideo can leave in this same call.
    RTPSessionPtr videoRtp = session->videoRtp();
    RTPSessionPtr audioRtp = session->audioRtp();
    if (videoRtp)
        videoRtp->readVideo();
    if (audioRtp)
        audioRtp->readAudio();
    uint32_t audioDrops = 0, videoDrops = 0;
    m_muxer->takeDropCounts(audioDrops, videoDrops);
    if (audioDrops > 0 || videoDrops > 0)
        logger()->log(SIP, DEBUG, "[LEG ID:%d] - Number of media packets dropped: Audio=%d Video=%d", legId(),
                      audioDrops, videoDrops);
    const uint32_t now = static_cast<uint32_t>(m_clock->tickMillis());
    IMediaPacketPtr packet = m_muxer->pop();
    if (!packet) {
        // The reported duration grows while nothing arrives: the counter falls from 40 by one per
        // empty read, giving 40/39 = 1 at first, 40/20 = 2, 40/10 = 4 and at the floor 40/2 = 20.
        // The floor also keeps the divisor above zero.
        if (m_emptyReads > kEmptyReadFloor)
            --m_emptyReads;
        else
            logger()->log(SIPLEG, DATA, "[LEG ID:%d] - No streams found or no data in stream", legId());
        frame->length = 0;
        frame->duration = static_cast<uint64_t>(kEmptyReadStart / m_emptyReads);
        return 0;
    }
    // Any packet starts the series again, so the next gap begins with short durations.
    m_emptyReads = kEmptyReadStart;

    if (auto* unit = dynamic_cast<IVideoPacket*>(packet.get())) {
        if (!videoRtp)
            return 0;
        session->sendInfoKeepAlive();
        frame->setCodec(m_leg.getVideoCodec());
        frame->videoMarker = 1;
        // Read before the frame is filled and set afterwards; reset() clears it so that a
        // restarted stream begins with a start code again.
        bool first = !m_videoStarted.load(std::memory_order_relaxed);
        fillVideoFrame(frame, *unit, first);
        m_videoStarted.store(true, std::memory_order_relaxed);
        frame->duration = packet->getDuration();
        logger()->log(SIPLEG, DATA, "[LEG ID:%d] - Read video frame: datalen=%d timestamp=%d at %u ms", legId(),
                      frame->length, frame->timestamp, now);
        return 0;
    }

    auto* audio = dynamic_cast<IAudioPacket*>(packet.get());
    if (audio == nullptr || !audioRtp)
        return 0;
    frame->setCodec(m_leg.getReadCodec());
    frame->videoMarker = 0;
    frame->length = 0;
    // The size test protects the copy into the frame. A failing packet leaves length at the 0 set
    // above.
    if (packet->getSize() <= frame->capacity && packet->getDuration() <= kMaxAudioPacketMs) {
        if (packet->getSize() > 0)
            std::memcpy(frame->data, packet->getData(), packet->getSize());
        frame->length = packet->getSize();
        frame->timestamp = packet->getTimestamp();
    } else {
        // Longer than the frame or than any packet time the gateway
        // negotiates: dropped, the call goes on.
        logger()->log(SIPLEG, DEBUG,
                      "[LEG ID:%d] -  Error: audio packet length:%u, duration:%u is greater than the frame "
                      "(%u bytes)/%u ms. Dropping the packet",
                      legId(), packet->getSize(), packet->getDuration(), frame->capacity, kMaxAudioPacketMs);
        frame->duration = 0;
        return 0;
    }
    int dtmfType = -1;
    // Telephone events share the audio stream and are told apart by payload type. Length and
    // duration go back to 0 so that the event bytes are not played as sound.
    if (session->telephoneEventType(dtmfType) && dtmfType == audio->getPayloadType()) {
        frame->length = 0;
        frame->duration = 0;
        takeDtmf(session, *audio);
        return 0;
    }
    frame->duration = packet->getDuration();
    // The per-frame lines are checked first: their arguments cost a look
    // into the leg.
    if (logger()->shouldLog(DATA))
        logger()->log(SIPLEG, DATA, "[LEG ID:%d] - Read audio frame: datalen=%d timestamp=%d at %u ms", legId(),
                      frame->length, frame->timestamp, now);
    return 0;
}

// --- Writing

bool SipLegMedia::nextAudioTimestamp()
{
    // Where the timestamp would be if audio had run without a break since construction: 1000 ms
    // give 8000 units.
    const uint64_t expected = (m_clock->tickMillis() - m_clockBase) * kAudioUnitsPerMs;
    // At 8000 expected units a timestamp of up to 12000 is accepted. Beyond that the packet is
    // refused and the timestamp stays, until the clock catches up.
    if (m_audioTimestamp > expected + kMaxLead)
        return false;
    const uint64_t stepped = m_audioTimestamp + m_audioStep;
    // In steady flow the previous packet's step decides: 7900 + 160 = 8060 beats 8000. After a
    // pause the clock is ahead and the timestamp jumps to it, so the gap shows in the timestamps.
    m_audioTimestamp = expected > stepped ? expected : stepped;
    return true;
}

void SipLegMedia::waitForAudioTime()
{
    const uint64_t now = (m_clock->tickMillis() - m_clockBase) * kAudioUnitsPerMs;
    // The first test also keeps the unsigned subtraction from wrapping. A lead of more than one
    // step is not waited for, which bounds the sleep to one packet's time; a lead of 120 units
    // sleeps 15 ms.
    if (m_audioTimestamp <= now || m_audioTimestamp - now > m_audioStep)
        return;
    const uint64_t waitMs = (m_audioTimestamp - now) / kAudioUnitsPerMs;
    if (waitMs > 0)
        m_clock->sleepMillis(static_cast<uint32_t>(waitMs));
}

KVRStatus SipLegMedia::writeRawFrame(ISipMediaSession* session, KVRFrame* frame)
{
    if (frame == nullptr)
        return 0;
    if (frame->length > frame->capacity) {
        assertion(__LINE__);
        return 1;
    }
    // Video leaves before the checks below because writeVideo makes its own for session, silence
    // and hold.
    if (frame->videoMarker == 1) {
        KVRStatus status = 0;
        writeVideo(session, frame, status);
        return status;
    }
    if (session == nullptr || frame->flags == KVR_FRAME_SILENCE || session->audioSendBlocked())
        return 0;
    RTPSessionPtr audioRtp = session->audioRtp();
    if (!audioRtp)
        return 0;
    // Audio is held back for 100 ms after SendDtmfEvent noted its start, so that speech does not
    // mix with the event packets. A negative value means no digit has been sent.
    if (m_lastDtmfMicros >= 0 && m_clock->wallMicros() - m_lastDtmfMicros < kDtmfSuppressMicros)
        return 0;
    // The payload is about to move up by 12 bytes within the same buffer, so that much room must
    // be left.
    if (frame->length > frame->capacity - kHeaderRoom) {
        assertion(__LINE__);
        return 0;
    }
    KVRCodecPtr codec = frame->getCodec();
    // Without a codec the payload type is 0, which is PCMU in the RTP audio profile.
    const int payloadType = codec ? session->negotiatedPayloadType(codec->getCodecName(), true) : 0;
    // Has to come before the step is updated below, since it advances by the length of the
    // previous packet.
    if (!nextAudioTimestamp()) {
        logger()->log(SIPLEG, INFO, "[LEG ID:%d] - Dropping RTP packet\n", legId());
        return 0;
    }
    // A packet stamped a little ahead of the clock leaves at its own time,
    // so the peer gets one packet per frame's time rather than the frames
    // of a longer block in one burst.
    waitForAudioTime();
    // The ranges overlap, hence memmove. The caller's frame is changed: its payload no longer
    // starts at data.
    std::memmove(frame->data + kHeaderRoom, frame->data, frame->length);
    // The next packet follows this one by the samples it carries.
    m_audioStep = frame->duration > 0 ? frame->duration * kAudioUnitsPerMs : kFrameStep;
    if (logger()->shouldLog(DATA))
        logger()->log(SIPLEG, DATA, "[LEG ID:%d] - Write audio: datalen = %d", legId(), frame->length);
    (void)audioRtp->write(frame->data, frame->length + kHeaderRoom, static_cast<uint8_t>(payloadType),
                          static_cast<uint32_t>(m_audioTimestamp), false);
    return 0;
}

void SipLegMedia::writeVideo(ISipMediaSession* session, KVRFrame* frame, KVRStatus& status)
{
    if (session == nullptr)
        return;
    if (frame->flags == KVR_FRAME_SILENCE || session->videoSendBlocked()) {
        logger()->log(SIPLEG, DATA, "[LEG ID:%d] - Not sending video: datalen=%d; conn is either recvonly or on hold",
                      legId(), frame->length);
        return;
    }
    RTPSessionPtr videoRtp = session->videoRtp();
    if (!videoRtp || frame->length == 0)
        return;
    // Set after a failed allocation and not cleared here: later video frames return status 1
    // without another attempt, while audio goes on.
    if (m_videoFailed) {
        status = 1;
        return;
    }
    KVRCodecPtr codec = frame->getCodec();
    const int payloadType = codec ? session->negotiatedPayloadType(codec->getCodecName(), false) : 0;
    if (m_parser == nullptr) {
        m_parser = newParser();
        if (m_parser == nullptr) {
            assertion(__LINE__);
            logger()->log(SIPLEG, ERROR,
                          "[LEG ID:%d] - Unable to allocate h264 byte stream parser, out of memory. Dropping the "
                          "call's video",
                          legId());
            m_videoFailed = true;
            status = 1;
            return;
        }
    }
    // Both frames are created with the first video and kept for the life of the object. One may
    // exist from an earlier step, so each is tested separately.
    if (m_workFrame == nullptr || m_pendingFrame == nullptr) {
        if (m_workFrame == nullptr)
            m_workFrame = newFrame();
        if (m_pendingFrame == nullptr)
            m_pendingFrame = newFrame();
        if (m_workFrame == nullptr || m_pendingFrame == nullptr) {
            assertion(__LINE__);
            logger()->log(SIPLEG, ERROR,
                          "[LEG ID:%d] - Unable to allocate memory for frame. Dropping the call's video", legId());
            m_videoFailed = true;
            status = 1;
            return;
        }
    }
    logger()->log(SIPLEG, DATA, "[LEG ID:%d] - Write video: datalen=%d", legId(), frame->length);
    (void)m_parser->addData(frame->data, frame->length);
    // H.264 runs on a 90 kHz clock.
    m_workFrame->timestamp = static_cast<uint32_t>(m_clock->tickMillis() * kVideoUnitsPerMs);
    // Handles one NAL unit per pass; data that does not yet form a unit stays in the parser for
    // the next call.
    while (m_parser->getCurrentNalCount() > 0) {
        unsigned char* unit = nullptr;
        unsigned int length = m_parser->readData(1, unit);
        if (length == 0 || unit == nullptr) {
            assertion(__LINE__);
            // Leaving the loop matters here: with a count above zero and nothing to read it might
            // not end.
            break;
        }
        if (length > m_workFrame->capacity) {
            assertion(__LINE__);
            continue;
        }
        std::memcpy(m_workFrame->data, unit, length);
        m_workFrame->length = length;
        // The low five bits of the first byte are the H.264 unit type.
        const bool delimiter = (unit[0] & 0x1F) == kAudType;
        // A unit is sent when its successor shows up, because only then is it known whether it was
        // the last of its picture. For slice, slice, delimiter the first slice goes without marker
        // and the second with it.
        if (m_pending.load(std::memory_order_relaxed)) {
            bool marker = false;
            if (delimiter) {
                marker = true;
                m_audCountdown = 0;
            } else if (m_audCountdown > kAudCountdownLimit) {
                marker = true;
            } else {
                ++m_audCountdown;
            }
            uint16_t counter = m_videoCounter.fetch_add(1, std::memory_order_relaxed);
            (void)videoRtp->sendVideo(m_pendingFrame, static_cast<uint8_t>(payloadType), marker, counter);
            m_pending.store(false, std::memory_order_relaxed);
        }
        // Delimiters only steer the marker and are not sent. Any other unit waits in
        // m_pendingFrame, possibly until the next call, and keeps the timestamp of the frame it
        // came in.
        if (!delimiter) {
            std::memcpy(m_pendingFrame->data, m_workFrame->data, length);
            m_pendingFrame->length = length;
            m_pendingFrame->timestamp = m_workFrame->timestamp;
            m_pending.store(true, std::memory_order_relaxed);
        }
    }
}

// --- DTMF

int SipLegMedia::sendEvent(const RTPSessionPtr& rtp, uint8_t event, uint32_t duration, bool marker, bool end,
                           int copies, uint8_t payloadType)
{
    // All packets of one event carry the same timestamp, that of its start, and only the duration
    // grows; receivers use this to join them into one key press.
    return rtp->sendDtmfEvent(event, duration, marker, end, static_cast<uint32_t>(m_audioTimestamp), copies,
                              payloadType);
}

KVRStatus SipLegMedia::SendDtmfEvent(ISipMediaSession* session, const char* digits)
{
    if (session == nullptr)
        return 0;
    RTPSessionPtr audioRtp = session->audioRtp();
    if (!audioRtp)
        return 0;
    // Only the first character is sent. Null, empty or unknown text returns 1 before anything has
    // changed.
    const int event = digits != nullptr ? dtmfEventOf(digits[0]) : -1;
    if (event < 0)
        return 1;
    int dtmfType = -1;
    if (!session->telephoneEventType(dtmfType)) {
        // Logged once per object, since each further digit would repeat it. The caller still gets
        // 0.
        if (!m_dtmfRefusedLogged) {
            m_dtmfRefusedLogged = true;
            logger()->log(SIPLEG, WARNING,
                          "[LEG ID:%d] - telephone-event was not negotiated; DTMF digits are not sent on this call",
                          legId());
        }
        return 0;
    }
    // Set before the first packet, so that audio written meanwhile by writeRawFrame is already
    // held back.
    m_lastDtmfMicros = m_clock->wallMicros();

    KVRCodecPtr codec = m_leg.getWriteCodec();
    // Both values are equal when no audio has moved the timestamp since the last digit. The
    // silence keeps two quick digits apart, so that a receiver does not take them for one.
    if (m_dtmfEndTimestamp == m_audioTimestamp && codec) {
        // No audio since the last event: three packets of silence first.
        const uint8_t payloadType = static_cast<uint8_t>(session->negotiatedPayloadType(codec->getCodecName(), true));
        for (int i = 0; i < 3; ++i) {
            unsigned char buffer[182] = {};
            // 170 bytes remain after the header. The codec reports its real length through this
            // variable, and the limit below keeps the write inside the buffer.
            unsigned int length = sizeof(buffer) - kHeaderRoom;
            codec->getSilenceFrame(buffer + kHeaderRoom, 160, &length);
            if (length > sizeof(buffer) - kHeaderRoom)
                length = sizeof(buffer) - kHeaderRoom;
            int sent = audioRtp->write(buffer, length + kHeaderRoom, payloadType,
                                       static_cast<uint32_t>(m_audioTimestamp), false);
            if (sent < 0)
                logger()->log(SIPLEG, DEBUG, " Error sending dummy packet....%d\n", sent);
            // Each silence packet stands for 160 samples, so the three move the timestamp on by
            // 480.
            m_audioTimestamp += kFrameStep;
        }
    }
    (void)nextAudioTimestamp();

    // The result of the timestamp step above is ignored: a digit is sent even when audio is too
    // far ahead and the timestamp could not move.
    const uint8_t type = static_cast<uint8_t>(dtmfType);
    const uint32_t total = static_cast<uint32_t>(dtmfTime());
    uint32_t duration = kDtmfStepMs;
    bool sentAny = false;
    // With 80 ms the loop sends durations 20, 40 and 60, and the end packet carries 80. With 50 ms
    // it sends 20 and 40 and ends with 60, as durations grow in whole steps. At 20 ms or less only
    // the end packet goes out, and it then carries the marker.
    if (total > kDtmfStepMs) {
        do {
            (void)sendEvent(audioRtp, static_cast<uint8_t>(event), duration, !sentAny, false, sentAny ? 2 : 4, type);
            sentAny = true;
            // Blocks the calling thread between updates, 45 ms in all for an 80 ms digit.
            m_clock->sleepMillis(kDtmfSpacingMs);
            duration += kDtmfStepMs;
        } while (duration < total);
    }
    (void)sendEvent(audioRtp, static_cast<uint8_t>(event), duration, !sentAny, true, 4, type);
    logger()->log(SIPLEG, DATA, "[LEG ID:%d] - \n ====> SendDtmfEvent: event: %d, duration: %d, digit: %c \n",
                  legId(), event, duration, digits[0]);
    m_audioTimestamp += kDtmfAdvance;
    // Remembered so that the next digit can tell whether audio has been sent in between.
    m_dtmfEndTimestamp = m_audioTimestamp;
    return 0;
}
