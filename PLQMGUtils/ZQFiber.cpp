#include "PLQMGUtils/ZQFiber.h"

#include "PLQMGUtils/ZQAssert.h"
#include "platform/zqUcontext.h"

namespace {

constexpr TLSID_t kSlotRunningFiber = 5;
constexpr TLSID_t kSlotOwnFiber = 6;
constexpr TLSID_t kSlotWorker = 7;

// Interlocked: raised by every constructor, lowered by every destructor.
ZQAtomicCounter g_liveFibers;

// Destructor of slot 6: the thread gives up its own fiber when the slot is
// cleared, whether the thread ends through zqCreateThread's wrapper or any
// other way.
void freeOwnFiber(void* fiber)
{
    zqFreeThreadFiber(static_cast<zqFiber*>(fiber));
}

} // namespace

uint32_t PLQFiber::s_uStackSize = 262144;
uint32_t PLQFiber::s_uCommitSize = 4096;
PLQFiberPool* PLQFiber::s_pFiberPool = nullptr;
bool ZQThread::s_bUseFibers = true;

// ------------------------------------------------------------------ fiber

PLQFiber::PLQFiber()
    : m_resumed(false),
      m_master(nullptr),
      m_slave(nullptr),
      m_reserved{0, 0},
      m_killed(false),
      m_exception(false),
      m_runningThread(0),
      m_lastThread(0),
      m_waitObject(nullptr),
      m_start(nullptr),
      m_startData(nullptr),
      m_work(nullptr),
      m_workData(nullptr),
      m_generation(1),
      m_state(eRunStateNew)
{
    g_liveFibers.increment();
}

PLQFiber::~PLQFiber()
{
    g_liveFibers.decrement();
    zqDeleteFiber(m_slave);
}

int32_t PLQFiber::getLiveCount()
{
    return g_liveFibers.get();
}

zqFiber* PLQFiber::getCurrentFiber()
{
    return zqGetCurrentFiber();
}

PLQFiber* PLQFiber::getRunningFiber()
{
    return static_cast<PLQFiber*>(zqGetThreadSpecific(kSlotRunningFiber));
}

void PLQFiber::__destroyContext(void* fiber)
{
    if (fiber != nullptr)
        static_cast<PLQFiber*>(fiber)->_release();
}

int PLQFiber::launchResume(void* fiber)
{
    PLQFiber* self = static_cast<PLQFiber*>(fiber);
    self->resume();
    // The reference the fiber mutex took when it queued the fiber.
    self->_release();
    return 0;
}

void PLQFiber::fiberize()
{
    if (zqGetThreadSpecific(kSlotOwnFiber) == nullptr) {
        zqFiber* own = zqConvertThreadToFiber(nullptr);
        if (own != nullptr)
            zqSetThreadSpecific(kSlotOwnFiber, own, &freeOwnFiber);
    }
    m_master = zqGetCurrentFiber();
}

void PLQFiber::markTLS()
{
    _use();
    zqSetThreadSpecific(kSlotRunningFiber, this, &PLQFiber::__destroyContext);
}

void PLQFiber::clearTLS()
{
    zqSetThreadSpecific(kSlotRunningFiber, nullptr, nullptr);
}

void PLQFiber::fiberStart(void* self)
{
    PLQFiber* fiber = static_cast<PLQFiber*>(self);
    fiber->m_start(fiber->m_startData);
    // A fiber never returns from its stack; once its function is done it
    // only ever goes back to whoever resumes it.
    for (;;) {
        fiber->m_killed = true;
        fiber->suspend();
    }
}

void PLQFiber::enterSlave()
{
    if (m_slave != nullptr && m_master != nullptr)
        zqSwitchToFiber(m_slave);
}

bool PLQFiber::_run(uint32_t commitSize, uint32_t stackSize, StartFunc start, void* data)
{
    ZQMutexLock lock(m_guard);
    fiberize();
    m_runningThread = static_cast<unsigned>(zqGetThreadID());
    markTLS();
    m_state = eRunStateRunning;
    m_start = start;
    m_startData = data;
    m_slave = zqCreateFiber(commitSize, stackSize, &PLQFiber::fiberStart, this);
    enterSlave();
    const bool created = m_slave != nullptr;
    m_lastThread = m_runningThread;
    m_runningThread = 0;
    clearTLS();
    return created;
}

bool PLQFiber::_run(StartFunc start, void* data)
{
    return _run(s_uCommitSize, s_uStackSize, start, data);
}

void PLQFiber::_resume()
{
    m_resumeCount.increment();
    if (m_exception) {
        threadStyleResume();
        return;
    }
    fiberize();
    m_runningThread = static_cast<unsigned>(zqGetThreadID());
    markTLS();
    m_state = eRunStateRunning;
    if (!m_killed)
        enterSlave();
    m_lastThread = m_runningThread;
    m_runningThread = 0;
    clearTLS();
}

