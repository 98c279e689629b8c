#include "PLQMGUtils/ZQTime.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQTime_internal.h"
#include "platform/zqClock.h"

namespace {

// Largest magnitude of seconds whose calendar year still fits an int.
constexpr double kCalendarLimit = 6.7e16;

bool calendarFields(double t, std::tm* out, bool utc)
{
    if (!std::isfinite(t) || std::fabs(t) > kCalendarLimit)
        return false;
    int64_t secs = static_cast<int64_t>(std::floor(t));
    return utc ? zqClockToUtc(secs, out) : zqClockToLocal(secs, out);
}

bool fromLocalFields(std::tm fields, double* out)
{
    fields.tm_isdst = -1;
    int64_t secs = 0;
    if (!zqClockFromLocal(&fields, &secs))
        return false;
    *out = static_cast<double>(secs);
    return true;
}

double localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    double t = 0;
    return fromLocalFields(fields, &t) ? t : 0;
}

std::string utf8(const char16_t* s)
{
    ZQMBString mb = ZQString(s).toMultiByte();
    return std::string(mb.c_str(), static_cast<size_t>(mb.size()));
}

// Wide text of at most 511 characters, else empty.
ZQString formatFields(const char16_t* pattern, const std::tm& fields)
{
    std::string fmt = utf8(pattern != nullptr ? pattern : u"%c");
    if (fmt.empty())
        return ZQString();
    char buffer[2048];
    size_t n = std::strftime(buffer, sizeof buffer, fmt.c_str(), &fields);
    if (n == 0)
        return ZQString();
    ZQString text(buffer, static_cast<int>(n));
    return text.length() > 511 ? ZQString() : text;
}

const char* const kMonths[12] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

}

ZQTime::ZQTime()
    : m_time(getCurrentTime())
{
}

ZQTime::ZQTime(double seconds) : m_time(seconds) { }
ZQTime::ZQTime(int seconds) : m_time(seconds) { }
ZQTime::ZQTime(long seconds) : m_time(static_cast<double>(seconds)) { }
ZQTime::ZQTime(long long seconds) : m_time(static_cast<double>(seconds)) { }
ZQTime::ZQTime(unsigned long seconds) : m_time(static_cast<double>(seconds)) { }
ZQTime::ZQTime(unsigned int seconds) : m_time(seconds) { }
ZQTime::ZQTime(const ZQTime& other) : m_time(other.m_time) { }

ZQTime::ZQTime(short year, short month, short day, short hour, short minute, short second)
    : m_time(localTime(year, month, day, hour, minute, second))
{
}

ZQTime::ZQTime(const ZQString& text)
    : m_time(0)
{
    ZQString s = text;
    int comma = s.indexOf(u',');
    if (comma >= 0) {
        s = s.substring(comma + 1, -1);
        s.trim();
    }
    int space = s.indexOf(u' ');
    if (space < 0)
        return;
    ZQString date = s.substring(space);
    ZQString clock = s.substring(space + 1, -1);
    clock.trim();

    int dash1 = date.indexOf(u'-');
    if (dash1 < 0)
        return;
    ZQString afterDay = date.substring(dash1 + 1, -1);
    int dash2 = afterDay.indexOf(u'-');
    if (dash2 < 0)
        return;
    int day = date.substring(dash1).atoi();
    int month = getMonth(afterDay.substring(dash2));
    int year = afterDay.substring(dash2 + 1, -1).atoi();
    if (year < 1970)
        year = 1970;

    int colon1 = clock.indexOf(u':');
    if (colon1 < 0)
        return;
    int hour = clock.substring(colon1).atoi();
    ZQString afterHour = clock.substring(colon1 + 1, -1);
    int colon2 = afterHour.indexOf(u':');
    int minute = 0;
    int second = 0;
    if (colon2 >= 0) {
        minute = afterHour.substring(colon2).atoi();
        second = afterHour.substring(colon2 + 1, -1).atoi();
    } else {
        // "08:49 GMT" is a time without seconds; a bare "08:49" is refused.
        if (afterHour.indexOf(u' ') < 0)
            return;
        minute = afterHour.atoi();
    }
    m_time = localTime(year, month, day, hour, minute, second);
}

ZQTime& ZQTime::operator=(const ZQTime& other)
{
    m_time = other.m_time;
    return *this;
}

ZQTime& ZQTime::operator=(double seconds)
{
    m_time = seconds;
    return *this;
}

ZQTimeSpan ZQTime::operator-(const ZQTime& other) const
{
    return ZQTimeSpan(m_time - other.m_time);
}

ZQTime ZQTime::operator+(const ZQTimeSpan& span) const
{
    return ZQTime(m_time + span.getTotalSeconds());
}

ZQTime ZQTime::operator-(const ZQTimeSpan& span) const
{
    return ZQTime(m_time - span.getTotalSeconds());
}

ZQTime& ZQTime::operator+=(const ZQTimeSpan& span)
{
    m_time += span.getTotalSeconds();
    return *this;
}

