// Runs with PLQ_STRING_POOL=8, in a process of its own: what the library's
// start-up and the logger's first use leave in the pool is the subject.
#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStringPool.h"
#include "platform/zqSyslog.h"

namespace {

TEST(ZQStringPoolGCFreshTest, SecondCollectionInAFreshProcessFreesNothing)
{
    ASSERT_EQ(ZQStringPool::s_maxPoolStringSize, 8);
    // Keep any report out of the machine's own system log.
    zqSyslogSetSocketPath("/nonexistent/kvr-gc-test/log");
    // The first may find what start-up left behind, and report it, which
    // brings the logger into being: that must leave nothing to free.
    ZQStrUtil::collectGarbage();
    EXPECT_EQ(ZQStrUtil::collectGarbage(), 0);
    EXPECT_EQ(ZQStrUtil::collectGarbage(), 0);
    zqSyslogSetSocketPath(nullptr);
}

TEST(ZQStringPoolGCFreshTest, LoggerFirstUseLeavesNoUnheldInternedStrings)
{
    ZQStrUtil::collectGarbage();
    ASSERT_EQ(ZQStrUtil::collectGarbage(), 0);
    DiagnosticLogger::Instance();
    EXPECT_EQ(ZQStrUtil::collectGarbage(), 0);
}

} // namespace
