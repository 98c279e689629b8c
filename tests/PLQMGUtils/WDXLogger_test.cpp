// Log file writer: file format, rotation, day change, the state file, lines
// kept while the folder cannot be written, the writer thread's timing, and
// two processes writing one log.
#include "PLQMGUtils/WDXLogger.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "PLQMGUtils/WDXLogConfig.h"
#include "tests/WaitSupport.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// processes get the same environment, TZ included.
extern char** environ;

namespace {

// Calendar points, UTC (the tests run with TZ=UTC).
const double kJune10Noon = 1244635200.0;      // 2009-06-10 12:00:00
// This second and the next constant lie one second on either side of midnight, 1244678400, the
// value that the state file checks below expect as the next rotation.
const double kJune10LastSecond = 1244678399.0; // 2009-06-10 23:59:59
const double kJune11First = 1244678401.0;     // 2009-06-11 00:00:01

// The clock is installed as a plain function without arguments, so the time it returns has to sit
// in a global. Tests move time by assigning to it.
double g_now = kJune10Noon;
double fakeClock()
{
    return g_now;
}

// Polls every 10 ms until done holds or the time runs out. The predicate is called repeatedly, so
// it must be free of side effects and cope with a log file that is not there yet.
template <class Predicate>
::testing::AssertionResult waitFor(Predicate done, int seconds = 20, const char* what = "the log writer")
{
    return kvrtest::waitUntil(what, done, std::chrono::seconds(seconds), std::chrono::milliseconds(10));
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    // A string shorter than the prefix compares unequal, so no length check is needed here.
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    // The length check has to come first: with a longer suffix the unsigned subtraction would wrap
    // round and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& needle)
{
    return s.find(needle) != std::string::npos;
}

// These two header lines follow the start date line in every new log file the tests check from the
// top. The kFields line comes after them.
const char kSoftware[] = "#Software: Kivara 2,0,1,19 release\n#Fields:\tDATE\t\tLEVEL\tTYPE\tTHREAD\tCOMMENT\n";
const char kFields[] = "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\n";

// A diagnostic log "core" in a folder of its own, driven by hand (no writer
// thread) on an injected clock.
class LogFileTest : public ::testing::Test {
protected:
    // Time goes back to noon before each test, because a test that crosses midnight leaves g_now
    // on the next day.
    void SetUp() override
    {
        g_now = kJune10Noon;
        WDXLogConfig::setClock(&fakeClock);
        m_logs = m_dir.file("logs");
    }
    // The clock is set for the whole class, not for one object, so leaving it in place would hand
    // the fake time to tests that run the real writer thread.
    void TearDown() override { WDXLogConfig::setClock(nullptr); }

    // The element name picks the XML tag and access picks the reader, so the two have to agree:
    // "Access" goes with true. The rotation text is pasted in after the Directory element and may
    // hold any further elements, such as a FileName.
    WDXLogConfigPtr configure(const std::string& element, const std::string& rotation, bool access = false)
    {
        kvrtest::writeFile(m_dir.file("Logger.xml"), "<Root><" + element + "><Directory>" + m_logs +
                                                         "</Directory>" + rotation + "</" + element + "></Root>");
        WDXLogConfigPtr config(new WDXLogConfig);
        ZQString dir(m_dir.path().c_str());
        bool read = access ? config->readAccessConfig(dir, ZQString())
                           : config->readDiagnosticConfig(ZQString(u"core"), dir, ZQString());
        // A fatal assertion cannot be used in a function that returns a value, so a failed read is
        // reported here and the test goes on.
        EXPECT_TRUE(read);
        return config;
    }
    WDXLogConfigPtr configure(const std::string& rotation) { return configure("Diagnostic", rotation); }

    // Queues one record and flushes at once on the calling thread, so the file can be checked
    // right after the call. The result is that of the flush: false means the line could not be
    // written.
    static bool record(const WDXLogConfigPtr& config, const std::string& text, short level = 1)
    {
        config->logRecord(ZQString(text.c_str()), level, 258, 1173);
        return config->flush(0, 0, -1);
    }
    std::string file(const std::string& name) const { return kvrtest::readFile(m_logs + "/" + name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(m_logs + "/" + name); }

    kvrtest::TempDir m_dir;
    std::string m_logs;
};

} // namespace

TEST_F(LogFileTest, FirstRecordWritesHeadersThenTheLine)
{
    // The fraction tells the two time formats apart: the start date line shows whole seconds,
    // 12:00:05, and the record shows 12:00:05.042.
    g_now = kJune10Noon + 5.042;
    WDXLogConfigPtr config = configure("");
    ASSERT_TRUE(record(config, "CORE\t1234\tthe message"));
    EXPECT_EQ(std::string("#Start-Date: 2009-06-10 12:00:05\n") + kSoftware + kFields +
                  "2009-06-10::12:00:05.042\tINFO\tCORE\t1234\tthe message\n",
              file("core.00.log"));
}

TEST_F(LogFileTest, LevelNamesAndCodes)
{
    // Levels without a name, such as 0 and 9, print a code instead: the prefix (_) followed by the
    // two numbers passed by record, 258 and 1173, run together as 2581173.
    const std::pair<short, const char*> cases[] = {
        {1, "INFO"}, {2, "WARNING"}, {3, "ERROR"}, {4, "DEBUG"}, {5, "SCRIPT"}, {0, "(_)2581173"}, {9, "(_)2581173"},
    };
    WDXLogConfigPtr config = configure("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        ASSERT_TRUE(record(config, "level " + std::to_string(c.first), c.first));
        // All records go to the same file, so the level number in the message ties each label to
        // its own line.
        EXPECT_TRUE(contains(file("core.00.log"), std::string("\t") + c.second + "\tlevel " + std::to_string(c.first) + "\n"));
    }
}

TEST_F(LogFileTest, SizeRotationKeepsHistoryInBothModes)
{
    struct Case {
        const char* rename;
        std::map<std::string, std::string> marks; // file -> the mark it holds
        std::vector<std::string> gone;
        const char* current;
        const char* state;
    };
    // With History 2, the current file and two older ones remain after four records. Renaming
    // keeps the current file at 00 and shifts older ones up, so mark 1 would have become 03.
    // Without renaming the number grows from 00 to 03 and the file 00 is deleted. The state file
    // holds the next rotation time, the pattern, the current name, the name without a sequence,
    // and the current sequence number, 0 or 3.
    const Case cases[] = {
        {"true",
         {{"core.00.log", "mark 4"}, {"core.01.log", "mark 3"}, {"core.02.log", "mark 2"}},
         {"core.03.log"},
         "core.00.log",
         "1244678400.000000\ncore.[NN].log\ncore.00.log\ncore.--.log\n0\n"},
        {"false",
         {{"core.01.log", "mark 2"}, {"core.02.log", "mark 3"}, {"core.03.log", "mark 4"}},
         {"core.00.log"},
         "core.03.log",
         "1244678400.000000\ncore.[NN].log\ncore.03.log\ncore.--.log\n3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("rename ") + c.rename);
        // The state file sits in this folder too. Left in place, it would carry the position of
        // the first mode over into the second.
        std::filesystem::remove_all(m_logs);
        WDXLogConfigPtr config = configure(std::string("<Rotation><MaxSize>1</MaxSize><History>2</History><Rename>") +
                                           c.rename + "</Rename></Rotation>");
        // Each record fills a file past 1 KB, so the next one rotates.
        for (int i = 1; i <= 4; ++i)
            ASSERT_TRUE(record(config, "mark " + std::to_string(i) + " " + std::string(1100, 'x')));
        for (const auto& [name, mark] : c.marks) {
            SCOPED_TRACE(name);
            std::string text = file(name);
            EXPECT_TRUE(contains(text, mark + " x"));
            // The current file is checked for its opening header, and files already rotated out
            // for the closing line that rotation adds.
            EXPECT_TRUE(name == c.current ? startsWith(text, "#Start-Date: 2009-06-10 12:00:00\n" + std::string(kSoftware))
                                          : endsWith(text, "#End-Date: 2009-06-10 12:00:00\n"));
        }
        for (const std::string& name : c.gone)
            EXPECT_FALSE(exists(name)) << name;
        // The oldest mark must be gone from the whole folder, not just from the name it would be
        // expected under.
        for (const auto& entry : std::filesystem::directory_iterator(m_logs))
            EXPECT_FALSE(contains(kvrtest::readFile(entry.path()), "mark 1 ")) << entry.path();
        EXPECT_EQ(c.state, file("core.rot"));
    }
}

// The limit is tested before a record is written: a file of 1023 bytes still takes the next
// record, one of exactly 1024 bytes is rotated first.
TEST_F(LogFileTest, SizeLimitIsReachedAtExactlyMaxSize)
{
    for (int size : {1023, 1024}) {
        SCOPED_TRACE(size);
        std::filesystem::remove_all(m_logs);
        WDXLogConfigPtr config = configure("<Rotation><MaxSize>1</MaxSize></Rotation>");
        ASSERT_TRUE(record(config, "a"));
        size_t used = file("core.00.log").size();
        size_t prefix = std::string("2009-06-10::12:00:00.000\tINFO\t").size();
        // Fills the file to the exact byte. The headers take 159 bytes and the first record 32, so
        // 191 are used; with a prefix of 30 and one newline, 802 filler characters reach 1024 and
        // 801 reach 1023.
        ASSERT_TRUE(record(config, std::string(size - used - prefix - 1, 'y')));
        ASSERT_EQ(static_cast<size_t>(size), file("core.00.log").size());
        ASSERT_TRUE(record(config, "next"));
        EXPECT_EQ(size == 1024, exists("core.01.log"));
    }
}

TEST_F(LogFileTest, DayChangeEndsTheFileAndStartsTheNextDay)
{
    g_now = kJune10LastSecond;
    WDXLogConfigPtr config = configure("");
    ASSERT_TRUE(record(config, "before"));
    // No Rotation element is configured, so the change at midnight comes from the default
    // schedule. It is carried out when the next record is written, which is why the end date below
    // reads 00:00:01 and not 00:00:00.
    g_now = kJune11First;
    ASSERT_TRUE(record(config, "after"));

    std::string old = file("core.01.log");
    EXPECT_TRUE(startsWith(old, "#Start-Date: 2009-06-10 23:59:59\n"));
    EXPECT_TRUE(contains(old, "2009-06-10::23:59:59.000\tINFO\tbefore\n"));
    EXPECT_TRUE(endsWith(old, "#End-Date: 2009-06-11 00:00:01\n"));
    std::string now = file("core.00.log");
    EXPECT_TRUE(startsWith(now, "#Start-Date: 2009-06-11 00:00:01\n" + std::string(kSoftware)));
    EXPECT_TRUE(endsWith(now, "2009-06-11::00:00:01.000\tINFO\tafter\n"));
    EXPECT_TRUE(startsWith(file("core.rot"), "1244764800.000000\n")); // the next midnight
}

// The new date already makes the name unique, so the old file keeps its name and the sequence
// starts again at 00. A shift to 2009061001, as done for names without a date, must not happen.
TEST_F(LogFileTest, DatedNameStartsANewSeriesOnANewDay)
{
    g_now = kJune10LastSecond;
    WDXLogConfigPtr config = configure("Access", "<FileName>access.[YYYYMMDDNN].log</FileName>", true);
    ASSERT_TRUE(record(config, "before"));
    g_now = kJune11First;
    ASSERT_TRUE(record(config, "after"));

    std::string old = file("access.2009061000.log");
    EXPECT_TRUE(contains(old, "\tbefore\n"));
    EXPECT_TRUE(endsWith(old, "#End-Date: 2009-06-11 00:00:01\n"));
    EXPECT_TRUE(endsWith(file("access.2009061100.log"), "2009-06-11::00:00:01.000\tINFO\tafter\n"));
    EXPECT_FALSE(exists("access.2009061001.log"));
    // The name with dashes on the fourth line has moved on to 20090611 as well, so it belongs to
    // the new day's series.
    EXPECT_EQ("1244764800.000000\naccess.[YYYYMMDDNN].log\naccess.2009061100.log\naccess.20090611--.log\n0\n",
              file("access.rot"));
}

TEST_F(LogFileTest, UnwritableFolderKeepsLinesUntilItIsWritableAgain)
{
    WDXLogConfigPtr config = configure("");
    // This first record creates the folder and its file, which block then moves aside.
    ASSERT_TRUE(record(config, "one"));
    // Tests run as root, so permissions do not stop a write: a plain file
    // where the folder was does.
    auto block = [&] {
        // The real folder is moved away, not deleted, so that the lines already in it are still
        // there after unblock.
        std::filesystem::rename(m_logs, m_logs + ".away");
        kvrtest::writeFile(m_logs, "");
    };
    auto unblock = [&] {
        // The plain file has to go first, since a folder cannot be renamed onto a file.
        std::filesystem::remove(m_logs);
        std::filesystem::rename(m_logs + ".away", m_logs);
    };

    block();
    {
        kvrtest::SinkScope sink;
        EXPECT_FALSE(record(config, "two"));
        EXPECT_TRUE(config->hasUnwritten());
        EXPECT_TRUE(sink->saw("Failed to open log file " + m_logs + "/core.00.log errno="));
    }
    unblock();
    // No new record is added: the flush on its own has to write the line that was kept back.
    EXPECT_TRUE(config->flush(0, 0, -1));
    EXPECT_FALSE(config->hasUnwritten());
    EXPECT_TRUE(endsWith(file("core.00.log"), "\tINFO\ttwo\n"));

    // Past the bound the oldest lines go, counted and reported.
    block();
    // Five lines more than may be kept, so n 0 to n 4 are dropped and n 5 is the oldest to
    // survive. The records are queued without a flush, and the loss is counted in the failed flush
    // after them.
    const int total = WDXLogConfig::MAX_UNWRITTEN_LINES + 5;
    for (int i = 0; i < total; ++i)
        config->logRecord(ZQString(("n " + std::to_string(i)).c_str()), 1, 258, 1173);
    {
        kvrtest::SinkScope sink;
        EXPECT_FALSE(config->flush(0, 0, -1));
        EXPECT_EQ(5, config->getLostLines());
        EXPECT_TRUE(sink->saw("5 lines of " + m_logs + "/core.00.log dropped"));
    }
    unblock();
    EXPECT_TRUE(config->flush(0, 0, -1));
    std::string text = file("core.00.log");
    // The tab and the newline make the number exact; without them "n 4" would also match n 40.
    EXPECT_FALSE(contains(text, "\tn 4\n"));
    EXPECT_TRUE(contains(text, "\tn 5\n"));
    EXPECT_TRUE(endsWith(text, "\tn " + std::to_string(total - 1) + "\n"));
}

namespace {

// A started file logger with a "core" diagnostic log in its own folder.
class WriterTest : public ::testing::Test {
protected:
    // Interval and configuration are set before the thread starts. A fatal failure in here ends
    // this helper but not the calling test.
    void start(int intervalMs, const std::string& extra = "")
    {
        m_logs = m_dir.file("logs");
        kvrtest::writeFile(m_dir.file("Logger.xml"),
                           "<Root><Diagnostic><Directory>" + m_logs + "</Directory>" + extra + "</Diagnostic></Root>");
        m_logger.setUpdateInterval(intervalMs);
        m_logger.setDiagnosticConf(ZQString(u"core"), ZQString(m_dir.path().c_str()));
        m_logger.start();
        ASSERT_TRUE(m_logger.isRunning());
    }
    void log(const std::string& text) { m_logger.logDiagnostic(ZQString(text.c_str()), 1, 258, 1173); }
    std::string current() const { return kvrtest::readFile(m_logs + "/core.00.log"); }

    kvrtest::TempDir m_dir;
    std::string m_logs;
    // Declared last, so it is destroyed first, before the folder object that its log files depend
    // on.
    WDXLogger m_logger;
};

} // namespace

TEST_F(WriterTest, LineIsWrittenWithinTheUpdateInterval)
{
    start(100);
    log("soon");
    // A missing or partly written file does not match, and the wait goes on until the whole line
    // is at the end.
    EXPECT_TRUE(waitFor([&] { return endsWith(current(), "\tINFO\tsoon\n"); }));
    m_logger.stop();
    EXPECT_FALSE(m_logger.isRunning());
}

TEST_F(WriterTest, QueuePastItsThresholdIsWrittenAtOnce)
{
    // The interval is far longer than the wait below: only the threshold
    // can wake the writer.
    start(600000, "<MaxQueueSize>20</MaxQueueSize>");
    // The first record comes with three header entries (start date,
    // software block, fields): the 18th record makes 21 queued entries, one
    // above the threshold.
    for (int i = 0; i < 18; ++i)
        log("line " + std::to_string(i));
    // With 17 records the queue holds 20 entries, which only equals the threshold. Finding the
    // last line within 20 seconds, against an interval of ten minutes, shows that the 18th record
    // woke the writer.
    EXPECT_TRUE(waitFor([&] { return endsWith(current(), "\tINFO\tline 17\n"); }));
    m_logger.stop();
}

TEST_F(WriterTest, StopWritesWhatIsQueued)
{
    start(600000);
    log("a");
    log("b");
    // Nothing has reached the file yet, so whatever is found after stop was written by stop and
    // not by an earlier pass of the writer.
    EXPECT_EQ("", current());
    m_logger.stop();
    std::string text = current();
    EXPECT_TRUE(contains(text, "\tINFO\ta\n"));
    EXPECT_TRUE(endsWith(text, "\tINFO\tb\n"));
}

TEST_F(WriterTest, TwoProcessesShareOneLogWithoutLossOrMixing)
{
    // The path of the helper program comes from the environment, so the test fails at once when
    // the variable is not set.
    const char* child = std::getenv("KVR_LOG_CHILD");
    ASSERT_NE(nullptr, child);
    // start is not called here, so the path is set by hand. The fixture's own logger stays idle,
    // and the two children are the only writers.
    m_logs = m_dir.file("logs");
    // Small files, so the two processes also rotate under each other.
    kvrtest::writeFile(m_dir.file("Logger.xml"), "<Root><Diagnostic><Directory>" + m_logs +
                                                     "</Directory><Rotation><MaxSize>64</MaxSize>"
                                                     "<History>1000</History></Rotation></Diagnostic></Root>");
    const int count = 10000;
    std::vector<pid_t> pids;
    // Both children are started before either is waited for, so that their writing overlaps.
    for (const char* tag : {"A", "B"}) {
        std::string countText = std::to_string(count);
        // The child reads the folder, the tag and the count as arguments 1 to 3. posix_spawn wants
        // non-const pointers, hence the casts, and a null pointer ends the list.
        char* argv[] = {const_cast<char*>(child), const_cast<char*>(m_dir.path().c_str()), const_cast<char*>(tag),
                        const_cast<char*>(countText.c_str()), nullptr};
        pid_t pid;
        // posix_spawn returns the error number itself, so zero is the success value.
        ASSERT_EQ(0, posix_spawn(&pid, child, nullptr, nullptr, argv, environ));
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // The child exits with 2 when arguments are missing and 3 when its logger does not run;
        // the printed status helps to tell these from a signal.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::map<std::string, std::set<int>> seen;
    int files = 0;
    int bad = 0;
    const std::string padding(40, 'p');
    for (const auto& entry : std::filesystem::directory_iterator(m_logs)) {
        std::string name = entry.path().filename();
        // Skips the state file core.rot, which lies in the same folder.
        if (!startsWith(name, "core.") || !endsWith(name, ".log"))
            continue;
        ++files;
        std::string text = kvrtest::readFile(entry.path());
        EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (startsWith(line, "#"))
                continue;
            // date::time TAB INFO TAB tag SP number SP padding
            size_t info = line.find("\tINFO\t");
            // Date, two colons and time with milliseconds take 10 + 2 + 12 = 24 characters, so a
            // line mixed with another one usually has the marker elsewhere. The 6 is the length of
            // the marker, and at least two characters must follow it.
            if (info != 24 || line.size() < info + 6 + 2) {
                ++bad;
                continue;
            }
            std::string rest = line.substr(info + 6);
            size_t space = rest.find(' ');
            size_t space2 = rest.find(' ', space + 1);
            // The padding must match to the last character, which catches a line that was cut
            // short or has another one run into it.
            if (space == std::string::npos || space2 == std::string::npos || rest.substr(space2 + 1) != padding) {
                ++bad;
                continue;
            }
            int number = std::stoi(rest.substr(space + 1, space2 - space - 1));
            // insert reports false for a number already present under this tag, so a line written
            // twice counts as bad.
            if (!seen[rest.substr(0, space)].insert(number).second)
                ++bad; // written twice
        }
    }
    EXPECT_EQ(0, bad);
    EXPECT_GT(files, 1); // the log rotated while both wrote
    ASSERT_EQ(2u, seen.size());
    for (const auto& [tag, numbers] : seen) {
        SCOPED_TRACE(tag);
        // Together the three checks leave no gap: 10000 distinct numbers with 0 as the smallest
        // and 9999 as the largest can only be the complete range.
        EXPECT_EQ(static_cast<size_t>(count), numbers.size());
        EXPECT_EQ(0, *numbers.begin());
        EXPECT_EQ(count - 1, *numbers.rbegin());
    }
}
