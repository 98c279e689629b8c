#include "protocols/plqmg_proto_rtmp/RTMPStreams.h"

#include <algorithm>
#include <cstring>

#include "PLQMGUtils/ZQMBString.h"
#include "core/IkvrPluginManager.h"
#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPAssert.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPMediaClock.h"
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"

namespace {

constexpr uint8_t kAudioMessage = 8;
constexpr uint8_t kVideoMessage = 9;
constexpr uint32_t kOpusPiece = 480;

struct AudioHeader {
    uint8_t header;
    uint32_t codecId;
    uint32_t rate;
};

// Received audio: the FLV audio tag's first byte (format, rate, size,
// channels) as the media server applications send it.
const AudioHeader kReceivedAudio[] = {
    {0x42, rtmpmedia::kNM, 16000},   {0x52, rtmpmedia::kNM, 8000},     {0x62, rtmpmedia::kNM, 5512},
    {0x66, rtmpmedia::kNM, 11025},   {0x6A, rtmpmedia::kNM22k, 22050}, {0x6E, rtmpmedia::kNM, 44100},
    {0x70, rtmpmedia::kG711a, 8000}, {0x80, rtmpmedia::kG711u, 8000},  {0xB2, rtmpmedia::kSpeex, 16000},
    {0xCE, rtmpmedia::kOpus, 48000},
};

// Reads bits most significant first; reading past the end gives zeros and
// marks the reader exhausted.
class BitReader {
public:
    BitReader(const unsigned char* data, uint32_t length) : m_data(data), m_bits(uint64_t(length) * 8) {}
    uint64_t remaining() const { return m_pos < m_bits ? m_bits - m_pos : 0; }
    uint32_t read(unsigned count)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i) {
            v <<= 1;
            if (m_pos < m_bits)
                v |= (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u;
            ++m_pos;
        }
        return v;
    }
    uint32_t peek() const { return m_pos < m_bits ? (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1u : 0; }
    void skip(uint64_t bits) { m_pos += bits; }

private:
    const unsigned char* m_data;
    uint64_t m_bits;
    uint64_t m_pos = 0;
};

uint32_t readBE(const uint8_t* p, uint32_t bytes)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

namespace rtmpmedia {

bool audioHeaderToCodec(uint8_t header, uint32_t* codecId, uint32_t* sampleRate)
{
    for (const AudioHeader& h : kReceivedAudio) {
        if (h.header == header) {
            *codecId = h.codecId;
            *sampleRate = h.rate;
            return true;
        }
    }
    return false;
}

bool codecToAudioHeader(uint32_t codecId, bool nm22kAsNM, uint8_t* header)
{
    switch (codecId) {
    case kG711u:
        *header = 0x80;
        return true;
    case kG711a:
        *header = 0x70;
        return true;
    case kSpeex:
        *header = 0xB2;
        return true;
    case kNM:
        *header = 0x52;
        return true;
    case kOpus:
        *header = 0xCE;
        return true;
    case kNM22k:
        *header = nm22kAsNM ? 0x52 : 0x6A;
        return true;
    default:
        return false;
    }
}

int speexSampleCount(const unsigned char* data, uint32_t length)
{
    static const uint32_t kWidebandBits[8] = {0, 36, 112, 192, 352, 0, 0, 0};
    static const uint32_t kInbandBits[16] = {1, 1, 4, 4, 4, 4, 4, 4, 8, 8, 16, 16, 32, 32, 64, 64};
    static const uint32_t kNarrowbandBits[9] = {5, 43, 119, 160, 220, 300, 364, 492, 79};
    KVRLogger* logger = KVRLogger::getInstance();
    if (data == nullptr)
        return 0;
    BitReader bits(data, length);
    int samples = 0;
    while (bits.remaining() >= 5) {
        int layers = 0;
        while (bits.remaining() >= 4 && bits.peek() == 1) {
            if (++layers > 2) {
                logger->log(RTMP, ERROR, "Encountered corrupt speex frame; too many wideband frames in a row.\n");
                logger->log(RTMP, ERROR, "Had error while reading wideband frames for speex samples\n");
                return samples;
            }
            bits.skip(1);
            const uint32_t mode = bits.read(3);
            // The layer's size counts its own four header bits.
            const uint32_t size = kWidebandBits[mode];
            if (size > 4)
                bits.skip(size - 4);
        }
        if (bits.remaining() < 5)
            break;
        const uint32_t m = bits.read(5);
        if (m == 15)
            break;
        if (m == 14) {
            const uint32_t c = bits.read(4);
            bits.skip(kInbandBits[c]);
        } else if (m == 13) {
            const uint32_t n = bits.read(5);
            bits.skip(uint64_t(8) * n);
        } else if (m <= 8) {
            samples += 160;
            bits.skip(kNarrowbandBits[m] - 5);
        } else {
            break;
        }
    }
    return samples;
}

} // namespace rtmpmedia

// --- ConfNSSink

ConfNSSink::ConfNSSink(IkvrPluginManager* manager)
    : m_manager(manager), m_jitter(std::make_unique<RTMPJitterBuffer>(manager))
{
}

ConfNSSink::~ConfNSSink()
{
    m_jitter.reset();
    delete m_video.exchange(nullptr);
    m_resampleQueue.reset();
    m_pcm.reset();
    if (m_droppedVideoBytes > 0)
        KVRLogger::getInstance()->log(RTMP, INFO, "In this session, dropped %u Bytes of unsupported/invalid video data",
                                      m_droppedVideoBytes);
}

void ConfNSSink::onStatus(const char* code, const char* level, const char* description, const char* details)
{
    KVRLogger::getInstance()->log(RTMP, INFO, "Received onStatus <%s> code <%s> classType <%s> description <%s> details\n",
                                  code != nullptr ? code : "", level != nullptr ? level : "",
                                  description != nullptr ? description : "", details != nullptr ? details : "");
}

void ConfNSSink::onCommand(const char* name, const uint8_t*, uint32_t length)
{
    KVRLogger::getInstance()->log(RTMP, INFO, "Received command <%s> with length <%ld>\n", name != nullptr ? name : "",
                                  static_cast<long>(length));
}

void ConfNSSink::onData(uint32_t timestamp, uint8_t type, const uint8_t* data, uint32_t length)
{
    KVRLogger::getInstance()->log(RTMP, DATA, "RTMP Read:==> Received, size: %u, timeStamp %u at %u\n", length,
                                  timestamp, rtmpmedia::tick());
    if (data == nullptr && length > 0)
        return;
    if (type == kAudioMessage)
        receiveAudio(timestamp, data, length);
    else if (type == kVideoMessage)
        receiveVideo(timestamp, data, length);
}

void ConfNSSink::receiveAudio(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (length == 0) {
        logger->log(RTMP, DATA, "Got a silence packet");
        // Silence names no codec: the leg keeps its read codec over it.
        AudioPacket* p = new AudioPacket(0, timestamp, rtmpmedia::kNothingRead);
        p->silence = true;
        m_jitter->insert(p);
        return;
    }
    uint32_t codec = 0;
    uint32_t rate = 0;
    if (!rtmpmedia::audioHeaderToCodec(data[0], &codec, &rate)) {
        if (length != 5)
            logger->log(RTMP, ERROR,
                        "unsupported audio codec (header: 0x%x, data length: %u, timestamp: %u) received; data "
                        "dropped !!",
                        data[0], length, timestamp);
        return;
    }
    const uint8_t* payload = data + 1;
    const uint32_t payloadLength = length - 1;
    switch (codec) {
    case rtmpmedia::kSpeex: {
        const int samples = rtmpmedia::speexSampleCount(payload, payloadLength);
        AudioPacket* p = new AudioPacket(payloadLength, timestamp, codec);
        std::memcpy(p->storage(), payload, p->length);
        p->duration = static_cast<uint32_t>(samples / 8);
        p->silence = payloadLength == static_cast<uint32_t>(samples / 16);
        m_jitter->insert(p);
        return;
    }
    case rtmpmedia::kOpus:
        receiveOpus(timestamp, payload, payloadLength);
        return;
    case rtmpmedia::kNM:
        if (rate != 8000) {
            receiveNMResampled(timestamp, rate, payload, payloadLength);
            return;
        }
        break;
    default:
        break;
    }
    // Whole frames of a fixed size: NM and NM 22 kHz 64 bytes, G.711 160.
    const uint32_t frame = (codec == rtmpmedia::kNM || codec == rtmpmedia::kNM22k) ? 64 : 160;
    if (payloadLength == 0 || payloadLength % frame != 0) {
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    for (uint32_t off = 0, i = 0; off < payloadLength; off += frame, ++i) {
        AudioPacket* p = m_jitter->makePacket(frame, timestamp, codec);
        std::memcpy(p->storage(), payload + off, frame);
        if (codec == rtmpmedia::kNM)
            p->duration = 32;
        else if (codec == rtmpmedia::kNM22k)
            p->duration = (i % 2 == 0) ? 11 : 12;
        else
            p->duration = 20;
        m_jitter->insert(p);
    }
}

bool ConfNSSink::useDecoder(uint32_t id, uint32_t pcmSamples)
{
    if (m_decoder && m_decoder->getCodecId() == id)
        return true;
    if (!rtmpmedia::reuseOrMakeCodec(m_manager, id, m_decoder)) {
        rtmpAssert(__FILE__, __LINE__);
        return false;
    }
    m_pcm.reset(new short[pcmSamples]());
    m_pcmFill = 0;
    m_resampleQueue = std::make_unique<SmootherQueue>(16);
    return true;
}

void ConfNSSink::receiveOpus(uint32_t timestamp, const uint8_t* payload, uint32_t length)
{
    if (!useDecoder(rtmpmedia::kOpus, kOpusPcmSamples))
        return;
    unsigned int bytes = std::min<unsigned int>((kOpusPcmSamples - m_pcmFill) * 2, kOpusMaxDecodedSamples * 2);
    if (m_decoder->decode(payload, length, m_pcm.get() + m_pcmFill, &bytes) != 0) {
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    const uint32_t total = m_pcmFill + std::min<uint32_t>(bytes / 2, kOpusPcmSamples - m_pcmFill);
    uint32_t at = 0;
    short piece[kOpusPiece];
    unsigned char out[160];
    for (; total - at >= kOpusPiece; at += kOpusPiece) {
        std::memcpy(piece, m_pcm.get() + at, sizeof(piece));
        NMResampler::downsample(piece, 80, kOpusPiece);
        if (m_resampleQueue->feedData(reinterpret_cast<unsigned char*>(piece), 160) != 0)
            continue;
        if (m_resampleQueue->readData(out, 160) != 160)
            continue;
        AudioPacket* p = new AudioPacket(160, timestamp, rtmpmedia::kRaw);
        std::memcpy(p->storage(), out, 160);
        p->duration = 10;
        m_jitter->insert(p);
    }
    // Less than a piece stays for the next packet.
    m_pcmFill = total - at;
    if (m_pcmFill > 0 && at > 0)
        std::memmove(m_pcm.get(), m_pcm.get() + at, m_pcmFill * 2);
}

void ConfNSSink::receiveNMResampled(uint32_t timestamp, uint32_t rate, const uint8_t* payload, uint32_t length)
{
    if (!useDecoder(rtmpmedia::kNM, kNMPcmBytes / 2))
        return;
    if (length == 0 || length % 64 != 0) {
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    const double ratio = 8000.0 / rate;
    for (uint32_t off = 0; off < length; off += 64) {
        unsigned int bytes = kNMPcmBytes;
        if (m_decoder->decode(payload + off, 64, m_pcm.get(), &bytes) != 0 || bytes != 512) {
            rtmpAssert(__FILE__, __LINE__);
            return;
        }
        const int out = m_resampler.convertByRatio(ratio, m_pcm.get(), 256, kNMPcmBytes / 2);
        if (out <= 0) {
            rtmpAssert(__FILE__, __LINE__);
            return;
        }
        m_resampleQueue->feedData(reinterpret_cast<unsigned char*>(m_pcm.get()), out * 2);
        while (m_resampleQueue->printLen() >= 80) {
            const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(m_resampleQueue->printLen()) & ~15u, 256);
            AudioPacket* p = new AudioPacket(take, timestamp, rtmpmedia::kRaw);
            m_resampleQueue->readData(p->storage(), take);
            p->duration = take / 16;
            m_jitter->insert(p);
        }
    }
}

void ConfNSSink::addVideoUnit(const uint8_t* unit, uint32_t length, uint32_t timestamp)
{
    videoFrameBuffer* video = m_video.load(std::memory_order_relaxed);
    if (video->addUnit(unit, length, timestamp) == videoFrameBuffer::DROPPED_BYTES) {
        m_droppedVideoBytes += length;
        // One line per run of drops: a run ends once the leg has read again.
        const uint64_t takes = video->takes();
        if (!m_droppingVideo || takes != m_takesAtDrop)
            KVRLogger::getInstance()->log(RTMP, WARNING,
                                          "Received video dropped: more than %u bytes wait to be read on this stream",
                                          static_cast<unsigned>(videoFrameBuffer::kMaxQueuedBytes));
        m_droppingVideo = true;
        m_takesAtDrop = takes;
    }
}

void ConfNSSink::receiveVideo(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (length < 5) {
        logger->log(RTMP, ERROR, "Too small video packet with  length: %d, received from PLQ", static_cast<int>(length));
        return;
    }
    const unsigned codec = data[0] & 0x0F;
    if (codec != 7) {
        if (!m_unsupportedVideoLogged)
            logger->log(RTMP, ERROR, "KVR cannot handle video type %d, received from PLQ", static_cast<int>(codec));
        m_unsupportedVideoLogged = true;
        m_droppedVideoBytes += length;
        return;
    }
    if (m_video.load(std::memory_order_relaxed) == nullptr)
        m_video.store(new videoFrameBuffer(), std::memory_order_release);
    if (data[1] == 0) {
        receiveAvcc(data, length);
        return;
    }
    if (data[1] != 1)
        return;
    if (length > 100000 || length <= m_nalLengthSize + 6) {
        logger->log(RTMP, ERROR, "dropping very very large or too small rtmp message frame with length: %d",
                    static_cast<int>(length));
        return;
    }
    // An access unit delimiter that allows every slice type (primary picture
    // type 7, then the stop bit): a decoder drops the P slices of a unit
    // whose delimiter announces I slices only.
    static const uint8_t kDelimiter[2] = {0x09, 0xF0};
    addVideoUnit(kDelimiter, 2, timestamp);
    if (m_nalLengthSize > 4) {
        rtmpAssert(__FILE__, __LINE__);
        logger->log(RTMP, ERROR, " H264 data with length field more than 4 bytes is not supported");
        return;
    }
    // SEI units in the middle are dropped and logged once per message: a
    // server's message of thousands of tiny units must not write a line
    // for each.
    uint32_t seiUnits = 0, seiBytes = 0;
    uint32_t off = 5;
    while (off < length) {
        if (length - off < m_nalLengthSize)
            break;
        const uint32_t nal = readBE(data + off, m_nalLengthSize);
        off += m_nalLengthSize;
        if (nal > length - off) {
            rtmpAssert(__FILE__, __LINE__);
            break;
        }
        const uint8_t* unit = data + off;
        off += nal;
        if (nal == 0)
            continue;
        const bool last = length - off < m_nalLengthSize;
        if (unit[0] == 6 && !last) {
            ++seiUnits;
            seiBytes += nal;
            continue;
        }
        if (nal > 1300)
            logger->log(RTMP, DEBUG, "very big nal %d", static_cast<int>(nal));
        addVideoUnit(unit, nal, timestamp);
    }
    if (seiUnits > 0)
        logger->log(RTMP, ERROR, "dropping %u SEI unit(s) of %u bytes in the middle of a video message", seiUnits,
                    seiBytes);
}

void ConfNSSink::receiveAvcc(const uint8_t* data, uint32_t length)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (length < 13) {
        logger->log(RTMP, ERROR, "Too small data cannot be AVCC");
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    m_nalLengthSize = (data[9] & 3) + 1;
    const uint32_t spsLength = readBE(data + 11, 2);
    if (spsLength > length - 13) {
        logger->log(RTMP, ERROR, "corrupted AVCC header, buffer overflow possible. length:%u", spsLength);
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    addVideoUnit(data + 13, spsLength, 0);
    // One count byte and a 16-bit length, then the first picture set.
    const uint32_t at = 13 + spsLength;
    if (length - at < 3) {
        logger->log(RTMP, ERROR, "corrupted AVCC header, buffer overflow possible. length:%u", length - at);
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    const uint32_t ppsLength = readBE(data + at + 1, 2);
    if (ppsLength > length - at - 3) {
        logger->log(RTMP, ERROR, "corrupted AVCC header, buffer overflow possible. length:%u", ppsLength);
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    addVideoUnit(data + at + 3, ppsLength, 0);
}

// --- WDXCStream

WDXCStream::WDXCStream(INetConnection* connection, IkvrPluginManager* manager)
    : m_connection(connection), m_manager(manager), m_sink(new ConfNSSink(manager))
{
    std::memset(m_pcm, 0, sizeof(m_pcm));
    if (m_connection != nullptr && m_connection->isConnected())
        m_netStream = m_connection->createStream(m_sink);
}

WDXCStream::~WDXCStream()
{
    if (m_connection != nullptr && m_connection->isConnected())
        close();
    if (m_netStream != nullptr && m_connection != nullptr)
        m_connection->deleteStream(m_netStream);
    m_netStream = nullptr;
    delete m_sink;
    m_mixerQueue.reset();
}

bool WDXCStream::play(const ZQString& name)
{
    m_name = name;
    if (m_netStream == nullptr)
        return false;
    m_netStream->receive(kVideoMessage, 1);
    m_netStream->receive(kAudioMessage, 1);
    m_netStream->setBufferTime(0);
    return m_netStream->play(name.toMultiByte().c_str(), -2, -1, 1, 0);
}

bool WDXCStream::publish(const ZQString& name)
{
    m_published = true;
    m_name = name;
    if (m_netStream == nullptr)
        return false;
    m_netStream->setBufferTime(0);
    return m_netStream->publish(name.toMultiByte().c_str(), "live");
}

bool WDXCStream::sendMedia(uint32_t timestamp, const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                           uint32_t length, uint8_t type)
{
    if (!m_published || m_netStream == nullptr)
        return false;
    uint32_t ts = timestamp & 0x7FFFFFFFu;
    if (ts == 0)
        ts = rtmpmedia::tick() & 0x7FFFFFFFu;
    KVRLogger::getInstance()->log(RTMP, DATA, "sending data to PLQ-dTimeStamp %u dataLen: %d", ts,
                                  static_cast<int>(length));
    return m_netStream->sendMediaWithHeader(ts, type, header, headerLength, data, length);
}

bool WDXCStream::sendSilence()
{
    if (!m_published || m_netStream == nullptr)
        return false;
    KVRLogger::getInstance()->log(RTMP, DATA, "sending silence data to PLQ");
    return m_netStream->sendMedia(rtmpmedia::tick() & 0x7FFFFFFFu, kAudioMessage, nullptr, 0);
}

bool WDXCStream::sendActivityLevel(int32_t level)
{
    if (!m_published || m_netStream == nullptr)
        return false;
    KVRLogger::getInstance()->log(RTMP, DATA, "sending audio activity message to PLQ");
    return m_netStream->sendNumber("AudioActivityLevel", level);
}

bool WDXCStream::sendRawMedia(const uint8_t* data, uint32_t length, uint8_t type)
{
    if (!m_published || m_netStream == nullptr)
        return false;
    KVRLogger::getInstance()->log(RTMP, DATA, "sending data to PLQ- dataLen: %d", static_cast<int>(length));
    return m_netStream->sendMedia(rtmpmedia::tick() & 0x7FFFFFFFu, type, data, length);
}

bool WDXCStream::sendDataMessage(const char* text)
{
    if (!m_published || m_netStream == nullptr || text == nullptr)
        return false;
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    KVRLogger::getInstance()->log(RTMP, DATA, "sending data Message to PLQ- data: %s,dataLen: %d", text,
                                  static_cast<int>(length));
    return m_netStream->sendData(text, nullptr, 0);
}

bool WDXCStream::close()
{
    if (m_connection == nullptr || !m_connection->isConnected() || m_netStream == nullptr)
        return true;
    if (m_published) {
        m_netStream->unpublish();
        m_published = false;
    }
    m_netStream->close();
    return true;
}

uint32_t WDXCStream::mixerLength() const
{
    return m_mixerQueue ? static_cast<uint32_t>(m_mixerQueue->printLen()) : 0;
}

bool WDXCStream::readMixer(unsigned char* dest, uint32_t count)
{
    return m_mixerQueue && m_mixerQueue->readData(dest, count) == static_cast<int>(count);
}

uint32_t WDXCStream::fillMixer()
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (!m_mixerQueue)
        m_mixerQueue = std::make_unique<SmootherQueue>(32);
    if (mixerLength() >= kMixerBytes)
        return kMixerBytes;
    RTMPJitterBuffer* jitter = m_sink->jitterBuffer();
    for (;;) {
        AudioPacket* p = jitter->take(m_discarded);
        m_discarded = false;
        if (p == nullptr)
            break;
        if (p->length == 0) {
            delete p;
            break;
        }
        unsigned int bytes = 0;
        const rtmpmedia::PcmResult got =
            rtmpmedia::packetPcm(m_manager, m_decoder, p->codecId, p->data, p->length, m_pcm, kPcmBytes, &bytes);
        if (got == rtmpmedia::PCM_UNKNOWN_CODEC) {
            logger->log(RTMP, ERROR, "Invalid codec ID: %d , data corruption !", static_cast<int>(p->codecId));
            delete p;
            break;
        }
        if (got == rtmpmedia::PCM_DECODE_FAILED) {
            logger->log(RTMP, ERROR, "Decoding Failed. codec ID: %d; Codec Name: %S", static_cast<int>(p->codecId),
                        rtmpmedia::codecName(p->codecId));
            delete p;
            break;
        }
        if (p->activityThreshold > 0 && p->activityThreshold > rtmpmedia::pcmLevel(m_pcm, bytes)) {
            delete p;
            m_discarded = true;
            continue;
        }
        m_mixerQueue->feedData(reinterpret_cast<unsigned char*>(m_pcm), static_cast<int>(bytes));
        delete p;
        break;
    }
    return std::min<uint32_t>(mixerLength(), kMixerBytes);
}
