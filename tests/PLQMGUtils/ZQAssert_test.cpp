/*
 * Checks the text and level that assertion reports send to the diagnostic logger. A recording sink
 * is registered for each test and removed afterwards; the reports are raised either directly
 * through DumpAssertMessage or by unlocking a mutex from a thread that does not own it.
 */
#include "PLQMGUtils/ZQAssert.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// These tests lock and unlock across helpers and threads on purpose (re-entry,
// foreign unlocks, condition waits); the lock analysis cannot follow them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

class AssertSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short level) override
    {
        // Reports can arrive from another thread, as in the foreign unlock test, so the two
        // vectors are filled under a lock.
        std::lock_guard<std::mutex> lock(mutex);
        texts.emplace_back(text);
        levels.push_back(level);
    }
    std::mutex mutex;
    std::vector<std::u16string> texts;
    std::vector<short> levels;
};

class ZQAssertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The raw pointer is kept only for reading the records; the sink itself is handed over to
        // the DiagnosticLoggerSinkPtr, so the fixture must not delete it.
        sink = new AssertSink;
        index = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
    }
    void TearDown() override { DiagnosticLogger::Instance()->unregisterSystemSink(index); }
    AssertSink* sink = nullptr;
    int index = -1;
};

TEST_F(ZQAssertTest, ReportNamesTheFileAfterTheRootWordAndTheLine)
{
    struct Case {
        const char* path;
        int line;
        const char16_t* expected;
    } cases[] = {
        {"d:/build/vorpin/PLQMGUtils/ZQProcess.cpp", 160, u"Assertion failed in /PLQMGUtils/ZQProcess.cpp at line 160."},
        {"/src/kivara/core/KVRLeg.cpp", 7, u"Assertion failed in /src/kivara/core/KVRLeg.cpp at line 7."},
        {"vorpinvorpin/x", -3, u"Assertion failed in vorpin/x at line -3."},
        {"", 0, u"Assertion failed in  at line 0."},
    };
    // The path is cut after the first root word only, so "vorpinvorpin/x" still shows "vorpin/x";
    // a path without that word is printed whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        size_t before = sink->texts.size();
        DumpAssertMessage(c.path, c.line);
        ASSERT_EQ(sink->texts.size(), before + 1);
        EXPECT_EQ(sink->texts.back(), c.expected);
        EXPECT_EQ(sink->levels.back(), 3);
    }
    EXPECT_FALSE(ZQAssertBreak);
}

TEST_F(ZQAssertTest, ForeignMutexUnlockIsReportedAsAnAssertion)
{
    ZQThreadOnlyMutex mutex;
    mutex.lockMutex();
    std::thread intruder([&] { mutex.unlockMutex(); });
    // The join comes before the vectors are read, because the test reads them without taking the
    // sink's lock.
    intruder.join();
    mutex.unlockMutex();
    ASSERT_FALSE(sink->texts.empty());
    // The comparison includes the line number, so a change to the reported position has to be made
    // here too.
    EXPECT_EQ(sink->texts[0], u"Assertion failed in PLQMGUtils/PLQThreadUtils at line 84.");
}

} // namespace
