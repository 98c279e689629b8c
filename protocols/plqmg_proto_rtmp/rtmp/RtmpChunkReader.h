// RtmpChunkReader: the receiving half of the RTMP wire layer. Reads the
// server's handshake (S0, S1, S2), then reassembles chunks into messages,
// consumes the protocol control messages of chunk stream 2 and decides when
// to acknowledge.
//
// Used by the connection's receive thread only. Bytes come through the
// input callback; control events leave through the control-event callback
// on the same thread. Everything the peer controls is bounded: a failure
// sets the protocol-error flag, after which the reader returns nothing.
#ifndef KVR_PROTO_RTMP_RTMPCHUNKREADER_H
#define KVR_PROTO_RTMP_RTMPCHUNKREADER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

// Copies at most maxBytes received bytes to buffer; returns the count, 0
// when nothing is buffered now.
using RtmpInputFn = size_t (*)(void* context, uint8_t* buffer, size_t maxBytes);

class RtmpChunkReader {
public:
    // Longest message accepted from the peer.
    static constexpr uint32_t kMaxMessageLength = 10485760;
    // Chunk stream ids one connection may use at once.
    static constexpr uint32_t kMaxChunkStreams = 512;
    // Payload bytes held for incomplete messages over all chunk streams.
    static constexpr uint64_t kMaxPendingBytes = 24u * 1024 * 1024;
    // Largest incoming chunk size accepted.
    static constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

    RtmpChunkReader();
    ~RtmpChunkReader();
    RtmpChunkReader(const RtmpChunkReader&) = delete;
    RtmpChunkReader& operator=(const RtmpChunkReader&) = delete;

    void setInput(RtmpInputFn input, void* context);
    void setControlEventHandler(RtmpControlEventFn handler, void* context);

    // Parses input until a message that is not a protocol control message
    // is complete and returns it. Returns null when the input ran dry
    // (*inputRemains false) or after a protocol error. When a message is
    // returned, *inputRemains is true: more input may be waiting.
    RtmpMessagePtr nextMessage(bool* inputRemains);

    // Raises RTMP_EVENT_QUEUE_ACK when more than half the acknowledgement
    // window has arrived unacknowledged. Run after each block of input.
    void decideAcknowledgement();

    // Frees the channels and their partial messages (the receive thread
    // does it when it ends).
    void freeChannels();

    bool protocolError() const { return m_protocolError; }
    bool handshakeDone() const { return m_handshakeLeft == 0 && m_peerVersion != 0; }
    uint8_t peerVersion() const { return m_peerVersion; }
    uint32_t chunkSize() const { return m_chunkSize; }
    uint32_t acknowledgementWindow() const { return m_window; }
    uint64_t bytesReceived() const { return m_bytesReceived; }
    uint64_t pendingBytes() const { return m_pendingBytes; }

private:
    enum State { ST_BASIC = 1, ST_BASIC_EXTRA = 2, ST_HEADER = 3, ST_EXTENDED = 4, ST_PAYLOAD = 5 };

    size_t pull(uint8_t* buffer, size_t maxBytes);
    bool fillField(size_t count);
    bool readHandshake();
    RtmpChunkChannel* findOrMakeChannel(uint32_t chunkStreamId);
    bool startMessage();
    bool readPayload();
    void handleControl(RtmpMessageBuffer& message);
    bool raise(const RtmpControlEvent& event);
    void releasePending(RtmpChunkChannel& channel);
    void fail(const char* why);

    RtmpChunkChannel* m_channels = nullptr;
    uint32_t m_channelCount = 0;
    RtmpChunkChannel* m_current = nullptr;
    State m_state = ST_BASIC;
    uint8_t m_basic[3] = {};
    uint8_t m_field[16] = {};
    size_t m_fieldPos = 0;
    uint32_t m_chunkLeft = 0;
    uint32_t m_chunkSize = kRtmpDefaultChunkSize;
    uint8_t m_peerVersion = 0;
    uint32_t m_handshakeLeft = 2 * kRtmpHandshakeSize;
    std::unique_ptr<uint8_t[]> m_handshake;
    uint32_t m_s1Start = 0;
    uint32_t m_window = kRtmpDefaultWindow;
    uint64_t m_bytesAcknowledged = 0;
    uint64_t m_bytesReceived = 0;
    uint64_t m_pendingBytes = 0;
    bool m_acksEnabled = true;
    bool m_protocolError = false;
    RtmpInputFn m_input = nullptr;
    void* m_inputContext = nullptr;
    RtmpControlEventFn m_events = nullptr;
    void* m_eventsContext = nullptr;
};

#endif
