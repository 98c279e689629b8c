/*
 * Checks calendar fields, arithmetic, formatting and parsing of times and time spans. Reference
 * fields come from Python's zoneinfo where it is available, elsewhere from fixed tables. A
 * ZoneScope sets the zone before local fields are read or built, because the same second has
 * different fields in UTC and in Berlin. Times are seconds since 1970 held in a double, months
 * count from 0, and a failed parse is expected to give 0.
 */
#include "PLQMGUtils/ZQTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "PLQMGUtils/ZQMBString.h"
#include "tests/PLQMGUtils/TimeTestSupport.h"

using kvrtest::python;
using kvrtest::run;
using kvrtest::ZoneScope;

namespace {

// Passes the size explicitly, so a zero byte inside the text would not cut the result short.
std::string utf8(const ZQString& s)
{
    ZQMBString m = s.toMultiByte();
    return std::string(m.c_str(), m.size());
}

// "ok" is printed only if the module imports and the Berlin zone loads, so a Python without zone
// data also leads to a skip.
bool havePythonZoneinfo()
{
    return run(python() + " -c 'import zoneinfo; zoneinfo.ZoneInfo(\"Europe/Berlin\")' 2>/dev/null && echo ok") == "ok\n";
}

// Times around both Berlin changes of 2024, before 1970 and after 2038.
const std::vector<long long> kInstants = {
    0, -86400, -1, 86399,
    1711846799, 1711846800, 1711850400, // 2024-03-31 00:59:59 UTC, 01:00, 02:00
    1729990799, 1729990800, 1729994400, // 2024-10-27 00:59:59 UTC, 01:00, 02:00
    2147483647, 2147483648, 2524608000, 4102444800, 4107542400, // 2038, 2050, 2100, 2100-03-01
    -2208988800, -5000000000, 32503680000, 253370764800,
};

TEST(ZQTimeTest, CalendarFieldsMatchPythonZoneinfo)
{
    if (!havePythonZoneinfo())
        GTEST_SKIP() << "python3 zoneinfo not available";
    for (const char* zone : { "UTC", "Europe/Berlin" }) {
        SCOPED_TRACE(zone);
        std::ostringstream script;
        // Python prints one line of seven numbers for each instant, in the order they are read
        // below. It numbers weekdays from Monday as 0, so (weekday + 1) % 7 turns Sunday's 6 into
        // 0 and Monday's 0 into 1. Adding a timedelta to the epoch also covers instants before
        // 1970.
        script << python() << " -c 'import datetime, zoneinfo\nz = zoneinfo.ZoneInfo(\"" << zone << "\")\n"
               << "for t in [";
        for (long long t : kInstants)
            script << t << ",";
        script << "]:\n"
               << "    d = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=t)\n"
               << "    d = d.astimezone(z)\n"
               << "    print(d.year, d.month - 1, d.day, (d.weekday() + 1) % 7, d.hour, d.minute, d.second)\n'";
        std::istringstream expected(run(script.str()));
        ZoneScope tz(zone);
        for (long long t : kInstants) {
            SCOPED_TRACE(t);
            int y, mo, d, wd, h, mi, s;
            ASSERT_TRUE(expected >> y >> mo >> d >> wd >> h >> mi >> s);
            // The quarter second must not change any field. For t = -1 the value is -0.75, which
            // has to round down to 23:59:59 of the previous day; cutting towards zero would give
            // midnight.
            ZQTime time(static_cast<double>(t) + 0.25);
            EXPECT_EQ(time.getYear(), y);
            EXPECT_EQ(time.getMonth(), mo);
            EXPECT_EQ(time.getDay(), d);
            EXPECT_EQ(time.getDayOfWeek(), wd);
            EXPECT_EQ(time.getHour(), h);
            EXPECT_EQ(time.getMinute(), mi);
            EXPECT_EQ(time.getSecond(), s);
            // Building the time back from its local fields gives the same
            // second, except in the hour that the autumn change repeats.
            if ((t < 1729987200 || t >= 1729994400) && y > -32768 && y < 32767) {
                // From 1729987200 to 1729994400, 00:00 to 02:00 UTC, Berlin shows 02:00 to 03:00
                // twice, so local fields there name two different seconds. The year bounds keep
                // the cast to short from changing the value.
                EXPECT_EQ(ZQTime(static_cast<short>(y), mo, d, h, mi, s).getTime(), static_cast<double>(t));
            }
        }
    }
}

TEST(ZQTimeTest, DaylightSavingChangeSeenThroughLocalFields)
{
    ZoneScope tz("Europe/Berlin");
    // 2024-03-31: 02:00 CET is followed by 03:00 CEST.
    ZQTime before(static_cast<short>(2024), 2, 31, 1, 59, 0);
    EXPECT_EQ((ZQTime(before.getTime() + 60) - before).getTotalSeconds(), 60);
    EXPECT_EQ(ZQTime(before.getTime() + 60).getHour(), 3);
    ZQTime evening = before;
    // Unit 4 of set is the hour; minutes stay at 59. The clock moves 22 hours, from 01:59 to
    // 23:59, but only 21 hours pass because 02:00 to 03:00 doesn't exist that day.
    evening.set(4, 23);
    EXPECT_EQ(evening.getHour(), 23);
    EXPECT_EQ(evening.getMinute(), 59);
    EXPECT_EQ(evening - before, ZQTimeSpan(21 * 3600.0));
    ZQTime midnight = before;
    // Hour 24 carries into the next day, here from 31 March to 1 April, which is month 3.
    midnight.set(4, 24);
    EXPECT_EQ(midnight.getDay(), 1);
    EXPECT_EQ(midnight.getMonth(), 3);
    EXPECT_EQ(midnight.getHour(), 0);
}

TEST(ZQTimeTest, AddAndSetByUnit)
{
    ZoneScope tz("UTC");
    struct Case {
        bool isSet;
        int unit;
        int value;
        double delta;
    };
    const double t0 = 1000000000.5; // 2001-09-09 01:46:40.5 UTC
    // The two calls number their units differently: for add, 1 is hours, while for set, 4 is the
    // hour and 1 changes nothing. A set that takes effect also drops the half second, hence the
    // -0.5 in its deltas. Adding 30000 days gives 2592000000 seconds, more than a 32-bit int can
    // hold.
    const Case cases[] = {
        { false, 0, 1, 86400 }, { false, 1, 2, 7200 }, { false, 2, -3, -180 }, { false, 3, 5, 5 },
        { false, 4, 9, 0 }, { false, 7, 9, 0 }, { false, 0, 30000, 30000.0 * 86400 },
        { true, 1, 5, 0 }, { true, 7, 5, 0 },
        { true, 4, 23, (23 - 1) * 3600.0 - 0.5 }, { true, 2, 0, -46 * 60.0 - 0.5 },
        { true, 3, 0, -40.5 }, { true, 0, 10, 86400.0 - 0.5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.isSet ? "set " : "add ") + std::to_string(c.unit) + " " + std::to_string(c.value));
        ZQTime t(t0);
        if (c.isSet)
            t.set(c.unit, c.value);
        else
            t.add(c.unit, c.value);
        EXPECT_DOUBLE_EQ(t.getTime() - t0, c.delta);
    }
}