ZQTime& ZQTime::operator-=(const ZQTimeSpan& span)
{
    m_time -= span.getTotalSeconds();
    return *this;
}

short ZQTime::getMilli() const
{
    // 64-bit, since today's times in milliseconds exceed 32 bits.
    double ms = std::trunc(m_time * 1000.0);
    if (!std::isfinite(ms) || std::fabs(ms) > 9.2e18)
        return 0;
    return static_cast<short>(static_cast<int64_t>(ms) % 1000);
}

void ZQTime::add(int unit, int amount)
{
    int64_t length = 0;
    switch (unit) {
    case 0: length = 86400; break;
    case 1: length = 3600; break;
    case 2: length = 60; break;
    case 3: length = 1; break;
    default: return;
    }
    m_time += static_cast<double>(length * amount);
}

void ZQTime::set(int unit, int value)
{
    std::tm fields {};
    if (!calendarFields(m_time, &fields, false))
        return;
    switch (unit) {
    case 0: fields.tm_mday = value; break;
    case 2: fields.tm_min = value; break;
    case 3: fields.tm_sec = value; break;
    case 4: fields.tm_hour = value; break;
    default: return;
    }
    double t = 0;
    if (fromLocalFields(fields, &t))
        m_time = t;
}

#define ZQ_TIME_FIELD(name, expr)                      \
    short ZQTime::name() const                         \
    {                                                  \
        std::tm f {};                                  \
        if (!calendarFields(m_time, &f, false))        \
            return -1;                                 \
        return static_cast<short>(expr);               \
    }

ZQ_TIME_FIELD(getYear, f.tm_year + 1900)
ZQ_TIME_FIELD(getMonth, f.tm_mon)
ZQ_TIME_FIELD(getDay, f.tm_mday)
ZQ_TIME_FIELD(getDayOfWeek, f.tm_wday)
ZQ_TIME_FIELD(getHour, f.tm_hour)
ZQ_TIME_FIELD(getMinute, f.tm_min)
ZQ_TIME_FIELD(getSecond, f.tm_sec)

#undef ZQ_TIME_FIELD

struct tm* ZQTime::getLocalTm(struct tm* fields) const
{
    static std::tm shared;
    if (fields == nullptr)
        fields = &shared;
    calendarFields(m_time, fields, false);
    return fields;
}

ZQString ZQTime::format(const char16_t* pattern, bool utc) const
{
    std::tm fields {};
    if (!calendarFields(m_time, &fields, utc))
        return ZQString();
    return formatFields(pattern, fields);
}

double ZQTime::getCurrentTime()
{
    int64_t hns = zqClockRealtimeHns();
    return static_cast<double>(hns / 10000000) + static_cast<double>(hns % 10000000) / 1e7;
}

long long ZQTime::GetTime64()
{
    return zqClockMonotonicMillis();
}

int ZQTime::GetTime()
{
    return static_cast<int>(GetTime64() & 0x7fffffff);
}

int ZQTime::getMonth(const ZQString& name)
{
    for (int i = 0; i < 12; ++i)
        if (name.compareIgnoreCaseTo(ZQString(kMonths[i]).c_str()) == 0)
            return i;
    return 0;
}

namespace {

// A cursor over the text of parseTime.
struct DateReader {
    const char* p;

