#include "protocols/sip/RTPSession.h"

#include <cstring>

#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/SipStackLog.h"
#include "protocols/sip/toolkit/RtpWire.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

constexpr int kAudioReceiveBuffer = 8192;
constexpr int kVideoReceiveBuffer = 524288;
constexpr int kVideoSendBuffer = 131072;
constexpr long kMinRead = 1000;
constexpr long kMaxRead = 65536;
constexpr int kMaxDtmfCopies = 4;
constexpr uint8_t kDtmfVolume = 10;

// The first of every 4096 lines goes out at error level, the rest at debug.
KVRLogLevel pacedLevel(uint32_t& count)
{
    return count++ % 4096 == 0 ? ERROR : DEBUG;
}

uint32_t randomWord()
{
    uint32_t value = 0;
    GetRandomBytes(&value, sizeof(value));
    return value;
}

} // namespace

RTPSession::RTPSession(uint32_t legId)
    : m_legId(legId), m_socket(0), m_localPort(0), m_remotePort(0), m_remoteIp(0), m_videoConsumer(nullptr),
      m_audioConsumer(nullptr), m_receiveBuffer(new uint8_t[kAudioBatch * kAudioReadSize]), m_ssrc(randomWord()),
      m_sequence(static_cast<uint16_t>(randomWord())), m_depacketizeErrors(0), m_packetizeErrors(0),
      m_foreignDrops(0), m_malformedDrops(0), m_foreignLogged(false), m_malformedLogged(false)
{
}

RTPSession::~RTPSession()
{
    if (isOpen())
        close();
}

bool RTPSession::open(const ZQString& localAddress, const ZQString& remoteAddress, int localPort, int remotePort,
                      int bound)
{
    int socket = bound != 0 ? bound : zqUdpSocketOpen();
    if (socket == 0)
        return false;
    if ((bound == 0 && !zqUdpSocketBind(socket, localAddress.toMultiByte().c_str(), static_cast<unsigned>(localPort))) ||
        !zqUdpSocketSetNonBlocking(socket)) {
        zqUdpSocketClose(socket);
        return false;
    }
    {
        ZQMutexLock handle(m_handleLock);
        ZQMutexLock write(m_writeLock);
        int old = m_socket.exchange(socket, std::memory_order_acq_rel);
        if (old > 0)
            zqUdpSocketClose(old);
        m_localPort.store(localPort, std::memory_order_relaxed);
        m_foreignLogged = false;
        m_malformedLogged = false;
    }
    if (!remoteAddress.isEmpty())
        setRemoteAddress(remoteAddress, remotePort);
    return true;
}

void RTPSession::setRemoteAddress(const ZQString& address, int port)
{
    ZQMutexLock handle(m_handleLock);
    ZQMutexLock write(m_writeLock);
    if (!isOpen())
        return;
    uint32_t ip = 0;
    if (!zqUdpParseAddress(address.toMultiByte().c_str(), ip))
        ip = 0;
    m_remoteIp.store(ip, std::memory_order_release);
    m_remotePort.store(port, std::memory_order_relaxed);
    m_remoteAddress = address;
}

ZQString RTPSession::getRemoteAddress()
{
    ZQMutexLock handle(m_handleLock);
    return m_remoteAddress;
}

uint32_t RTPSession::getSSRC()
{
    ZQMutexLock write(m_writeLock);
    return m_ssrc;
}

bool RTPSession::openAudio(const ZQString& localAddress, const ZQString& remoteAddress, int localPort,
                           int remotePort, IAudioStreamConsumer* consumer, int bound)
{
    if (!open(localAddress, remoteAddress, localPort, remotePort, bound))
        return false;
    if (!zqUdpSocketSetBufferSize(m_socket.load(), true, kAudioReceiveBuffer))
        logger()->log(SIP, DEBUG,
                      "[LEG ID:%d] - RTP Buffer size : %d could not be set for local port : %d, setting default value",
                      m_legId, kAudioReceiveBuffer, localPort);
    else
        logger()->log(SIP, DEBUG, "[LEG ID:%d] - RTP Buffer size set to : %d", m_legId, kAudioReceiveBuffer);
    {
        ZQMutexLock guard(m_audioConsumerLock);
        m_audioConsumer = consumer;
    }
    logger()->log(SIP, DEBUG,
                  "[LEG ID:%d] - RTP session created successfully - localAddr - %S, localPort - %d  remoteAddr - %S, "
                  "remotePort - %d",
                  m_legId, localAddress.c_str(), localPort, remoteAddress.c_str(), remotePort);
    return true;
}

