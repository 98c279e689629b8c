// Notice of changes of the system clock, and a wake-up, in one wait.
//
// Stands in for the WM_TIMECHANGE message and the thread message queue of
// the Windows clock synchronizer: a CLOCK_REALTIME timerfd armed far in the
// future with TFD_TIMER_CANCEL_ON_SET is cancelled by the kernel whenever
// the clock is set (not when it is slewed), and an eventfd carries the quit
// request. Where the kernel refuses the timerfd, the watch still waits and
// wakes but never reports a change.
//
// Threads: one thread waits; any thread may wake it.
#ifndef KVR_PLATFORM_ZQTIMERFD_H
#define KVR_PLATFORM_ZQTIMERFD_H

struct zqTimeChangeWatch;

enum zqTimeChangeResult {
    ZQ_TIMECHANGE_ERROR = -1,
    ZQ_TIMECHANGE_TIMEOUT = 0,
    ZQ_TIMECHANGE_CHANGED = 1, // the clock was set; the watch is armed again
    ZQ_TIMECHANGE_WOKEN = 2,   // zqTimeChangeWake was called
};

// Null when not even the wake-up could be made.
zqTimeChangeWatch* zqTimeChangeWatchCreate();
void zqTimeChangeWatchDestroy(zqTimeChangeWatch* watch);
// False when the kernel gave no clock-set notice (it will never report
// ZQ_TIMECHANGE_CHANGED).
bool zqTimeChangeWatchActive(const zqTimeChangeWatch* watch);
// Waits at most timeoutMs (-1: no limit). A wake given before the wait is
// kept and ends the next wait.
zqTimeChangeResult zqTimeChangeWait(zqTimeChangeWatch* watch, int timeoutMs);
void zqTimeChangeWake(zqTimeChangeWatch* watch);

#endif