    // Decimal digits after optional white space; 0 when there are none.
    long long number()
    {
        while (*p != 0 && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        long long v = 0;
        while (*p >= '0' && *p <= '9') {
            if (v < 100000000000LL)
                v = v * 10 + (*p - '0');
            ++p;
        }
        return v;
    }

    // The next three letters compared with "Jan" to "Dec" as written; no
    // match is January. Reading goes on after them.
    int monthName()
    {
        while (*p != 0 && !std::isalpha(static_cast<unsigned char>(*p)))
            ++p;
        char word[4] = {};
        for (int i = 0; i < 3 && *p != 0; ++i)
            word[i] = *p++;
        for (int i = 0; i < 12; ++i)
            if (std::strcmp(word, kMonths[i]) == 0)
                return i;
        return 0;
    }

    void skip()
    {
        if (*p != 0)
            ++p;
    }
};

bool isDayName(const char* p)
{
    static const char* const kDays[7] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    for (const char* day : kDays)
        if (std::strncmp(p, day, 3) == 0 && !std::isalpha(static_cast<unsigned char>(p[3])))
            return true;
    return false;
}

}

double ZQTime::parseTime(const char* text, bool relative)
{
    if (text == nullptr)
        return 0;
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const char* comma = std::strchr(text, ',');
    if (comma != nullptr) {
        DateReader r { comma + 1 };
        while (*r.p == ' ')
            ++r.p;
        if (std::strchr(r.p, '-') != nullptr) {
            if (std::strlen(r.p) < 18)
                return 0;
            day = r.number();
            month = r.monthName();
            r.skip();
            year = r.number();
        } else {
            if (std::strlen(r.p) < 20)
                return 0;
            day = r.number();
            month = r.monthName();
            year = r.number();
        }
        hour = r.number();
        r.skip();
        minute = r.number();
        r.skip();
        second = r.number();
    } else if (!(text[0] >= '0' && text[0] <= '9')) {
        DateReader r { text };
        while (*r.p == ' ')
            ++r.p;
        if (std::strlen(r.p) < 24)
            return 0;
        // asctime's layout begins with the day name.
        if (isDayName(r.p))
            r.p += 3;
        month = r.monthName();
        day = r.number();
        hour = r.number();
        r.skip();
        minute = r.number();
        r.skip();
        second = r.number();
        year = r.number();
    } else if (std::strchr(text, 'T') != nullptr) {
        if (std::strlen(text) < 19)
            return 0;
        DateReader r { text };
        year = r.number();
        r.skip();
        month = r.number() - 1;
        r.skip();
        day = r.number();
        r.skip();
        hour = r.number();
        r.skip();
        minute = r.number();
        r.skip();
        second = r.number();
    } else {
        DateReader r { text };
        double seconds = static_cast<double>(r.number());
        if (relative)
            seconds += std::floor(getCurrentTime());
        return seconds;
    }
    // Two-digit years as HTTP dates use them.
    if (year < 70)
        year += 2000;
    else if (year < 100)
        year += 1900;
    if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23 || day < 1 || day > 31
        || month < 0 || month > 11 || year < 1970 || year > 100000000)
        return 0;
    std::tm fields {};
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(month);
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_sec = static_cast<int>(second);
    double t = 0;
    return fromLocalFields(fields, &t) ? t : 0;
}

ZQTimeSpan::ZQTimeSpan() : m_seconds(0) { }
ZQTimeSpan::ZQTimeSpan(double seconds) : m_seconds(seconds) { }
ZQTimeSpan::ZQTimeSpan(const ZQTimeSpan& other) : m_seconds(other.m_seconds) { }

ZQTimeSpan::ZQTimeSpan(long days, short hours, short minutes, short seconds)
    : m_seconds(static_cast<double>(days) * 86400.0 + hours * 3600.0 + minutes * 60.0 + seconds)
{
}

ZQTimeSpan& ZQTimeSpan::operator=(const ZQTimeSpan& other)
{
    m_seconds = other.m_seconds;
    return *this;
}

namespace {

// The seconds modulo m, in [0, m).
double positiveMod(double s, double m)
{
    double r = std::fmod(s, m);
    if (r < 0)
        r += m;
    return r >= m ? 0 : r;
}

}

long ZQTimeSpan::getDays() const
{
    return static_cast<long>(std::floor(m_seconds / 86400.0));
}

short ZQTimeSpan::getHours() const
{
    return static_cast<short>(std::floor(positiveMod(m_seconds, 86400.0) / 3600.0));
}

short ZQTimeSpan::getMinutes() const
{
    return static_cast<short>(std::floor(positiveMod(m_seconds, 3600.0) / 60.0));
}

short ZQTimeSpan::getSeconds() const
{
    return static_cast<short>(std::floor(positiveMod(m_seconds, 60.0)));
}

long ZQTimeSpan::getTotalHours() const
{
    return static_cast<long>(std::floor(m_seconds / 3600.0));
}

long ZQTimeSpan::getTotalMinutes() const
{
    return static_cast<long>(std::floor(m_seconds / 60.0));
}

ZQTimeSpan ZQTimeSpan::operator+(const ZQTimeSpan& o) const { return ZQTimeSpan(m_seconds + o.m_seconds); }
ZQTimeSpan ZQTimeSpan::operator-(const ZQTimeSpan& o) const { return ZQTimeSpan(m_seconds - o.m_seconds); }

ZQTimeSpan& ZQTimeSpan::operator+=(const ZQTimeSpan& o)
{
    m_seconds += o.m_seconds;
    return *this;
}

ZQTimeSpan& ZQTimeSpan::operator-=(const ZQTimeSpan& o)
{
    m_seconds -= o.m_seconds;
    return *this;
}

ZQTime ZQTimeSpan::operator+(const ZQTime& t) const
{
    return ZQTime(t.getTime() + m_seconds);
}

ZQString ZQTimeSpan::format(const char16_t* pattern) const
{
    if (pattern == nullptr)
        pattern = u"%Dd:%Hh:%Mm:%Ss";
    return zqtime::formatSpanPattern(pattern, [this](char16_t letter, char* number, size_t size) {
        switch (letter) {
        case u'D':
            std::snprintf(number, size, "%ld", getDays());
            return true;
        case u'H':
            std::snprintf(number, size, "%02hd", getHours());
            return true;
        case u'M':
            std::snprintf(number, size, "%02hd", getMinutes());
            return true;
        case u'S':
            std::snprintf(number, size, "%02hd", getSeconds());
            return true;
        default:
            return false;
        }
    });
}
