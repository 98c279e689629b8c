#include "PLQMGUtils/ZQConditionSignal.h"

#include <cstdint>

#include "platform/zqEvent.h"

ZQConditionSignal::ZQConditionSignal() : m_event(zqCreateEvent(false, false))
{
}

ZQConditionSignal::~ZQConditionSignal()
{
    zqCloseEvent(m_event);
}

void ZQConditionSignal::signalCondition()
{
    zqSetEvent(m_event);
}

int ZQConditionSignal::waitForCondition(IMutex& mutex)
{
    return waitForCondition(mutex, -1);
}

// Releases and retakes the caller's lock, which the analysis cannot follow.
NO_THREAD_SAFETY_ANALYSIS int ZQConditionSignal::waitForCondition(IMutex& mutex, long milliseconds)
{
    // A re-entrant mutex held several times is released completely, else
    // the waiter would sleep holding it; it is taken back as often after.
    // The event remembers a signal given between the unlock and the wait,
    // so none is lost in that gap.
    CRITICAL_SECTION* cs = mutex;
    long levels = cs != nullptr ? zqCsDepth(cs) : 0;
    if (levels < 1)
        levels = 1;
    for (long i = 0; i < levels; ++i)
        mutex.unlockMutex();
    uint32_t rc = zqWaitEvent(m_event, static_cast<uint32_t>(milliseconds));
    for (long i = 0; i < levels; ++i)
        mutex.lockMutex();
    if (rc == ZQ_WAIT_OBJECT_0)
        return 1;
    if (rc == ZQ_WAIT_TIMEOUT)
        return 2;
    return 0;
}

int ZQConditionSignal::waitForCondition(IMutex& mutex, plq::util::TimeSpan span)
{
    return waitForCondition(mutex, static_cast<long>(span.asMillis()));
}