bool RTPSession::openVideo(const ZQString& localAddress, const ZQString& remoteAddress, int localPort,
                           int remotePort, int packetizationMode, IVideoStreamConsumer* consumer, int bound)
{
    if (!open(localAddress, remoteAddress, localPort, remotePort, bound))
        return false;
    if (!zqUdpSocketSetBufferSize(m_socket.load(), true, kVideoReceiveBuffer))
        logger()->log(
            SIP, ERROR,
            "[LEG ID:%d] - RTP Buffer rx size : %d could not be set for local port : %d, working with default buffer size",
            m_legId, kVideoReceiveBuffer, localPort);
    else
        logger()->log(SIP, DEBUG, "[LEG ID:%d] - RTP Buffer rx size set to : %d", m_legId, kVideoReceiveBuffer);
    if (!zqUdpSocketSetBufferSize(m_socket.load(), false, kVideoSendBuffer))
        logger()->log(
            SIP, ERROR,
            "[LEG ID:%d] - RTP Buffer tx size : %d could not be set for local port : %d, working with default buffer size",
            m_legId, kVideoSendBuffer, localPort);
    else
        logger()->log(SIP, DEBUG, "[LEG ID:%d] - RTP Buffer tx size set to : %d", m_legId, kVideoSendBuffer);
    setPacketizationMode(packetizationMode);
    {
        ZQMutexLock guard(m_videoConsumerLock);
        m_videoConsumer = consumer;
    }
    logger()->log(SIP, DEBUG,
                  "[LEG ID:%d] - RTP session created successfully - localAddr - %S, localPort - %d  remoteAddr - %S, "
                  "remotePort - %d",
                  m_legId, localAddress.c_str(), localPort, remoteAddress.c_str(), remotePort);
    return true;
}

void RTPSession::setPacketizationMode(int mode)
{
    if (mode < 0 || mode > 2)
        return;
    IVideoDePacketizerPtr depacketizer = createDePacketizer(mode + 1);
    ZQMutexLock guard(m_packetizerLock);
    m_depacketizer = depacketizer;
}

void RTPSession::close()
{
    {
        ZQMutexLock handle(m_handleLock);
        ZQMutexLock write(m_writeLock);
        int socket = m_socket.exchange(0, std::memory_order_acq_rel);
        if (socket > 0)
            zqUdpSocketClose(socket);
    }
    {
        ZQMutexLock guard(m_audioConsumerLock);
        m_audioConsumer = nullptr;
    }
    ZQMutexLock guard(m_videoConsumerLock);
    m_videoConsumer = nullptr;
}

long RTPSession::sendPacket(uint8_t* buffer, uint32_t length, uint8_t payloadType, uint32_t timestamp, bool marker)
{
    int socket = m_socket.load(std::memory_order_acquire);
    uint32_t ip = m_remoteIp.load(std::memory_order_acquire);
    int port = m_remotePort.load(std::memory_order_relaxed);
    if (socket <= 0 || ip == 0 || port <= 0 || buffer == nullptr || length < rtpwire::kHeaderLength)
        return -1;
    rtpwire::writeHeader(buffer, payloadType, marker, m_sequence, timestamp, m_ssrc);
    long sent = zqUdpSocketSendTo(socket, buffer, length, ip, static_cast<unsigned>(port));
    // A packet the network layer refused has not used its number.
    if (sent >= 0)
        ++m_sequence;
    return sent;
}

