// The condition primitive: an auto-reset event waited on together with an
// IMutex.
//
// At most one signal is pending: a signal given while nobody waits stays
// until the next wait takes it, a second one before that adds nothing, and
// each signal releases exactly one waiter. There is no broadcast. A return
// of 1 only says that someone signalled once: wrap the wait in a loop over
// your own predicate. Any thread; the caller of a wait holds the mutex and
// holds it again when the wait returns, whatever the result.
#ifndef KVR_PLQMGUTILS_ZQCONDITIONSIGNAL_H
#define KVR_PLQMGUTILS_ZQCONDITIONSIGNAL_H

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

struct zqEvent;

class ZQConditionSignal {
public:
    ZQConditionSignal();
    virtual ~ZQConditionSignal();
    ZQConditionSignal(const ZQConditionSignal&) = delete;
    ZQConditionSignal& operator=(const ZQConditionSignal&) = delete;

    // Sets the event: wakes one waiter, or stays pending for the next wait.
    void signalCondition();

    // Releases the mutex (every level the caller holds of a re-entrant
    // one), waits, and takes it back as before. 1 signalled, 0 failed.
    int waitForCondition(IMutex& mutex) REQUIRES(mutex);
    // As above, waiting at most `milliseconds`; the value is taken as an
    // unsigned 32-bit count, so -1 waits without a time-out. 2 when the time
    // ran out.
    int waitForCondition(IMutex& mutex, long milliseconds) REQUIRES(mutex);
    // As above with the span in whole milliseconds, truncated toward zero.
    int waitForCondition(IMutex& mutex, plq::util::TimeSpan span) REQUIRES(mutex);

private:
    // Null when the event could not be made: waits then return 0 and
    // signals do nothing.
    zqEvent* m_event;
};

#endif
