// Log file configuration: name patterns and the Logger.xml readers.
#include "PLQMGUtils/WDXLogConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "ConfigTestSupport.h"

using kvrtest::utf8;

namespace {

// 10 June 2009, 17:22:05 UTC (the tests run with TZ=UTC).
const double kJune10 = 1244654525.0;

// Wraps the body in one root element, so a body may hold several siblings, such as Diagnostic next
// to Access.
std::string loggerXml(const std::string& body)
{
    return "<Root>" + body + "</Root>";
}

} // namespace

TEST(WDXLogConfigTest, FileNamePatternsBuildNamesOrFail)
{
    // An accepted pattern is parsed once and built twice: sequence3 is the name expected for
    // sequence number 3, noSequence the one for -1.
    struct Case {
        const char* pattern;
        bool ok;
        const char* sequence3;
        const char* noSequence;
    };
    // An N stands for one sequence digit, so 3 becomes 03 for [NN] and 003 for [NNN]. Without an
    // N, two sequence digits follow the date, and a pattern without brackets gets them in front.
    // Single letters do not pad: [MD] on 10 June with sequence 3 gives 6, 10 and 03, hence 61003.
    // The refused rows hold a run of three Y or three M, an unknown letter, or an opening bracket
    // with no closing one after it.
    const Case cases[] = {
        {"access.[YYYYMMDDNN].log", true, "access.2009061003.log", "access.20090610--.log"},
        {"a.[yyyymmddnn].log", true, "a.2009061003.log", "a.20090610--.log"},
        {"core.[NN].log", true, "core.03.log", "core.--.log"},
        {"logs.[YYYYMMDD].txt", true, "logs.2009061003.txt", "logs.20090610--.txt"},
        {"access.log", true, "03access.log", "--access.log"},
        {"x[NNN]", true, "x003", "x---"},
        {"d[YYYY]-[MD]", true, "d2009-61003", "d2009-610--"},
        {"a.[YYYMMDD].log", false, "", ""},
        {"a.[YYYYMMMDD].log", false, "", ""},
        {"a.[NX].log", false, "", ""},
        {"a.[NN.log", false, "", ""},
        {"a].[NN.log", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        WDXLogConfig config;
        config.fileNamePattern = c.pattern;
        ASSERT_EQ(c.ok, config.parseFileName());
        // A refused pattern leaves no name to build, so the two empty expectations in its row are
        // not looked at.
        if (!c.ok)
            continue;
        ZQString name;
        config.buildFileName(name, ZQTime(kJune10), 3);
        EXPECT_EQ(c.sequence3, utf8(name));
        // With -1 each sequence digit becomes a dash, which keeps the name as long as a numbered
        // one.
        config.buildFileName(name, ZQTime(kJune10), -1);
        EXPECT_EQ(c.noSequence, utf8(name));
    }
    WDXLogConfig tooLong;
    // Plain names without brackets are accepted, as access.log shows, so the length of 251
    // characters is what gets this one refused.
    tooLong.fileNamePattern = ZQString(std::string(251, 'a').c_str());
    EXPECT_FALSE(tooLong.parseFileName());
}

TEST(WDXLogConfigTest, DiagnosticReaderTakesItsElementAndFixedName)
{
    kvrtest::TempDir dir;
    std::string logs = dir.file("logs/core");
    // The Access element has a Directory of its own, so a reader that looked beyond the Diagnostic
    // element could pick up /elsewhere.
    kvrtest::writeFile(dir.file("Logger.xml"),
                       loggerXml("<Diagnostic><Directory>" + logs +
                                 "</Directory><Time>UTC</Time><MaxQueueSize>7</MaxQueueSize>"
                                 "<Rotation><MaxSize>64</MaxSize><History>3</History><Rename>false</Rename>"
                                 "<Schedule type=\"duration\">30</Schedule></Rotation></Diagnostic>"
                                 "<Access><Directory>/elsewhere</Directory></Access>"));
    WDXLogConfig config;
    ASSERT_TRUE(config.readDiagnosticConfig(ZQString(u"core"), ZQString(dir.path().c_str()), ZQString()));
    EXPECT_EQ(logs, utf8(config.directory));
    // The folder named in the file has to exist once the reader has returned.
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    // The XML gives no file name for this log: the pattern and the state file name both come from
    // the name "core" passed to the reader.
    EXPECT_EQ("core.[NN].log", utf8(config.fileNamePattern));
    EXPECT_EQ("core.rot", utf8(config.stateFileName));
    EXPECT_TRUE(config.useUTC);
    EXPECT_EQ(7, config.maxQueueSize);
    EXPECT_EQ(64, config.maxSizeKB);
    EXPECT_EQ(3, config.history);
    EXPECT_FALSE(config.rename);
    EXPECT_EQ(WDXLogConfig::SCHEDULE_DURATION, config.scheduleType);
    EXPECT_EQ(30, config.durationMinutes);
    EXPECT_TRUE(config.events.empty());
    EXPECT_EQ("#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\n", utf8(config.fieldsHeader));

    // Without Logger.xml the fixed name still applies and the reader fails.
    WDXLogConfig missing;
    // The name has to be set before the reader gives up on the file, otherwise the pattern checked
    // next would not be there.
    EXPECT_FALSE(missing.readDiagnosticConfig(ZQString(u"edge"), ZQString(dir.file("none").c_str()), ZQString()));
    EXPECT_EQ("edge.[NN].log", utf8(missing.fileNamePattern));
}

TEST(WDXLogConfigTest, DailyTimeReadsHourAndMinuteWithZeroAsMidnight)
{
    struct Case {
        // The earlier schedule puts 3:30 into the same object, so any part that the second text
        // fails to set shows up as a leftover 3 or 30.
        const char* before; // schedule read first
        const char* text;
        int hour;
        int minute;
    };
    // Hour and minute are taken separately. "7" replaces the hour and keeps the earlier minute,
    // giving 7:30, while in "24:61" both parts are out of range and 3:30 stays.
    const Case cases[] = {
        {nullptr, "3:30", 3, 30},
        {"3:30", "0:00", 0, 0}, // midnight, not the earlier time
        {"3:30", "0:45", 0, 45},
        {"3:30", "7", 7, 30},
        {"3:30", "123:45", 3, 30}, // six characters: ignored
        {"3:30", "24:61", 3, 30},
    };
    kvrtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One object serves both reads of a case; a fresh one for the second read would hide what
        // is carried over.
        WDXLogConfig config;
        for (const char* text : {c.before, c.text}) {
            if (text == nullptr)
                continue;
            kvrtest::writeFile(dir.file("Logger.xml"),
                               loggerXml(std::string("<Diagnostic><Directory>") + dir.path() +
                                         "</Directory><Rotation><Schedule type=\"Daily\">" + text +
                                         "</Schedule></Rotation></Diagnostic>"));
            ASSERT_TRUE(config.readDiagnosticConfig(ZQString(u"core"), ZQString(dir.path().c_str()), ZQString()));
        }
        EXPECT_EQ(WDXLogConfig::SCHEDULE_DAILY, config.scheduleType);
        EXPECT_EQ(c.hour, config.dailyTime.getHour());
        EXPECT_EQ(c.minute, config.dailyTime.getMinute());
        EXPECT_EQ(0, config.dailyTime.getSecond());
    }
}

