// The gateway's logging facade: level threshold, line form, level names,
// and a line reaching core.00.log through the diagnostic logger, configured
// from a server configuration of the test's own.
#include "core/KVRLogger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../PLQMGUtils/ConfigTestSupport.h"
#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQThread.h"
#include "platform/zqEnvironment.h"

using kvrtest::utf8;

namespace {

// Checks the logging facade at two outlets: a sink registered with the diagnostic logger, and the
// log file on disk. The suite setup writes two configuration files, points ZQ_CONF_FILE at the
// first and only then asks for the facade, so the order of its steps matters. Most tests set a
// threshold or log a line, then take what the shared sink recorded. Facade and sink live for the
// whole suite, so the fixture empties the sink before a test and puts the threshold back to INFO
// after it.
struct Traced {
    std::string text;
    short level;
};

// Records text and level of every traced message.
class LevelSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short level) override
    {
        // The same mutex guards write and take, so a message traced from another thread is never
        // seen half stored.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back({utf8(ZQString(text)), level});
    }
    std::vector<Traced> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Traced> seen;
        // Swapping with an empty vector hands the messages over and clears the member in one step,
        // so the next take holds only what came later.
        seen.swap(m_seen);
        return seen;
    }

private:
    std::mutex m_mutex;
    std::vector<Traced> m_seen;
};

class KVRLoggerTest : public ::testing::Test {
protected:
    // One facade per process: built once for the suite.
    static void SetUpTestSuite()
    {
        s_dir = new kvrtest::TempDir;
        std::filesystem::create_directories(s_dir->file("conf"));
        kvrtest::writeFile(s_dir->file("conf/http.xml"),
                           "<Root><Server><Logging><UpdateInterval>50</UpdateInterval>"
                           "<TerminatingCharacters>CRLF</TerminatingCharacters></Logging></Server></Root>");
        kvrtest::writeFile(s_dir->file("conf/Logger.xml"),
                           "<Logger><Diagnostic><Directory>" + s_dir->file("logs") + "</Directory></Diagnostic>"
                           "<Access><Directory>" + s_dir->file("logs") + "</Directory></Access></Logger>");
        EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", s_dir->file("conf/http.xml").c_str()));
        KVRConfigLOG_DIR = s_dir->file("log").c_str(); // missing: the facade creates it
        KVRLogger::getInstance();
        s_sink = new LevelSink;
        // The fixture does not delete the sink itself. It keeps the plain pointer for calling
        // take, and the index because teardown needs it to unregister.
        s_sinkIndex = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(s_sink));
    }
    static void TearDownTestSuite()
    {
        DiagnosticLogger::Instance()->unregisterSystemSink(s_sinkIndex);
        // The logger is stopped before s_dir is deleted, because the directories it was configured
        // to write to lie beneath it.
        DiagnosticLogger::Instance()->stop();
        EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE"));
        delete s_dir;
    }
    void SetUp() override { s_sink->take(); }
    // The threshold outlives a test: the level name test ends at WARNING, where the INFO lines of
    // the other tests would be dropped.
    void TearDown() override { KVRLogger::getInstance()->setLogLevel(ZQString(u"INFO")); }

    // Gives the id of the calling thread, so it matches a logged line only when called on the
    // thread that logs.
    static std::string tid() { return std::to_string(static_cast<int>(zqGetThreadID())); }

    static kvrtest::TempDir* s_dir;
    static LevelSink* s_sink;
    static int s_sinkIndex;
};

kvrtest::TempDir* KVRLoggerTest::s_dir = nullptr;
LevelSink* KVRLoggerTest::s_sink = nullptr;
int KVRLoggerTest::s_sinkIndex = -1;

} // namespace

TEST_F(KVRLoggerTest, ConstructionCreatesTheLogDirectory)
{
    EXPECT_TRUE(std::filesystem::is_directory(s_dir->file("log")));
}

