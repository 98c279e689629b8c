// plq::util::Time and plq::util::TimeSpan: the 64-bit integer time types. A
// TimeSpan is a signed count of 100-ns units; a Time is a signed count of
// the same units since 1970-01-01 00:00:00 UTC with reserved encodings
// (unsigned hexadecimal of the bit pattern):
//
//   0x8000000000000000                      negInfinity
//   0x8000000000000001                      notATime (the default)
//   0x8000000000000002..0x9FFFFFFFFFFFFFFF  invalid
//   0xA000000000000000..0xBFFFFFFFFFFFFFFF  user special, 61-bit payload
//   0xC000000000000000..0x7FFFFFFFFFFFFFFE  normal (-2^62 .. 2^63-2)
//   0x7FFFFFFFFFFFFFFF                      posInfinity
//
// Arithmetic is plain two's-complement on the raw values: the reserved
// values get no treatment and overflow wraps. Failures are thrown as
// ZQTimeValueError. Plain values; share one between threads only under the
// caller's lock.
#ifndef PLQMGUTILS_PLQTIME_H
#define PLQMGUTILS_PLQTIME_H

#include <cstdint>
#include <ctime>

#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQString.h"

namespace plq {
namespace util {

class ZQTimeValueError : public ZQException {
public:
    ZQTimeValueError();
    explicit ZQTimeValueError(const ZQString& reason);
    ZQTimeValueError(const ZQTimeValueError&) = default;
    ZQTimeValueError& operator=(const ZQTimeValueError&) = default;
    ~ZQTimeValueError() override;
};

class Time;
class TimeSpan;
TimeSpan operator*(const TimeSpan& span, int64_t n);
TimeSpan operator*(int64_t n, const TimeSpan& span);

// Conversions for the cron schedules (not exported): a count to seconds as
// a double (count / 10.0 / 1000.0 / 1000.0) and back (seconds * 1000.0 *
// 1000.0 * 10.0, truncated toward zero).
__attribute__((visibility("hidden"))) double timeToSeconds(const Time& t);
__attribute__((visibility("hidden"))) Time timeFromSeconds(double seconds);

class TimeSpan {
public:
    // The boolean test: non-null (pointing at swap) for a non-zero span.
    typedef void (TimeSpan::*BoolType)(TimeSpan&);

    TimeSpan() : m_count(0) { }
    TimeSpan(const TimeSpan&) = default;
    TimeSpan& operator=(const TimeSpan&) = default;

    // Each step is a truncating 64-bit division, so negative spans truncate
    // toward zero at every step.
    int64_t asHectonanos() const { return m_count; }
    int64_t asNanos() const { return m_count * 100; }
    int64_t asMicros() const { return m_count / 10; }
    int64_t asMillis() const { return m_count / 10 / 1000; }
    int64_t asSeconds() const { return m_count / 10 / 1000 / 1000; }
    int64_t asMinutes() const { return asSeconds() / 60; }
    int64_t asHours() const { return asMinutes() / 60; }
    int64_t asDays() const { return asHours() / 24; }
    int64_t asWeeks() const { return asDays() / 7; }

    bool operator==(const TimeSpan& o) const { return m_count == o.m_count; }
    bool operator<(const TimeSpan& o) const { return m_count < o.m_count; }
    TimeSpan& operator+=(const TimeSpan& o);
    TimeSpan& operator-=(const TimeSpan& o);
    // The ratio of the two counts.
    double operator/(TimeSpan o) const { return static_cast<double>(m_count) / static_cast<double>(o.m_count); }

    bool operator!() const { return m_count == 0; }
    operator BoolType() const { return m_count != 0 ? &TimeSpan::swap : nullptr; }
    void swap(TimeSpan& o);

    static TimeSpan hectonanos() { return TimeSpan(1); }
    // A nanosecond is below the unit: the zero span.
    static TimeSpan nanos() { return TimeSpan(0); }
    static TimeSpan micros() { return TimeSpan(10); }
    static TimeSpan millis() { return TimeSpan(10000); }
    static TimeSpan seconds() { return TimeSpan(10000000); }
    static TimeSpan minutes() { return TimeSpan(600000000); }
    static TimeSpan hours() { return TimeSpan(36000000000); }
    static TimeSpan days() { return TimeSpan(864000000000); }
    static TimeSpan weeks() { return TimeSpan(6048000000000); }

private:
    explicit TimeSpan(int64_t count) : m_count(count) { }