// The refused schedule does not fail the reader: it returns true with the schedule switched off,
// and the refusal shows in the log message.
TEST(WDXLogConfigTest, CronScheduleThatNeverMatchesIsRefusedAndReported)
{
    struct Case {
        const char* text;
        int type;
        bool refused;
    };
    // The first row is an ordinary daily 03:00. The last one cannot be read as cron at all, and it
    // ends as SCHEDULE_DAILY without the refusal message, unlike a well-formed schedule that has
    // no matching date.
    const Case cases[] = {
        {"0 3 * * *", WDXLogConfig::SCHEDULE_CRON, false},
        {"0 0 30 2 *", WDXLogConfig::SCHEDULE_NONE, true}, // 30 February
        {"not a schedule", WDXLogConfig::SCHEDULE_DAILY, false},
    };
    kvrtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sink lives for one case, so a message from an earlier schedule cannot satisfy a
        // later check.
        kvrtest::SinkScope sink;
        kvrtest::writeFile(dir.file("Logger.xml"),
                           loggerXml(std::string("<Diagnostic><Directory>") + dir.path() +
                                     "</Directory><Rotation><Schedule type=\"cron\">" + c.text +
                                     "</Schedule></Rotation></Diagnostic>"));
        WDXLogConfig config;
        ASSERT_TRUE(config.readDiagnosticConfig(ZQString(u"core"), ZQString(dir.path().c_str()), ZQString()));
        EXPECT_EQ(c.type, config.scheduleType);
        EXPECT_EQ(c.refused, sink->saw(std::string("Schedule refused: ") + c.text));
        if (c.refused) {
            // No rotation by schedule: the next one is never due.
            config.computeNextRotation(ZQTime(kJune10));
            EXPECT_EQ(WDXLogConfig::NEVER, config.nextRotation.getTime());
        }
    }
}

