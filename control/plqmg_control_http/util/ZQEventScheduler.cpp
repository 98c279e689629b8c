#include "control/plqmg_control_http/util/ZQEventScheduler.h"

#include <cstdlib>
#include <map>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQCronEntry.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/util/ZQTrackedThread.h"

struct ZQScheduleEntry {
    int32_t id = -1;
    double due = ZQTime::getCurrentTime();
    ZQCronEntry cron{ZQString()};
    double period = 0;
    IZQScheduleHandlerPtr handler;
    bool periodic = false;
    bool armed = false;
    bool cancelled = false;
    int32_t tag = 0;

    // Hands the handler to the pool (or runs it without one) and computes
    // the next due time; false when the entry is to be dropped.
    bool fire(ZQThreadPool* pool);
};

namespace {

// One firing carried to a work pool.
class ZQEventWork : public ZQThreadPoolHandler {
public:
    explicit ZQEventWork(const IZQScheduleHandlerPtr& handler) : m_handler(handler) {}
    void run() override { m_handler->handle(); }

private:
    IZQScheduleHandlerPtr m_handler;
};

const int kStopPasses = 60;

}  // namespace

bool ZQScheduleEntry::fire(ZQThreadPool* pool)
{
    if (pool != nullptr) {
        auto* work = new ZQEventWork(handler);
        if (!pool->addWork(work)) {
            delete work;
            return false;
        }
    } else {
        handler->handle();
    }
    if (cancelled)
        return false;
    const double now = ZQTime::getCurrentTime();
    if (period > 0) {
        due = now + period;
    } else {
        ZQTime next;
        if (cron.getNextMatchingDate(ZQTime(now), next))
            due = next.getTime();
    }
    return periodic;
}

struct ZQEventSchedulerImpl::State {
    std::multimap<double, ZQScheduleEntry*> entries;
    ZQConditionSignal wake;
    ZQConditionSignal ended;
    bool endedFlag = false;
    bool threadStarted = false;
    ZQThreadOnlyMutex threadLock;
    ZQThreadOnlyMutex queueLock;
    bool stopFlag = false;
    int32_t nextId = 1;
    int32_t idLimit = 2;
    int32_t wrap = 1;
    ZQThreadPool* pool = nullptr;

    void insert(ZQScheduleEntry* e) { entries.emplace(e->due, e); }
    void clear()
    {
        for (auto& [due, e] : entries)
            delete e;
        entries.clear();
    }
};

ZQEventSchedulerImpl::ZQEventSchedulerImpl() : m_state(new State) {}

ZQEventSchedulerImpl::~ZQEventSchedulerImpl()
{
    stop();
    if (m_state->pool != nullptr && m_state->pool->destroy(true, 10000))
        delete m_state->pool;
    // A pool whose threads still run after the wait stays allocated.
    m_state->pool = nullptr;
}

bool ZQEventSchedulerImpl::start(int32_t maxThreads, int32_t staticThreads, int32_t idLimit)
{
    State& s = *m_state;
    {
        ZQMutexLock lock(s.queueLock);
        s.idLimit = idLimit;
        s.wrap = 256;
    }
    if (s.pool != nullptr) {
        if (s.pool->destroy(true, 10000))
            delete s.pool;
        s.pool = nullptr;
    }
    std::shared_ptr<ZQEventSchedulerImpl> self = weak_from_this().lock();
    auto* arg = self ? new std::shared_ptr<ZQEventSchedulerImpl>(self) : nullptr;
    if (arg == nullptr || zqStartTrackedThread(&ZQEventSchedulerImpl::threadMain, arg) == 0) {
        delete arg;
        ZQMutexLock lock(s.queueLock);
        s.stopFlag = true;
        return false;
    }
    {
        ZQMutexLock lock(s.threadLock);
        s.threadStarted = true;
    }
    if (maxThreads >= 1) {
        ZQThreadPool* pool = new ZQThreadPool(staticThreads > 1 ? staticThreads : 1, maxThreads, -1, 0, false, true);
        ZQMutexLock lock(s.queueLock);
        s.pool = pool;
    }
    ZQMutexLock lock(s.queueLock);
    return !s.stopFlag;
}

