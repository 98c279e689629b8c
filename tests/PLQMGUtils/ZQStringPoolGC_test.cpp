// Runs with PLQ_STRING_POOL=8, so short strings are interned.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStringPool.h"
#include "platform/zqSyslog.h"

namespace {

class LineSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(ZQString(text).toMultiByte().c_str());
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// header, a blank, a number of milliseconds and "ms"
bool isShortReport(const std::string& line, const std::string& header)
{
    if (line.compare(0, header.size() + 1, header + " ") != 0 || line.size() < header.size() + 4)
        return false;
    std::string ms = line.substr(header.size() + 1);
    if (ms.compare(ms.size() - 2, 2, "ms") != 0)
        return false;
    ms.resize(ms.size() - 2);
    return ms.find_first_not_of("0123456789") == std::string::npos;
}

class ZQStringPoolGCTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keep the report out of the machine's own system log.
        zqSyslogSetSocketPath("/nonexistent/kvr-gc-test/log");
        pool = ZQStrUtil::poolInstance();
        ASSERT_EQ(ZQStringPool::s_maxPoolStringSize, 8);
        // Whatever earlier start-up work left unheld goes first.
        DiagnosticLogger::Instance()->trace(InformationMessage(258, 0x40000495, ZQString("warm up")), 1);
        int rounds = 0;
        while (ZQStrUtil::collectGarbage() != 0)
            ASSERT_LT(++rounds, 10) << "collections keep finding garbage";
        sink = new LineSink;
        index = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
    }
    void TearDown() override
    {
        DiagnosticLogger::Instance()->unregisterSystemSink(index);
        zqSyslogSetSocketPath(nullptr);
    }

    ZQStringPool* pool = nullptr;
    LineSink* sink = nullptr;
    int index = -1;
};

TEST_F(ZQStringPoolGCTest, FreesUnheldBlocksOfBothSidesAndReportsEachSide)
{
    char* a = pool->get("abc", 3);
    EXPECT_EQ(pool->get("abc", 3), a);
    char16_t* w = pool->get(u"wxyz", 4);
    char16_t* held = pool->get(u"held", 4);
    pool->release(a);
    pool->release(a);
    pool->release(w);

    EXPECT_EQ(ZQStrUtil::collectGarbage(), 3 + 4);
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_TRUE(isShortReport(sink->lines[0], "String Pool GC(UTF-8):")) << sink->lines[0];
    EXPECT_TRUE(isShortReport(sink->lines[1], "String Pool GC(UCS-2):")) << sink->lines[1];

    EXPECT_EQ(ZQStrUtil::collectGarbage(), 0);
    EXPECT_EQ(sink->lines.size(), 2u) << "a collection that frees nothing logs nothing";

    // The held block survived: the same text is still the same block.
    EXPECT_EQ(pool->get(u"held", 4), held);
    pool->release(held);
    pool->release(held);
    EXPECT_EQ(ZQStrUtil::collectGarbage(), 4);
}

TEST_F(ZQStringPoolGCTest, ABlockWhoseCountRoseAgainIsKept)
{
    char* a = pool->get("again", 5);
    pool->release(a);
    EXPECT_EQ(pool->get("again", 5), a) << "count back from 0 to 1 before any collection";
    EXPECT_EQ(ZQStrUtil::collectGarbage(), 0);
    EXPECT_TRUE(sink->lines.empty());
    pool->release(a);
    EXPECT_EQ(ZQStrUtil::collectGarbage(), 5);
}

} // namespace
