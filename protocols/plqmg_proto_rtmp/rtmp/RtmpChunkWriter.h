// RtmpChunkWriter: the sending half of the RTMP wire layer. Sends the
// client handshake (C0 + C1, then C2 once S1 has arrived), then cuts the
// messages of its chunk channels into chunks with compressed headers,
// sends the client's protocol control messages and obeys the peer's flow
// control (acknowledgements, Set Peer Bandwidth).
//
// Threads: produce() runs on the connection's send thread; queuing control
// messages, channel registration and removal and control events come from
// the receive thread and API threads. Every public operation takes the
// writer's lock; message sources and the output callback are called with
// it held (lock order: the writer's lock before a send queue's lock).
// markReady takes only the small ready lock, which comes after a send
// queue's lock, so a queue may call it while it holds its own.
//
// Only the channels that have data are looked at for a chunk: a plain
// source is asked at every choice, a queue source only after it marked
// itself ready, until it says it has nothing more.
#ifndef KVR_PROTO_RTMP_RTMPCHUNKWRITER_H
#define KVR_PROTO_RTMP_RTMPCHUNKWRITER_H

#include <cstddef>
#include <cstdint>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpHandshake.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

// Takes at most `length` bytes for sending; returns the count taken, which
// may be less (0 when the send buffer is full).
using RtmpOutputFn = size_t (*)(void* context, const uint8_t* data, size_t length);

class RtmpChunkWriter {
public:
    // Weight of the control channel (chunk stream 2) and of the other
    // channels the library registers.
    static constexpr uint32_t kControlWeight = 1000;
    static constexpr uint32_t kDefaultWeight = 10;

    enum State { SEND_C0_C1 = 1, SEND_C2 = 2, SEND_CHUNKS = 3 };

    RtmpChunkWriter();
    ~RtmpChunkWriter();
    RtmpChunkWriter(const RtmpChunkWriter&) = delete;
    RtmpChunkWriter& operator=(const RtmpChunkWriter&) = delete;

    void setOutput(RtmpOutputFn output, void* context);

    // Writes the next piece of output: the handshake bytes, or one chunk
    // (as much of it as the output takes). *wrote tells whether any byte
    // went out. Returns the message this piece completed, except control
    // messages, which the writer applies and frees itself.
    RtmpMessagePtr produce(bool* wrote);
    // Writes chunks under one lock until the output takes no more, nothing
    // is ready or more than `budget` bytes went out; completed messages
    // are freed. Returns the bytes written; *more tells whether output was
    // left because the output was full or the budget spent (false: the
    // writer had nothing more to give now).
    size_t produceAll(int64_t budget, bool* more);

    // Registers a channel with the lowest free chunk stream id from 3 on.
    // The returned record stays the writer's; it is valid until the writer
    // removes it after closeChannel. Null when no chunk stream id is left.
    RtmpChunkChannel* registerChannel(RtmpMessageSource source, void* context, uint32_t weight);
    // The same for a queue that calls markReady when it gets a message
    // after it said it had no more (it starts as not ready). giveBack, when
    // given, gets each of its messages produceAll has written whole, for
    // the queue to use again.
    RtmpChunkChannel* registerQueueChannel(RtmpQueueSource source, void* context, uint32_t weight,
                                           RtmpQueueReturn giveBack = nullptr);
    // A queue channel has a message again. Any thread; must not come after
    // the owner's closeChannel for the channel.
    void markReady(RtmpChunkChannel* channel);
    // Marks a channel closed: its source is never called again, and the
    // next chunk choice removes it (aborting a message it still holds).
    void closeChannel(RtmpChunkChannel* channel);

    // Protocol control messages on chunk stream 2. The high list goes out
    // before the normal one.
    void queueAcknowledgement(uint32_t bytesReceived);
    void queueSetChunkSize(uint32_t chunkSize);
    void queueWindowAckSize(uint32_t windowSize);
    void queueAbort(uint32_t chunkStreamId);
    void queueUserControl(RtmpMessagePtr message);
    // Empties both control lists (when the engine stops).
    void clearControlQueues();
    // Back to the state of a new writer for the next connection: handshake,
    // chunk size, flow control and control lists start afresh; closed
    // channels go, the others stay registered without their partial
    // messages and header history.
    void reset();

    // A reader event handed on by the engine; false when refused (the
    // engine then stops the connection).
    bool handleControlEvent(const RtmpControlEvent& event);

    // A User Control message: the 16-bit event type, then the data.
    static RtmpMessagePtr makeUserControl(uint16_t eventType, const uint8_t* data, uint32_t length);

    State state();
    uint32_t chunkSize();
    // The peer bandwidth W: the engine paces its output by it (bytes per
    // second).
    uint32_t peerBandwidth();
    uint32_t peerWindowSize();
    int64_t bytesSent();
    int64_t sendAllowance();

private:
    struct ControlList {
        RtmpMessageBuffer* head = nullptr;
        RtmpMessageBuffer* tail = nullptr;
        void push(RtmpMessagePtr message);
        RtmpMessagePtr pop();
        void clear();
    };

