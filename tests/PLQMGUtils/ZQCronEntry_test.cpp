/*
 * Checks which times a cron schedule matches and which matching time comes next or came last,
 * against tables, a daylight saving change and the Python package croniter. Times are built with
 * at() and printed with show(), and both work in the current local zone, so a ZoneScope has to be
 * in place before a table is filled. Schedules that can't match or don't parse must return false
 * and leave the result argument alone.
 */
#include "PLQMGUtils/ZQCronEntry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "PLQMGUtils/PlqTime.h"
#include "tests/PLQMGUtils/TimeTestSupport.h"

using kvrtest::python;
using kvrtest::run;
using kvrtest::ZoneScope;

namespace {

// A local time of the current zone.
double at(int year, int month, int day, int hour, int minute, int second)
{
    // ZQTime counts months from 0, so March, given here as 3, is passed as 2.
    return ZQTime(static_cast<short>(year), static_cast<short>(month - 1), static_cast<short>(day), static_cast<short>(hour),
               static_cast<short>(minute), static_cast<short>(second))
        .getTime();
}

// The text makes a failed comparison readable and includes the weekday, which some schedules
// depend on. Fractions of a second are cut off.
std::string show(double t)
{
    std::tm f {};
    time_t s = static_cast<time_t>(t);
    localtime_r(&s, &f);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a", &f);
    return buf;
}

TEST(ZQCronEntryTest, NextAndLastMatchingTimes)
{
    ZoneScope tz("UTC");
    struct Case {
        const char* text;
        double start;
        double next;
        double last;
    };
    // The start itself doesn't count: from midnight, "0 0 * * *" goes to the midnights before and
    // after. A start at 10:30:20 does have 10:30:00 as its last match. Values out of range are
    // pulled to the nearest limit, so "75 25 0 13 *" means 23:59 on 1 December. For 29 February
    // the search from 2097 must pass 2100, which is no leap year, and reach 2104.
    const Case cases[] = {
        { "0 0 * * *", at(2010, 3, 5, 10, 0, 0), at(2010, 3, 6, 0, 0, 0), at(2010, 3, 5, 0, 0, 0) },
        { "0 0 * * *", at(2010, 3, 6, 0, 0, 0), at(2010, 3, 7, 0, 0, 0), at(2010, 3, 5, 0, 0, 0) },
        { "30 * * * *", at(2010, 3, 5, 10, 30, 20), at(2010, 3, 5, 11, 30, 0), at(2010, 3, 5, 10, 30, 0) },
        { "30 * * * *", at(2010, 3, 5, 10, 29, 59), at(2010, 3, 5, 10, 30, 0), at(2010, 3, 5, 9, 30, 0) },
        // Only a minute is stepped: the start's seconds stay.
        { "* * * * *", at(2010, 3, 5, 10, 30, 20), at(2010, 3, 5, 10, 31, 20), at(2010, 3, 5, 10, 29, 20) },
        { "* * * * *", at(2010, 3, 5, 23, 59, 20), at(2010, 3, 6, 0, 0, 20), at(2010, 3, 5, 23, 58, 20) },
        { "* 10 * * *", at(2010, 3, 5, 10, 59, 20), at(2010, 3, 6, 10, 0, 0), at(2010, 3, 5, 10, 58, 20) },
        { "* 10 * * *", at(2010, 3, 5, 10, 0, 20), at(2010, 3, 5, 10, 1, 20), at(2010, 3, 5, 10, 0, 0) },
        { "* 10 * * *", at(2010, 3, 5, 9, 30, 20), at(2010, 3, 5, 10, 0, 0), at(2010, 3, 4, 10, 59, 0) },
        { "* * * * 1", at(2010, 3, 8, 0, 0, 20), at(2010, 3, 8, 0, 1, 20), at(2010, 3, 8, 0, 0, 0) },
        { "5 * * * *", at(2010, 3, 5, 10, 5, 20), at(2010, 3, 5, 11, 5, 0), at(2010, 3, 5, 10, 5, 0) },
        { "0 12 * * 1", at(2010, 3, 7, 8, 0, 0), at(2010, 3, 8, 12, 0, 0), at(2010, 3, 1, 12, 0, 0) },
        { "0 0,12 * * *", at(2010, 3, 5, 0, 0, 0), at(2010, 3, 5, 12, 0, 0), at(2010, 3, 4, 12, 0, 0) },
        { "*/15 * * * *", at(2010, 3, 5, 10, 16, 0), at(2010, 3, 5, 10, 30, 0), at(2010, 3, 5, 10, 15, 0) },
        { "*/15 * * * *", at(2010, 3, 5, 10, 45, 0), at(2010, 3, 5, 11, 0, 0), at(2010, 3, 5, 10, 30, 0) },
        { "0 0 29 2 *", at(2097, 3, 1, 0, 0, 0), at(2104, 2, 29, 0, 0, 0), at(2096, 2, 29, 0, 0, 0) },
        { "75 25 0 13 *", at(2010, 3, 5, 0, 0, 0), at(2010, 12, 1, 23, 59, 0), at(2009, 12, 1, 23, 59, 0) },
        { "59 23 31 12 *", at(2010, 12, 31, 23, 59, 0), at(2011, 12, 31, 23, 59, 0), at(2009, 12, 31, 23, 59, 0) },
        { "0 0 1 1 *", at(1969, 6, 1, 0, 0, 0), at(1970, 1, 1, 0, 0, 0), at(1969, 1, 1, 0, 0, 0) },
        { "0 0 1 1 *", at(2100, 6, 1, 0, 0, 0), at(2101, 1, 1, 0, 0, 0), at(2100, 1, 1, 0, 0, 0) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from " + show(c.start));
        ZQCronEntry entry { ZQString(c.text) };
        ASSERT_TRUE(entry.isValid());
        ZQTime next(0.0), last(0.0);
        ASSERT_TRUE(entry.getNextMatchingDate(ZQTime(c.start), next));
        EXPECT_EQ(show(next.getTime()), show(c.next));
        // The text comparison above gives a readable message; this one also catches a difference
        // below one second.
        EXPECT_EQ(next.getTime(), c.next);
        ASSERT_TRUE(entry.getLastMatchingDate(ZQTime(c.start), last));
        EXPECT_EQ(show(last.getTime()), show(c.last));
        // Both searches must agree with matches(), which decides by itself whether a time fits.
        EXPECT_TRUE(entry.matches(next));
        EXPECT_TRUE(entry.matches(last));

        // The 100-ns form finds the same times to the unit.
        plq::util::Time start = plq::util::Time::unixEpoch();
        // The count of seconds is signed because one case starts in 1969, before the epoch.
        start += plq::util::TimeSpan::seconds() * static_cast<int64_t>(c.start);
        plq::util::Time found;
        ASSERT_TRUE(entry.getNextMatchingDate(start, found));
        EXPECT_TRUE(found - plq::util::Time::unixEpoch() == plq::util::TimeSpan::seconds() * static_cast<int64_t>(c.next));
        EXPECT_TRUE(entry.matches(found));
    }
}

TEST(ZQCronEntryTest, ValidationAndFieldReading)
{
    ZoneScope tz("UTC");
    struct Case {
        const char* text;
        bool valid;
        std::vector<int> minutes; // the minutes of one hour that match
    };
    // A schedule may not restrict both day of month and weekday, and four fields are too few,
    // while words after the fifth are ignored. A reversed range such as "11-8" keeps just its two
    // ends, and "1-3-5" runs from 1 to 5. "50/4" steps from 50 to the end of the hour: 50, 54, 58.
    // Text that is no number reads as 0.
    const Case cases[] = {
        { "0 0 1 * 1", false, {} },
        { "0 0 * *", false, {} },
        { "", false, {} },
        { "75 25 0 13 9", false, {} },
        { "75 * * * *", true, { 59 } },
        { "1,15,30 * * * *", true, { 1, 15, 30 } },
        { "8-11 * * * *", true, { 8, 9, 10, 11 } },
        { "11-8 * * * *", true, { 8, 11 } },
        { "5- * * * *", true, { 5 } },
        { "1-3-5 * * * *", true, { 1, 2, 3, 4, 5 } },
        { "*/15 * * * *", true, { 0, 15, 30, 45 } },
        { "10-30/10 * * * *", true, { 10, 20, 30 } },
        { "50/4 * * * *", true, { 50, 54, 58 } },
        { "2,*/20 * * * *", true, { 0, 2, 20, 40 } },
        { "a * * * *", true, { 0 } },
        { "55-70 * * * *", true, { 55, 56, 57, 58, 59 } },
        { "0-30000 * * * *", true, {} },
        { "\t1  *\t* * * extra words", true, { 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZQCronEntry entry { ZQString(c.text) };
        EXPECT_EQ(entry.isValid(), c.valid);
        ZQCronEntry copy(entry);
        EXPECT_EQ(copy.isValid(), c.valid);
        // Starts out valid, so that assigning an invalid entry has to overwrite that state.
        ZQCronEntry assigned { ZQString("* * * * *") };
        assigned = entry;
        EXPECT_EQ(assigned.isValid(), c.valid);
        if (!c.valid) {
            ZQTime result(123.0);
            EXPECT_FALSE(entry.getNextMatchingDate(ZQTime(1e9), result));
            EXPECT_FALSE(entry.getLastMatchingDate(ZQTime(1e9), result));
            // 123.0 is a marker: a failed search must not write to its result.
            EXPECT_EQ(result.getTime(), 123.0);
            continue;
        }
        // The empty list in the table would mean that no minute matches. This range covers the
        // whole hour, so it is checked on its own.
        if (std::string(c.text) == "0-30000 * * * *") {
            for (int m = 0; m < 60; ++m)
                EXPECT_TRUE(entry.matches(ZQTime(at(2010, 3, 5, 10, m, 0))));
            continue;
        }
        std::vector<int> got;
        for (int m = 0; m < 60; ++m) {
            // The 30 seconds show that matching looks at the minute and not at the second.
            bool hit = entry.matches(ZQTime(at(2010, 3, 5, 10, m, 30)));
            EXPECT_EQ(hit, assigned.matches(ZQTime(at(2010, 3, 5, 10, m, 30))));
            if (hit)
                got.push_back(m);
        }
        EXPECT_EQ(got, c.minutes);
    }
}

TEST(ZQCronEntryTest, ImpossibleScheduleEndsTheSearch)
{
    ZoneScope tz("UTC");
    // These days don't exist in the months named. The fields are valid one by one, so the entry
    // counts as valid, and the search has to give up by itself instead of running on.
    for (const char* text : { "0 0 30 2 *", "0 0 31 4,6,9,11 *", "* * 31 2 *" }) {
        SCOPED_TRACE(text);
        ZQCronEntry entry { ZQString(text) };
        ASSERT_TRUE(entry.isValid());
        ZQTime result(7.0);
        EXPECT_FALSE(entry.getNextMatchingDate(ZQTime(1e9), result));
        EXPECT_FALSE(entry.getLastMatchingDate(ZQTime(1e9), result));
        EXPECT_EQ(result.getTime(), 7.0);
    }
    ZQCronEntry any { ZQString("* * * * *") };
    plq::util::Time result = plq::util::Time::unixEpoch();
    // A start that is no time has no next match, even for a schedule that fits every minute.
    EXPECT_FALSE(any.getNextMatchingDate(plq::util::Time::notATime(), result));
    EXPECT_TRUE(result == plq::util::Time::unixEpoch());
}

TEST(ZQCronEntryTest, LocalFieldsAcrossDaylightSavingChange)
{
    ZoneScope tz("Europe/Berlin");
    ZQTime result;
    // 2024-03-31 has no 02:30 in Berlin.
    ZQCronEntry twoThirty { ZQString("30 2 * * *") };
    // 02:30 on 30 March is already past and 31 March skips that hour, so the next match is on 1
    // April. Backwards from 1 April the search passes the gap in the same way and lands on 30
    // March.
    ASSERT_TRUE(twoThirty.getNextMatchingDate(ZQTime(at(2024, 3, 30, 3, 0, 0)), result));
    EXPECT_EQ(show(result.getTime()), "2024-04-01 02:30:00 Mon");
    ASSERT_TRUE(twoThirty.getLastMatchingDate(ZQTime(at(2024, 4, 1, 0, 0, 0)), result));
    EXPECT_EQ(show(result.getTime()), "2024-03-30 02:30:00 Sat");

    ZQCronEntry three { ZQString("0 3 * * *") };
    ASSERT_TRUE(three.getNextMatchingDate(ZQTime(at(2024, 3, 31, 0, 0, 0)), result));
    EXPECT_EQ(result.getTime(), 1711846800.0); // 01:00 UTC
    ZQCronEntry hourly { ZQString("0 * * * *") };
    // The start is 60 seconds before the change, at 01:59. The next full hour on the clock is
    // 03:00, one minute later, and not a 02:00 that doesn't exist.
    ASSERT_TRUE(hourly.getNextMatchingDate(ZQTime(1711846800.0 - 60), result));
    EXPECT_EQ(result.getTime(), 1711846800.0); // 01:59 CET is followed by 03:00 CEST
}

// croniter cannot search backwards for 29 February; that case is in the
// table above.
TEST(ZQCronEntryTest, AgreesWithCroniterOnOrdinarySchedules)
{
    // The probe prints "ok" just when the import works, so a missing Python skips the test as
    // well.
    if (run(python() + " -c 'import croniter' 2>/dev/null && echo ok") != "ok\n")
        GTEST_SKIP() << "python3-croniter not installed";
    const std::vector<std::string> schedules = {
        "0 0 * * *", "30 * * * *", "* * * * *", "*/15 * * * *", "0 12 * * 1", "0 0,12 * * *",
        "5-10 8-17 * * *", "0 9 1 * *", "0 0 28 2 *", "15 3 * 6-8 *", "1-30/7 */5 * * *",
        "0 22 * * 0,6", "59 23 31 12 *", "*/20 1 15 * *", "0 0 1 1 *", "0 */6 * 2 3",
    };
    const std::vector<long long> starts = {
        1267783200, 1267833600, 1267785020, 1709210400, 1735689599, 4102444923LL, 1000000000, 946684800,
    };
    std::ostringstream script;
    // The script stands in single quotes for the shell and puts the schedules in double quotes, so
    // a schedule must contain neither kind.
    script << python() << " -c 'import croniter, datetime\nfor e in [";
    for (const std::string& s : schedules)
        script << "\"" << s << "\",";
    script << "]:\n  for t in [";
    for (long long t : starts)
        script << t << ",";
    script << "]:\n"
              "    d = datetime.datetime.fromtimestamp(t, tz=datetime.timezone.utc)\n"
              "    print(int(croniter.croniter(e, d).get_next(float)), int(croniter.croniter(e, d).get_prev(float)))\n'";
    // Holds one line with next and previous time for each pair of schedule and start, with
    // schedules in the outer loop. The loops below must keep that order, or answers would be
    // compared with the wrong pair.
    std::istringstream expected(run(script.str()));
    // Set after the script has run; the script names UTC itself and doesn't depend on this zone.
    ZoneScope tz("UTC");
    for (const std::string& s : schedules) {
        ZQCronEntry entry { ZQString(s.c_str()) };
        for (long long t : starts) {
            SCOPED_TRACE(s + " from " + show(static_cast<double>(t)));
            long long next = 0, prev = 0;
            // Stops the test if the script printed too little or something that is no number.
            ASSERT_TRUE(expected >> next >> prev);
            // croniter answers in whole minutes; where only a minute is
            // stepped from a matching start, the start's seconds stay.
            const ZQTime from(static_cast<double>(t));
            if (s.rfind("* ", 0) == 0 && entry.matches(from)) {
                if (entry.matches(ZQTime(t + 60.0)))
                    next = t + 60;
                if (entry.matches(ZQTime(t - 60.0)))
                    prev = t - 60;
            }
            ZQTime n, p;
            ASSERT_TRUE(entry.getNextMatchingDate(ZQTime(static_cast<double>(t)), n));
            ASSERT_TRUE(entry.getLastMatchingDate(ZQTime(static_cast<double>(t)), p));
            EXPECT_EQ(show(n.getTime()), show(static_cast<double>(next)));
            EXPECT_EQ(show(p.getTime()), show(static_cast<double>(prev)));
        }
    }
}

}
