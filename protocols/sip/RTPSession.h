// RTPSession: one RTP media stream (audio or video) of a SIP call, on a
// non-blocking UDP socket of its own bound to the call's reserved local
// port; no RTCP. Received packets become audio packets, or NAL units through
// the H.264 depacketizer of the stream's packetization mode, and go to the
// leg's consumer. Sending writes the RTP header (version 2, a random SSRC
// and first sequence number per stream) in front of audio payloads, H.264
// NAL units (packetized) and RFC 4733 telephone events, which share the
// audio stream's sequence numbers.
//
// Only datagrams from the remote address of the SDP are taken as media;
// others, and datagrams that are not well-formed RTP, are dropped and
// counted (logged once per stream).
//
// Threads: reading and closing serialise on the handle lock, writing and
// closing on the write lock, so one thread may read while another writes.
// Lock order: the handle lock before the write lock; a consumer lock is
// never taken while the handle or write lock is held. Reads never block.
// RtpModule: start and end of the RTP layer for the whole process.
#ifndef KVR_PROTOCOLS_SIP_RTPSESSION_H
#define KVR_PROTOCOLS_SIP_RTPSESSION_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/H264VideoDePacketizer.h"
#include "protocols/sip/NALUContainer.h"
#include "protocols/sip/RtpPacket.h"

class KVRFrame;

// What a packet read reports.
struct RtpReadInfo {
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    uint32_t payloadOffset = 0;
    uint32_t totalLength = 0;
};

// An unpacked telephone event.
struct RtpDtmfInfo {
    uint8_t event = 0;
    bool end = false;
    uint8_t volume = 0;
    // In timestamp units (8 per millisecond).
    uint16_t duration = 0;
};

class RTPSession : public ZQObject {
public:
    // legId heads the session's log lines (0 without a leg).
    explicit RTPSession(uint32_t legId);
    // Closes an open session.
    ~RTPSession() override;
    RTPSession(const RTPSession&) = delete;
    RTPSession& operator=(const RTPSession&) = delete;

    // Binds a new socket to the local address and port; false (nothing
    // changed) when it cannot be bound. Sets the remote side when one is
    // given. bound, when not 0, is a socket already bound to that address
    // and port, which the session takes over (closed on failure too), so
    // the port never stands free between its reservation and the session.
    bool open(const ZQString& localAddress, const ZQString& remoteAddress, int localPort, int remotePort,
              int bound = 0);
    // With an open socket: where packets go and whom they are taken from.
    void setRemoteAddress(const ZQString& address, int port);
    bool openAudio(const ZQString& localAddress, const ZQString& remoteAddress, int localPort, int remotePort,
                   IAudioStreamConsumer* consumer, int bound = 0);
    bool openVideo(const ZQString& localAddress, const ZQString& remoteAddress, int localPort, int remotePort,
                   int packetizationMode, IVideoStreamConsumer* consumer, int bound = 0);
    // SDP packetization-mode 0, 1, 2; other values change nothing.
    void setPacketizationMode(int mode);
    // Closes the socket and drops the consumers; the session may be opened
    // again.
    void close();

    // buffer begins with 12 bytes of room for the header; length counts
    // them. The bytes sent, or -1 (closed, or the send failed).
    int write(uint8_t* buffer, uint32_t length, uint8_t payloadType, uint32_t timestamp, bool marker);
    // One waiting datagram from the remote side into packet (a new one of
    // the datagram's size when packet is empty); foreign and malformed
    // datagrams are skipped. The datagram's length, or -1 when nothing
    // waits or the session is closed (info then has totalLength 0).
    int readPacket(RtpPacketPtr& packet, RtpReadInfo& info);
    // Drain the socket into the consumer, several datagrams per system call
    // (an empty datagram is dropped as malformed).
    void readAudio();
    void readVideo();
    // Packetizes the frame's NAL unit and sends its packets, all with the
    // frame's timestamp and the marker. 0, or -1 (no depacketizer, closed,
    // empty frame, nothing to send or a send failed).
    int sendVideo(KVRFrame* frame, uint8_t payloadType, bool marker, uint16_t counter);
    // Sends one telephone event packet copies times (at most 4), each copy
    // with the next sequence number of the stream. duration in ms. 0, or -1.
    int sendDtmfEvent(uint8_t event, uint32_t duration, bool marker, bool end, uint32_t timestamp, int copies,
                      uint8_t payloadType);
    // The bytes used, or -1 for a payload that is no event.
    static int unpackDtmf(const uint8_t* data, uint32_t length, RtpDtmfInfo& out);

