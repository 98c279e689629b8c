/*
 * Hands messages from connection handlers to a reader through two levels of locked first-in,
 * first-out queues. Posting stores the message in its own queue, then pushes a task into the
 * shared one, which signals a waiter. Both pops answer an empty pointer when nothing is queued.
 */
#include "protocols/plqmg_proto_rtmp/RtmpMGMessageQueue.h"

#include <new>

MGMessageTaskQueue* MGMessageTaskQueue::getInstance()
{
    static MGMessageTaskQueue* instance = [] {
        auto* queue = new MGMessageTaskQueue();
        queue->_use();
        return queue;
    }();
    return instance;
}

void MGMessageTaskQueue::push(const MGMessageTaskPtr& task)
{
    ZQMutexLock guard(m_lock);
    m_tasks.push_back(task);
    m_signal.signalCondition();
}

MGMessageTaskPtr MGMessageTaskQueue::pop()
{
    ZQMutexLock guard(m_lock);
    if (m_tasks.empty())
        return MGMessageTaskPtr();
    MGMessageTaskPtr task = m_tasks.front();
    m_tasks.pop_front();
    return task;
}

bool MGMessageTaskQueue::empty()
{
    ZQMutexLock guard(m_lock);
    return m_tasks.empty();
}

void MGMessageTaskQueue::wait(long milliseconds)
{
    // The test and push share this lock, so a task pushed in between is not missed. A timeout can
    // end the wait without a task.
    ZQMutexLock guard(m_lock);
    if (m_tasks.empty())
        m_signal.waitForCondition(m_lock, milliseconds);
}

void RtmpMGMessageQueue::post(const RtmpMGMessagePtr& message, const ZQString& key, int category)
{
    {
        // The message goes in before its task, so the task cannot be popped first. This lock is
        // released before the task queue's is taken.
        ZQMutexLock guard(m_lock);
        m_messages.push_back(message);
    }
    MGMessageTask* task = new (std::nothrow) MGMessageTask(key, category);
    if (task != nullptr)
        MGMessageTaskQueue::getInstance()->push(MGMessageTaskPtr(task));
}

RtmpMGMessagePtr RtmpMGMessageQueue::pop()
{
    ZQMutexLock guard(m_lock);
    if (m_messages.empty())
        return RtmpMGMessagePtr();
    RtmpMGMessagePtr message = m_messages.front();
    m_messages.pop_front();
    return message;
}
