/*
 * Fixes the arithmetic, ordering, formatting and calendar conversion of a point in time and a time
 * span, both counted in 64-bit steps of 100 nanoseconds. Points are counted from the Unix epoch,
 * and the lowest quarter of the range plus the topmost value are set aside for special meanings
 * such as infinities and user-defined markers. Most tests therefore build times from chosen raw
 * values at the borders of these ranges and check what the public interface makes of them.
 * Expected results are literals, tabulated where many cases share one check.
 */
#include "PLQMGUtils/PlqTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "PLQMGUtils/ZQMBString.h"

using plq::util::Time;
using plq::util::TimeSpan;
using plq::util::ZQTimeValueError;

namespace {

std::string utf8(const ZQString& s)
{
    // The converted string is held in a local because c_str() points into it.
    ZQMBString m = s.toMultiByte();
    return std::string(m.c_str(), m.size());
}

// A Time with a given raw value, reached through the public arithmetic.
Time raw(int64_t value)
{
    // The epoch has raw value 0, so adding a span of that many 100 ns steps gives exactly this raw
    // value, reserved ones included.
    Time t = Time::unixEpoch();
    t += TimeSpan::hectonanos() * value;
    return t;
}

TEST(PlqTimeTest, SpecialValuesAreClassifiedByTheirEncoding)
{
    struct Case {
        const char* name;
        Time t;
        bool notATime, pos, neg, user, invalid, normal;
    };
    // The rows follow the raw encoding at its borders. INT64_MIN and the value after it are
    // negative infinity and not-a-time; invalid values run up to 0x9FFF..., user values from
    // 0xA000... to 0xBFFF..., normal ones from -(2^62) to INT64_MAX - 1, and INT64_MAX is positive
    // infinity.
    const Case cases[] = {
        { "default", Time(), true, false, false, false, false, false },
        { "negInfinity", Time::negInfinity(), false, false, true, false, false, false },
        { "posInfinity", Time::posInfinity(), false, true, false, false, false, false },
        { "first invalid", raw(INT64_MIN + 2), false, false, false, false, true, false },
        { "last invalid", raw(static_cast<int64_t>(UINT64_C(0x9FFFFFFFFFFFFFFF))), false, false, false, false, true, false },
        { "userSpecial(0)", Time::userSpecial(0), false, false, false, true, false, false },
        { "last user", raw(static_cast<int64_t>(UINT64_C(0xBFFFFFFFFFFFFFFF))), false, false, false, true, false, false },
        { "first normal", raw(-(INT64_C(1) << 62)), false, false, false, false, false, true },
        { "epoch", Time::unixEpoch(), false, false, false, false, false, true },
        { "windows epoch", Time::windowsEpoch(), false, false, false, false, false, true },
        { "last normal", raw(INT64_MAX - 1), false, false, false, false, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.t.isNotATime(), c.notATime);
        EXPECT_EQ(c.t.isPosInfinity(), c.pos);
        EXPECT_EQ(c.t.isNegInfinity(), c.neg);
        EXPECT_EQ(c.t.isInfinity(), c.pos || c.neg);
        EXPECT_EQ(c.t.isUserSpecial(), c.user);
        EXPECT_EQ(c.t.isInvalid(), c.invalid);
        EXPECT_EQ(c.t.isNormal(), c.normal);
        // The conversion to bool means "normal", not "non-zero": the epoch, with raw value 0, is
        // true, and both infinities are false.
        EXPECT_EQ(!c.t, !c.normal);
        EXPECT_EQ(static_cast<bool>(c.t), c.normal);
    }
    EXPECT_EQ(Time::userSpecial(0) - Time::unixEpoch(), TimeSpan::hectonanos() * static_cast<int64_t>(UINT64_C(0xA000000000000000)));
    // The Windows epoch is 1 January 1601, which is 134774 days or 11644473600 seconds before
    // 1970.
    EXPECT_EQ(Time::unixEpoch() - Time::windowsEpoch(), TimeSpan::seconds() * 11644473600LL);
}

TEST(PlqTimeTest, UserSpecialPayloadRoundTripsIn61Bits)
{
    struct Case {
        int64_t payload;
        int64_t readBack;
    };
    // The top three bits mark a user value, which leaves 61 bits for a signed payload from -2^60
    // to 2^60 - 1. Higher bits are cut off: 2^60 sets just the payload's sign bit and reads back
    // as -2^60, while INT64_MAX has all 61 low bits set and reads back as -1.
    const int64_t two60 = INT64_C(1) << 60;
    const Case cases[] = {
        { 0, 0 }, { -1, -1 }, { 12345, 12345 }, { two60 - 1, two60 - 1 }, { -two60, -two60 },
        { two60, -two60 }, { INT64_MAX, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Time t = Time::userSpecial(c.payload);
        EXPECT_TRUE(t.isUserSpecial());
        EXPECT_EQ(t.extractUserValue(), c.readBack);
    }
    try {
        // A normal time has no payload, so reading one must throw and not return some bits of the
        // time.
        Time::unixEpoch().extractUserValue();
        ADD_FAILURE() << "no throw";
    } catch (const ZQTimeValueError& e) {
        EXPECT_EQ(utf8(e.getReason()), "not user value");
    }
    EXPECT_THROW(Time().extractUserValue(), ZQException);
}

TEST(PlqTimeTest, OrderFollowsRawValues)
{
    EXPECT_TRUE(Time::negInfinity() < Time::notATime());
    EXPECT_TRUE(Time::notATime() < raw(INT64_MIN + 2));
    // The order compares raw values, not payloads: userSpecial(-1) is 0xBFFF..., the highest user
    // value, and still lies below any normal time, even one before 1970.
    EXPECT_TRUE(raw(INT64_MIN + 2) < Time::userSpecial(-1));
    Time dayBefore = Time::unixEpoch();
    dayBefore -= TimeSpan::days();
    EXPECT_TRUE(Time::userSpecial(-1) < dayBefore);
    EXPECT_TRUE(Time::userSpecial((INT64_C(1) << 60) - 1) < raw(-(INT64_C(1) << 62)));
    EXPECT_TRUE(raw(INT64_MAX - 1) < Time::posInfinity());
    EXPECT_TRUE(Time() == Time::notATime());
    Time a = Time::unixEpoch(), b = Time::posInfinity();
    a.swap(b);
    EXPECT_TRUE(a.isPosInfinity());
    EXPECT_TRUE(b == Time::unixEpoch());
}

TEST(PlqTimeTest, SpanUnitsAndConversions)
{
    // One nanosecond is less than the 100 ns step, so the unit itself comes out as zero.
    EXPECT_TRUE(TimeSpan::nanos() == TimeSpan());
    EXPECT_EQ(TimeSpan::weeks().asDays(), 7);
    EXPECT_EQ(TimeSpan::weeks().asWeeks(), 1);
    EXPECT_EQ(TimeSpan::hours().asMinutes(), 60);
    EXPECT_EQ(TimeSpan::seconds().asMillis(), 1000);
    EXPECT_EQ(TimeSpan::millis().asMicros(), 1000);
    EXPECT_EQ(TimeSpan::micros().asNanos(), 1000);
    EXPECT_EQ(TimeSpan::minutes().asSeconds(), 60);
    EXPECT_EQ(TimeSpan::days().asHours(), 24);
    TimeSpan minus = TimeSpan();
    // 19999 steps are 1.9999 ms. Conversions cut towards zero, so the negative span gives -1 ms
    // and -1999 microseconds, not -2 and -2000.
    minus -= TimeSpan::hectonanos() * 19999;
    EXPECT_EQ(minus.asMillis(), -1);
    EXPECT_EQ(minus.asMicros(), -1999);
    EXPECT_DOUBLE_EQ(TimeSpan::seconds() / TimeSpan::millis(), 1000.0);
    EXPECT_FALSE(static_cast<bool>(TimeSpan()));
    EXPECT_TRUE(!TimeSpan());
    EXPECT_TRUE(static_cast<bool>(TimeSpan::hectonanos()));
    // Uses the span directly as a condition, a context that also accepts an explicit conversion to
    // bool.
    if (TimeSpan::millis()) {
    } else {
        ADD_FAILURE() << "a non-zero span tests true";
    }
    EXPECT_TRUE(TimeSpan::millis() < TimeSpan::seconds());
}

TEST(PlqTimeTest, SpanFormatPrintsSignedFields)
{
    struct Case {
        TimeSpan span;
        const char16_t* pattern;
        const char* text;
    };
    TimeSpan negative;
    // 90061 s is 86400 + 3600 + 60 + 1, one of each unit. The negative span shows that the sign is
    // repeated in each field.
    negative -= TimeSpan::seconds() * 90061;
    // 156250 steps are 15625000 ns, which %N pads to nine digits. 12345678 steps are 1.2345678 s:
    // %m gives 234, %u the next three digits 567, %n the last 800, and %U all 234567 microseconds
    // of the second. An unknown code and a lone % at the end print nothing, and a null pattern
    // selects the default layout.
    const Case cases[] = {
        { TimeSpan::seconds() * 90061, nullptr, "1d:01h:01m:01s" },
        { negative, nullptr, "-1d:-1h:-1m:-1s" },
        { TimeSpan::hectonanos() * 156250, u"%S.%N", "00.015625000" },
        { TimeSpan::millis() * 1500, u"%S.%m", "01.500" },
        { TimeSpan::millis() * 1500, u"%N", "500000000" },
        { TimeSpan::hectonanos() * 12345678, u"%m|%u|%n|%U", "234|567|800|234567" },
        { TimeSpan(), u"100%%", "100%" },
        { TimeSpan(), u"a%xb%", "ab" },
        { TimeSpan::weeks() * 2, u"%Dd", "14d" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8(plq::util::format(c.span, c.pattern)), c.text);
    }
}

TEST(PlqTimeTest, TimeFormatLabelsReservedAndOutOfRangeValues)
{
    // This is 2^32 seconds in 100 ns steps. The value itself already gets the ">2038" label, while
    // one step less still prints as a date in 2106.
    const int64_t limit = 42949672960000000LL;
    struct Case {
        Time t;
        const char16_t* pattern;
        const char* text;
    };
    // Special values print their label, as do normal times below 0 or from the limit on. 2^31
    // seconds is still printed as a plain date, so the range does not end where a signed 32-bit
    // count would.
    const Case cases[] = {
        { Time::negInfinity(), nullptr, "-infinity" },
        { Time::posInfinity(), nullptr, "+infinity" },
        { Time::notATime(), nullptr, "notATime" },
        { Time::userSpecial(-42), nullptr, "userSpecial(-42)" },
        { raw(INT64_MIN + 5), nullptr, "invalid" },
        { raw(-1), nullptr, "<1970" },
        { raw(limit), nullptr, ">2038" },
        { raw(limit - 1), u"%Y-%m-%d %H:%M:%S", "2106-02-07 06:28:15" },
        { Time::unixEpoch(), u"%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00" },
        { raw(2147483648LL * 10000000), u"%Y-%m-%d %j", "2038-01-19 019" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8(plq::util::format(c.t, c.pattern, true)), c.text);
    }
}

TEST(PlqTimeTest, CalendarConversionsRoundTripToWholeSeconds)
{
    // The values include 2^31 seconds, 1 March 2100 (a year without a leap day) and the first day
    // of 9999.
    for (int64_t seconds : { 0LL, 1LL, 1000000000LL, 2147483648LL, 4107542400LL, 253370764800LL }) {
        SCOPED_TRACE(seconds);
        // The extra 1234567 steps are about 0.12 s. A calendar time has no field for them, so the
        // way back must land on the whole second.
        Time t = raw(seconds * 10000000 + 1234567);
        Time whole = raw(seconds * 10000000);
        EXPECT_TRUE(plq::util::fromGmTime(plq::util::gmTime(t)) == whole);
        EXPECT_TRUE(plq::util::fromLocalTime(plq::util::localTime(t)) == whole);
    }
    // tm_year counts from 1900 and tm_mon from 0, so this is 30 February 2024. That month has 29
    // days, and the surplus day carries over to 1 March.
    std::tm feb30 {};
    feb30.tm_year = 124;
    feb30.tm_mon = 1;
    feb30.tm_mday = 30;
    std::tm mar1 = plq::util::gmTime(plq::util::fromGmTime(feb30));
    EXPECT_EQ(mar1.tm_mon, 2);
    EXPECT_EQ(mar1.tm_mday, 1);
    // One second before the epoch must give -10000000 steps. The result -1 is a valid time here,
    // although the C library's own conversions also use it to report an error.
    std::tm beforeEpoch {};
    beforeEpoch.tm_year = 69;
    beforeEpoch.tm_mon = 11;
    beforeEpoch.tm_mday = 31;
    beforeEpoch.tm_hour = 23;
    beforeEpoch.tm_min = 59;
    beforeEpoch.tm_sec = 59;
    EXPECT_TRUE(plq::util::fromGmTime(beforeEpoch) == raw(-10000000));
    std::tm far {};
    // 64 bits of 100 ns steps reach about 29000 years either side of 1970, so this year cannot be
    // represented and must throw, not wrap around.
    far.tm_year = 2000000000;
    far.tm_mday = 1;
    EXPECT_THROW(plq::util::fromGmTime(far), ZQTimeValueError);
}

}
