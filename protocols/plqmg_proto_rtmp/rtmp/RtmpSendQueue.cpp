// The send queues of the connection engine.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSendQueue.h"

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"

RtmpSendQueue::RtmpSendQueue(RtmpSession* engine, bool streamQueue) : m_engine(engine), m_streamQueue(streamQueue) {}

RtmpSendQueue::~RtmpSendQueue()
{
    clear();
    ZQMutexLock lock(m_lock);
    while (m_spare != nullptr) {
        RtmpMessageBuffer* m = m_spare;
        m_spare = m->next;
        delete m;
    }
    m_spareCount = 0;
}

void RtmpSendQueue::giveBack(void* context, RtmpMessagePtr message)
{
    auto* self = static_cast<RtmpSendQueue*>(context);
    {
        ZQMutexLock lock(self->m_lock);
        if (self->m_spareCount < kSpare && message->capacity() <= RtmpMessageBuffer::kInlineBytes) {
            RtmpMessageBuffer* m = message.release();
            m->next = self->m_spare;
            self->m_spare = m;
            ++self->m_spareCount;
            return;
        }
    }
    message.reset();
}

RtmpMessagePtr RtmpSendQueue::makeMessage(uint8_t type, uint32_t reserve)
{
    RtmpMessagePtr message;
    {
        ZQMutexLock lock(m_lock);
        if (m_spare != nullptr) {
            message.reset(m_spare);
            m_spare = m_spare->next;
            --m_spareCount;
        }
    }
    if (!message)
        return std::make_unique<RtmpMessageBuffer>(type, 0, 0, reserve);
    message->renew(type, 0, 0);
    (void)message->reserve(reserve);
    return message;
}

void RtmpSendQueue::append(RtmpMessagePtr message)
{
    if (!message)
        return;
    const bool media = message->type == RTMP_MSG_AUDIO || message->type == RTMP_MSG_VIDEO;
    if (media && message->streamId == 0)
        return;
    {
        ZQMutexLock lock(m_lock);
        if (m_count >= kLimit && m_head != nullptr) {
            RtmpMessageBuffer* oldest = m_head;
            m_head = oldest->next;
            if (m_head == nullptr)
                m_tail = nullptr;
            delete oldest;
            --m_count;
            ++m_dropped;
        }
        RtmpMessageBuffer* raw = message.release();
        raw->next = nullptr;
        if (m_tail != nullptr)
            m_tail->next = raw;
        else
            m_head = raw;
        m_tail = raw;
        ++m_count;
        if (!m_streamQueue || raw->streamId != 0)
            signalReady();
    }
    if (m_engine != nullptr)
        m_engine->onQueued();
}

void RtmpSendQueue::signalReady()
{
    if (m_signalled || m_channel == nullptr || m_engine == nullptr)
        return;
    m_signalled = true;
    m_engine->writer().markReady(m_channel);
}

bool RtmpSendQueue::attach(uint32_t weight)
{
    if (m_engine == nullptr)
        return false;
    {
        ZQMutexLock lock(m_lock);
        if (m_channel != nullptr)
            return true;
    }
    // Registered without the queue's lock (the writer's lock comes first);
    // the writer does not ask a new queue channel before it is marked ready.
    RtmpChunkChannel* channel = m_engine->writer().registerQueueChannel(&RtmpSendQueue::take, this, weight,
                                                                                &RtmpSendQueue::giveBack);
    if (channel == nullptr)
        return false;
    RtmpChunkChannel* extra = nullptr;
    {
        ZQMutexLock lock(m_lock);
        if (m_channel == nullptr) {
            m_channel = channel;
            m_signalled = false;
            if (hasTakeable())
                signalReady();
        } else {
            extra = channel;
        }
    }
    if (extra != nullptr)
        m_engine->writer().closeChannel(extra);
    return true;
}

void RtmpSendQueue::detach()
{
    RtmpChunkChannel* channel = nullptr;
    {
        ZQMutexLock lock(m_lock);
        channel = m_channel;
        m_channel = nullptr;
        m_signalled = false;
    }
    if (channel != nullptr)
        m_engine->writer().closeChannel(channel);
}

RtmpChunkChannel* RtmpSendQueue::channel()
{
    ZQMutexLock lock(m_lock);
    return m_channel;
}

bool RtmpSendQueue::hasTakeable()
{
    for (RtmpMessageBuffer* m = m_head; m != nullptr; m = m->next)
        if (!m_streamQueue || m->streamId != 0)
            return true;
    return false;
}

void RtmpSendQueue::assignStreamId(uint32_t streamId)
{
    {
        ZQMutexLock lock(m_lock);
        for (RtmpMessageBuffer* m = m_head; m != nullptr; m = m->next)
            if (m->streamId == 0)
                m->streamId = streamId;
        if (hasTakeable())
            signalReady();
    }
    if (m_engine != nullptr)
        m_engine->onQueued();
}

void RtmpSendQueue::clear()
{
    ZQMutexLock lock(m_lock);
    while (m_head != nullptr) {
        RtmpMessageBuffer* m = m_head;
        m_head = m->next;
        delete m;
    }
    m_tail = nullptr;
    m_count = 0;
}

uint32_t RtmpSendQueue::count()
{
    ZQMutexLock lock(m_lock);
    return m_count;
}

uint32_t RtmpSendQueue::dropped()
{
    ZQMutexLock lock(m_lock);
    return m_dropped;
}

RtmpMessagePtr RtmpSendQueue::take(void* context, bool* last)
{
    return static_cast<RtmpSendQueue*>(context)->takeNext(last);
}

RtmpMessagePtr RtmpSendQueue::takeNext(bool* last)
{
    ZQMutexLock lock(m_lock);
    RtmpMessageBuffer* previous = nullptr;
    RtmpMessageBuffer* m = m_head;
    for (; m != nullptr; previous = m, m = m->next)
        if (!m_streamQueue || m->streamId != 0)
            break;
    if (m != nullptr) {
        if (previous != nullptr)
            previous->next = m->next;
        else
            m_head = m->next;
        if (m_tail == m)
            m_tail = previous;
        m->next = nullptr;
        --m_count;
    }
    // The writer drops the channel after this message; the next append
    // marks it ready again.
    *last = !hasTakeable();
    if (*last)
        m_signalled = false;
    return RtmpMessagePtr(m);
}
