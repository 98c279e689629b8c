// Events on a pthread mutex and a CLOCK_MONOTONIC condition variable.
#include "platform/zqEvent.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

// After creation `set` is read and written only under `mutex`; `cond` merely tells sleepers to
// look at it again.
struct zqEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool manualReset;
    bool set;
};

zqEvent* zqCreateEvent(bool manualReset, bool initiallySet)
{
    zqEvent* event = new (std::nothrow) zqEvent;
    if (event == nullptr)
        return nullptr;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        delete event;
        return nullptr;
    }
    // Timed waits pass CLOCK_MONOTONIC deadlines, so the condition must measure by that clock
    // instead of its default, CLOCK_REALTIME. If either call fails there is no condition to
    // destroy, only memory to free.
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0
        && pthread_cond_init(&event->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) {
        delete event;
        return nullptr;
    }
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        pthread_cond_destroy(&event->cond);
        delete event;
        return nullptr;
    }
    event->manualReset = manualReset;
    event->set = initiallySet;
    return event;
}

// No thread may still be waiting on the event or use it afterwards.
void zqCloseEvent(zqEvent* event)
{
    if (event == nullptr)
        return;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

bool zqSetEvent(zqEvent* event)
{
    if (event == nullptr)
        return false;
    pthread_mutex_lock(&event->mutex);
    // Recorded even when nobody waits, so a later wait returns at once. Setting an auto-reset
    // event twice before a wait still leaves one signal.
    event->set = true;
    if (event->manualReset)
        pthread_cond_broadcast(&event->cond);
    else
        pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return true;
}

bool zqResetEvent(zqEvent* event)
{
    if (event == nullptr)
        return false;
    pthread_mutex_lock(&event->mutex);
    event->set = false;
    pthread_mutex_unlock(&event->mutex);
    return true;
}

static timespec deadlineAfter(uint32_t milliseconds)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 1500 ms from tv_nsec 700000000 gives nanos 1200000000: one second from the division, one
    // carried over, and 200000000 left, which keeps tv_nsec below a full second.
    long long nanos = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanos / 1000000000;
    deadline.tv_nsec = nanos % 1000000000;
    return deadline;
}

uint32_t zqWaitEvent(zqEvent* event, uint32_t milliseconds)
{
    if (event == nullptr)
        return ZQ_WAIT_FAILED;
    timespec deadline {};
    // Computed once as an absolute time, so waking early and waiting again does not lengthen the
    // time-out.
    if (milliseconds != ZQ_INFINITE)
        deadline = deadlineAfter(milliseconds);
    pthread_mutex_lock(&event->mutex);
    uint32_t result = ZQ_WAIT_OBJECT_0;
    // The loop absorbs spurious wake-ups and a signal taken by another
    // waiter first: only our own consumption of `set` ends the wait.
    while (!event->set) {
        int rc;
        // A time-out of 0 only polls: it counts as expired without sleeping.
        if (milliseconds == ZQ_INFINITE)
            rc = pthread_cond_wait(&event->cond, &event->mutex);
        else if (milliseconds == 0)
            rc = ETIMEDOUT;
        else
            rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
        // A set that arrives just as the deadline passes still wins: the loop condition then ends
        // the wait with ZQ_WAIT_OBJECT_0.
        if (rc == ETIMEDOUT && !event->set) {
            result = ZQ_WAIT_TIMEOUT;
            break;
        }
        if (rc != 0 && rc != ETIMEDOUT) {
            result = ZQ_WAIT_FAILED;
            break;
        }
    }
    // Done under the same lock that saw `set` true, so of several woken waiters only one takes the
    // signal.
    if (result == ZQ_WAIT_OBJECT_0 && !event->manualReset)
        event->set = false;
    pthread_mutex_unlock(&event->mutex);
    return result;
}