    friend class Time;
    friend TimeSpan operator*(const TimeSpan& span, int64_t n);
    friend TimeSpan operator*(int64_t n, const TimeSpan& span);

    int64_t m_count;
};

class Time {
public:
    // The boolean test: non-null (pointing at swap) for a normal time.
    typedef void (Time::*BoolType)(Time&);

    Time() : m_value(kNotATime) { }
    Time(const Time&) = default;
    Time& operator=(const Time&) = default;

    static Time unixEpoch() { return Time(0); }
    // 1601-01-01 00:00:00 UTC.
    static Time windowsEpoch() { return Time(-116444736000000000LL); }
    static Time notATime() { return Time(kNotATime); }
    static Time posInfinity() { return Time(kPosInfinity); }
    static Time negInfinity() { return Time(kNegInfinity); }
    // Keeps the low 61 bits of payload; payloads from -2^60 to 2^60-1 read
    // back unchanged, others wrap modulo 2^61.
    static Time userSpecial(int64_t payload);
    // The current time; defined with the high-resolution clock.
    static Time now();

    bool isNotATime() const { return m_value == kNotATime; }
    bool isPosInfinity() const { return m_value == kPosInfinity; }
    bool isNegInfinity() const { return m_value == kNegInfinity; }
    bool isInfinity() const { return isPosInfinity() || isNegInfinity(); }
    bool isUserSpecial() const { return (static_cast<uint64_t>(m_value) >> 61) == 5; }
    bool isInvalid() const;
    bool isNormal() const { return m_value >= kNormalMin && m_value != kPosInfinity; }

    // The sign-extended payload of a user-special value; throws
    // ZQTimeValueError ("not user value") for any other value.
    int64_t extractUserValue() const;

    // On the raw values: negInfinity first, then notATime, invalid and
    // user-special values, the normal times, posInfinity last.
    bool operator==(const Time& o) const { return m_value == o.m_value; }
    bool operator<(const Time& o) const { return m_value < o.m_value; }
    Time& operator+=(const TimeSpan& span);
    Time& operator-=(const TimeSpan& span);
    TimeSpan operator-(const Time& o) const;

    bool operator!() const { return !isNormal(); }
    operator BoolType() const { return isNormal() ? &Time::swap : nullptr; }
    void swap(Time& o);

private:
    static constexpr int64_t kNegInfinity = INT64_MIN;
    static constexpr int64_t kNotATime = INT64_MIN + 1;
    static constexpr int64_t kNormalMin = -(INT64_C(1) << 62);
    static constexpr int64_t kPosInfinity = INT64_MAX;

    explicit Time(int64_t value) : m_value(value) { }

    friend ZQString format(const Time& t, const char16_t* pattern, bool utc);
    friend std::tm localTime(const Time& t);
    friend std::tm gmTime(const Time& t);
    friend Time fromLocalTime(std::tm fields);
    friend Time fromGmTime(std::tm fields);

// Sleeps the span in whole milliseconds (truncated toward zero, the low 32
// bits of the count), as the millisecond form of dsleep does.
void dsleep(TimeSpan span);
    friend double timeToSeconds(const Time& t);
    friend Time timeFromSeconds(double seconds);

    int64_t m_value;
};

// %D days, %H hours (of the day), %M minutes, %S seconds, %m milli-, %u
// micro-, %n nanoseconds (three digits), %U microseconds (six), %N
// nanoseconds (nine) of the second, %% a percent sign; a negative span
// prints negative fields; any other "%x" is dropped. Null means
// "%Dd:%Hh:%Mm:%Ss".
ZQString format(const TimeSpan& span, const char16_t* pattern);
// "-infinity", "+infinity", "notATime", "userSpecial(<payload>)",
// "invalid", "<1970" before the epoch, ">2038" from 2^32 seconds on;
// otherwise strftime of the local (or UTC) fields, null meaning "%c", empty
// when the text does not fit 511 characters.
ZQString format(const Time& t, const char16_t* pattern, bool utc);
// Calendar fields of the whole seconds of t; throw ZQTimeValueError when
// the conversion fails.
std::tm localTime(const Time& t);
std::tm gmTime(const Time& t);
// The reverse; out-of-range fields are normalised. Throw ZQTimeValueError
// when the fields cannot be represented.
Time fromLocalTime(std::tm fields);
Time fromGmTime(std::tm fields);

// Sleeps the span in whole milliseconds (truncated toward zero, the low 32
// bits of the count), as the millisecond form of dsleep does.
void dsleep(TimeSpan span);

}
}

#endif