void PLQFiber::run(StartFunc work, void* data)
{
    ZQMutexLock lock(m_guard);
    m_work = work;
    m_workData = data;
    _resume();
}

void PLQFiber::resume()
{
    ZQMutexLock lock(m_guard);
    _resume();
}

bool PLQFiber::suspend()
{
    if (zqGetThreadLockCount() != 0)
        DumpAssertMessage("PLQMGUtils/PLQFiber", 357);
    m_suspendCount.increment();
    if (m_exception)
        return threadStyleSuspend();
    if (m_master == nullptr || m_slave == nullptr || zqGetCurrentFiber() != m_slave)
        return true;
    zqSwitchToFiber(m_master);
    return true;
}

bool PLQFiber::restore()
{
    if (m_exception) {
        resume();
        return true;
    }
    if (zqCreateThread(0, &PLQFiber::launchResume, this, 0) == 0) {
        // No thread to continue on: the next waiter gets the mutex and this
        // fiber's queue reference is given back.
        DumpAssertMessage("PLQMGUtils/PLQFiber", 420);
        _release();
        return false;
    }
    return true;
}

void PLQFiber::setState(eRunState state)
{
    m_state = state;
}

void PLQFiber::setWaitObject(IMutex* mutex)
{
    m_waitObject = mutex;
}

void PLQFiber::complete()
{
    m_killed = true;
    suspend();
}

void PLQFiber::setException(bool on)
{
    m_exception = on;
}

void PLQFiber::reinit()
{
    ++m_generation;
    m_runningThread = 0;
    m_lastThread = 0;
    m_state = eRunStateNew;
    m_waitObject = nullptr;
    m_exception = false;
    m_killed = false;
}

// The guard is held by whoever ran the fiber; the wait lets go of it.
bool PLQFiber::threadStyleSuspend() NO_THREAD_SAFETY_ANALYSIS
{
    ZQMutexLock lock(m_guard);
    m_state = eRunStateSuspended;
    while (!m_resumed)
        m_wake.waitForCondition(m_guard);
    m_resumed = false;
    m_state = eRunStateRunning;
    return true;
}

void PLQFiber::threadStyleResume()
{
    m_resumed = true;
    m_wake.signalCondition();
}

// ------------------------------------------------------------------- pool

PLQFiberPool::PLQFiberPool(uint32_t ceiling) : m_stopped(false), m_ceiling(ceiling)
{
}

PLQFiberPool::PLQFiberPool(const PLQFiberPool& other) : m_stopped(false), m_ceiling(other.m_ceiling)
{
}

PLQFiberPool& PLQFiberPool::operator=(const PLQFiberPool& other)
{
    ZQMutexLock lock(m_lock);
    m_ceiling = other.m_ceiling;
    return *this;
}

PLQFiberPool::~PLQFiberPool()
{
    stop();
    ZQMutexLock lock(m_lock);
    // Fibers still out release themselves into this pool at the end of
    // their pass, so it must not go before they are back.
    while (m_busyCount.get() > 0)
        m_noneBusy.waitForCondition(m_lock, 1000);
    dropIdle(m_idleCount.get());
}

PLQFiberPtr PLQFiberPool::acquire()
{
    ZQMutexLock lock(m_lock);
    if (m_stopped)
        return PLQFiberPtr();
    PLQFiberPtr fiber;
    if (m_idle.empty()) {
        if (PLQFiber::getLiveCount() >= static_cast<int32_t>(m_ceiling))
            return PLQFiberPtr();
        fiber = PLQFiberPtr(new PLQFiber);
        if (!fiber->_run(PLQFiber::s_uCommitSize, PLQFiber::s_uStackSize, &PLQFiberPool::launchPoolRun, this))
            return PLQFiberPtr();
    } else {
        fiber = m_idle.front();
        m_idle.pop_front();
        m_idleCount.decrement();
    }
    m_busyCount.increment();
    return fiber;
}

void PLQFiberPool::release(PLQFiber* fiber)
{
    ZQMutexLock lock(m_lock);
    fiber->reinit();
    m_idle.push_back(PLQFiberPtr(fiber));
    m_idleCount.increment();
    if (m_busyCount.decrement() <= 0)
        m_noneBusy.signalCondition();
}

void PLQFiberPool::dropIdle(int32_t n)
{
    // A dropped fiber goes, with its stack, when its last reference does.
    for (int32_t i = 0; i < n && !m_idle.empty(); ++i) {
        m_idle.front()->_kill();
        m_idle.pop_front();
        m_idleCount.decrement();
    }
}

void PLQFiberPool::doGC()
{
    ZQMutexLock lock(m_lock);
    int32_t idle = m_idleCount.get();
    int32_t busy = m_busyCount.get();
    if (idle > 10 && idle > busy && idle > 4 * busy)
        dropIdle(idle - 4 * busy);
}