int ZQEventSchedulerImpl::threadMain(void* arg)
{
    auto* self = static_cast<std::shared_ptr<ZQEventSchedulerImpl>*>(arg);
    (*self)->run();
    delete self;
    return 0;
}

void ZQEventSchedulerImpl::run()
{
    State& s = *m_state;
    for (;;) {
        std::vector<ZQScheduleEntry*> due;
        ZQThreadPool* pool;
        {
            ZQMutexLock lock(s.queueLock);
            if (s.stopFlag)
                break;
            double now = ZQTime::getCurrentTime();
            int result = 2;
            while (s.entries.empty() && !s.stopFlag) {
                result = s.wake.waitForCondition(s.queueLock, -1L);
                if (!s.entries.empty())
                    now = ZQTime::getCurrentTime();
            }
            if (!s.stopFlag && s.entries.begin()->first > now) {
                result = s.wake.waitForCondition(s.queueLock, long((s.entries.begin()->first - now) * 1000));
                now = ZQTime::getCurrentTime();
            }
            if (s.stopFlag)
                break;
            if (result != 2)
                continue;
            while (!s.entries.empty()) {
                auto it = s.entries.begin();
                ZQScheduleEntry* e = it->second;
                if (e->armed && e->due <= now) {
                    due.push_back(e);
                    s.entries.erase(it);
                } else if (e->cancelled) {
                    delete e;
                    s.entries.erase(it);
                } else {
                    break;
                }
            }
            pool = s.pool;
        }
        for (ZQScheduleEntry* e : due) {
            if (!e->fire(pool)) {
                delete e;
                continue;
            }
            ZQMutexLock lock(s.queueLock);
            if (s.stopFlag)
                delete e;
            else
                s.insert(e);
        }
    }
    {
        ZQMutexLock lock(s.threadLock);
        s.endedFlag = true;
    }
    s.ended.signalCondition();
}

bool ZQEventSchedulerImpl::stop()
{
    State& s = *m_state;
    {
        ZQMutexLock lock(s.queueLock);
        if (!s.stopFlag) {
            s.stopFlag = true;
            s.wake.signalCondition();
        }
    }
    bool ended;
    {
        ZQMutexLock lock(s.threadLock);
        for (int pass = 0; s.threadStarted && !s.endedFlag && pass < kStopPasses; ++pass)
            s.ended.waitForCondition(s.threadLock, plq::util::TimeSpan::seconds());
        ended = !s.threadStarted || s.endedFlag;
    }
    ZQMutexLock lock(s.queueLock);
    s.clear();
    return ended;
}

int32_t ZQEventSchedulerImpl::add(ZQScheduleEntry* entry)
{
    State& s = *m_state;
    ZQMutexLock lock(s.queueLock);
    if (s.stopFlag || !entry->armed) {
        delete entry;
        return -1;
    }
    entry->id = s.nextId;
    s.insert(entry);
    s.wake.signalCondition();
    s.nextId = s.nextId == s.idLimit ? s.wrap : s.nextId + 1;
    return entry->id;
}

int32_t ZQEventSchedulerImpl::schedule(const ZQString& cron, int32_t tag, IZQScheduleHandlerPtr handler)
{
    auto* e = new ZQScheduleEntry;
    e->cron = ZQCronEntry(cron);
    e->handler = handler;
    e->tag = tag;
    e->armed = e->cron.isValid() && handler;
    if (e->armed) {
        ZQTime next;
        e->armed = e->cron.getNextMatchingDate(ZQTime(e->due), next);
        e->due = next.getTime();
        e->periodic = true;
    }
    return add(e);
}

int32_t ZQEventSchedulerImpl::schedule(bool periodic, int32_t tag, double delayMs, IZQScheduleHandlerPtr handler)
{
    auto* e = new ZQScheduleEntry;
    e->period = delayMs / 1000;
    e->due += e->period;
    e->periodic = periodic;
    e->handler = handler;
    e->tag = tag;
    // A periodic entry without a positive period would fire on every turn.
    e->armed = handler && !(periodic && delayMs <= 0);
    return add(e);
}

