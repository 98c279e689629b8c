// The stack thread's loop: run, its periodic check, and the queue of closures
// other threads post to it (post, runSync).
#include "protocols/sip/toolkit/SipStack_internal.h"

#include "PLQMGUtils/ZQConditionSignal.h"
#include "platform/zqMemTrim.h"

#include <time.h>

namespace siptk {

// Fewer datagrams than this over the lag window is an idle loop.
const uint64_t kBusyDatagrams = 50;
// Idle checks (checkMs apart) that give memory back after a burst: long
// enough for the calls' transactions to have ended.
const int kIdleTrims = 20;

void Stack::Impl::trimWhenIdle()
{
    LoadReport r;
    lag.read(tmr_jiffies(), r);
    if (r.samples >= kBusyDatagrams) {
        trimsLeft = kIdleTrims;
        return;
    }
    // After a burst, what the calls freed goes back to the system; their
    // transactions are kept a while (32 s), so for a while after it.
    if (trimsLeft > 0) {
        --trimsLeft;
        zqReturnFreeMemory();
    }
}

void Stack::Impl::onQueue(int, void*, void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    std::deque<std::function<void()>> work;
    {
        ZQMutexLock lock(self->postMutex);
        work.swap(self->posted);
    }
    for (auto& fn : work) {
        self->pendingPosts.fetch_sub(1, std::memory_order_relaxed);
        try {
            fn();
        } catch (...) {
        }
        fn = nullptr;
    }
}

void Stack::Impl::onCheck(void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    bool keep = true;
    try {
        keep = self->keepRunning ? self->keepRunning() : true;
    } catch (...) {
    }
    if (!keep) {
        re_cancel();
        return;
    }
    self->lagClock.observe(self->clockSettleUs());
    self->trimWhenIdle();
    tmr_start(&self->checkTimer, self->checkMs, &Impl::onCheck, self);
}

void Stack::Impl::onBusy(void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    const uint64_t cpuUs = static_cast<uint64_t>(cpu.tv_sec) * 1000000 + static_cast<uint64_t>(cpu.tv_nsec) / 1000;
    const uint64_t wallUs = monotonicMs() * 1000;
    // The oldest sample kept is the one about to be overwritten.
    const int oldest = self->busyNext;
    if (self->busySamples == kBusySlots && wallUs > self->busyWallUs[oldest]) {
        uint64_t share = (cpuUs - self->busyCpuUs[oldest]) * 1000 / (wallUs - self->busyWallUs[oldest]);
        self->busyPermille.store(static_cast<int>(share > 1000 ? 1000 : share), std::memory_order_relaxed);
    }
    self->busyCpuUs[oldest] = cpuUs;
    self->busyWallUs[oldest] = wallUs;
    self->busyNext = (oldest + 1) % kBusySlots;
    if (self->busySamples < kBusySlots)
        ++self->busySamples;
    tmr_start(&self->busyTimer, kBusySampleMs, &Impl::onBusy, self);
}

int Stack::run(std::function<bool()> keepRunning, unsigned checkMs)
{
    Impl* d = m_impl;
    if (d->stack == nullptr || tl_stack != d)
        return SIPTK_ILLEGAL_ACTION;
    d->keepRunning = std::move(keepRunning);
    d->checkMs = checkMs;
    {
        ZQMutexLock lock(d->postMutex);
        d->running.store(true, std::memory_order_release);
    }
    installTimerWheel();
    tmr_start(&d->checkTimer, checkMs, &Impl::onCheck, d);
    tmr_start(&d->busyTimer, Impl::kBusySampleMs, &Impl::onBusy, d);
    int err = re_main(nullptr);
    tmr_cancel(&d->checkTimer);
    tmr_cancel(&d->busyTimer);
    removeTimerWheel();
    std::deque<std::function<void()>> dropped;
    {
        ZQMutexLock lock(d->postMutex);
        d->running.store(false, std::memory_order_release);
        dropped.swap(d->posted);
    }
    // Closures never run are destroyed here, which tells their waiters.
    dropped.clear();
    return err == 0 ? SIPTK_OK : SIPTK_ERROR;
}

void Stack::Impl::defer(std::function<void()> fn)
{
    deferred.push_back(std::move(fn));
    if (!tmr_isrunning(&deferTimer))
        tmr_start(&deferTimer, 0, &Impl::onDeferred, this);
}

void Stack::Impl::onDeferred(void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    // What the work queues meanwhile runs in this turn too, as libre runs a
    // timer started at 0 ms inside its timer handling.
    while (!self->deferred.empty()) {
        std::function<void()> fn = std::move(self->deferred.front());
        self->deferred.pop_front();
        try {
            fn();
        } catch (...) {
        }
    }
    // Re-armed by work queued above, which has run.
    tmr_cancel(&self->deferTimer);
}

bool Stack::loopRunning() const
{
    return m_impl->running.load(std::memory_order_acquire);
}

bool Stack::isStackThread() const
{
    return tl_stack == m_impl;
}

bool Stack::post(std::function<void()> fn)
{
    Impl* d = m_impl;
    {
        ZQMutexLock lock(d->postMutex);
        if (!d->running.load(std::memory_order_acquire) || d->queue == nullptr)
            return false;
        d->posted.push_back(std::move(fn));
        d->pendingPosts.fetch_add(1, std::memory_order_relaxed);
    }
    (void)mqueue_push(d->queue, 0, nullptr);
    return true;
}

namespace {

// Shared between a runSync caller and its closure: the closure's copy going
// away (after running, or unrun when the loop ended) sets done.
struct SyncState {
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    bool done = false;
    bool ran = false;
};

struct SyncNotifier {
    std::shared_ptr<SyncState> state;
    ~SyncNotifier()
    {
        ZQMutexLock lock(state->mutex);
        state->done = true;
        state->signal.signalCondition();
    }
};

} // namespace

bool Stack::runSync(std::function<void()> fn)
{
    if (isStackThread()) {
        fn();
        return true;
    }
    auto state = std::make_shared<SyncState>();
    {
        auto notifier = std::make_shared<SyncNotifier>();
        notifier->state = state;
        if (!post([fn = std::move(fn), notifier] {
                fn();
                notifier->state->ran = true;
            }))
            return false;
    }
    ZQMutexLock lock(state->mutex);
    while (!state->done)
        state->signal.waitForCondition(state->mutex, 1000L);
    return state->ran;
}

} // namespace siptk
