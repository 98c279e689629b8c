#include "PLQMGUtils/ZQThreadPool.h"

#include <chrono>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQCrashDump.h"
#include "PLQMGUtils/ZQThread.h"

namespace {

constexpr unsigned long kDefaultIdleMilliseconds = 600000;

long long monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ZQThreadPool::ZQThreadPool(int staticThreads, int maxThreads, int maxQueueSize, unsigned long idleMilliseconds,
                           bool blockWhenFull, bool fiberize)
    : m_staticThreads(staticThreads), m_maxThreads(maxThreads), m_maxQueueSize(maxQueueSize > 0 ? maxQueueSize : -1),
      m_idleMilliseconds(idleMilliseconds == 0 ? kDefaultIdleMilliseconds : idleMilliseconds),
      m_blockWhenFull(blockWhenFull), m_fiberize(fiberize)
{
    init();
}

ZQThreadPool::~ZQThreadPool()
{
    if (m_maxThreads > 0) {
        bool shutDown;
        {
            ZQMutexLock lock(m_queueLock);
            shutDown = m_shutdown;
        }
        if (!shutDown) {
            DumpAssertMessage("PLQMGUtils/ZQThreadPool", 86);
            destroy(true, 30000);
        }
    }
    // The workers still use the lock, the signals and the queue until they
    // have left; nothing may be freed before.
    ZQMutexLock lock(m_queueLock);
    waitForWorkers(m_currentSize.load() - otherWorkers(), -1);
    deleteQueued();
}

void ZQThreadPool::init()
{
    if (m_staticThreads <= 0 && m_maxThreads < 1)
        return;
    if (m_maxThreads < 2)
        m_maxThreads = 1;
    if (m_maxThreads < m_staticThreads)
        m_maxThreads = m_staticThreads;
    ZQMutexLock lock(m_queueLock);
    // A thread that fails to start is skipped: the pool runs with fewer.
    for (int i = 0; i < m_staticThreads; ++i)
        startThread(false);
}

bool ZQThreadPool::startThread(bool dynamic)
{
    const unsigned long id =
        zqCreateThread(0, dynamic ? __ThreadDynamicPoolEntry : __ThreadStaticPoolEntry, this, 0);
    if (id == 0)
        return false;
    m_currentSize.fetch_add(1);
    m_threads[id] = id;
    return true;
}

bool ZQThreadPool::addWork(ZQThreadPoolHandler* item)
{
    // No threads at all: a maximum of 0 runs work inline, and so does any
    // other maximum that left the pool without threads, instead of queueing
    // work that nobody would ever run.
    if (m_maxThreads <= 0) {
        item->run();
        delete item;
        return true;
    }
    ZQMutexLock lock(m_queueLock);
    if (m_shutdown || m_destroying)
        return false;
    while (queueFull()) {
        // A worker that waited for room in its own pool could wait for
        // itself: it is refused like a caller of a pool that never blocks.
        if (!m_blockWhenFull || isPoolThread())
            return false;
        ++m_waiting;
        m_notFull.waitForCondition(m_queueLock);
        --m_waiting;
        if (m_shutdown || m_destroying) {
            // One signal wakes one producer: pass it on to the next.
            if (m_waiting > 0)
                m_notFull.signalCondition();
            return false;
        }
    }
    m_queue.push_back(item);
    // Room left and another producer waiting: wake it too.
    if (m_waiting > 0 && !queueFull())
        m_notFull.signalCondition();
    if (m_working < m_currentSize.load() || m_queue.size() == 1)
        m_notEmpty.signalCondition();
    return true;
}

bool ZQThreadPool::addDynamicThread()
{
    if (m_working != m_currentSize.load())
        return false;
    if (m_currentSize.load() >= m_maxThreads || m_queue.empty())
        return false;
    return startThread(true);
}

int ZQThreadPool::__ThreadStaticPoolEntry(void* pool)
{
    return static_cast<ZQThreadPool*>(pool)->workerLoop(false);
}

int ZQThreadPool::__ThreadDynamicPoolEntry(void* pool)
{
    return static_cast<ZQThreadPool*>(pool)->workerLoop(true);
}

void ZQThreadPool::launchThreadRun(ZQThreadPoolHandler* item)
{
    ZQCrashGuard guard;
    item->run();
    delete item;
}

int ZQThreadPool::workerLoop(bool dynamic) NO_THREAD_SAFETY_ANALYSIS
{
    m_queueLock.lockMutex();
    for (bool first = true;; first = false) {
        if (!first)
            --m_working;
        while (m_queue.empty() && !m_shutdown) {
            if (m_waiting > 0)
                m_notFull.signalCondition();
            if (!dynamic) {
                m_notEmpty.waitForCondition(m_queueLock);
                continue;
            }
            // A wake-up that finds the queue still empty starts a new idle
            // period; only a full idle period without work ends the thread.
            if (m_notEmpty.waitForCondition(m_queueLock, static_cast<long>(m_idleMilliseconds)) == 2 &&
                m_queue.empty() && !m_shutdown) {
                leave(false);
                return 0;
            }
        }
        if (m_shutdown) {
            // Pass the wake-up on so the next idle worker sees it too.
            leave(true);
            return 0;
        }
        ZQThreadPoolHandler* item = m_queue.front();
        m_queue.pop_front();
        if (m_queue.empty())
            m_empty.signalCondition();
        ++m_working;
        if (m_waiting > 0)
            m_notFull.signalCondition();
        addDynamicThread();
        // One signal wakes one waiter: when more work waits and a thread is
        // idle, wake it rather than leave the work to busy threads.
        if (!m_queue.empty() && m_working < m_currentSize.load())
            m_notEmpty.signalCondition();
        m_queueLock.unlockMutex();
        try {
            launchThreadRun(item);
        } catch (...) {
            // The exception ends this thread; leave the pool first so that
            // destroy and the destructor do not wait for it.
            delete item;
            m_queueLock.lockMutex();
            --m_working;
            leave(true);
            throw;
        }
        m_queueLock.lockMutex();
    }
}

void ZQThreadPool::leave(bool passSignalOn)
{
    if (passSignalOn)
        m_notEmpty.signalCondition();
    m_threads.erase(zqGetThreadID());
    m_currentSize.fetch_sub(1);
    m_threadExit.signalCondition();
    m_queueLock.unlockMutex();
}

bool ZQThreadPool::destroy(bool waitForQueue, unsigned long waitMilliseconds)
{
    if (m_maxThreads <= 0)
        return m_currentSize.load() == 0;
    {
        ZQMutexLock lock(m_queueLock);
        if (m_shutdown || m_destroying)
            return false;
        m_destroying = true;
        // Producers waiting for room are refused from now on.
        if (m_waiting > 0)
            m_notFull.signalCondition();
        // Only other workers can drain the queue: a worker that destroys
        // its own pool would wait for itself.
        if (waitForQueue) {
            while (!m_queue.empty() && otherWorkers() > 0)
                m_empty.waitForCondition(m_queueLock);
        }
        m_shutdown = true;
    }
    const unsigned long steps = waitMilliseconds / 1000 + (waitMilliseconds % 1000 != 0 ? 1 : 0);
    const long long deadline = monotonicMs() + static_cast<long long>(steps) * 1000;
    m_notEmpty.signalCondition();
    ZQMutexLock lock(m_queueLock);
    waitForWorkers(0, deadline);
    deleteQueued();
    return m_currentSize.load() == 0;
}

bool ZQThreadPool::queueFull() const
{
    return m_maxQueueSize > 0 && static_cast<int>(m_queue.size()) >= m_maxQueueSize;
}

bool ZQThreadPool::isPoolThread() const
{
    return m_threads.count(zqGetThreadID()) != 0;
}

long ZQThreadPool::otherWorkers()
{
    const long running = m_currentSize.load();
    return isPoolThread() ? running - 1 : running;
}

void ZQThreadPool::waitForWorkers(long remaining, long long deadlineMs)
{
    while (m_currentSize.load() > remaining) {
        if (deadlineMs < 0) {
            m_threadExit.waitForCondition(m_queueLock);
            continue;
        }
        const long long left = deadlineMs - monotonicMs();
        if (left <= 0)
            break;
        m_threadExit.waitForCondition(m_queueLock, static_cast<long>(left));
    }
}

void ZQThreadPool::deleteQueued()
{
    for (ZQThreadPoolHandler* item : m_queue)
        delete item;
    m_queue.clear();
}
