/*
 * Turns a five-field schedule text into lists of allowed values and searches local time, in both
 * directions, for a minute they allow. Construction does all the parsing: init cuts the text into
 * fields, parseField expands each one except a plain "*", and validate clamps the values and
 * decides whether the entry may be searched. A search first tries a plain one-minute step, then
 * turns the lists into bit masks and jumps by month, day, hour or minute, reading the calendar
 * fields again after each jump.
 */
#include "PLQMGUtils/ZQCronEntry.h"

#include <cmath>
#include <cstdint>
#include <cwctype>

#include "platform/zqClock.h"

namespace {

const int kFieldCount = 5;
// Ranges of the five fields, and of the sixth, which nothing reads.
const short kLowest[6] = { 0, 0, 1, 1, 0, 0 };
const short kHighest[6] = { 59, 23, 31, 12, 6, 59 };

// No schedule that can match at all needs more than eight years (29
// February); beyond this the search gives up.
const int kSearchYears = 30;
// A second bound on the steps, whatever the calendar does.
const int kMaxSteps = 2000000;

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// The allowed values of one field as bits.
struct FieldMask {
    // Bit v stands for value v. The highest value in use is 59, and allowed() checks the range
    // first because a shift of 64 or more is undefined.
    uint64_t bits = 0;
    bool allowed(int v) const { return v >= 0 && v < 64 && ((bits >> v) & 1) != 0; }
};

bool localFields(int64_t seconds, std::tm* out)
{
    return zqClockToLocal(seconds, out);
}

// The local midnight that starts the day of fields + days (or the first
// day of the month + months).
bool localStart(std::tm fields, int days, int months, int64_t* out)
{
    // Going to another month has to start from day 1: 31 January with only the month raised would
    // be 31 February, which normalizes into March and skips February. Day sums such as 32 January
    // are left for zqClockFromLocal to carry over.
    fields.tm_mday = months != 0 ? 1 : fields.tm_mday + days;
    fields.tm_mon += months;
    fields.tm_hour = 0;
    fields.tm_min = 0;
    fields.tm_sec = 0;
    // The copied flag belongs to the old time of day; -1 asks the conversion to work out whether
    // daylight saving applies at the new midnight.
    fields.tm_isdst = -1;
    return zqClockFromLocal(&fields, out);
}

}

ZQCronEntry::ZQCronEntry(const ZQString& text)
    : m_text(text)
    , m_valid(false)
{
    init();
}

ZQCronEntry::ZQCronEntry(const ZQCronEntry& other)
    : m_text(other.m_text)
    , m_valid(false)
{
    init();
}

ZQCronEntry::~ZQCronEntry() = default;

ZQCronEntry& ZQCronEntry::operator=(const ZQCronEntry& other)
{
    if (this == &other)
        return *this;
    // The lists are copied aside first, so an allocation that fails in the loop leaves this entry
    // as it was.
    std::vector<std::unique_ptr<Values>> fields;
    for (const std::unique_ptr<Values>& f : other.m_fields)
        fields.push_back(f ? std::make_unique<Values>(*f) : nullptr);
    m_fields.swap(fields);
    m_text = other.m_text;
    m_valid = other.m_valid;
    return *this;
}

namespace {

// Moves pos past blanks; false when nothing but blanks is left.
bool skipBlanks(const ZQString& text, int& pos)
{
    int n = text.length();
    while (pos < n && std::iswspace(static_cast<wint_t>(text.charAt(pos))))
        ++pos;
    return pos < n;
}

}

bool ZQCronEntry::nextEntry(const ZQString& text, int& pos, ZQString& piece)
{
    int n = text.length();
    if (!skipBlanks(text, pos))
        return false;
    int start = pos;
    while (pos < n && !std::iswspace(static_cast<wint_t>(text.charAt(pos))))
        ++pos;
    piece = text.substring(start, pos - start);
    return true;
}

