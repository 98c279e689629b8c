/*
 * Handles spans and points of time as signed 64-bit counts of 100-nanosecond units, a Time
 * counting from 1970, and converts them to text, calendar fields and floating seconds. Some bit
 * patterns of a Time are reserved as tags, so format sorts those out before it asks the clock for
 * fields. Arithmetic wraps and doesn't look at the tags. Calendar conversions work in whole
 * seconds and throw ZQTimeValueError on failure, whereas timeFromSeconds answers notATime for a
 * value out of range.
 */
#include "PLQMGUtils/PlqTime.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQTime_internal.h"
#include "platform/zqClock.h"
#include "platform/zqSleep.h"

namespace plq {
namespace util {

ZQTimeValueError::ZQTimeValueError() = default;

ZQTimeValueError::ZQTimeValueError(const ZQString& reason)
    : ZQException(reason)
{
}

ZQTimeValueError::~ZQTimeValueError() = default;

TimeSpan operator*(const TimeSpan& span, int64_t n)
{
    // Multiplying as unsigned gives the same low 64 bits as a signed product, but wraps where
    // signed overflow would be undefined.
    return TimeSpan(static_cast<int64_t>(static_cast<uint64_t>(span.m_count) * static_cast<uint64_t>(n)));
}

TimeSpan operator*(int64_t n, const TimeSpan& span)
{
    return span * n;
}

namespace {

// Two's-complement arithmetic without the undefined behaviour of signed
// overflow: the reserved values wrap like any other.
int64_t wrapAdd(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrapSub(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}

TimeSpan& TimeSpan::operator+=(const TimeSpan& o)
{
    m_count = wrapAdd(m_count, o.m_count);
    return *this;
}

TimeSpan& TimeSpan::operator-=(const TimeSpan& o)
{
    m_count = wrapSub(m_count, o.m_count);
    return *this;
}

void TimeSpan::swap(TimeSpan& o)
{
    int64_t c = m_count;
    m_count = o.m_count;
    o.m_count = c;
}

Time Time::userSpecial(int64_t payload)
{
    // Keeps the low 61 bits of the payload and sets the top three to 101. Payloads from -2^60 to
    // 2^60 - 1 come back unchanged from extractUserValue; larger ones lose their high bits.
    uint64_t chopped = static_cast<uint64_t>(payload) & ((UINT64_C(1) << 61) - 1);
    return Time(static_cast<int64_t>(chopped | UINT64_C(0xA000000000000000)));
}

bool Time::isInvalid() const
{
    uint64_t v = static_cast<uint64_t>(m_value);
    // Covers the patterns whose top three bits are 100, except the lowest two. The range ends just
    // below 0xA000000000000000, where the user values begin.
    return v >= UINT64_C(0x8000000000000002) && v <= UINT64_C(0x9FFFFFFFFFFFFFFF);
}

int64_t Time::extractUserValue() const
{
    if (!isUserSpecial())
        throw ZQTimeValueError(ZQString(u"not user value"));
    // Sign-extends bit 60 into the three tag bits.
    return static_cast<int64_t>(static_cast<uint64_t>(m_value) << 3) >> 3;
}

Time& Time::operator+=(const TimeSpan& span)
{
    m_value = wrapAdd(m_value, span.m_count);
    return *this;
}

Time& Time::operator-=(const TimeSpan& span)
{
    m_value = wrapSub(m_value, span.m_count);
    return *this;
}

TimeSpan Time::operator-(const Time& o) const
{
    return TimeSpan(wrapSub(m_value, o.m_value));
}

void Time::swap(Time& o)
{
    int64_t v = m_value;
    m_value = o.m_value;
    o.m_value = v;
}

ZQString format(const TimeSpan& span, const char16_t* pattern)
{
    if (pattern == nullptr)
        pattern = u"%Dd:%Hh:%Mm:%Ss";
    const int64_t count = span.asHectonanos();
    return zqtime::formatSpanPattern(pattern, [&](char16_t letter, char* number, size_t size) {
        // Days are the whole total, while the other letters give what is left within the next
        // larger unit. A span of 90061 seconds yields D = 1, H = 01, M = 01 and S = 01. The
        // letters m, u and n are three-digit groups; U and N give the entire fraction of a second
        // in micro- or nanoseconds.
        long long value = 0;
        const char* conversion = "%lld";
        switch (letter) {
        case u'D': value = span.asDays(); break;
        case u'H': value = span.asHours() % 24; conversion = "%02lld"; break;
        case u'M': value = count / 10 / 1000 / 1000 / 60 % 60; conversion = "%02lld"; break;
        case u'S': value = count / 10 / 1000 / 1000 % 60; conversion = "%02lld"; break;
        case u'm': value = count / 10 / 1000 % 1000; conversion = "%03lld"; break;
        case u'u': value = count / 10 % 1000; conversion = "%03lld"; break;
        case u'n': value = span.asNanos() % 1000; conversion = "%03lld"; break;
        case u'U': value = count / 10 % 1000000; conversion = "%06lld"; break;
        case u'N': value = span.asNanos() % 1000000000; conversion = "%09lld"; break;
        default:
            return false;
        }
        std::snprintf(number, size, conversion, value);
        return true;
    });
}

namespace {

int64_t wholeSeconds(int64_t count)
{
    return count / 10 / 1000 / 1000;
}

}

ZQString format(const Time& t, const char16_t* pattern, bool utc)
{
    if (t.isNegInfinity())
        return ZQString(u"-infinity");
    if (t.isPosInfinity())
        return ZQString(u"+infinity");
    if (t.isNotATime())
        return ZQString(u"notATime");
    if (t.isUserSpecial())
        return ZQString(u"userSpecial(") + ZQString::toString(static_cast<long long>(t.extractUserValue())) + ZQString(u")");
    if (t.isInvalid())
        return ZQString(u"invalid");
    // This test has to follow the ones for user and invalid values: their top bit is set, so they
    // are negative too and would be labelled as dates before 1970.
    if (t.m_value < 0)
        return ZQString(u"<1970");
    // The limit is 2^32 seconds (2106-02-07 06:28:16 UTC); the label is the
    // one the system has always printed.
    if (t.m_value >= (TimeSpan::seconds() * (INT64_C(1) << 32)).asHectonanos())
        return ZQString(u">2038");
    std::tm fields = utc ? gmTime(t) : localTime(t);
    ZQMBString fmt = ZQString(pattern != nullptr ? pattern : u"%c").toMultiByte();
    if (fmt.isEmpty())
        return ZQString();
    char buffer[2048];
    size_t n = std::strftime(buffer, sizeof buffer, fmt.c_str(), &fields);
    // strftime returns 0 both when the text doesn't fit and when the result is empty, so either
    // case gives an empty string.
    if (n == 0)
        return ZQString();
    ZQString text(buffer, static_cast<int>(n));
    return text.length() > 511 ? ZQString() : text;
}

std::tm localTime(const Time& t)
{
    std::tm fields {};
    // The fraction of a second is dropped here, since calendar fields hold nothing finer.
    if (!zqClockToLocal(wholeSeconds(t.m_value), &fields))
        throw ZQTimeValueError(ZQString(u"failed to convert to localtime"));
    return fields;
}

std::tm gmTime(const Time& t)
{
    std::tm fields {};
    if (!zqClockToUtc(wholeSeconds(t.m_value), &fields))
        throw ZQTimeValueError(ZQString(u"failed to convert to gmtime"));
    return fields;
}

namespace {

// Seconds to a raw count; false when the count would leave the normal range.
bool countFromSeconds(int64_t seconds, int64_t* count)
{
    // Checked before multiplying, because the product itself could overflow. The limit is
    // 922337203685 seconds either side of zero.
    const int64_t limit = INT64_MAX / 10000000;
    if (seconds > limit || seconds < -limit)
        return false;
    *count = seconds * 10000000;
    return true;
}

}

Time fromLocalTime(std::tm fields)
{
    int64_t seconds = 0;
    int64_t count = 0;
    // The fields were taken by value, so whatever the clock writes through the pointer stays out
    // of the caller's copy. The count is built only once the clock has accepted them.
    if (!zqClockFromLocal(&fields, &seconds) || !countFromSeconds(seconds, &count))
        throw ZQTimeValueError(ZQString(u"failed to convert from localtime"));
    return Time(count);
}

Time fromGmTime(std::tm fields)
{
    int64_t seconds = 0;
    int64_t count = 0;
    if (!zqClockFromUtc(&fields, &seconds) || !countFromSeconds(seconds, &count))
        throw ZQTimeValueError(ZQString(u"failed to convert from gmtime"));
    return Time(count);
}

double timeToSeconds(const Time& t)
{
    // Counts above 2^53, about 900719925 seconds after 1970, no longer all fit a double exactly,
    // so a trip through seconds and back may shift a time by a few units.
    return static_cast<double>(t.m_value) / 10.0 / 1000.0 / 1000.0;
}

Time timeFromSeconds(double seconds)
{
    // The range test below is written as a negated "inside" check because comparisons with NaN are
    // false, which sends NaN to notATime as well. Its bounds lie just within the 64-bit limits,
    // keeping the cast defined. 1.5 seconds becomes 15000000.
    double count = seconds * 1000.0 * 1000.0 * 10.0;
    // Outside the 64-bit range (or not a number) there is no time to give.
    if (!(count > -9.2e18 && count < 9.2e18))
        return Time::notATime();
    return Time(static_cast<int64_t>(count));
}

void dsleep(TimeSpan span)
{
    // Rounds down to whole milliseconds: 19999 units sleep for 1 ms, and a positive span under
    // 10000 units passes 0.
    zqSleepMilliseconds(static_cast<uint32_t>(span.asHectonanos() / 10 / 1000));
}

}
}
