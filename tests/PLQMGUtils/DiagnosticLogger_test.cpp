/*
 * Exercises the process-wide DiagnosticLogger through sinks that store what they are given, so a
 * test can compare text, level and URI with what it traced. The fixture registers sinks by index
 * or by URI and takes them away again in TearDown, because the logger outlives each test. Traces
 * without a URI go to the system sinks, and traces that name one go to the sink bound to it or to
 * its application. The last test empties the logger for good and therefore runs that part in a
 * child process.
 */
#include "PLQMGUtils/DiagnosticLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticMessage.h"

namespace {

// The catalogue text of this id is a bare "%1", so a message with it reads exactly as its one
// parameter.
const int kPlainText = 0x40000495;

struct Record {
    std::u16string uri;
    std::u16string text;
    short level;
};

// Tests keep raw pointers to these sinks, which stay valid only while the logger or a
// DiagnosticLoggerSinkPtr holds a reference.
class RecordingSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString& uri, const char16_t* text, short level) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both strings are copied, so a record does not depend on the caller's buffers after
        // write() returns.
        m_records.push_back({std::u16string(uri.c_str()), std::u16string(text), level});
    }
    std::vector<Record> records()
    {
        // The copy is made under the lock, so the caller can walk it while other traces arrive.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

InformationMessage line(const char* text)
{
    return InformationMessage(258, kPlainText, ZQString(text));
}

// Registers sinks on the process-wide logger and removes them again.
class DiagnosticLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { logger = DiagnosticLogger::Instance(); }
    void TearDown() override
    {
        // A test may have emptied some of these slots itself; unregistering an empty slot does
        // nothing, so the whole list can be walked.
        for (int index : systemSinks)
            logger->unregisterSystemSink(index);
        // Registering a null pointer is how the sink of a URI is removed.
        for (const char* uri : uris)
            logger->registerSink(ZQString(uri), DiagnosticLoggerSinkPtr());
        // The console switch is process-wide too; left on, it would put later tests' traces on
        // stderr.
        logger->logToConsole(false);
    }
    RecordingSink* addSystemSink()
    {
        auto* sink = new RecordingSink;
        systemSinks.push_back(logger->registerSystemSink(DiagnosticLoggerSinkPtr(sink)));
        return sink;
    }
    RecordingSink* bind(const char* uri)
    {
        auto* sink = new RecordingSink;
        uris.push_back(uri);
        logger->registerSink(ZQString(uri), DiagnosticLoggerSinkPtr(sink));
        return sink;
    }

    DiagnosticLogger* logger = nullptr;
    std::vector<int> systemSinks;
    // Bare pointers are kept, so bind() needs strings that live until TearDown, as literals do.
    std::vector<const char*> uris;
};

TEST_F(DiagnosticLoggerTest, TraceReachesSystemSinksAndTheConsoleWhenItIsOn)
{
    RecordingSink* sink = addSystemSink();
    ASSERT_TRUE(sink->isActive());

    testing::internal::CaptureStderr();
    logger->trace(line("quiet"), 4);
    logger->logToConsole(true);
    logger->trace(line("CORE\t1\tloud"), 1);
    logger->trace(InformationMessage(258, 0x40001234), 2); // no catalogue text: empty
    std::string err = testing::internal::GetCapturedStderr();

    // Only the second trace shows: the first came before the console was switched on, and the
    // third has an empty text, which adds not even a newline.
    EXPECT_EQ(err, "CORE\t1\tloud\n");
    std::vector<Record> got = sink->records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, u"quiet");
    EXPECT_EQ(got[0].level, 4);
    EXPECT_EQ(got[0].uri, u"");
    EXPECT_EQ(got[1].text, u"CORE\t1\tloud");
    EXPECT_EQ(got[2].text, u"");
}

TEST_F(DiagnosticLoggerTest, UnregisteredSlotStaysEmptyAndIndicesKeepTheirMeaning)
{
    RecordingSink* first = addSystemSink();
    RecordingSink* second = addSystemSink();
    int firstIndex = systemSinks[0];
    EXPECT_EQ(systemSinks[1], firstIndex + 1);
    // The reference count lives in the sink, so a pointer made from the raw one shares it. Without
    // this reference the sink could be gone before isActive() is asked below.
    DiagnosticLoggerSinkPtr keep(first);

    logger->unregisterSystemSink(firstIndex);
    EXPECT_FALSE(first->isActive());
    logger->unregisterSystemSink(firstIndex); // already empty: nothing
    // Indices below and above the slots in use must be ignored just as an empty slot is.
    logger->unregisterSystemSink(-1);
    logger->unregisterSystemSink(1 << 20);
    logger->trace(line("after"), 1);
    EXPECT_TRUE(first->records().empty());
    EXPECT_EQ(second->records().size(), 1u);

    // The freed slot is not reused, so an old index cannot come to mean a newer sink: with slots n
    // and n+1 handed out and n emptied, this one gets n+2.
    RecordingSink* third = addSystemSink();
    EXPECT_EQ(systemSinks.back(), firstIndex + 2) << "a new sink takes a new index at the end";
    (void)third;
}

