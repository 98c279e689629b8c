// The records the RTMP wire layer exchanges: one message in memory, the
// chunk channel that the reader and the writer keep per chunk stream id,
// and the control events that flow from the reader to the writer through
// the connection engine.
//
// The records carry no lock; each belongs to the one reader, writer or
// queue that holds it.
#ifndef KVR_PROTO_RTMP_RTMPMESSAGE_H
#define KVR_PROTO_RTMP_RTMPMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Message types of the RTMP message header.
enum RtmpMessageType : uint8_t {
    RTMP_MSG_SET_CHUNK_SIZE = 1,
    RTMP_MSG_ABORT = 2,
    RTMP_MSG_ACKNOWLEDGEMENT = 3,
    RTMP_MSG_USER_CONTROL = 4,
    RTMP_MSG_WINDOW_ACK_SIZE = 5,
    RTMP_MSG_SET_PEER_BANDWIDTH = 6,
    RTMP_MSG_AUDIO = 8,
    RTMP_MSG_VIDEO = 9,
    RTMP_MSG_AMF0_DATA = 18,
    RTMP_MSG_AMF0_SHARED_OBJECT = 19,
    RTMP_MSG_AMF0_COMMAND = 20,
};

// User Control event types the library uses.
enum RtmpUserControlEvent : uint16_t {
    RTMP_UC_STREAM_BEGIN = 0,
    RTMP_UC_STREAM_EOF = 1,
    RTMP_UC_STREAM_DRY = 2,
    RTMP_UC_SET_BUFFER_LENGTH = 3,
    RTMP_UC_STREAM_IS_RECORDED = 4,
    RTMP_UC_PING_REQUEST = 6,
    RTMP_UC_PING_RESPONSE = 7,
};

// The chunk stream that carries protocol control messages.
constexpr uint32_t kRtmpControlChunkStream = 2;
constexpr uint32_t kRtmpHandshakeSize = 1536;
constexpr uint32_t kRtmpDefaultChunkSize = 128;
constexpr uint32_t kRtmpDefaultWindow = 250000;

// One RTMP message: header fields and its payload. The payload capacity
// grows on demand; growth that fails leaves the message as it was and
// reports false. Not copyable. A payload of up to kInlineBytes (an audio
// frame, a command) lives inside the record itself, so that such a
// message costs one allocation.
class RtmpMessageBuffer {
public:
    static constexpr uint32_t kInlineBytes = 256;

    // Reserves `reserve` payload bytes (1024 unless told otherwise).
    RtmpMessageBuffer(uint8_t type, uint32_t streamId, uint32_t timestamp, uint32_t reserve = 1024);
    ~RtmpMessageBuffer();
    RtmpMessageBuffer(const RtmpMessageBuffer&) = delete;
    RtmpMessageBuffer& operator=(const RtmpMessageBuffer&) = delete;

    // Link of the queue that holds the message; the queue owns it.
    RtmpMessageBuffer* next = nullptr;
    uint8_t type;
    // Message stream id, 24 bits on the wire.
    uint32_t streamId;
    uint32_t timestamp;

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }

    // Appends bytes; the capacity grows to exactly the new length when it
    // lacks room. False (nothing appended) when the length would pass 24
    // bits or memory runs out.
    bool append(const void* bytes, uint32_t count);
    // Makes the capacity exactly `capacity` when that is larger; false when
    // memory runs out.
    bool reserve(uint32_t capacity);
    // Sets the payload length within the capacity (bytes written through
    // data() by the owner); false when it does not fit.
    bool setLength(uint32_t length);
    // Makes the record a new message of no length that keeps its storage.
    void renew(uint8_t type, uint32_t streamId, uint32_t timestamp);

private:
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_length;
    uint8_t m_inline[kInlineBytes];
};

using RtmpMessagePtr = std::unique_ptr<RtmpMessageBuffer>;

// Yields the next message of a writer's channel, or null when there is
// none now. Ownership of the message passes to the writer. Called with the
// writer's lock held.
using RtmpMessageSource = RtmpMessagePtr (*)(void* context);

// Yields the next message of a queue that tells the writer when it has
// data (RtmpChunkWriter::markReady); *last is set when no further message
// is ready after this one, and the queue then tells again. Called with the
// writer's lock held.
using RtmpQueueSource = RtmpMessagePtr (*)(void* context, bool* last);
// Takes back a message of a queue source once the writer has written it
// whole; called with the writer's lock held.
using RtmpQueueReturn = void (*)(void* context, RtmpMessagePtr message);

// One chunk stream id on the reading or the writing side.
struct RtmpChunkChannel {
    RtmpChunkChannel* next = nullptr;
    RtmpMessageSource source = nullptr;
    RtmpQueueSource queueSource = nullptr;
    RtmpQueueReturn queueReturn = nullptr;
    void* sourceContext = nullptr;
    // Writer: on the list of channels that have, or may have, a message
    // (a plain source always is; a queue source from its markReady until
    // it said it had no more).
    RtmpChunkChannel* activeNext = nullptr;
    bool active = false;
    // Writer: on the list of channels marked ready since the last chunk
    // choice (guarded by the writer's ready lock).
    RtmpChunkChannel* readyNext = nullptr;
    bool readyQueued = false;
    uint32_t weight = 0;
    // Chunks of this channel among the last 100 the writer wrote.
    uint32_t recentChunks = 0;
    bool closed = false;
    bool sourceExhausted = false;
    bool newMessage = false;
    // Message in progress and how many payload bytes are done.
    RtmpMessagePtr message;
    uint32_t done = 0;
    // Reader: the length the message in progress was announced with.
    uint32_t messageLength = 0;
    uint32_t chunkStreamId = 0;
    // Writer: timestamp of the last completed message. Reader: the running
    // timestamp that deltas add to.
    uint32_t lastTimestamp = 0;
    // The last chunk header's fields.
    uint32_t headerTimestamp = 0; // 0xFFFFFF when extended
    uint32_t headerLength = 0;
    uint8_t headerType = 0;
    uint32_t headerStreamId = 0;
    uint32_t headerExtendedTimestamp = 0;
    // Writer: the format (0-3) of the last header written.
    uint8_t headerFormat = 0;
};

// Control events from the reader, handed on by the engine (event 5 to the
// engine itself, every other one to the writer).
enum RtmpControlEventType {
    RTMP_EVENT_QUEUE_ACK = 1,        // value: bytes received to acknowledge
    RTMP_EVENT_ACK_RECEIVED = 2,     // value: the peer's acknowledgement
    RTMP_EVENT_OLD_VERSION = 3,      // the peer's version is below 3
    RTMP_EVENT_REFUSED = 4,          // always refused by the writer
    RTMP_EVENT_USER_CONTROL = 5,     // data, length: the message payload
    RTMP_EVENT_PEER_VERSION = 6,     // value: the version byte
    RTMP_EVENT_S1 = 7,               // data: S1; value: milliseconds spent reading it
    RTMP_EVENT_S2 = 8,
    RTMP_EVENT_PEER_BANDWIDTH = 9,   // value, limitType
    RTMP_EVENT_WINDOW_SIZE = 10,     // value
};

struct RtmpControlEvent {
    int type = 0;
    uint32_t value = 0;
    uint8_t limitType = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// Receives a control event; false refuses it, which ends the connection.
using RtmpControlEventFn = bool (*)(void* context, const RtmpControlEvent& event);

#endif
