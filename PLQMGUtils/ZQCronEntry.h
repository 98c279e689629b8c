// ZQCronEntry: one five-field cron schedule (minute, hour, day of month,
// month 1-12, day of week 0-6 with 0 = Sunday), matched against the local
// calendar fields of ZQTime. Each field is "*" (any value) or a list of
// values, ranges "a-b" and steps ("*/15", "a-b/n", "a/n"), separated by
// commas. Values out of a field's range are clamped into it; a text with
// fewer than five fields, or with both the day of month and the day of week
// restricted, makes an entry that is not valid. A sixth field is read and
// never consulted.
//
// The searches give the first whole minute after (or the last before) the
// start time whose fields all match, with one exception: when any minute is
// allowed and both the start and the minute one step away match, that step
// is the result and the start's seconds stay (from 10:30:20, "* * * * *"
// finds 10:31:20 and, backwards, 10:29:20). A schedule that no date
// satisfies (30 February) ends the search with false.
//
// Threads: built once, then only read; several threads may search one entry
// at the same time.
#ifndef PLQMGUTILS_ZQCRONENTRY_H
#define PLQMGUTILS_ZQCRONENTRY_H

#include <memory>
#include <vector>

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQTime.h"

class ZQCronEntry {
public:
    // Never fails: a malformed text gives an entry that is not valid, or one
    // whose fields hold what the reading rules make of it (a token without
    // digits reads as 0).
    explicit ZQCronEntry(const ZQString& text);
    // Reads the other's text again.
    ZQCronEntry(const ZQCronEntry& other);
    virtual ~ZQCronEntry();
    ZQCronEntry& operator=(const ZQCronEntry& other);

    bool isValid() const { return m_valid; }

    // True with the first matching time after start in result; false, with
    // result untouched, when the entry is not valid or nothing matches.
    bool getNextMatchingDate(const ZQTime& start, ZQTime& result) const;
    // True with the last matching time before start in result; false as
    // above.
    bool getLastMatchingDate(const ZQTime& start, ZQTime& result) const;
    // The five local calendar fields of t are all allowed (false for an
    // entry of fewer than five fields).
    bool matches(ZQTime t) const;

    // The same on 100-ns times (converted through seconds as a double). A
    // start that is not a normal time finds nothing.
    bool matches(plq::util::Time t) const;
    bool getNextMatchingDate(const plq::util::Time& start, plq::util::Time& result) const;
    bool getLastMatchingDate(const plq::util::Time& start, plq::util::Time& result) const;

private:
    typedef std::vector<short> Values;

    bool matches(int field, int value) const;
    // Start and start + seconds both match, with the minute unrestricted:
    // step is then the search's result.
    bool stepsOneMinute(const ZQTime& start, double seconds, ZQTime& step) const;
    static bool nextEntry(const ZQString& text, int& pos, ZQString& piece);
    static bool nextToken(const ZQString& text, int& pos, ZQString& piece);
    void parseField(int field, const ZQString& text);
    void init();
    void validate();

    // One slot per field read; null means any value.
    std::vector<std::unique_ptr<Values>> m_fields;
    ZQString m_text;
    bool m_valid;
};

#endif
