// RtmpSendQueue: the FIFO of outgoing messages behind one chunk channel,
// the connection's command queue (stream 0) or one net stream's queue.
//
// Appending (any thread) discards audio and video without a stream id,
// drops the oldest message once 300 are waiting, marks the queue's channel
// ready in the writer when the queue had said it had nothing more, and
// lets the engine send (RtmpSession::onQueued). The chunk writer pulls
// through take() with its own lock held (lock order: writer lock, then the
// queue's lock, then the writer's ready lock). The queue owns its messages
// and frees what is left when it goes.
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
    static RtmpMessagePtr take(void* context, bool* last);
    // The writer hands back a message it has written whole.
    static void giveBack(void* context, RtmpMessagePtr message);
    // A new message of the type with room for reserve bytes: one the writer
    // gave back when there is one (a stream's frames then cost no
    // allocation on the sending thread and no free on the writer's).
    RtmpMessagePtr makeMessage(uint8_t type, uint32_t reserve);

    // Registers the queue's channel with the engine's writer (once).
    bool attach(uint32_t weight);
    // Ends the queue's part in the writer: no message of it is marked
    // ready after this, and the writer's channel is marked closed.
    void detach();
    // The writer's channel of this queue; null while not registered.
    RtmpChunkChannel* channel();

private:
    RtmpMessagePtr takeNext(bool* last);
    bool hasTakeable() REQUIRES(m_lock);
    void signalReady() REQUIRES(m_lock);

    RtmpSession* const m_engine;
    const bool m_streamQueue;
    ZQThreadOnlyMutex m_lock;
    RtmpMessageBuffer* m_head GUARDED_BY(m_lock) = nullptr;
    RtmpMessageBuffer* m_tail GUARDED_BY(m_lock) = nullptr;
    uint32_t m_count GUARDED_BY(m_lock) = 0;
    uint32_t m_dropped GUARDED_BY(m_lock) = 0;
    RtmpChunkChannel* m_channel GUARDED_BY(m_lock) = nullptr;
    // Messages given back, linked through next, at most kSpare.
    static constexpr uint32_t kSpare = 4;
    RtmpMessageBuffer* m_spare GUARDED_BY(m_lock) = nullptr;
    uint32_t m_spareCount GUARDED_BY(m_lock) = 0;
    // The writer knows this queue has a message (it was marked ready and
    // has not been told "last" since).
    bool m_signalled GUARDED_BY(m_lock) = false;
};

#endif