int RTPSession::write(uint8_t* buffer, uint32_t length, uint8_t payloadType, uint32_t timestamp, bool marker)
{
    ZQMutexLock write(m_writeLock);
    long sent = sendPacket(buffer, length, payloadType, timestamp, marker);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

bool RTPSession::acceptDatagram(uint32_t fromAddress, const uint8_t* data, long length)
{
    if (fromAddress == 0 || fromAddress != m_remoteIp.load(std::memory_order_acquire)) {
        m_foreignDrops.fetch_add(1, std::memory_order_relaxed);
        if (!m_foreignLogged) {
            m_foreignLogged = true;
            logger()->log(SIP, WARNING,
                          "[LEG ID:%d] - RTP packet from an address other than the remote %S dropped on local port %d",
                          m_legId, m_remoteAddress.c_str(), m_localPort.load(std::memory_order_relaxed));
        }
        return false;
    }
    rtpwire::Header header;
    if (!rtpwire::parseHeader(data, static_cast<size_t>(length), header)) {
        m_malformedDrops.fetch_add(1, std::memory_order_relaxed);
        if (!m_malformedLogged) {
            m_malformedLogged = true;
            logger()->log(SIP, WARNING, "[LEG ID:%d] - Malformed RTP packet of %d bytes dropped on local port %d",
                          m_legId, static_cast<int>(length), m_localPort.load(std::memory_order_relaxed));
        }
        return false;
    }
    return true;
}

int RTPSession::readPacket(RtpPacketPtr& packet, RtpReadInfo& info)
{
    ZQMutexLock handle(m_handleLock);
    info.totalLength = 0;
    const int socket = m_socket.load(std::memory_order_acquire);
    if (socket <= 0)
        return -1;
    for (;;) {
        long available = zqUdpSocketPendingBytes(socket);
        if (available <= 0)
            return -1;
        long readLength = available < kMinRead ? kMinRead : available > kMaxRead ? kMaxRead : available;
        if (!packet)
            packet = std::make_shared<RtpPacket>(static_cast<uint32_t>(readLength));
        if (readLength > static_cast<long>(packet->getBufferSize()))
            readLength = static_cast<long>(packet->getBufferSize());
        uint32_t from = 0;
        unsigned fromPort = 0;
        long got = zqUdpSocketReceive(socket, packet->buffer(), static_cast<unsigned long>(readLength), from, fromPort);
        if (got <= 0)
            return -1;
        // A datagram longer than the buffer arrives cut; it is judged by
        // the part that arrived.
        if (got > readLength)
            got = readLength;
        if (!acceptDatagram(from, packet->buffer(), got))
            continue;
        rtpwire::Header header;
        (void)rtpwire::parseHeader(packet->buffer(), static_cast<size_t>(got), header);
        packet->setReceived(static_cast<uint32_t>(header.payloadOffset), static_cast<uint32_t>(header.payloadLength));
        info.payloadType = header.payloadType;
        info.sequence = header.sequence;
        info.timestamp = header.timestamp;
        info.marker = header.marker;
        info.payloadOffset = static_cast<uint32_t>(header.payloadOffset);
        info.totalLength = static_cast<uint32_t>(header.payloadOffset + header.payloadLength);
        return static_cast<int>(got);
    }
}

void RTPSession::readAudio()
{
    for (;;) {
        AudioPacketPtr audio[kAudioBatch];
        int taken = 0;
        bool more = false;
        {
            ZQMutexLock handle(m_handleLock);
            const int socket = m_socket.load(std::memory_order_acquire);
            if (socket <= 0)
                return;
            // Every waiting datagram up to a batch in one call, into the
            // session's reused receive buffers.
            zqUdpDatagram slots[kAudioBatch];
            for (uint32_t i = 0; i < kAudioBatch; ++i) {
                slots[i].data = m_receiveBuffer.get() + i * kAudioReadSize;
                slots[i].capacity = kAudioReadSize;
            }
            const int got = zqUdpSocketReceiveMany(socket, slots, kAudioBatch);
            if (got <= 0)
                return;
            more = static_cast<uint32_t>(got) == kAudioBatch;
            for (int i = 0; i < got; ++i) {
                const uint8_t* data = m_receiveBuffer.get() + i * kAudioReadSize;
                const long length = static_cast<long>(slots[i].length);
                if (!acceptDatagram(slots[i].fromAddress, data, length))
                    continue;
                rtpwire::Header header;
                (void)rtpwire::parseHeader(data, static_cast<size_t>(length), header);
                audio[taken++] = std::make_shared<AudioPacket>(data + header.payloadOffset,
                                                               static_cast<uint32_t>(header.payloadLength),
                                                               header.payloadType, header.timestamp);
            }
        }
        if (taken > 0) {
            ZQMutexLock guard(m_audioConsumerLock);
            if (m_audioConsumer != nullptr) {
                for (int i = 0; i < taken; ++i)
                    m_audioConsumer->consumeAudio(audio[i]);
            }
        }
        if (!more)
            return;
    }
}

void RTPSession::readVideo()
{
    IVideoDePacketizerPtr depacketizer;
    {
        ZQMutexLock guard(m_packetizerLock);
        depacketizer = m_depacketizer;
    }
    if (!depacketizer)
        return;
    for (;;) {
        RtpPacketPtr packet;
        RtpReadInfo info;
        if (readPacket(packet, info) < 0)
            return;
        EVideoDePacketizationRetCode result = kVideoDePacketization_NoError;
        NALUList units = depacketizer->depacketize(packet, info.sequence, info.timestamp, info.marker, result);
        if (result == kVideoDePacketization_NoError && !units.empty()) {
            ZQMutexLock guard(m_videoConsumerLock);
            if (m_videoConsumer != nullptr)
                m_videoConsumer->consumeVideo(units);
            continue;
        }
        ZQMutexLock handle(m_handleLock);
        KVRLogLevel level = pacedLevel(m_depacketizeErrors);
        if (result == kVideoDePacketization_NoError)
            logger()->log(SIP, level, "[LEG ID:%d] - VideoDePacketization:error pktList is empty\n", m_legId);
        else
            logger()->log(SIP, level, "[LEG ID:%d] - VideoDePacketization retCode=%S\n", m_legId,
                          dePacketizerResultName(result).c_str());
    }
}

int RTPSession::sendVideo(KVRFrame* frame, uint8_t payloadType, bool marker, uint16_t counter)
{
    IVideoDePacketizerPtr depacketizer;
    {
        ZQMutexLock guard(m_packetizerLock);
        depacketizer = m_depacketizer;
    }
    if (!depacketizer || !isOpen() || frame == nullptr || frame->length == 0 || frame->data == nullptr)
        return -1;
    ZQMutexLock write(m_writeLock);
    RtpPacketList packets = depacketizer->packetize(frame->data, frame->length, counter);
    if (packets.empty()) {
        logger()->log(SIP, pacedLevel(m_packetizeErrors), "[LEG ID:%d] - VideoPacketization failed for NALU length=%d\n",
                      m_legId, static_cast<int>(frame->length));
        return -1;
    }
    for (const RtpPacketPtr& packet : packets) {
        if (sendPacket(packet->buffer(), packet->getTotalLength(), payloadType, frame->timestamp, marker) < 0)
            return -1;
    }
    return 0;
}

int RTPSession::sendDtmfEvent(uint8_t event, uint32_t duration, bool marker, bool end, uint32_t timestamp,
                              int copies, uint8_t payloadType)
{
    ZQMutexLock handle(m_handleLock);
    if (!isOpen()) {
        logger()->log(SIP, ERROR,
                      "[LEG ID:%d] - Unable to send DTMF event through RTP session - no rtp session handle available\n\n",
                      m_legId);
        return -1;
    }
    rtpwire::DtmfEvent record;
    record.event = event;
    record.end = end;
    record.volume = kDtmfVolume;
    uint32_t units = duration * 8;
    record.duration = static_cast<uint16_t>(units > 0xFFFF ? 0xFFFF : units);
    uint8_t packet[rtpwire::kHeaderLength + rtpwire::kDtmfEventLength];
    rtpwire::packDtmf(packet + rtpwire::kHeaderLength, record);
    if (copies > kMaxDtmfCopies)
        copies = kMaxDtmfCopies;
    ZQMutexLock write(m_writeLock);
    for (int i = 0; i < copies; ++i) {
        if (sendPacket(packet, sizeof(packet), payloadType, timestamp, marker) < 0) {
            logger()->log(SIP, ERROR, "[LEG ID:%d] - Unable to send DTMF event through RTP session\n\n", m_legId);
            return -1;
        }
    }
    return 0;
}

int RTPSession::unpackDtmf(const uint8_t* data, uint32_t length, RtpDtmfInfo& out)
{
    rtpwire::DtmfEvent event;
    int used = rtpwire::unpackDtmf(data, length, event);
    if (used < 0)
        return -1;
    out.event = event.event;
    out.end = event.end;
    out.volume = event.volume;
    out.duration = event.duration;
    return used;
}

bool RtpModule::init()
{
    m_started.store(true, std::memory_order_release);
    return true;
}

void RtpModule::end()
{
    m_started.store(false, std::memory_order_release);
}