TEST_F(KVRLoggerTest, ThresholdDropsLowerLevelsAndMapsTraceLevels)
{
    struct Case {
        const char* threshold;
        KVRLogLevel level;
        bool traced;
        // The sink's own scale: INFO 1, WARNING 2, ERROR 3, and 4 for both DEBUG and DATA. The 0
        // merely fills rows where nothing is traced.
        short traceLevel;
    };
    const Case cases[] = {
        {"WARNING", INFO, false, 0}, {"WARNING", WARNING, true, 2}, {"WARNING", ERROR, true, 3},
        {"DATA", DATA, true, 4},     {"DEBUG", DATA, false, 0},     {"DEBUG", DEBUG, true, 4},
        {"INFO", INFO, true, 1},     {"ERROR", WARNING, false, 0},
    };
    KVRLogger* logger = KVRLogger::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.threshold) + " " + std::to_string(c.level));
        logger->setLogLevel(ZQString(c.threshold));
        EXPECT_EQ(c.traced, logger->shouldLog(c.level));
        logger->log(CORE, c.level, "case");
        // Nothing waits here, so the test relies on the sink being called before log returns.
        std::vector<Traced> seen = s_sink->take();
        // Must be an ASSERT: seen[0] below would read past the end of an empty vector.
        ASSERT_EQ(c.traced ? 1u : 0u, seen.size());
        if (c.traced) {
            EXPECT_EQ(c.traceLevel, seen[0].level);
        }
    }
    // Outside 0-4: refused whatever the threshold.
    logger->setLogLevel(ZQString(u"DATA"));
    // The refusal goes to standard output and not to the sink, so the capture has to begin before
    // the call.
    testing::internal::CaptureStdout();
    logger->log(CORE, static_cast<KVRLogLevel>(5), "never");
    EXPECT_EQ("Invalid log level\n", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(s_sink->take().empty());
}

TEST_F(KVRLoggerTest, LineIsCategoryThreadAndTrimmedText)
{
    struct Case {
        KVRLogCategory category;
        std::string text;
        std::string expected;
    };
    // Trimming acts on the text alone: three spaces shrink to nothing, yet the tab after the
    // thread id stays. In the last row a five-digit thread id makes a prefix of 14 characters,
    // which leaves 1009 of the z's.
    const Case cases[] = {
        {CORE, "value 5 \r\n", "CORE\t" + tid() + "\tvalue 5"},
        {DATA, "   ", "DATA\t" + tid() + "\t"},
        {SIPLEG, "[LEG ID:7] - up", "SIPLEG\t" + tid() + "\t[LEG ID:7] - up"},
        {RTMP, "caf\xc3\xa9", "RTMP\t" + tid() + "\tcaf\xc3\xa9"},
        // The facade keeps 4093 characters; the message text then holds the
        // first 1023 of its parameter, as every catalogue message does.
        {CONTROL, std::string(5000, 'z'), ("CONTROL\t" + tid() + "\t" + std::string(4093, 'z')).substr(0, 1023)},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the long row does not flood a failure report.
        SCOPED_TRACE(c.expected.substr(0, 40));
        KVRLogger::getInstance()->log(c.category, INFO, "%s", c.text.c_str());
        std::vector<Traced> seen = s_sink->take();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(c.expected, seen[0].text);
    }
}

TEST_F(KVRLoggerTest, FormatTakesWideAndByteStrings)
{
    // %S takes a char16_t string here, where the standard printf family expects wchar_t.
    KVRLogger::getInstance()->log(CORE, INFO, "%S and %s, %d%%", u"wide", "bytes", 7);
    std::vector<Traced> seen = s_sink->take();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("CORE\t" + tid() + "\twide and bytes, 7%", seen[0].text);
}

TEST_F(KVRLoggerTest, LevelNamesAreExactOrGiveInfo)
{
    struct Case {
        const char* name;
        KVRLogLevel level;
        bool notice;
    };
    const Case cases[] = {
        {"ERROR", ERROR, false}, {"DATA", DATA, false}, {"info", INFO, true}, {"", INFO, true}, {"WARNING", WARNING, false},
    };
    KVRLogger* logger = KVRLogger::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from ERROR, so a result of INFO cannot be left over from the case
        // before.
        logger->setLogLevel(ZQString(u"ERROR"));
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.level, logger->setLogLevel(ZQString(c.name)));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.notice ? std::string("Invalid log level ") + c.name + " specified, using default ERROR\n" : "",
                  printed);
    }
}

TEST_F(KVRLoggerTest, LineReachesTheDiagnosticLogFile)
{
    KVRLogger::getInstance()->log(RTMP, ERROR, "to the file %d", 42);
    // The server configuration asks for CR LF line ends.
    std::string expected = "\tERROR\tRTMP\t" + tid() + "\tto the file 42\r\n";
    // The line may reach the file after log has returned, so the file is read again every 10 ms
    // until the line shows up or 20 s have passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = kvrtest::readFile(s_dir->file("logs/core.00.log"));
        if (text.find(expected) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(std::string::npos, text.find(expected)) << text;
    // Position 0: the header has to open the file, ahead of any message.
    EXPECT_EQ(0u, text.find("#Start-Date: "));
}