TEST(ZQTimeTest, ValueRules)
{
    struct Case {
        double t;
        short milli;
    };
    // Milliseconds are cut towards zero and keep the sign: 12.3456 gives 345, not 346, and -1.5
    // gives -500.
    for (const Case& c : { Case { 12.3456, 345 }, Case { -1.5, -500 }, Case { 1700000000.5, 500 }, Case { 0, 0 } }) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(ZQTime(c.t).getMilli(), c.milli);
    }
    // Not-a-number has no calendar fields: getters answer -1, format gives empty text, and
    // getLocalTm leaves the caller's struct as it was, shown by the 7 that survives.
    ZQTime nan(std::nan(""));
    EXPECT_EQ(nan.getYear(), -1);
    EXPECT_EQ(nan.getSecond(), -1);
    EXPECT_EQ(utf8(nan.format(u"%Y", true)), "");
    std::tm fields {};
    fields.tm_year = 7;
    nan.getLocalTm(&fields);
    EXPECT_EQ(fields.tm_year, 7);

    EXPECT_EQ(ZQTime(3u).getTime(), 3);
    // The largest unsigned value must stay positive and not turn into -1 through a signed
    // conversion.
    EXPECT_EQ(ZQTime(4294967295u).getTime(), 4294967295.0);
    EXPECT_EQ(ZQTime(-5LL).getTime(), -5);
    EXPECT_TRUE(ZQTime(1.0) < ZQTime(2.0));
    EXPECT_EQ((ZQTime(10.0) + ZQTimeSpan(5.0)).getTime(), 15);
    EXPECT_EQ((ZQTimeSpan(5.0) + ZQTime(10.0)).getTime(), 15);
    ZQTime t(10.0);
    t -= ZQTimeSpan(4.0);
    EXPECT_EQ(t.getTime(), 6);

    double now = ZQTime::getCurrentTime();
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_NEAR(ZQTime().getTime(), now, 2.0);
    long long a = ZQTime::GetTime64();
    long long b = ZQTime::GetTime64();
    // Two calls may fall within the same tick, so equal values are accepted.
    EXPECT_LE(a, b);
    int ms = ZQTime::GetTime();
    EXPECT_GE(ms, 0);
}