TEST_F(DiagnosticLoggerTest, UriTraceFindsItsOwnSinkOrItsApplicationsLog)
{
    RecordingSink* system = addSystemSink();
    RecordingSink* own = bind("rtmp://host/app/inst/stream");
    // The key is the URI's prefix up to the fourth slash followed by "logs/application/?", the
    // fallback for URIs under that prefix with no sink of their own.
    RecordingSink* app = bind("rtmp://host/app/logs/application/?");

    logger->trace(ZQString("rtmp://host/app/inst/stream"), line("one"), 1);
    logger->trace(ZQString("rtmp://host/app/other/x"), line("two"), 2);
    logger->trace(ZQString("rtmp://elsewhere/app/x"), line("three"), 3);

    ASSERT_EQ(own->records().size(), 1u);
    EXPECT_EQ(own->records()[0].uri, u"rtmp://host/app/inst/stream");
    ASSERT_EQ(app->records().size(), 1u);
    EXPECT_EQ(app->records()[0].text, u"two");
    // The sink is told the URI that was traced, not the key it was found under.
    EXPECT_EQ(app->records()[0].uri, u"rtmp://host/app/other/x");
    EXPECT_TRUE(system->records().empty()) << "URI traces skip the system sinks";
}

TEST_F(DiagnosticLoggerTest, RegisteringOverAUriReturnsTheFormerSink)
{
    const char* uri = "rtmp://h/a/i/s";
    RecordingSink* first = bind(uri);
    auto* second = new RecordingSink;
    DiagnosticLoggerSinkPtr secondPtr(second);

    DiagnosticLoggerSinkPtr former = logger->registerSink(ZQString(uri), secondPtr);
    EXPECT_EQ(former.Ptr(), first);
    EXPECT_TRUE(first->isActive()) << "a replaced sink keeps its flag";
    EXPECT_TRUE(second->isActive());

    // Removal, unlike replacement, clears the flag of the sink it takes out. secondPtr keeps that
    // sink alive for the check.
    former = logger->registerSink(ZQString(uri), DiagnosticLoggerSinkPtr());
    EXPECT_EQ(former.Ptr(), second);
    EXPECT_FALSE(second->isActive());
    EXPECT_EQ(logger->registerSink(ZQString(uri), DiagnosticLoggerSinkPtr()).Ptr(), nullptr);
}

TEST(DiagnosticLoggerStaticTest, UriPrefixEndsAtTheFourthSlash)
{
    struct Case {
        const char* uri;
        const char16_t* prefix;
    } cases[] = {
        {"rtmp://host/app/inst/stream", u"rtmp://host/app/"},
        {"rtmp://host/app", u""},
        {"a/b/c/d/e", u"a/b/c/d/"},
        {"////", u"////"},
        {"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(std::u16string(DiagnosticLogger::getUriPrefix(ZQString(c.uri)).c_str()), c.prefix);
    }
    EXPECT_EQ(std::u16string(DiagnosticLogger::getAuthUri()), u"AuthAdaptor");
    EXPECT_EQ(std::u16string(DiagnosticLogger::getFileUri()), u"FileAdaptor");
}

TEST(DiagnosticLoggerDeathTest, ClearReleasesEverySinkForGood)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the parent's logger keeps its sinks, and the exit code
    // carries the verdict back. After clearSinkMap() `held` is the only reference left, hence the
    // count of 1; a later registerSink() returns null and the traces still reach nobody.
    EXPECT_EXIT(
        {
            DiagnosticLogger* logger = DiagnosticLogger::Instance();
            auto* sink = new RecordingSink;
            DiagnosticLoggerSinkPtr held(sink);
            logger->registerSystemSink(held);
            logger->registerSink(ZQString("u/r/i/x"), held);
            DiagnosticLogger::clearSinkMap();
            logger->trace(line("gone"), 1);
            logger->trace(ZQString("u/r/i/x"), line("gone"), 1);
            bool ok = sink->records().empty() && sink->_get() == 1;
            ok = ok && logger->registerSink(ZQString("u/r/i/x"), held).Ptr() == nullptr;
            logger->trace(ZQString("u/r/i/x"), line("still gone"), 1);
            ok = ok && sink->records().empty();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
