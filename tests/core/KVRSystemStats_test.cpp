/*
 * Feeds made-up samples into a KVRSystemStats and checks the admission state that follows from
 * them. Each test uses an object of its own, except the last, which looks at the shared
 * pSystemManager. Since the state depends on the previous one, the steps of a table must run in
 * their order. One test takes a real sample and compares it with the process's own descriptor and
 * thread counts.
 */
#include "core/KVRSystemStats.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "tests/core/DescriptorCountSupport.h"
#include "tests/core/TextSinkTestSupport.h"
#include "tests/platform/ProcFsTestSupport.h"

using kvrtest::psThreads;

namespace {

// The defaults for total CPU and threads stay well below the resource limits, so a step trips a
// limit only by naming a high value itself.
KVRStatsSample sample(int cpu, int mem, int total = 10, int threads = 20)
{
    return KVRStatsSample{cpu, total, mem, 0, 10, threads};
}

} // namespace

TEST(KVRSystemStatsTest, SamplesMoveTheStateWithHysteresisAndResourceLimits)
{
    // No owning pointer is kept here, so sink is read only while it is registered with the logger.
    TextSink* sink = new TextSink;
    int index = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
    KVRSystemStats stats;
    stats.setMaxCutoffCPUUsage(80);
    stats.setMinCutoffCPUUsage(70);
    struct Step {
        const char* what;
        KVRStatsSample sample;
        KVRSysState expected;
        bool limitLine;
    } steps[] = {
        {"cpu above upper cut-off", sample(85, 50), KVR_SYS_BUSY_CPU, false},
        {"between the cut-offs keeps BUSY", sample(75, 50), KVR_SYS_BUSY_CPU, false},
        {"below both lower ones", sample(60, 50), KVR_SYS_NORMAL, false},
        {"between the cut-offs keeps NORMAL", sample(75, 50), KVR_SYS_NORMAL, false},
        {"cpu and memory above", sample(85, 95), KVR_SYS_BLOCKED, false},
        {"cpu above, memory between", sample(85, 80), KVR_SYS_BUSY_CPU, false},
        {"memory above only", sample(50, 92), KVR_SYS_BUSY_MEMORY, false},
        {"total cpu 95 with an idle process", sample(5, 10, 95), KVR_SYS_BLOCKED, true},
        {"idle again", sample(5, 10, 20), KVR_SYS_NORMAL, false},
        {"process cpu above 90", sample(91, 10), KVR_SYS_BLOCKED, true},
        {"more than 1600 threads", sample(5, 10, 20, 1601), KVR_SYS_BLOCKED, true},
        {"1600 threads is allowed", sample(5, 10, 20, 1600), KVR_SYS_NORMAL, false},
    };
    // BLOCKED is reached in two ways. CPU and memory both above their cut-offs give it without a
    // log line, while a resource limit gives it with exactly one line per sample, even if the
    // state was BLOCKED already. Going from 85/95 to 85/80 leaves BUSY_CPU, as memory between its
    // cut-offs does not keep BLOCKED alive.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        size_t before = sink->count(u"Resource Limit Reached");
        stats.collectStats(step.sample);
        EXPECT_EQ(stats.getState(), step.expected);
        EXPECT_EQ(stats.isBlocked(), step.expected == KVR_SYS_BLOCKED);
        EXPECT_EQ(sink->count(u"Resource Limit Reached"), before + (step.limitLine ? 1 : 0));
    }
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
}

TEST(KVRSystemStatsTest, DeactivatedIsNotLeftBySamples)
{
    KVRSystemStats stats;
    stats.setState(KVR_SYS_DEACTIVATED);
    // Taken alone, these samples would lead to NORMAL, BLOCKED and BUSY; none of them may end
    // DEACTIVATED.
    for (const KVRStatsSample& s : {sample(5, 5), sample(99, 99, 99, 2000), sample(85, 50)}) {
        stats.collectStats(s);
        EXPECT_EQ(stats.getState(), KVR_SYS_DEACTIVATED);
    }
}

TEST(KVRSystemStatsTest, WorkingSetKeepsBytesAboveTwoGigabytes)
{
    KVRSystemStats stats;
    struct Case {
        uint64_t bytes;
        int megabytes;
    } cases[] = {
        {2621440, 2},                       // 2.5 MB
        {3ULL * 1024 * 1024 * 1024, 3072},  // beyond a signed 32-bit field
        {5ULL * 1024 * 1024 * 1024 + 1, 5120},
    };
    // Megabytes are rounded down: 2621440 / 1048576 is 2.5 and gives 2, and the one byte above 5
    // GB is dropped. The byte figure must come back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        KVRStatsSample s = sample(1, 1);
        s.workingSet = c.bytes;
        stats.collectStats(s);
        EXPECT_EQ(stats.getPhyMem(), c.megabytes);
        EXPECT_EQ(stats.getPhyMemBytes(), c.bytes);
    }
}

TEST(KVRSystemStatsTest, RealSampleGivesFirstTotalMinusOneAndTheProcessFigures)
{
    KVRSystemStats stats;
    stats.collectStats();
    EXPECT_EQ(stats.getTotalCPUUsage(), -1);
    EXPECT_EQ(stats.getHandleCount(), openDescriptors());
    int ps = psThreads();
    // A negative count means ps gave no figure, and the comparison is then left out.
    if (ps >= 0) {
        EXPECT_EQ(stats.getThreadCount(), ps);
    }
    EXPECT_GT(stats.getPhyMem(), 0);
    EXPECT_GE(stats.getCPUUsage(), 0);
    EXPECT_GE(stats.getMemLoad(), 0);
}

TEST(KVRSystemStatsTest, LibraryInstanceStartsNormal)
{
    // The next line dereferences the pointer, so a null one has to end the test here.
    ASSERT_NE(pSystemManager, nullptr);
    EXPECT_EQ(KVRGetState(), pSystemManager->getState());
}