int32_t ZQEventSchedulerImpl::schedule(const ZQTime& time, IZQScheduleHandlerPtr handler, int32_t tag)
{
    auto* e = new ZQScheduleEntry;
    e->due = time.getTime();
    e->handler = handler;
    e->tag = tag;
    e->armed = bool(handler);
    return add(e);
}

bool ZQEventSchedulerImpl::cancel(int32_t queueId)
{
    State& s = *m_state;
    ZQMutexLock lock(s.queueLock);
    if (s.stopFlag)
        return false;
    for (auto& [due, e] : s.entries) {
        if (e->id == queueId && !e->cancelled) {
            e->cancelled = true;
            e->armed = false;
            s.wake.signalCondition();
            return true;
        }
    }
    return false;
}

bool ZQEventSchedulerImpl::cancelByTag(int32_t tag)
{
    State& s = *m_state;
    ZQMutexLock lock(s.queueLock);
    if (s.stopFlag)
        return false;
    bool any = false;
    for (auto& [due, e] : s.entries) {
        if (e->tag == tag) {
            e->cancelled = true;
            e->armed = false;
            any = true;
        }
    }
    if (any)
        s.wake.signalCondition();
    return true;
}

ZQEventScheduler::ZQEventScheduler(int16_t queues) : m_count(queues < 1 ? 1 : queues)
{
    for (int i = 0; i < m_count; ++i)
        m_queues.push_back(std::make_shared<ZQEventSchedulerImpl>());
}

ZQEventScheduler::~ZQEventScheduler()
{
    stop();
}

bool ZQEventScheduler::start(int32_t maxThreads, int32_t staticThreads)
{
    for (auto& q : m_queues) {
        if (!q->start(maxThreads, staticThreads, 2147483647 / m_count))
            return false;
    }
    return true;
}

bool ZQEventScheduler::stop()
{
    bool all = true;
    for (auto& q : m_queues)
        all = q->stop() && all;
    return all;
}

int ZQEventScheduler::pick(int queue) const
{
    return queue == -1 ? rand() % m_count : (queue % m_count + m_count) % m_count;
}

int32_t ZQEventScheduler::encode(int queue, int32_t queueId) const
{
    if (queueId < 0)
        return -1;
    return int32_t((int64_t(m_count) * queueId + queue) & 0x7FFFFFFF);
}

int32_t ZQEventScheduler::schedule(const ZQString& cron, int32_t tag, int queue, IZQScheduleHandlerPtr handler)
{
    const int q = pick(queue);
    return encode(q, m_queues[size_t(q)]->schedule(cron, tag, handler));
}

int32_t ZQEventScheduler::schedule(bool periodic, int32_t tag, int queue, double delayMs,
                                   IZQScheduleHandlerPtr handler)
{
    const int q = pick(queue);
    return encode(q, m_queues[size_t(q)]->schedule(periodic, tag, delayMs, handler));
}

int32_t ZQEventScheduler::schedule(bool periodic, int32_t tag, int queue, plq::util::TimeSpan delay,
                                   IZQScheduleHandlerPtr handler)
{
    return schedule(periodic, tag, queue, double(delay.asHectonanos() / 10 / 1000), handler);
}

int32_t ZQEventScheduler::schedule(const ZQTime& time, IZQScheduleHandlerPtr handler, int32_t tag, int queue)
{
    const int q = pick(queue);
    return encode(q, m_queues[size_t(q)]->schedule(time, handler, tag));
}

int32_t ZQEventScheduler::schedule(int32_t tag, int queue, plq::util::Time time, IZQScheduleHandlerPtr handler)
{
    const double seconds = double((time - plq::util::Time::unixEpoch()).asHectonanos()) / 1e7;
    return schedule(ZQTime(seconds), handler, tag, queue);
}

bool ZQEventScheduler::cancel(int32_t id)
{
    if (id <= 0)
        return false;
    return m_queues[size_t(id % m_count)]->cancel(id / m_count);
}