    static RtmpMessagePtr controlSource(void* context) NO_THREAD_SAFETY_ANALYSIS;
    void queueHigh(uint8_t type, uint32_t value) REQUIRES(m_lock);
    bool write(const uint8_t* data, uint32_t length, uint32_t* pos, bool* wrote) REQUIRES(m_lock);
    RtmpMessagePtr produceLocked(bool* wrote) REQUIRES(m_lock);
    RtmpChunkChannel* chooseChannel() REQUIRES(m_lock);
    void removeClosedChannels() REQUIRES(m_lock);
    void takeReadyChannels() REQUIRES(m_lock);
    void activate(RtmpChunkChannel* channel) REQUIRES(m_lock);
    RtmpChunkChannel* addChannel(RtmpMessageSource source, RtmpQueueSource queueSource, void* context,
                                 uint32_t weight) REQUIRES(m_lock);
    void insertChannel(RtmpChunkChannel* channel) REQUIRES(m_lock);
    void resetCounts() REQUIRES(m_lock);
    void prepareChunk(RtmpChunkChannel& channel) REQUIRES(m_lock);
    RtmpMessagePtr finishChunk() REQUIRES(m_lock);
    void onAcknowledgement(uint32_t value) REQUIRES(m_lock);
    void onPeerBandwidth(uint32_t value, uint8_t limitType) REQUIRES(m_lock);

    ZQThreadOnlyMutex m_lock;

    RtmpChunkChannel* m_channels GUARDED_BY(m_lock) = nullptr;
    RtmpChunkChannel* m_control GUARDED_BY(m_lock) = nullptr;
    RtmpChunkChannel* m_current GUARDED_BY(m_lock) = nullptr;
    // The channel whose message the last finished chunk completed.
    RtmpChunkChannel* m_finished GUARDED_BY(m_lock) = nullptr;
    // The channels that have, or may have, a message, in no order.
    RtmpChunkChannel* m_active GUARDED_BY(m_lock) = nullptr;
    // Channels marked closed and not yet removed.
    uint32_t m_closedPending GUARDED_BY(m_lock) = 0;
    // Queue channels marked ready since the last choice.
    ZQThreadOnlyMutex m_readyLock;
    RtmpChunkChannel* m_ready GUARDED_BY(m_readyLock) = nullptr;
    uint8_t m_header[18] GUARDED_BY(m_lock) = {};
    uint32_t m_headerLength GUARDED_BY(m_lock) = 0;
    uint32_t m_headerPos GUARDED_BY(m_lock) = 0;
    uint32_t m_payloadLength GUARDED_BY(m_lock) = 0;
    uint32_t m_payloadPos GUARDED_BY(m_lock) = 0;
    uint32_t m_chunkSize GUARDED_BY(m_lock) = kRtmpDefaultChunkSize;
    // Chunk size of a Set Chunk Size queued but not yet written.
    uint32_t m_queuedChunkSize GUARDED_BY(m_lock) = 0;
    RtmpChunkChannel* m_ring[100] GUARDED_BY(m_lock) = {};
    uint32_t m_ringCursor GUARDED_BY(m_lock) = 0;
    // Bytes handed to the output, handshake included.
    size_t m_outputCount GUARDED_BY(m_lock) = 0;
    ControlList m_high GUARDED_BY(m_lock);
    ControlList m_normal GUARDED_BY(m_lock);

    // Flow control. Byte counts are signed: an acknowledgement restart
    // lowers them.
    bool m_flowControl GUARDED_BY(m_lock) = true;
    uint32_t m_peerBandwidth GUARDED_BY(m_lock) = kRtmpDefaultWindow;
    uint32_t m_lastAck GUARDED_BY(m_lock) = 0;
    int64_t m_sent GUARDED_BY(m_lock) = 0;
    int64_t m_sentAtLastAck GUARDED_BY(m_lock) = 0;
    int64_t m_allowance GUARDED_BY(m_lock) = kRtmpDefaultWindow;
    uint32_t m_lastAckTime GUARDED_BY(m_lock) = 0;
    uint32_t m_acksQueued GUARDED_BY(m_lock) = 0;
    uint32_t m_lastLimit GUARDED_BY(m_lock) = 0;
    // A peer's first dynamic limit must be taken, or a server that waits
    // for the client's window before acknowledging never does.
    bool m_lastLimitHard GUARDED_BY(m_lock) = true;
    uint32_t m_peerWindowSize GUARDED_BY(m_lock) = 0;

    State m_state GUARDED_BY(m_lock) = SEND_C0_C1;
    uint8_t m_c0c1[1 + kRtmpHandshakeSize] GUARDED_BY(m_lock) = {};
    uint32_t m_c0c1Pos GUARDED_BY(m_lock) = 0;
    bool m_c0c1Made GUARDED_BY(m_lock) = false;
    uint8_t m_c2[kRtmpHandshakeSize] GUARDED_BY(m_lock) = {};
    bool m_c2Ready GUARDED_BY(m_lock) = false;
    uint32_t m_c2Pos GUARDED_BY(m_lock) = 0;

    RtmpOutputFn m_output GUARDED_BY(m_lock) = nullptr;
    void* m_outputContext GUARDED_BY(m_lock) = nullptr;
};

#endif
