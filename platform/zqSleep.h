// Sleep(ms) of Win32: 0 gives up the rest of the time slice; ZQ_SLEEP_INFINITE
// never returns. Interrupted sleeps resume for the time left. Any thread.
#ifndef KVR_PLATFORM_ZQSLEEP_H
#define KVR_PLATFORM_ZQSLEEP_H

#include <cstdint>

constexpr uint32_t ZQ_SLEEP_INFINITE = 0xFFFFFFFFu;

void zqSleepMilliseconds(uint32_t milliseconds);

#endif