TEST(ZQTimeTest, FormatGivesUtcOrLocalFields)
{
    ZoneScope tz("Europe/Berlin");
    struct Case {
        double t;
        bool utc;
        const char16_t* pattern;
        const char* text;
    };
    // A null pattern selects the layout of ctime without its newline. 2100 is not a leap year, so
    // 1 March is day 31 + 28 + 1 = 60. The two %Z rows are midnight UTC in July and January,
    // giving Berlin's two offsets.
    const Case cases[] = {
        { 86400, true, u"%Y-%m-%d %H:%M:%S", "1970-01-02 00:00:00" },
        { -86400, true, u"%Y-%m-%d %a", "1969-12-31 Wed" },
        { 2524608000.0, true, u"%Y-%m-%d %j %a", "2050-01-01 001 Sat" },
        { 4107542400.0, true, u"%Y-%m-%d %j %a", "2100-03-01 060 Mon" },
        { 1719792000.0, false, u"%H:%M %Z", "02:00 CEST" },
        { 1704067200.0, false, u"%H:%M %Z", "01:00 CET" },
        { 0, true, nullptr, "Thu Jan  1 00:00:00 1970" },
        { 0, true, u"caf\u00e9 %Y", "caf\xc3\xa9 1970" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8(ZQTime(c.t).format(c.pattern, c.utc)), c.text);
    }
    std::u16string longPattern(300, u'x');
    // Each %Y takes two characters in the pattern and four in the result, so the output outgrows
    // its pattern. Text that doesn't fit comes back empty, not cut.
    longPattern += u"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y";
    EXPECT_EQ(utf8(ZQTime(0.0).format(longPattern.c_str(), true)), "");
    // A result of 511 characters must still come out whole.
    std::u16string fits(511, u'y');
    EXPECT_EQ(ZQTime(0.0).format(fits.c_str(), true).length(), 511);
}

