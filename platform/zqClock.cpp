#include "platform/zqClock.h"

#include <time.h>

#include <cerrno>

int64_t zqClockRealtimeHns()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int64_t zqClockMonotonicMillis()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool zqClockToLocal(int64_t seconds, std::tm* out)
{
    time_t t = static_cast<time_t>(seconds);
    std::tm fields {};
    if (localtime_r(&t, &fields) == nullptr)
        return false;
    *out = fields;
    return true;
}

bool zqClockToUtc(int64_t seconds, std::tm* out)
{
    time_t t = static_cast<time_t>(seconds);
    std::tm fields {};
    if (gmtime_r(&t, &fields) == nullptr)
        return false;
    *out = fields;
    return true;
}

// mktime and timegm answer -1 both for failure and for 1969-12-31 23:59:59
// UTC; errno and a marker in tm_wday (which a success always rewrites) tell
// them apart.
template <typename Convert>
static bool fromFields(std::tm* fields, int64_t* seconds, Convert convert)
{
    std::tm work = *fields;
    work.tm_wday = -1;
    int saved = errno;
    errno = 0;
    time_t t = convert(&work);
    bool failed = t == static_cast<time_t>(-1) && (work.tm_wday == -1 || errno == EOVERFLOW);
    errno = saved;
    if (failed)
        return false;
    *fields = work;
    *seconds = static_cast<int64_t>(t);
    return true;
}

bool zqClockFromLocal(std::tm* fields, int64_t* seconds)
{
    return fromFields(fields, seconds, [](std::tm* f) { return mktime(f); });
}

bool zqClockFromUtc(std::tm* fields, int64_t* seconds)
{
    return fromFields(fields, seconds, [](std::tm* f) { return timegm(f); });
}
