// ZQTime and ZQTimeSpan: the wall-clock point in time and the duration, each
// one double number of seconds (times counted from 1970-01-01 00:00:00 UTC,
// fractions allowed, negative before 1970), so that times are subtracted,
// compared and stepped without a calendar. Calendar fields are computed on
// demand, in local time (TZ) or UTC for formatting, from the real date over
// the whole range of a 64-bit time_t.
//
// Calendar conventions: month 0-11 (0 = January), day of month 1-31, day of
// week 0-6 (0 = Sunday), hour 0-23, the full year.
//
// ZQTime also gives the two clocks of the system: getCurrentTime (wall
// clock) and GetTime64/GetTime (monotonic milliseconds for time-outs).
//
// Threads: plain values; all members may be used on any thread, except that
// getLocalTm(nullptr) returns one structure shared by the whole process.
#ifndef PLQMGUTILS_ZQTIME_H
#define PLQMGUTILS_ZQTIME_H

#include <cstdint>
#include <ctime>

#include "PLQMGUtils/ZQString.h"

class ZQTimeSpan;

class ZQTime {
public:
    // The current wall-clock time.
    ZQTime();
    ZQTime(double seconds);
    // Whole seconds; every integer type converts exactly.
    ZQTime(int seconds);
    ZQTime(long seconds);
    ZQTime(long long seconds);
    ZQTime(unsigned long seconds);
    ZQTime(unsigned int seconds);
    ZQTime(const ZQTime& other);
    // The local time with these fields (month 0-11); fields out of range
    // carry into the next one. 0 when they cannot be converted.
    ZQTime(short year, short month, short day, short hour, short minute, short second);
    // "Sun, 06-Nov-1994 08:49:37 GMT": an optional day name and comma, the
    // date as day-month name-year, then hour:minute[:second]; read as local
    // time, the zone name ignored. 0 when the text does not have that shape.
    explicit ZQTime(const ZQString& text);

    double getTime() const { return m_time; }

    ZQTime& operator=(const ZQTime& other);
    ZQTime& operator=(double seconds);
    ZQTimeSpan operator-(const ZQTime& other) const;
    ZQTime operator+(const ZQTimeSpan& span) const;
    ZQTime operator-(const ZQTimeSpan& span) const;
    ZQTime& operator+=(const ZQTimeSpan& span);
    ZQTime& operator-=(const ZQTimeSpan& span);
    bool operator==(const ZQTime& o) const { return m_time == o.m_time; }
    bool operator!=(const ZQTime& o) const { return m_time != o.m_time; }
    bool operator<(const ZQTime& o) const { return m_time < o.m_time; }
    bool operator>(const ZQTime& o) const { return m_time > o.m_time; }
    bool operator<=(const ZQTime& o) const { return m_time <= o.m_time; }
    bool operator>=(const ZQTime& o) const { return m_time >= o.m_time; }

    // The millisecond part, negative for negative times (-1.5 gives -500).
    short getMilli() const;
    // Adds amount units: 0 days, 1 hours, 2 minutes, 3 seconds; any other
    // unit changes nothing.
    void add(int unit, int amount);
    // Replaces one local calendar field and converts back (the fraction of a
    // second goes): 0 day of month, 2 minute, 3 second, 4 hour; any other
    // unit changes nothing. Out-of-range values carry (hour 24 is the next
    // day's hour 0).
    void set(int unit, int value);

    // Local calendar fields; -1 for a time that is not a finite number.
    short getYear() const;
    short getMonth() const;
    short getDay() const;
    short getDayOfWeek() const;
    short getHour() const;
    short getMinute() const;
    short getSecond() const;

    // Fills fields with the local calendar fields and returns it; with null
    // fills and returns one structure shared by the process. Left unchanged
    // for a time that is not finite.
    struct tm* getLocalTm(struct tm* fields) const;
    // The pattern (strftime conversions; null means "%c") filled with the
    // local fields, or the UTC ones. Empty when the text would exceed 511
    // characters or the time is not finite.
    ZQString format(const char16_t* pattern = nullptr, bool utc = false) const;

    // The wall clock in seconds since 1970.
    static double getCurrentTime();
    // Monotonic milliseconds.
    static long long GetTime64();
    // GetTime64 masked to 31 bits; wraps to 0 after about 24.8 days.
    static int GetTime();
    // Reads an HTTP-style date ("Sun, 06 Nov 1994 08:49:37 GMT", the
    // "06-Nov-94" form, asctime's "Sun Nov  6 08:49:37 1994" and
    // "1994-11-06T08:49:37") as local time, or a whole number of seconds
    // (plus the current second when relative). Two-digit years are 1970-2069.
    // 0 for null or text that does not parse.
    static double parseTime(const char* text, bool relative);

protected:
    // Index 0-11 of the three-letter English month name, case ignored; 0 when
    // none matches.
    static int getMonth(const ZQString& name);

private:
    double m_time;
};

class ZQTimeSpan {
public:
    ZQTimeSpan();
    ZQTimeSpan(double seconds);
    ZQTimeSpan(const ZQTimeSpan& other);
    ZQTimeSpan(long days, short hours, short minutes, short seconds);

    ZQTimeSpan& operator=(const ZQTimeSpan& other);

    double getTotalSeconds() const { return m_seconds; }
    // Floor of the seconds / 86400: a negative span has a negative day count
    // and non-negative hours, minutes and seconds (-1 s is -1d 23:59:59).
    long getDays() const;
    short getHours() const;
    short getMinutes() const;
    short getSeconds() const;
    long getTotalHours() const;
    long getTotalMinutes() const;

    ZQTimeSpan operator+(const ZQTimeSpan& o) const;
    ZQTimeSpan operator-(const ZQTimeSpan& o) const;
    ZQTimeSpan& operator+=(const ZQTimeSpan& o);
    ZQTimeSpan& operator-=(const ZQTimeSpan& o);
    ZQTime operator+(const ZQTime& t) const;
    bool operator==(const ZQTimeSpan& o) const { return m_seconds == o.m_seconds; }
    bool operator!=(const ZQTimeSpan& o) const { return m_seconds != o.m_seconds; }
    bool operator<(const ZQTimeSpan& o) const { return m_seconds < o.m_seconds; }
    bool operator>(const ZQTimeSpan& o) const { return m_seconds > o.m_seconds; }
    bool operator<=(const ZQTimeSpan& o) const { return m_seconds <= o.m_seconds; }
    bool operator>=(const ZQTimeSpan& o) const { return m_seconds >= o.m_seconds; }

    // %D days, %H hours, %M minutes, %S seconds (two digits), %% a percent
    // sign; any other "%x" gives nothing. Null means "%Dd:%Hh:%Mm:%Ss".
    ZQString format(const char16_t* pattern = nullptr) const;

private:
    double m_seconds;
};

#endif
