// Wall clock, monotonic counter and calendar conversion.
//
// Reproduces GetSystemTimeAsFileTime (as 100-ns units since 1970 here),
// QueryPerformanceCounter in milliseconds, and the 64-bit calendar calls of
// the C run time (_localtime64_s, _gmtime64_s, _mktime64, _mkgmtime64). The
// calendar calls use the 64-bit time_t of glibc, so dates far beyond 2038
// and before 1970 convert exactly. Any thread; local time follows TZ.
#ifndef KVR_PLATFORM_ZQCLOCK_H
#define KVR_PLATFORM_ZQCLOCK_H

#include <cstdint>
#include <ctime>

// CLOCK_REALTIME as 100-ns units since 1970-01-01 00:00:00 UTC.
int64_t zqClockRealtimeHns();

// CLOCK_MONOTONIC in whole milliseconds; never goes back.
int64_t zqClockMonotonicMillis();

// Seconds since 1970 to calendar fields, local (TZ) or UTC. False when the
// year does not fit the calendar structure; out is then unchanged.
bool zqClockToLocal(int64_t seconds, std::tm* out);
bool zqClockToUtc(int64_t seconds, std::tm* out);

// Calendar fields back to seconds since 1970. Out-of-range fields are
// normalised; fields->tm_isdst of -1 lets the zone rules decide. False only
// when the result cannot be represented (a real -1 second is a success).
// fields is normalised in place on success.
bool zqClockFromLocal(std::tm* fields, int64_t* seconds);
bool zqClockFromUtc(std::tm* fields, int64_t* seconds);

#endif