bool ZQCronEntry::nextToken(const ZQString& text, int& pos, ZQString& piece)
{
    int n = text.length();
    if (!skipBlanks(text, pos))
        return false;
    int start = pos;
    // A run of digits is one token and anything else is a single character, so "10-20/5" gives 10,
    // -, 20, / and 5; a minus sign is never part of a number.
    if (isDigit(text.charAt(pos))) {
        while (pos < n && isDigit(text.charAt(pos)))
            ++pos;
    } else {
        ++pos;
    }
    piece = text.substring(start, pos - start);
    return true;
}

void ZQCronEntry::init()
{
    m_fields.clear();
    int pos = 0;
    ZQString piece;
    for (int field = 0; field < 6 && nextEntry(m_text, pos, piece); ++field) {
        m_fields.push_back(nullptr);
        parseField(field, piece);
    }
    validate();
}

void ZQCronEntry::parseField(int field, const ZQString& text)
{
    if (text == u"*")
        return;
    const int lo = kLowest[field];
    const int hi = kHighest[field];
    enum { kValue, kSeparator, kStep } state = kValue;
    bool rangePending = false;
    // The item being read: where its values start, its first and last value,
    // and whether it runs to a given end (a range or "*") or, for a step
    // after a single value, to the end of the field's range.
    size_t itemStart = 0;
    int itemFirst = 0;
    int itemLast = 0;
    bool itemBounded = false;

    int pos = 0;
    ZQString token;
    while (nextToken(text, pos, token)) {
        if (!m_fields[field])
            m_fields[field] = std::make_unique<Values>();
        Values& values = *m_fields[field];

        // A step replaces the item just read: "10-20/5" first stored 10 to 20, is cut back to
        // itemStart and becomes 10, 15, 20, while "10/20" in minutes runs to 59 and gives 10, 30,
        // 50. Earlier items of the list stay, and a step of 0 leaves the item unchanged.
        if (state == kStep) {
            int step = static_cast<short>(token.atol());
            if (step > 0) {
                int end = itemBounded ? itemLast : hi;
                values.resize(itemStart);
                for (int v = itemFirst; v <= end; v += step) {
                    values.push_back(static_cast<short>(v));
                    if (v > hi)
                        break;
                }
            }
            state = kSeparator;
            continue;
        }
        if (state == kSeparator) {
            if (token == u"-")
                rangePending = true;
            else if (token == u"/")
                state = kStep;
            if (state != kStep)
                state = kValue;
            continue;
        }

        if (token == u"*") {
            itemStart = values.size();
            for (int v = lo; v <= hi; ++v)
                values.push_back(static_cast<short>(v));
            itemFirst = lo;
            itemLast = hi;
            itemBounded = true;
            rangePending = false;
            state = kSeparator;
            continue;
        }
        int v = static_cast<short>(token.atol());
        // The first value is already stored, so "1-5" adds 2 to 4 here and 5 below. A backward
        // range adds nothing between its ends: "5-2" allows just 5 and 2 and does not wrap.
        if (rangePending && !values.empty()) {
            // Values outside the field's range are clamped later, so the
            // range is only walked one step beyond each end.
            int from = values.back() + 1;
            if (from < lo - 1)
                from = lo - 1;
            int to = v - 1;
            if (to > hi + 1)
                to = hi + 1;
            for (int x = from; x <= to; ++x)
                values.push_back(static_cast<short>(x));
            itemLast = v;
            itemBounded = true;
        } else {
            itemStart = values.size();
            itemFirst = v;
            itemLast = v;
            itemBounded = false;
        }
        rangePending = false;
        values.push_back(static_cast<short>(v));
        state = kSeparator;
    }
}

void ZQCronEntry::validate()
{
    m_valid = true;
    if (m_fields.size() < static_cast<size_t>(kFieldCount)) {
        m_valid = false;
        return;
    }
    for (int field = 0; field < kFieldCount; ++field) {
        if (!m_fields[field])
            continue;
        // Clamping moves a value to the nearest end instead of dropping it: minute 75 becomes 59
        // and day of week 7 becomes 6, Saturday.
        for (short& v : *m_fields[field]) {
            if (v < kLowest[field])
                v = kLowest[field];
            if (v > kHighest[field])
                v = kHighest[field];
        }
    }
    // With this rule at least one of the two day masks is full in a valid entry, so the searches
    // can demand both without choosing between them.
    if (m_fields[2] && m_fields[4])
        m_valid = false;
}

