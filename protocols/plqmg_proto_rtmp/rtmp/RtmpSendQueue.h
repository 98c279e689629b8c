// RtmpSendQueue: the FIFO of outgoing messages behind one chunk channel,
// the connection's command queue (stream 0) or one net stream's queue.
//
// Appending (any thread) discards audio and video without a stream id,
// drops the oldest message once 300 are waiting, and wakes the engine's
// send thread. The chunk writer pulls through take() with its own lock
// held (lock order: writer lock, then the queue's lock). The queue owns
// its messages and frees what is left when it goes.
#ifndef KVR_PROTO_RTMP_RTMPSENDQUEUE_H
#define KVR_PROTO_RTMP_RTMPSENDQUEUE_H

#include <cstddef>
#include <cstdint>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

class RtmpSession;

class RtmpSendQueue {
public:
    static constexpr uint32_t kLimit = 300;

    // A stream queue holds back messages still waiting for their stream id;
    // the command queue yields its head.
    RtmpSendQueue(RtmpSession* engine, bool streamQueue);
    ~RtmpSendQueue();
    RtmpSendQueue(const RtmpSendQueue&) = delete;
    RtmpSendQueue& operator=(const RtmpSendQueue&) = delete;

    void append(RtmpMessagePtr message);
    // Gives every waiting message without a stream id this one, so commands
    // queued before the server assigned it go out.
    void assignStreamId(uint32_t streamId);
    void clear();
    uint32_t count();
    uint32_t dropped();

    // The writer's message source; context is the queue.
    static RtmpMessagePtr take(void* context);

    // The writer's channel of this queue; null while not registered. Set
    // and read by the queue's owner.
    RtmpChunkChannel* channel = nullptr;

private:
    RtmpMessagePtr takeNext();

    RtmpSession* const m_engine;
    const bool m_streamQueue;
    ZQThreadOnlyMutex m_lock;
    RtmpMessageBuffer* m_head GUARDED_BY(m_lock) = nullptr;
    RtmpMessageBuffer* m_tail GUARDED_BY(m_lock) = nullptr;
    uint32_t m_count GUARDED_BY(m_lock) = 0;
    uint32_t m_dropped GUARDED_BY(m_lock) = 0;
};

#endif