    bool isOpen() const { return m_socket.load(std::memory_order_acquire) > 0; }
    int getLocalPort() const { return m_localPort.load(std::memory_order_relaxed); }
    int getRemotePort() const { return m_remotePort.load(std::memory_order_relaxed); }
    ZQString getRemoteAddress();
    // Datagrams dropped as foreign or malformed since the session was made.
    uint32_t foreignDrops() const { return m_foreignDrops.load(std::memory_order_relaxed); }
    uint32_t malformedDrops() const { return m_malformedDrops.load(std::memory_order_relaxed); }
    uint32_t getSSRC();

    // The most audio payload a read keeps; a longer datagram arrives cut.
    static constexpr uint32_t kAudioPacketCapacity = 2000;

private:
    // The sender is the remote side and the datagram is RTP.
    bool acceptDatagram(uint32_t fromAddress, const uint8_t* data, long length) REQUIRES(m_handleLock);
    long sendPacket(uint8_t* buffer, uint32_t length, uint8_t payloadType, uint32_t timestamp, bool marker)
        REQUIRES(m_writeLock);

    const uint32_t m_legId;
    // 0 while closed. Changed only with both locks held, read under either.
    std::atomic<int> m_socket;
    std::atomic<int> m_localPort;
    std::atomic<int> m_remotePort;
    // Network order; 0 when none is known. Changed with both locks held.
    std::atomic<uint32_t> m_remoteIp;

    ZQThreadOnlyMutex m_handleLock ACQUIRED_BEFORE(m_writeLock);
    ZQThreadOnlyMutex m_writeLock ACQUIRED_AFTER(m_handleLock);
    ZQThreadOnlyMutex m_audioConsumerLock;
    ZQThreadOnlyMutex m_videoConsumerLock;
    ZQThreadOnlyMutex m_packetizerLock;

    IVideoDePacketizerPtr m_depacketizer GUARDED_BY(m_packetizerLock);
    ZQString m_remoteAddress GUARDED_BY(m_handleLock);
    IVideoStreamConsumer* m_videoConsumer GUARDED_BY(m_videoConsumerLock);
    IAudioStreamConsumer* m_audioConsumer GUARDED_BY(m_audioConsumerLock);
    // Audio reads take up to a batch of datagrams per system call into one
    // reused buffer, a datagram of header room and capacity to a slot (a
    // longer one arrives cut).
    static constexpr uint32_t kAudioBatch = 4;
    static constexpr uint32_t kAudioReadSize = kAudioPacketCapacity + RtpPacket::kHeaderRoom;
    const std::unique_ptr<uint8_t[]> m_receiveBuffer GUARDED_BY(m_handleLock);

    uint32_t m_ssrc GUARDED_BY(m_writeLock);
    uint16_t m_sequence GUARDED_BY(m_writeLock);
    // Pace the log lines of the reading and the writing side.
    uint32_t m_depacketizeErrors GUARDED_BY(m_handleLock);
    uint32_t m_packetizeErrors GUARDED_BY(m_writeLock);
    std::atomic<uint32_t> m_foreignDrops;
    std::atomic<uint32_t> m_malformedDrops;
    bool m_foreignLogged GUARDED_BY(m_handleLock);
    bool m_malformedLogged GUARDED_BY(m_handleLock);
};

class RTPSessionPtr : public ZQPtr<RTPSession> {
public:
    RTPSessionPtr(RTPSession* session = nullptr) : ZQPtr<RTPSession>(session) {}
    RTPSessionPtr(const RTPSessionPtr& other) = default;
    RTPSessionPtr& operator=(const RTPSessionPtr& other) = default;
    ~RTPSessionPtr() override = default;
};

// The RTP layer of our own needs no process-wide start: init and end only
// record whether the SIP stack thread has started it.
class RtpModule {
public:
    // SIP stack thread, once the managers exist. True.
    bool init();
    void end();
    bool isStarted() const { return m_started.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_started{false};
};

#endif