bool ZQCronEntry::matches(int field, int value) const
{
    if (field >= static_cast<int>(m_fields.size()))
        return false;
    const std::unique_ptr<Values>& f = m_fields[field];
    // Null allows any value; a list left empty, as "70/5" in minutes leaves it, allows none.
    if (!f)
        return true;
    for (short v : *f)
        if (v == value)
            return true;
    return false;
}

bool ZQCronEntry::matches(ZQTime t) const
{
    if (m_fields.size() < static_cast<size_t>(kFieldCount))
        return false;
    // getMonth counts from 0 and the schedule from 1. m_valid is not consulted, so an entry that
    // restricts both days still matches here when both agree.
    return matches(0, t.getMinute()) && matches(1, t.getHour()) && matches(2, t.getDay())
        && matches(3, t.getMonth() + 1) && matches(4, t.getDayOfWeek());
}

namespace {

struct Masks {
    FieldMask field[kFieldCount];
};

// Minutes are the unit of a schedule: candidates are whole local minutes.
int64_t minuteStart(int64_t seconds, const std::tm& fields)
{
    return seconds - fields.tm_sec;
}

// Starts a search can run from: finite and inside the range of local time.
bool searchableStart(const ZQTime& start)
{
    // This runs before the start is cast to int64_t, where NaN, infinity or a huge double would be
    // undefined behaviour.
    return std::isfinite(start.getTime()) && std::fabs(start.getTime()) <= 6.0e16;
}

// The values each field allows, by the entry's test of one field value.
template <class Match>
Masks allowedValues(Match matches)
{
    Masks m;
    for (int f = 0; f < kFieldCount; ++f)
        for (int v = kLowest[f]; v <= kHighest[f]; ++v)
            if (matches(f, v))
                m.field[f].bits |= UINT64_C(1) << v;
    return m;
}

// A search from a plq::util::Time start through the ZQTime one.
template <class Search>
bool searchFromTime(const plq::util::Time& start, plq::util::Time& result, Search search)
{
    if (!start.isNormal())
        return false;
    ZQTime found;
    if (!search(ZQTime(plq::util::timeToSeconds(start)), found))
        return false;
    result = plq::util::timeFromSeconds(found.getTime());
    return true;
}

}

bool ZQCronEntry::getNextMatchingDate(const ZQTime& start, ZQTime& result) const
{
    if (!m_valid || !searchableStart(start))
        return false;
    if (ZQTime step; stepsOneMinute(start, 60.0, step)) {
        result = step;
        return true;
    }
    const Masks m = allowedValues([this](int f, int v) { return matches(f, v); });

    int64_t s0 = static_cast<int64_t>(std::floor(start.getTime()));
    std::tm fields {};
    if (!localFields(s0, &fields))
        return false;
    const int lastYear = fields.tm_year + kSearchYears;
    // The next whole minute is later than the start in every case: 10:30:20 and 10:30:00 both
    // begin at 10:31:00.
    int64_t cand = minuteStart(s0, fields) + 60;
    for (int step = 0; step < kMaxSteps; ++step) {
        if (!localFields(cand, &fields) || fields.tm_year > lastYear)
            return false;
        int64_t next = cand;
        // The coarsest field that fails picks the jump, to the start of the next month, day, hour
        // or allowed minute, and then all fields are tested again. For "30 9 * * *" from 10:00:00
        // the candidate goes 10:01, 11:00, hour by hour past midnight to 09:00, then 09:30.
        if (!m.field[3].allowed(fields.tm_mon + 1)) {
            if (!localStart(fields, 0, 1, &next))
                return false;
        } else if (!m.field[2].allowed(fields.tm_mday) || !m.field[4].allowed(fields.tm_wday)) {
            if (!localStart(fields, 1, 0, &next))
                return false;
        } else if (!m.field[1].allowed(fields.tm_hour)) {
            next = cand - fields.tm_min * 60 - fields.tm_sec + 3600;
        } else if (!m.field[0].allowed(fields.tm_min)) {
            int minute = fields.tm_min + 1;
            while (minute < 60 && !m.field[0].allowed(minute))
                ++minute;
            next = cand + (minute - fields.tm_min) * 60 - fields.tm_sec;
        } else {
            result = ZQTime(static_cast<double>(cand));
            return true;
        }
        // Zone rules never move a candidate back; this only guards progress.
        cand = next > cand ? next : cand + 60;
    }
    return false;
}

