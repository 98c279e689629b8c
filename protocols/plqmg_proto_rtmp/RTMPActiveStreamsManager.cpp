/*
 * Moves media between a call leg's frames and its RTMP streams. On the way in, readAudio hands on
 * a single played stream's packet or mixes the samples of several, while readVideo serves the
 * front of the list. On the way out, writeFrame picks a path by codec: audio gets a one-byte
 * header, and H.264 goes through sendH264, which regroups the bytes into units, to sendUnit, which
 * wraps them for the published stream. The played list is guarded by m_mutex; the sending side
 * runs without it and so needs a single writing thread, with start called before any write.
 */
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "PLQMGUtils/H264ByteStreamParser.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPAssert.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPMediaClock.h"
#include "protocols/plqmg_proto_rtmp/RTMPStreams.h"
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"

namespace {

constexpr uint8_t kAudioMessage = 8;
constexpr uint8_t kVideoMessage = 9;

// A key's number, or fallback when the key is missing or empty.
int readNumber(const ZQConfigNodePtr& node, const char16_t* key, int fallback)
{
    int value = INT_MIN;
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(node, ZQString(key)), value);
    return value == INT_MIN ? fallback : value;
}

const char* kNoStream = "RTMP: data sent failed, no stream or connection is available";

} // namespace

ActiveStreamManager::ActiveStreamManager(const ZQConfigNodePtr& callLegs, const RTMPConnectionPtr& connection,
                                         IkvrPluginManager* manager)
    : m_connection(connection), m_net(connection ? connection->getNetConnection() : nullptr), m_manager(manager)
{
    readSettings(callLegs);
}

// m_connection stays empty on this path, so the caller must keep the connection alive for as long
// as the streams use it.
ActiveStreamManager::ActiveStreamManager(const ZQConfigNodePtr& callLegs, INetConnection* connection,
                                         IkvrPluginManager* manager)
    : m_net(connection), m_manager(manager)
{
    readSettings(callLegs);
}

ActiveStreamManager::~ActiveStreamManager()
{
    delete m_published;
    m_published = nullptr;
    {
        ZQMutexLock guard(m_mutex);
        for (WDXCStream* s : m_played)
            delete s;
        m_played.clear();
    }
    m_parser.reset();
}

void ActiveStreamManager::readSettings(const ZQConfigNodePtr& callLegs)
{
    ZQConfigNodePtr audio = ZQConfigNode::SafeFindNode(callLegs, ZQString(u"Audio"));
    ZQConfigNodePtr buffer = ZQConfigNode::SafeFindNode(audio, ZQString(u"RtmpBuffer"));
    ZQMutexLock guard(m_mutex);
    std::memset(m_mixerInput, 0, sizeof(m_mixerInput));
    std::memset(m_positivePeaks, 0, sizeof(m_positivePeaks));
    std::memset(m_negativePeaks, 0, sizeof(m_negativePeaks));
    if (!buffer)
        return;
    // A key missing from the node takes the value of the node's absence.
    const int interval = readNumber(buffer, u"MonitoringInterval", 10);
    // A missing key gives 10, but a value outside 1 to 100 gives 100: both 0 and 250 end up as
    // 100.
    m_monitoringInterval = interval >= 1 && interval <= 100 ? interval : 100;
    const int threshold = readNumber(buffer, u"ActivityThreshold", 0);
    // The percentage becomes a share of 6144: 50 gives 50 * 6144 / 100 = 3072.
    m_activityThreshold = threshold >= 1 && threshold <= 99 ? static_cast<uint32_t>(threshold * 6144 / 100) : 0;
    const int delayed = readNumber(buffer, u"DelayedFrameThreshold", 100);
    m_delayedThreshold = delayed >= 1 && delayed <= 999 ? delayed : 100;
    const int factor = readNumber(buffer, u"frameResampleFactor", 100);
    // 75 becomes 0.75. The default of 100 lies outside the accepted 50 to 99 and so gives 1.0.
    m_speedLimit = factor >= 50 && factor <= 99 ? factor / 100.0 : 1.0;
}

void ActiveStreamManager::start(const ZQString& publishName)
{
    // A second start is ignored, even after stop, because stop closes the stream but keeps the
    // pointer.
    if (m_published != nullptr)
        return;
    WDXCStream* stream = new WDXCStream(m_net, m_manager);
    stream->publish(publishName);
    m_published = stream;
}

WDXCStream* ActiveStreamManager::findPlayed(const ZQString& name)
{
    for (WDXCStream* s : m_played) {
        if (s->name() == name)
            return s;
    }
    return nullptr;
}