bool PLQFiberPool::stop()
{
    ZQMutexLock lock(m_lock);
    if (m_stopped)
        return true;
    m_stopped = true;
    for (int waited = 0; m_busyCount.get() > 0 && waited < 10000; waited += 1000)
        m_noneBusy.waitForCondition(m_lock, 1000);
    return false;
}

void PLQFiberPool::launchPoolRun(void* pool)
{
    static_cast<PLQFiberPool*>(pool)->run();
}

void PLQFiberPool::run()
{
    // Only raw pointers live on the fiber's stack: a parked fiber may be
    // deleted without ever coming back here.
    PLQFiber* fiber = PLQFiber::getRunningFiber();
    if (fiber == nullptr)
        return;
    for (;;) {
        {
            ZQMutexLock lock(m_lock);
            if (m_stopped)
                break;
        }
        fiber->suspend();
        // Resumed by run, possibly on another thread.
        PLQFiber::StartFunc work = fiber->getWorkFunc();
        if (work != nullptr)
            work(fiber->getWorkData());
        release(fiber);
    }
    fiber->_kill();
    fiber->suspend();
}

// ------------------------------------------------------------ fiber mutex

ZQFiberMutex::ZQFiberMutex() : m_owner(nullptr), m_previousOwner(nullptr), m_recursion(0)
{
    zqCsInit(&m_cs);
    m_head.m_linkNext = &m_tail;
    m_tail.m_linkPrev = &m_head;
}

ZQFiberMutex::~ZQFiberMutex()
{
    zqCsDestroy(&m_cs);
}

void ZQFiberMutex::SetSpinCount(long spinCount)
{
    zqCsSetSpinCount(&m_cs, spinCount);
}

int ZQFiberMutex::getQueuedCount()
{
    zqEnterCriticalSection(&m_cs);
    int count = 0;
    for (IWorker* w = m_head.m_linkNext; w != &m_tail; w = w->m_linkNext)
        ++count;
    zqLeaveCriticalSection(&m_cs);
    return count;
}

IWorker* ZQFiberMutex::getQueuedWorker()
{
    IWorker* first = m_head.m_linkNext;
    if (first == &m_tail)
        return nullptr;
    m_head.m_linkNext = first->m_linkNext;
    first->m_linkNext->m_linkPrev = &m_head;
    first->m_linkWorker = nullptr;
    first->m_linkNext = nullptr;
    first->m_linkPrev = nullptr;
    return first;
}

void ZQFiberMutex::suspendWorker(IWorker* worker, bool isFiber)
{
    worker->m_linkWorker = worker;
    worker->m_linkPrev = m_tail.m_linkPrev;
    worker->m_linkNext = &m_tail;
    m_tail.m_linkPrev->m_linkNext = worker;
    m_tail.m_linkPrev = worker;
    zqLeaveCriticalSection(&m_cs);
    if (isFiber) {
        // Given back by the thread that resumes the fiber (launchResume).
        worker->_use();
        worker->setWaitObject(this);
        worker->setState(IWorker::eRunStateWaitingMutex);
    }
    // A hand-over that comes before the worker waits is kept: a thread's
    // delegate by its guard, a fiber by its guard held until it is out.
    worker->suspend();
    zqEnterCriticalSection(&m_cs);
}

bool ZQFiberMutex::lockMutex() NO_THREAD_SAFETY_ANALYSIS
{
    zqEnterCriticalSection(&m_cs);
    IWorker* worker = static_cast<PLQFiber*>(zqGetThreadSpecific(kSlotRunningFiber));
    const bool isFiber = worker != nullptr;
    if (worker == nullptr)
        worker = static_cast<IWorker*>(zqGetThreadSpecific(kSlotWorker));
    if (worker == nullptr) {
        PLQThreadMutexDelegate* delegate = new PLQThreadMutexDelegate;
        delegate->_use();
        zqSetThreadSpecific(kSlotWorker, delegate, &PLQThreadMutexDelegate::__destroyContext);
        worker = delegate;
    }
    if (m_owner == nullptr)
        m_owner = worker;
    else if (m_owner == worker)
        ++m_recursion;
    else
        suspendWorker(worker, isFiber);
    zqLeaveCriticalSection(&m_cs);
    return true;
}

bool ZQFiberMutex::unlockMutex() NO_THREAD_SAFETY_ANALYSIS
{
    zqEnterCriticalSection(&m_cs);
    if (m_recursion > 0) {
        --m_recursion;
    } else {
        m_previousOwner = m_owner;
        if (m_owner != nullptr)
            m_owner->setWaitObject(nullptr);
        m_owner = nullptr;
        while (IWorker* next = getQueuedWorker()) {
            m_owner = next;
            if (next->restore())
                break;
            m_owner = nullptr;
        }
    }
    zqLeaveCriticalSection(&m_cs);
    return true;
}