TEST(WDXLogConfigTest, AccessReaderTakesNameDelimiterFieldsAndEnable)
{
    struct Case {
        const char* element; // inside <Access>
        const char* delimiter;
        bool enabled;
        const char* fieldsHeader;
    };
    // Quotes around a delimiter are removed, so ';' in quotes gives a bare semicolon. A letter, a
    // dash or an empty pair of quotes falls back to a tab. An absent or empty enable counts as
    // true, and TRUE is accepted in capitals. Unknown field names are dropped, and x-comment is
    // added at the end, so "nothing" leaves x-comment alone.
    const Case cases[] = {
        {"<Delimiter>';'</Delimiter><Fields>c-ip;date</Fields>", ";", true, "#Fields: c-ip;date;x-comment\n"},
        {"<Delimiter>|</Delimiter><FileName enable=\"\">a.[NN].log</FileName>", "|", true, nullptr},
        {"<Delimiter>a</Delimiter><FileName enable=\"no\">a.[NN].log</FileName>", "\t", false, nullptr},
        {"<Delimiter>-</Delimiter><FileName enable=\"TRUE\">a.[NN].log</FileName>", "\t", true, nullptr},
        {"<Delimiter>''</Delimiter><Fields>nothing</Fields>", "\t", true, "#Fields: x-comment\n"},
    };
    kvrtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        kvrtest::writeFile(dir.file("Logger.xml"), loggerXml(std::string("<Access><Directory>") + dir.path() +
                                                             "</Directory>" + c.element + "</Access>"));
        WDXLogConfig config;
        ASSERT_TRUE(config.readAccessConfig(ZQString(dir.path().c_str()), ZQString()));
        EXPECT_EQ(c.delimiter, utf8(config.delimiter));
        EXPECT_EQ(c.enabled, config.enabled);
        // A null header marks the rows that have no Fields element; the header is not compared for
        // them.
        if (c.fieldsHeader != nullptr) {
            EXPECT_EQ(c.fieldsHeader, utf8(config.fieldsHeader));
        }
    }
}

TEST(WDXLogConfigTest, MalformedAccessNameFallsBackToDefaultWithWarning)
{
    kvrtest::TempDir dir;
    kvrtest::SinkScope sink;
    kvrtest::writeFile(dir.file("Logger.xml"), loggerXml(std::string("<Access><Directory>") + dir.path() +
                                                         "</Directory><FileName>x.[Q].log</FileName></Access>"));
    WDXLogConfig config;
    ASSERT_TRUE(config.readAccessConfig(ZQString(dir.path().c_str()), ZQString()));
    // Q is not a pattern letter. The reader still succeeds, so this warning is the sign that the
    // configured name was not used.
    EXPECT_TRUE(sink->saw("syntax error in x.[Q].log"));
    ZQString name;
    // Building a name shows which pattern is in force: date and a two-digit sequence, here
    // 20090610 and 00.
    config.buildFileName(name, ZQTime(kJune10), 0);
    EXPECT_EQ("access.2009061000.log", utf8(name));
}