bool ActiveStreamManager::addPlayedStream(const ZQString& name)
{
    {
        ZQMutexLock guard(m_mutex);
        if (findPlayed(name) != nullptr)
            return false;
        if (m_played.size() >= kMaxPlayedStreams) {
            KVRLogger::getInstance()->log(RTMP, ERROR, "RTMP: not playing stream %S, a leg plays at most %u streams",
                                          name.c_str(), static_cast<unsigned>(kMaxPlayedStreams));
            return false;
        }
    }
    if (m_net == nullptr || !m_net->isConnected())
        return false;
    WDXCStream* stream = new WDXCStream(m_net, m_manager);
    stream->play(name);
    RTMPJitterBuffer* jitter = stream->sink()->jitterBuffer();
    // The settings go in before the stream joins m_played, as readAudio can use the buffer from
    // then on.
    jitter->setMonitoringInterval(m_monitoringInterval * 1000);
    jitter->setDelayedFrameThreshold(m_delayedThreshold);
    jitter->setSpeedLimit(m_speedLimit);
    jitter->setActivityThreshold(m_activityThreshold);
    ZQMutexLock guard(m_mutex);
    // Checked again because the lock was dropped while the stream was created: another thread may
    // have added the same name or filled the last place. The stream that lost the race is not in
    // the list, so it is deleted here.
    if (findPlayed(name) != nullptr || m_played.size() >= kMaxPlayedStreams) {
        delete stream;
        return false;
    }
    m_played.push_back(stream);
    return true;
}

// Needs a live connection; without one the stream stays in the list until a later call or the
// destructor.
bool ActiveStreamManager::removePlayedStream(const ZQString& name)
{
    if (m_net == nullptr || !m_net->isConnected())
        return false;
    WDXCStream* found = nullptr;
    {
        ZQMutexLock guard(m_mutex);
        found = findPlayed(name);
        if (found == nullptr)
            return false;
        found->close();
        m_played.remove(found);
    }
    // Readers find streams through the list under the mutex, so once it is off the list the stream
    // can be deleted after the lock is released.
    delete found;
    return true;
}

// Closes the streams without deleting them. They stay in m_played, so playedCount does not change
// and their names still count as taken.
bool ActiveStreamManager::stop()
{
    if (m_published != nullptr && m_published->isPublished())
        m_published->close();
    ZQMutexLock guard(m_mutex);
    for (WDXCStream* s : m_played)
        s->close();
    return true;
}

size_t ActiveStreamManager::playedCount()
{
    ZQMutexLock guard(m_mutex);
    return m_played.size();
}