bool ZQCronEntry::getLastMatchingDate(const ZQTime& start, ZQTime& result) const
{
    if (!m_valid || !searchableStart(start))
        return false;
    if (ZQTime step; stepsOneMinute(start, -60.0, step)) {
        result = step;
        return true;
    }
    const Masks m = allowedValues([this](int f, int v) { return matches(f, v); });

    double t0 = start.getTime();
    int64_t s0 = static_cast<int64_t>(std::floor(t0));
    std::tm fields {};
    if (!localFields(s0, &fields))
        return false;
    const int firstYear = fields.tm_year - kSearchYears;
    int64_t cand = minuteStart(s0, fields);
    // The comparison uses the unrounded start, so 10:30:00.5 keeps 10:30:00 while exactly 10:30:00
    // goes back to 10:29:00.
    if (!(static_cast<double>(cand) < t0))
        cand -= 60;
    for (int step = 0; step < kMaxSteps; ++step) {
        if (!localFields(cand, &fields) || fields.tm_year < firstYear)
            return false;
        int64_t next = cand;
        if (!m.field[3].allowed(fields.tm_mon + 1)) {
            // The last minute of the month before.
            std::tm first = fields;
            first.tm_mday = 1;
            if (!localStart(first, 0, 0, &next))
                return false;
            next -= 60;
        } else if (!m.field[2].allowed(fields.tm_mday) || !m.field[4].allowed(fields.tm_wday)) {
            // Midnight of this day less one minute is 23:59 of the day before, the latest
            // candidate left; stopping at that day's midnight would skip the rest of it.
            if (!localStart(fields, 0, 0, &next))
                return false;
            next -= 60;
        } else if (!m.field[1].allowed(fields.tm_hour)) {
            next = cand - fields.tm_min * 60 - fields.tm_sec - 60;
        } else if (!m.field[0].allowed(fields.tm_min)) {
            // Without an earlier allowed minute the count ends at -1, so minute 10 goes back 11
            // minutes to minute 59 of the previous hour, where the hour is tested again.
            int minute = fields.tm_min - 1;
            while (minute >= 0 && !m.field[0].allowed(minute))
                --minute;
            next = cand - (fields.tm_min - minute) * 60 - fields.tm_sec;
        } else {
            result = ZQTime(static_cast<double>(cand));
            return true;
        }
        cand = next < cand ? next : cand - 60;
    }
    return false;
}

bool ZQCronEntry::stepsOneMinute(const ZQTime& start, double seconds, ZQTime& step) const
{
    // Both ends must match: for "* 9-17 * * *", 17:30:20 steps to 17:31:20, but from 17:59:20 the
    // step to 18:00:20 fails and the mask search finds 09:00:00 the next day.
    if (m_fields.size() < static_cast<size_t>(kFieldCount) || m_fields[0] || !matches(start))
        return false;
    step = ZQTime(start.getTime() + seconds);
    return matches(step);
}

bool ZQCronEntry::matches(plq::util::Time t) const
{
    return matches(ZQTime(plq::util::timeToSeconds(t)));
}

bool ZQCronEntry::getNextMatchingDate(const plq::util::Time& start, plq::util::Time& result) const
{
    return searchFromTime(start, result,
                          [this](const ZQTime& from, ZQTime& found) { return getNextMatchingDate(from, found); });
}

bool ZQCronEntry::getLastMatchingDate(const plq::util::Time& start, plq::util::Time& result) const
{
    return searchFromTime(start, result,
                          [this](const ZQTime& from, ZQTime& found) { return getLastMatchingDate(from, found); });
}
