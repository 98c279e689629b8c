// Unnamed Win32-style events on a pthread mutex and a condition variable
// with CLOCK_MONOTONIC deadlines.
//
// An auto-reset event keeps one pending signal that the next successful wait
// consumes, and a set releases one waiter; a manual-reset event stays set,
// releasing every waiter, until reset. Any thread.
#ifndef KVR_PLATFORM_ZQEVENT_H
#define KVR_PLATFORM_ZQEVENT_H

#include <cstdint>

struct zqEvent;

// WaitForSingleObject's results and INFINITE.
enum : uint32_t {
    ZQ_WAIT_OBJECT_0 = 0,
    ZQ_WAIT_TIMEOUT = 258,
    ZQ_WAIT_FAILED = 0xFFFFFFFFu,
    ZQ_INFINITE = 0xFFFFFFFFu,
};

// CreateEvent without a name; null on failure.
zqEvent* zqCreateEvent(bool manualReset, bool initiallySet);
// CloseHandle; null is ignored.
void zqCloseEvent(zqEvent* event);
// SetEvent / ResetEvent; false for a null event.
bool zqSetEvent(zqEvent* event);
bool zqResetEvent(zqEvent* event);
// WaitForSingleObject with a time-out in milliseconds (ZQ_INFINITE: none).
// ZQ_WAIT_FAILED for a null event.
uint32_t zqWaitEvent(zqEvent* event, uint32_t milliseconds);

#endif