bool ActiveStreamManager::readAudio(KVRFrame* frame, uint32_t* codecId)
{
    KVRLogger* logger = KVRLogger::getInstance();
    *codecId = rtmpmedia::kNothingRead;
    frame->length = 0;
    ZQMutexLock guard(m_mutex);
    const uint32_t now = rtmpmedia::tick();
    if (!m_readingStarted) {
        for (WDXCStream* s : m_played)
            s->sink()->jitterBuffer()->flush();
        m_readingStarted = true;
    }
    logger->log(RTMP, DATA, "Reading from buffer at: %u, after: %u ms", now, now - m_lastReadTick);
    // A single stream needs no mixing: its packet is copied as it is, with its own codec id. From
    // the second stream on the result is raw samples, so the reported codec can change when
    // streams come and go.
    if (m_played.size() <= 1) {
        RTMPJitterBuffer* jitter = m_played.empty() ? nullptr : m_played.front()->sink()->jitterBuffer();
        AudioPacket* p = jitter == nullptr ? nullptr : jitter->take(frame->quiet);
        if (p == nullptr) {
            logger->log(RTMP, DATA, "No streams found or no data in stream");
            frame->duration = 20;
        } else if (p->length == 0) {
            frame->flags |= KVR_FRAME_SILENCE;
            frame->duration = 20;
            *codecId = p->codecId;
        } else {
            const uint32_t n = std::min(p->length, frame->capacity);
            std::memcpy(frame->data, p->data, n);
            frame->length = n;
            frame->timestamp = p->timestamp;
            frame->activityCheck = p->catchUp;
            frame->activityThreshold = p->activityThreshold;
            frame->quiet = false;
            frame->duration = p->duration;
            *codecId = p->codecId;
        }
        // The packet goes back to the buffer it came from, after its fields were copied. The lock
        // held since the start keeps removePlayedStream from deleting that stream meanwhile.
        if (p != nullptr)
            jitter->recycle(p);
    } else {
        // m becomes the smallest non-zero amount, so that the streams with data can all supply m
        // bytes: 320, 0 and 200 give 200. It must not pass 512, the size of m_mixerInput and of
        // mixed.
        uint32_t m = 0;
        for (WDXCStream* s : m_played) {
            const uint32_t ready = s->fillMixer();
            if (ready > 0 && (m == 0 || ready < m))
                m = ready;
        }
        std::memset(m_positivePeaks, 0, sizeof(m_positivePeaks));
        std::memset(m_negativePeaks, 0, sizeof(m_negativePeaks));
        if (m == 0) {
            frame->flags |= KVR_FRAME_SILENCE;
            frame->duration = 20;
        } else {
            std::memset(frame->data, 0, std::min<uint32_t>(frame->capacity, sizeof(m_mixerInput)));
            const uint32_t samples = m / 2;
            for (WDXCStream* s : m_played) {
                if (s->mixerLength() == 0 || !s->readMixer(m_mixerInput, m))
                    continue;
                const short* in = reinterpret_cast<const short*>(m_mixerInput);
                for (uint32_t i = 0; i < samples; ++i) {
                    // Streams are not summed. Each sample position keeps its highest positive and
                    // lowest negative value, so 1000, 3000 and -500 give 3000 - 500 = 2500.
                    if (in[i] >= 0)
                        m_positivePeaks[i] = std::max(m_positivePeaks[i], in[i]);
                    else
                        m_negativePeaks[i] = std::min(m_negativePeaks[i], in[i]);
                }
            }
            short mixed[256];
            for (uint32_t i = 0; i < samples; ++i) {
                int sum = m_positivePeaks[i] + m_negativePeaks[i];
                if (sum > 32767)
                    sum = 32766;
                else if (sum < -32767)
                    sum = -32766;
                mixed[i] = static_cast<short>(sum);
            }
            const uint32_t copied = std::min(m, frame->capacity);
            std::memcpy(frame->data, mixed, copied);
            // 16 bytes count as 1 of duration, and the fraction is carried over so that it is not
            // lost: 200 bytes give 12.5, so 12 with 0.5 kept, and the next 200 give 13.
            const float d = m * 0.0625f + m_durationCarry;
            frame->duration = static_cast<uint64_t>(d);
            m_durationCarry = d - static_cast<float>(frame->duration);
            frame->length = copied;
            frame->timestamp = now;
            frame->activityCheck = false;
            frame->activityThreshold = 0;
            frame->quiet = false;
            *codecId = rtmpmedia::kRaw;
        }
    }
    m_lastReadTick = rtmpmedia::tick();
    return true;
}

ActiveStreamManager::VideoRead ActiveStreamManager::readVideo(KVRFrame* frame)
{
    frame->length = 0;
    ZQMutexLock guard(m_mutex);
    if (m_played.empty())
        return VIDEO_NONE;
    // Video comes from the stream that was added first; when it is removed, the next in the list
    // takes over.
    videoFrameBuffer* video = m_played.front()->sink()->videoBuffer();
    if (video == nullptr)
        return VIDEO_NONE;
    uint32_t length = 0;
    uint32_t timestamp = 0;
    switch (video->take(frame->data, frame->capacity, &length, &timestamp)) {
    case videoFrameBuffer::TAKE_OK:
        frame->length = length;
        frame->timestamp = timestamp;
        return VIDEO_READ;
    case videoFrameBuffer::TAKE_TOO_BIG:
        return VIDEO_TOO_BIG;
    default:
        return VIDEO_NONE;
    }
}

bool ActiveStreamManager::canSend()
{
    if (m_published == nullptr || !m_published->isPublished() || m_net == nullptr || !m_net->isConnected()) {
        KVRLogger::getInstance()->log(RTMP, ERROR, kNoStream);
        return false;
    }
    return true;
}

bool ActiveStreamManager::awaitingPublish()
{
    return m_net != nullptr && m_net->isConnected() && (m_published == nullptr || !m_published->isPublished());
}

bool ActiveStreamManager::sendActivityLevel(int32_t level)
{
    if (!canSend())
        return false;
    return m_published->sendActivityLevel(level);
}

