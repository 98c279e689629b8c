// The send queues of the connection engine.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSendQueue.h"

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"

RtmpSendQueue::RtmpSendQueue(RtmpSession* engine, bool streamQueue) : m_engine(engine), m_streamQueue(streamQueue) {}

RtmpSendQueue::~RtmpSendQueue()
{
    clear();
}

void RtmpSendQueue::append(RtmpMessagePtr message)
{
    if (!message)
        return;
    if ((message->type == RTMP_MSG_AUDIO || message->type == RTMP_MSG_VIDEO) && message->streamId == 0)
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
    }
    if (m_engine != nullptr)
        m_engine->wake();
}

void RtmpSendQueue::assignStreamId(uint32_t streamId)
{
    {
        ZQMutexLock lock(m_lock);
        for (RtmpMessageBuffer* m = m_head; m != nullptr; m = m->next)
            if (m->streamId == 0)
                m->streamId = streamId;
    }
    if (m_engine != nullptr)
        m_engine->wake();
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

RtmpMessagePtr RtmpSendQueue::take(void* context)
{
    return static_cast<RtmpSendQueue*>(context)->takeNext();
}

RtmpMessagePtr RtmpSendQueue::takeNext()
{
    ZQMutexLock lock(m_lock);
    RtmpMessageBuffer* previous = nullptr;
    for (RtmpMessageBuffer* m = m_head; m != nullptr; previous = m, m = m->next) {
        if (m_streamQueue && m->streamId == 0)
            continue;
        if (previous != nullptr)
            previous->next = m->next;
        else
            m_head = m->next;
        if (m_tail == m)
            m_tail = previous;
        m->next = nullptr;
        --m_count;
        return RtmpMessagePtr(m);
    }
    return nullptr;
}
