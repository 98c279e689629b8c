#include "platform/zqSleep.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

void zqSleepMilliseconds(uint32_t milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == ZQ_SLEEP_INFINITE) {
        for (;;) {
            timespec day { 86400, 0 };
            nanosleep(&day, nullptr);
        }
    }
    timespec left { static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