bool ActiveStreamManager::writeFrame(KVRFrame* frame)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (!canSend())
        return false;
    const bool video = frame->videoMarker == 1;
    if (!video) {
        // The flags must equal KVR_FRAME_SILENCE exactly; with another bit set the frame is
        // treated as media. The first frame of a silent run is sent, the rest just return true,
        // and the next non-silent audio frame re-arms this. Video leaves m_silenceSent alone.
        if (frame->flags == KVR_FRAME_SILENCE) {
            if (!m_silenceSent) {
                m_published->sendSilence();
                m_silenceSent = true;
            }
            return true;
        }
        m_silenceSent = false;
    }
    const uint8_t type = video ? kVideoMessage : kAudioMessage;
    KVRCodecPtr codec = frame->getCodec();
    const uint32_t id = codec ? codec->getCodecId() : frame->codecId;
    const uint32_t length = std::min(frame->length, frame->capacity);
    uint8_t header = 0;
    switch (id) {
    case rtmpmedia::kG711u:
    case rtmpmedia::kG711a:
    case rtmpmedia::kSpeex:
    case rtmpmedia::kNM:
    case rtmpmedia::kOpus:
        rtmpmedia::codecToAudioHeader(id, false, &header);
        return m_published->sendMedia(0, &header, 1, frame->data, length, type);
    case rtmpmedia::kNM22k:
        // A flagged frame goes out whole. Others are cut into 64-byte packets, each with the
        // header byte: 128 bytes make two messages, and 150 also make two, with the last 22 bytes
        // left out.
        if (frame->flags & KVR_FRAME_NM22K) {
            header = 0x52;
            return m_published->sendMedia(0, &header, 1, frame->data, length, type);
        }
        header = 0x6A;
        if (length % 64 != 0) {
            rtmpAssert(__FILE__, __LINE__);
            logger->log(RTMP, ERROR, "NM22K packet of incorrect size %d", static_cast<int>(length));
        }
        for (uint32_t off = 0; off + 64 <= length; off += 64)
            m_published->sendMedia(0, &header, 1, frame->data + off, 64, type);
        return true;
    case rtmpmedia::kH264:
        sendH264(frame->data, length);
        return true;
    default:
        logger->log(RTMP, DEBUG, "Invalid codec, will not send this frame to PLQ");
        return false;
    }
}

void ActiveStreamManager::sendH264(const unsigned char* frameData, uint32_t frameLength)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (!m_parser)
        m_parser = std::make_unique<H264ByteStreamParser>();
    // The parser passes over a unit of two bytes before a three-byte start
    // code, which is how encoders write access unit delimiters. Every start
    // code goes in with four bytes (an extra leading zero is allowed by the
    // byte-stream format), so the delimiters are seen and each picture goes
    // out on its own.
    m_feed.clear();
    m_feed.reserve(frameLength + frameLength / 8 + 4);
    for (uint32_t i = 0; i < frameLength; ++i) {
        // The test of the byte before leaves four-byte start codes alone: 65 00 00 01 09 becomes
        // 65 00 00 00 01 09, while 00 00 00 01 passes unchanged.
        if (i + 2 < frameLength && frameData[i] == 0 && frameData[i + 1] == 0 && frameData[i + 2] == 1 &&
            (i == 0 || frameData[i - 1] != 0))
            m_feed.push_back(0);
        m_feed.push_back(frameData[i]);
    }
    const unsigned char* data = m_feed.data();
    const uint32_t length = static_cast<uint32_t>(m_feed.size());
    bool fed = m_parser->addData(data, length);
    // With no complete unit waiting, nothing can be drained to make room, so the parser is reset
    // and the data offered once more. If units are waiting, the loop below drains them first and
    // the data is added at the end.
    if (!fed && m_parser->getCurrentNalCount() == 0) {
        rtmpAssert(__FILE__, __LINE__);
        logger->log(RTMP, ERROR,
                    "Forcing H.264 parser reset, no H.264 encoded unit boundry found, and parser seems already full");
        m_parser->resetParser();
        fed = m_parser->addData(data, length);
        if (!fed) {
            rtmpAssert(__FILE__, __LINE__);
            logger->log(RTMP, ERROR, "Data discarded: parsing failed as there is no space left");
            return;
        }
    }
    for (;;) {
        const unsigned count = m_parser->getCurrentNalCount();
        if (count == 0)
            break;
        const unsigned first = m_parser->getNalTypeAtPosition(0);
        unsigned take = 1;
        // A keyframe may consist of several type 5 units, which leave together. The run is known
        // to be over when another type follows: 5, 5, 9 takes two, but 5, 5 waits for the next
        // call. If the data was refused, waiting cannot help, so the run is sent as it stands.
        if (first == 5) {
            take = 1;
            while (take < count && m_parser->getNalTypeAtPosition(take) == 5)
                ++take;
            if (take == count) {
                if (fed)
                    break;
                rtmpAssert(__FILE__, __LINE__);
                logger->log(RTMP, ERROR, "Forcing H.264 parser flush, keyframe boundry not found");
            }
        } else if (first == 9) {
            m_parser->dropNals(1);
            continue;
        } else if (first == 1) {
            // Runs up to the next delimiter, whatever the types between, so 1, 1, 9 takes two.
            // Types other than 1, 5 and 9 go out singly.
            take = 1;
            while (take < count && m_parser->getNalTypeAtPosition(take) != 9)
                ++take;
            if (take == count) {
                if (fed)
                    break;
                rtmpAssert(__FILE__, __LINE__);
                logger->log(RTMP, ERROR, "Forcing H.264 parser flush, access unit boundry not found");
            }
        }
        unsigned char* span = nullptr;
        const unsigned spanLength = m_parser->readData(take, span);
        if (spanLength == 0 || span == nullptr) {
            rtmpAssert(__FILE__, __LINE__);
            m_parser->resetParser();
            return;
        }
        sendUnit(span, spanLength);
    }
    // When fed is false the loop has taken out the complete units by now, which may make the room
    // the first attempt lacked. Units found now are sent by the next call.
    if (!fed && !m_parser->addData(data, length)) {
        rtmpAssert(__FILE__, __LINE__);
        logger->log(RTMP, ERROR, "Data discarded: parsing failed as there is no space left");
    }
}

