// ZQEventScheduler: runs handler objects at an absolute time, after a delay
// (once or periodically) or at the minutes of a cron schedule. It is a fixed
// array of N queues; each keeps its entries by due time, has one thread that
// sleeps until the earliest entry is due, and a work pool on which due
// handlers run (or, with a maximum of 0 pool threads, the queue's thread).
//
// Ids: the scheduler's id of an entry is (N x queue id + queue index) AND
// 0x7FFFFFFF; cancel decodes it. Every returned id is at least 1; -1 means
// refused.
//
// Threads: any thread may schedule and cancel. No scheduler lock is held
// while a handler runs or is handed to a pool. A queue's state is shared
// with its thread, so a thread that outlives stop's wait never touches freed
// memory.
#ifndef KVR_CONTROL_UTIL_ZQEVENTSCHEDULER_H
#define KVR_CONTROL_UTIL_ZQEVENTSCHEDULER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQTime.h"

class IZQScheduleHandler : public ZQObject {
public:
    virtual void handle() = 0;
};

class IZQScheduleHandlerPtr : public ZQPtr<IZQScheduleHandler> {
public:
    IZQScheduleHandlerPtr(IZQScheduleHandler* ptr = nullptr) : ZQPtr<IZQScheduleHandler>(ptr) {}
    IZQScheduleHandlerPtr(const IZQScheduleHandlerPtr& other) = default;
    IZQScheduleHandlerPtr& operator=(const IZQScheduleHandlerPtr& other) = default;
    ~IZQScheduleHandlerPtr() override = default;
};

struct ZQScheduleEntry;
class ZQThreadPool;

// One queue: its entries by due time, its thread and its pool. Ids here are
// the queue's own (1, 2, ... limit - 1, then from 256 again).
class ZQEventSchedulerImpl : public std::enable_shared_from_this<ZQEventSchedulerImpl> {
public:
    ZQEventSchedulerImpl();
    ~ZQEventSchedulerImpl();
    ZQEventSchedulerImpl(const ZQEventSchedulerImpl&) = delete;
    ZQEventSchedulerImpl& operator=(const ZQEventSchedulerImpl&) = delete;

    // Starts the thread and, with maxThreads >= 1, the pool; false (the queue
    // then refuses every entry) when either cannot be made.
    bool start(int32_t maxThreads, int32_t staticThreads, int32_t idLimit);
    // Refuses further entries, waits up to 60 s for the thread (not at all
    // when it never started) and destroys the queued entries; true when no
    // thread is left running.
    bool stop();

    int32_t schedule(const ZQString& cron, int32_t tag, IZQScheduleHandlerPtr handler);
    int32_t schedule(bool periodic, int32_t tag, double delayMs, IZQScheduleHandlerPtr handler);
    int32_t schedule(const ZQTime& time, IZQScheduleHandlerPtr handler, int32_t tag);
    bool cancel(int32_t queueId);
    bool cancelByTag(int32_t tag);

private:
    struct State;
    static int threadMain(void* arg);
    void run();
    int32_t add(ZQScheduleEntry* entry);

    std::unique_ptr<State> m_state;
};

class ZQEventScheduler {
public:
    // N queues; a count below 1 is taken as 1.
    explicit ZQEventScheduler(int16_t queues);
    ~ZQEventScheduler();
    ZQEventScheduler(const ZQEventScheduler&) = delete;
    ZQEventScheduler& operator=(const ZQEventScheduler&) = delete;

    // Starts the queues in order; false at the first that fails.
    bool start(int32_t maxThreads, int32_t staticThreads);
    // Stops every queue; true when every started queue's thread ended within
    // 60 s. Queues never started return at once.
    bool stop();

    // Queue index -1 picks a queue at random, any other index mod N.
    int32_t schedule(const ZQString& cron, int32_t tag, int queue, IZQScheduleHandlerPtr handler);
    // A periodic entry needs a delay above 0 ms.
    int32_t schedule(bool periodic, int32_t tag, int queue, double delayMs, IZQScheduleHandlerPtr handler);
    int32_t schedule(bool periodic, int32_t tag, int queue, plq::util::TimeSpan delay,
                     IZQScheduleHandlerPtr handler);
    int32_t schedule(const ZQTime& time, IZQScheduleHandlerPtr handler, int32_t tag, int queue);
    int32_t schedule(int32_t tag, int queue, plq::util::Time time, IZQScheduleHandlerPtr handler);

    bool cancel(int32_t id);

    int queueCount() const { return m_count; }
    // Queue i (0 <= i < N), for callers that decode ids themselves.
    ZQEventSchedulerImpl& getQueue(int i) const { return *m_queues[size_t(i)]; }

private:
    int pick(int queue) const;
    int32_t encode(int queue, int32_t queueId) const;

    int m_count;
    std::vector<std::shared_ptr<ZQEventSchedulerImpl>> m_queues;
};

#endif