TEST(ZQTimeTest, SpanFieldsAndFormat)
{
    struct Case {
        double seconds;
        long days;
        short hours, minutes, secs;
        const char* text;
    };
    // Days are rounded down and the other fields stay non-negative, so -1 second is day -1 plus
    // 23:59:59. 90061 is 86400 + 3600 + 60 + 1, one of each unit. Fractions are dropped: 86399.9
    // still shows 59 seconds.
    const Case cases[] = {
        { 90061, 1, 1, 1, 1, "1d:01h:01m:01s" },
        { 0, 0, 0, 0, 0, "0d:00h:00m:00s" },
        { -1, -1, 23, 59, 59, "-1d:23h:59m:59s" },
        { 86399.9, 0, 23, 59, 59, "0d:23h:59m:59s" },
        { 10 * 86400.0 + 5, 10, 0, 0, 5, "10d:00h:00m:05s" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZQTimeSpan s(c.seconds);
        EXPECT_EQ(s.getDays(), c.days);
        EXPECT_EQ(s.getHours(), c.hours);
        EXPECT_EQ(s.getMinutes(), c.minutes);
        EXPECT_EQ(s.getSeconds(), c.secs);
        EXPECT_EQ(utf8(s.format()), c.text);
    }
    // An unknown conversion prints nothing, a doubled percent sign prints one, and a lone one at
    // the end is dropped.
    EXPECT_EQ(utf8(ZQTimeSpan(0.0).format(u"%X%%")), "%");
    EXPECT_EQ(utf8(ZQTimeSpan(61.0).format(u"%M:%S tail %")), "01:01 tail ");
    EXPECT_EQ(ZQTimeSpan(1, 2, 3, 4).getTotalSeconds(), 86400 + 7200 + 180 + 4);
    // Totals round down as well: -1 / 3600 becomes -1, not 0.
    EXPECT_EQ(ZQTimeSpan(-1.0).getTotalHours(), -1);
    EXPECT_EQ(ZQTimeSpan(7200.0).getTotalMinutes(), 120);
    ZQTimeSpan acc(1.0);
    acc += ZQTimeSpan(2.0);
    acc -= ZQTimeSpan(0.5);
    EXPECT_EQ(acc.getTotalSeconds(), 2.5);
    EXPECT_TRUE(ZQTimeSpan(1.0) < ZQTimeSpan(2.0));
}

TEST(ZQTimeTest, ParseTimeAndTextConstructorReadDates)
{
    ZoneScope tz("Europe/Berlin");
    // Expected values are built from local Berlin fields, so the table reads the clock time in
    // each text as local even where it ends in GMT. That is why 01:00:01 on 1 January 1970 parses
    // to 1.
    const double nov1994 = ZQTime(static_cast<short>(1994), 10, 6, 8, 49, 37).getTime();
    const double nov1970 = ZQTime(static_cast<short>(1970), 10, 6, 8, 49, 37).getTime();
    const double jun2050 = ZQTime(static_cast<short>(2050), 5, 30, 23, 0, 1).getTime();
    struct Case {
        const char* text;
        double parsed;
        double constructed;
    };
    // The constructor column is non-zero only for dates written with dashes. For the two-digit
    // year 94, parseTime gives 1994 while the constructor gives 1970. Missing seconds count as 0,
    // hence nov1994 - 37.
    const Case cases[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", nov1994, 0 },
        { "Sunday, 06-Nov-1994 08:49:37 GMT", nov1994, nov1994 },
        { "Sunday, 06-Nov-94 08:49:37 GMT", nov1994, nov1970 },
        { "Sun Nov  6 08:49:37 1994", nov1994, 0 },
        { "Nov  6 08:49:37 1994 xxxx", nov1994, 0 },
        { "1994-11-06T08:49:37", nov1994, 0 },
        { "Thu, 30 Jun 2050 23:00:01 GMT", jun2050, 0 },
        { "Thu, 30-Jun-2050 23:00:01", jun2050, jun2050 },
        { "Sun, 06-Nov-1994 08:49 GMT", nov1994 - 37, nov1994 - 37 },
        { "Sun, 06-Nov-1994 08:49", 0, 0 },
        { "Sun, 06 Nov 1994 24:49:37 GMT", 0, 0 },
        { "Sun, 32 Nov 1994 08:49:37 GMT", 0, 0 },
        { "Sun, 06 Nov", 0, 0 },
        { "Thu, 31 Dec 1969 23:59:59 GMT", 0, 0 },
        { "Sat, 01-Jan-1955 00:00:00 GMT", 0, ZQTime(static_cast<short>(1970), 0, 1, 0, 0, 0).getTime() },
        { "1969-07-20T20:17:40", 0, 0 },
        { "Jul 20 20:17:40 1969 xxxxxx", 0, 0 },
        { "Thu, 01 Jan 1970 01:00:00 GMT", 0, 0 },
        { "Thu, 01 Jan 1970 01:00:01 GMT", 1, 0 },
        { "86400", 86400, 0 },
        { "", 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ZQTime::parseTime(c.text, false), c.parsed);
        EXPECT_EQ(ZQTime(ZQString(c.text)).getTime(), c.constructed);
    }
    EXPECT_EQ(ZQTime::parseTime(nullptr, false), 0);
    // Rounded down so that a parse working in whole seconds can't fall below the lower bound; the
    // upper bound leaves two seconds for the clock to move on. With true, the number counts from
    // now, not from 1970.
    double before = std::floor(ZQTime::getCurrentTime());
    double relative = ZQTime::parseTime("300", true);
    EXPECT_GE(relative, before + 300);
    EXPECT_LE(relative, before + 302);
    // Years before 1970 are taken as 1970 by the text constructor.
    EXPECT_EQ(ZQTime(ZQString("x, 01-jan-1960 00:00:00 GMT")).getTime(), ZQTime(static_cast<short>(1970), 0, 1, 0, 0, 0).getTime());
}

}