void ActiveStreamManager::sendUnit(const unsigned char* unit, uint32_t length)
{
    KVRLogger* logger = KVRLogger::getInstance();
    uint32_t headerLength = 0;
    // The decoder configuration goes out first, as a message of its own, because a decoder needs
    // it before the pictures. m_header is only its buffer here and is reused below.
    if (m_videoConfig.offerUnit(m_header, &headerLength, kHeaderBytes, unit, length)) {
        m_published->sendMedia(0, nullptr, 0, m_header, headerLength, kVideoMessage);
        headerLength = 0;
    }
    const unsigned type = unit[0] & 0x1F;
    if (type == 7 || type == 8 || type == 6) {
        // The store takes at most 245 bytes, including a 4-byte length per unit, so 241 is the
        // longest single unit. One that does not fit is dropped and the earlier ones are kept.
        if (m_storedLength + 4 + length >= kStoredNalBytes + 1) {
            rtmpAssert(__FILE__, __LINE__);
            return;
        }
        unsigned char* p = m_stored + m_storedLength;
        // Big-endian length in place of a start code: 300 is written as 0, 0, 1, 44.
        p[0] = static_cast<unsigned char>(length >> 24);
        p[1] = static_cast<unsigned char>(length >> 16);
        p[2] = static_cast<unsigned char>(length >> 8);
        p[3] = static_cast<unsigned char>(length);
        std::memcpy(p + 4, unit, length);
        m_storedLength += 4 + length;
        return;
    }
    // Stored units make the one that follows count as a key frame, whatever its type.
    const bool key = type == 5 || m_storedLength > 0;
    if (type == 5)
        logger->log(RTMP, DEBUG, "Sending keyframe to PLQ at system_time, %u", rtmpmedia::tick());
    // FLV video tag bytes: 0x17 is a key frame and 0x27 an inter frame, both AVC. Then come 1 for
    // NAL units and a composition time of zero in three bytes.
    m_header[0] = key ? 0x17 : 0x27;
    m_header[1] = 0x01;
    m_header[2] = m_header[3] = m_header[4] = 0;
    headerLength = 5;
    if (m_storedLength > 0) {
        // A full store needs 5 + 245 + 4 = 254 of the 256 header bytes; keep that true when
        // changing either size.
        if (headerLength + m_storedLength + 4 > kHeaderBytes) {
            rtmpAssert(__FILE__, __LINE__);
            logger->log(RTMP, DEBUG, "Not enough space to send stored h264 NALS");
        } else {
            std::memcpy(m_header + headerLength, m_stored, m_storedLength);
            headerLength += m_storedLength;
        }
    }
    m_header[headerLength++] = static_cast<unsigned char>(length >> 24);
    m_header[headerLength++] = static_cast<unsigned char>(length >> 16);
    m_header[headerLength++] = static_cast<unsigned char>(length >> 8);
    m_header[headerLength++] = static_cast<unsigned char>(length);
    // The stored units go out once; without the reset the next picture would carry them again.
    m_storedLength = 0;
    m_published->sendMedia(0, m_header, headerLength, unit, length, kVideoMessage);
}
