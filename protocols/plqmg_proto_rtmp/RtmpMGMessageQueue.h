// Queues between the RTMP connections' handlers and the plug-in's one
// message thread. A handler posts a message into its connection's message
// queue, which then pushes a task (the connection's URL and category) into
// the process-wide task queue; the message thread pops the task, finds the
// service that owns the connection and lets it read its queue.
#ifndef KVR_PROTO_RTMP_RTMPMGMESSAGEQUEUE_H
#define KVR_PROTO_RTMP_RTMPMGMESSAGEQUEUE_H

#include <deque>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/RtmpMGMessage.h"

// Category of a task made by the configuration command: routed to the
// connection manager itself.
constexpr int kMGTaskCategoryManager = 5;

class MGMessageTask : public ZQObject {
public:
    MGMessageTask(const ZQString& taskKey, int taskCategory) : key(taskKey), category(taskCategory) {}
    const ZQString key;
    const int category;
};

class MGMessageTaskPtr : public ZQPtr<MGMessageTask> {
public:
    MGMessageTaskPtr(MGMessageTask* task = nullptr) : ZQPtr<MGMessageTask>(task) {}
    MGMessageTaskPtr(const MGMessageTaskPtr& other) = default;
    MGMessageTaskPtr& operator=(const MGMessageTaskPtr& other) = default;
    ~MGMessageTaskPtr() override = default;
};

class MGMessageTaskQueue : public ZQObject {
public:
    // The process's one task queue, made on first use and never freed.
    static MGMessageTaskQueue* getInstance();

    void push(const MGMessageTaskPtr& task);
    // The first task, or none.
    MGMessageTaskPtr pop();
    bool empty();
    // Returns at once when a task is queued, else waits for one at most
    // that long.
    void wait(long milliseconds);

private:
    ZQThreadOnlyMutex m_lock;
    std::deque<MGMessageTaskPtr> m_tasks GUARDED_BY(m_lock);
    ZQConditionSignal m_signal;
};

class RtmpMGMessageQueue : public ZQObject {
public:
    // Appends the message, then a task for it into the task queue.
    void post(const RtmpMGMessagePtr& message, const ZQString& key, int category);
    // The first message, or none.
    RtmpMGMessagePtr pop();

private:
    ZQThreadOnlyMutex m_lock;
    std::deque<RtmpMGMessagePtr> m_messages GUARDED_BY(m_lock);
};

class RtmpMGMessageQueuePtr : public ZQPtr<RtmpMGMessageQueue> {
public:
    RtmpMGMessageQueuePtr(RtmpMGMessageQueue* queue = nullptr) : ZQPtr<RtmpMGMessageQueue>(queue) {}
    RtmpMGMessageQueuePtr(const RtmpMGMessageQueuePtr& other) = default;
    RtmpMGMessageQueuePtr& operator=(const RtmpMGMessageQueuePtr& other) = default;
    ~RtmpMGMessageQueuePtr() override = default;
};

#endif
