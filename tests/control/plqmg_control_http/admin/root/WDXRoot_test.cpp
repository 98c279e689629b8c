#include "control/plqmg_control_http/admin/root/WDXRoot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "PLQMGUtils/ZQFiber.h"
#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQPool.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQSysInfo.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/util/ZQEventScheduler.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/WaitSupport.h"
#include "platform/zqEnvironment.h"

using namespace std::chrono_literals;

namespace {

class TestRoot : public WDXRoot {
public:
    TestRoot()
    {
        m_kind = 4;
        m_name = ZQString(u"Admin");
        m_ownId = ZQString(u"Admin");
    }
    ~TestRoot() override { WDXRoot::shutdown(); }
    bool logsLifecycle() override { return true; }
    std::atomic<int> systemMemory{10};
    std::atomic<int> cpu{50};

protected:
    int sampleCpuUsage() override { return cpu.load(); }
    int sampleProcessMemory() override { return 1; }
    int sampleSystemMemory() override { return systemMemory.load(); }
};

class WDXRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WDXRoot::resetProcessStateForTests();
        writeConfig("");
    }
    void TearDown() override { EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE")); }
    void writeConfig(const std::string& server)
    {
        kvrtest::writeFile(dir.file("http.xml"), "<Root><Server>" + server + "</Server></Root>");
        EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("http.xml").c_str()));
    }
    // Runs main on a thread of its own until the root runs.
    void startMain(TestRoot& root)
    {
        mainThread = std::thread([this, &root] { result = root.main(0, nullptr); });
        ASSERT_TRUE(kvrtest::waitUntil("root running", [] { return WDXRoot::isRunning(); }, 20s));
    }
    void stopMain(TestRoot& root)
    {
        root.stop();
        mainThread.join();
    }

    kvrtest::TempDir dir;
    std::thread mainThread;
    std::atomic<int> result{-1};
};

std::atomic<int> g_apcRuns{0};
std::atomic<unsigned> g_apcWord{0};
void countingApc(ZQObjectPtr&, unsigned word)
{
    g_apcWord.store(word);
    g_apcRuns.fetch_add(1);
}
std::atomic<int> g_markerRuns{0};
void markerApc(ZQObjectPtr&, unsigned)
{
    g_markerRuns.fetch_add(1);
}

} // namespace

TEST_F(WDXRootTest, MainRunsUntilStopAndJoinsEveryThreadOfTheRoot)
{
    kvrtest::SinkScope sink;
    long before = zqGetThreadCount();
    {
        TestRoot root;
        startMain(root);
        EXPECT_NE(root.getWorkerPool(), nullptr);
        EXPECT_NE(root.getFiberThreadPool(), nullptr);
        EXPECT_NE(root.getEventScheduler(), nullptr);
        EXPECT_NE(root.getIpcQueue(), nullptr);
        stopMain(root);
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(root.getWorkerPool(), nullptr);
        EXPECT_EQ(root.getIpcQueue(), nullptr);
    }
    EXPECT_TRUE(sink->saw("Server starting"));
    EXPECT_TRUE(sink->saw("Server stopped"));
    EXPECT_FALSE(sink->saw("Server ended with an error"));
    EXPECT_TRUE(kvrtest::waitUntil("threads gone", [&] { return zqGetThreadCount() <= before; }, 20s));
}

TEST_F(WDXRootTest, StopRequestedBeforeMainDoesNotBlockTheWait)
{
    TestRoot root;
    WDXRoot::requestStop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(root.main(0, nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(root.getWorkerPool(), nullptr);
}

TEST_F(WDXRootTest, UnreadableConfigurationEndsMainWith100AndOneError)
{
    kvrtest::SinkScope sink;
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("missing.xml").c_str()));
    TestRoot root;
    EXPECT_EQ(root.main(0, nullptr), 100);
    int errors = 0;
    for (const std::string& t : sink->texts())
        errors += t.find("Server ended with an error") != std::string::npos;
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(root.getEventScheduler(), nullptr);
}

TEST_F(WDXRootTest, SettingsAreClampedAndPoolsFollowTheProcessorCount)
{
    struct Case {
        const char* server;
        unsigned readSize, threshold;
    } cases[] = {
        {"<ReadBufferSize>10</ReadBufferSize><ReadBufferThreshold>150</ReadBufferThreshold>", 128, 100},
        {"<ReadBufferSize>100000</ReadBufferSize>", 65536, 70},
        {"", 4096, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        WDXRoot::resetProcessStateForTests();
        writeConfig(c.server);
        TestRoot root;
        startMain(root);
        EXPECT_EQ(WDXRoot::getReadBufferSize(), c.readSize);
        EXPECT_EQ(WDXRoot::getReadBufferThreshold(), c.threshold);
        int p = static_cast<int>(zqGetProcessorCount());
        int workersMin = std::min(2 * p, 100);
        EXPECT_EQ(root.getWorkerPool()->getNumStaticThreads(), workersMin);
        EXPECT_EQ(root.getWorkerPool()->getMaxThreads(), std::min(8 * p, 100));
        EXPECT_EQ(root.getEventThreadsMin(), 1);
        EXPECT_EQ(root.getEventThreadsMax(), std::min(p, 100));
        EXPECT_EQ(root.getEventScheduler()->queueCount(), 8);
        stopMain(root);
    }
}

TEST_F(WDXRootTest, ServerSpecificLimitWinsAndMinimumAboveMaximumIsLowered)
{
    writeConfig("<Fibers>FALSE</Fibers><ResourceLimits><MinWorkerThreads>200</MinWorkerThreads>"
                "<MaxWorkerThreads>7</MaxWorkerThreads><Admin><MaxWorkerThreads>5</MaxWorkerThreads></Admin>"
                "</ResourceLimits>");
    TestRoot root;
    startMain(root);
    EXPECT_EQ(root.getWorkerPool()->getNumStaticThreads(), 5);
    EXPECT_EQ(root.getWorkerPool()->getMaxThreads(), 5);
    EXPECT_EQ(root.getFiberPool(), nullptr);
    stopMain(root);
}

TEST_F(WDXRootTest, ApcsRunOnTheWorkerPoolOnlyWhileTheRootRuns)
{
    TestRoot root;
    EXPECT_EQ(root.queueAPC(countingApc, nullptr, 1, 0), -1);
    startMain(root);
    g_apcRuns.store(0);
    EXPECT_EQ(root.queueAPC(countingApc, nullptr, 42, 0), -2);
    EXPECT_TRUE(kvrtest::waitUntil("apc ran", [] { return g_apcRuns.load() == 1; }, 20s));
    EXPECT_EQ(g_apcWord.load(), 42u);
    EXPECT_EQ(root.queueAPC(nullptr, nullptr, 1, 0), -1);

    int id = root.queueAPC(countingApc, nullptr, 7, 500);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(root.cancelAPC(id));
    EXPECT_FALSE(root.cancelAPC(id));
    EXPECT_FALSE(root.cancelSchedule(0));
    EXPECT_FALSE(root.cancelSchedule(-3));

    kvrtest::SinkScope sink;
    class Event : public ZQScheduleEvent {
    public:
        explicit Event(std::atomic<int>* deleted) : m_deleted(deleted) {}
        ~Event() override { m_deleted->fetch_add(1); }
        void run() override {}
        std::atomic<int>* m_deleted;
    };
    std::atomic<int> deleted{0};
    EXPECT_EQ(root.scheduleCron(ZQString(u"not a cron"), new Event(&deleted), -1), -1);
    EXPECT_EQ(deleted.load(), 1);

    // A later timed APC runs after the cancelled one's time has come.
    g_markerRuns.store(0);
    ASSERT_GT(root.queueAPC(markerApc, nullptr, 0, 600), 0);
    EXPECT_TRUE(kvrtest::waitUntil("the later apc", [] { return g_markerRuns.load() == 1; }, 20s));
    EXPECT_EQ(g_apcRuns.load(), 1);
    int timed = root.queueAPC(countingApc, nullptr, 9, 50);
    ASSERT_GT(timed, 0);
    EXPECT_TRUE(kvrtest::waitUntil("timed apc ran", [] { return g_apcRuns.load() == 2; }, 20s));
    stopMain(root);
    EXPECT_EQ(root.queueAPC(countingApc, nullptr, 1, 0), -1);
}

TEST_F(WDXRootTest, CollectionMessageRunsEveryCollection)
{
    class CollectingRoot : public TestRoot {
    public:
        void collectAll() override
        {
            TestRoot::collectAll();
            collections.fetch_add(1);
        }
        std::atomic<int> collections{0};
    };
    CollectingRoot root;
    startMain(root);
    // Type 5 does nothing; 107 runs the collections (on the receiver
    // thread when it comes through the queue).
    root.onIpcMessage(1234, 5, 0, nullptr, 0);
    root.onIpcMessage(1234, 107, 0, nullptr, 0);
    EXPECT_TRUE(kvrtest::waitUntil("collections ran", [&] { return root.collections.load() == 1; }, 20s));
    stopMain(root);
}

TEST_F(WDXRootTest, MemoryAlarmIsLoggedOnceWhenRaisedAndOnceWhenCleared)
{
    kvrtest::SinkScope sink;
    TestRoot root;
    // The low-memory flag is set by the sample that raises the alarm and
    // cleared by the next one.
    int loads[] = {95, 95, 96, 90, 90};
    for (size_t i = 0; i < sizeof loads / sizeof loads[0]; ++i) {
        root.systemMemory.store(loads[i]);
        root.onMonitor(0, 0, 0);
        EXPECT_EQ(root.isLowMemory(), i == 0);
    }
    int high = 0, back = 0;
    for (const std::string& t : sink->texts()) {
        high += t.find("Memory load is high: 95") != std::string::npos;
        back += t.find("Memory load is back to 90") != std::string::npos;
    }
    EXPECT_EQ(high, 1);
    EXPECT_EQ(back, 1);
    EXPECT_FALSE(root.isLowMemory());

    root.setMemoryThreshold(100);
    root.systemMemory.store(100);
    root.onMonitor(0, 0, 0);
    EXPECT_FALSE(root.isLowMemory());
    root.cpu.store(250);
    root.onMonitor(0, 0, 0);
    EXPECT_EQ(root.getCpuUsage(true), 250 / root.getCpuCount());
}

TEST_F(WDXRootTest, OptionsCollectTheirWordsAndARepeatedOptionStartsAgain)
{
    TestRoot root;
    const char* words[] = {"lead", "-name", "a", "b", "-console", "-NAME", "c"};
    root.parseOptions(7, const_cast<char**>(words));
    const auto& options = root.getOptions();
    EXPECT_EQ(kvrtest::utf8(options.at(ZQString())), "lead");
    EXPECT_EQ(kvrtest::utf8(options.at(ZQString(u"WDX_NAME"))), "c");
    EXPECT_TRUE(root.isConsole());
    TestRoot other;
    const char* two[] = {"-name", "a", "b"};
    other.parseOptions(3, const_cast<char**>(two));
    EXPECT_EQ(kvrtest::utf8(other.getOptions().at(ZQString(u"WDX_NAME"))), "a b");
}

TEST(ZQPoolCollectionTest, PressureLowersTheLimitAndTrimsAndReliefRestoresIt)
{
    // 100 free blocks of 1000 bytes on the shared list of a pool with a
    // 10 MB limit; the blocks come back when the thread that used them ends.
    ZQPool<ZQMemory> pool(1, 2048, 100000, 10 << 20, 1024, 1000);
    pool.setMemoryShare(0.05f);
    std::thread user([&pool] {
        std::vector<ZQMemoryPtr> blocks;
        for (int i = 0; i < 100; ++i)
            blocks.push_back(ZQMemoryPtr(pool.allocate(1000)));
    });
    user.join();
    ZQPoolStats all = pool.poolRecord();
    all.add(pool.cacheTotals());
    const uint64_t bytes =
        all.counters[ZQPoolStats::CREATED_BYTES] - all.counters[ZQPoolStats::DELETED_BYTES];
    ASSERT_GE(pool.sharedCount(), 100u);
    ASSERT_GT(bytes, 100u * 1000u);

    // The pool's bytes are a tenth of its bytes and the memory left: the
    // limit falls to a twentieth of that sum and the free list is cut.
    pool.doGC(9 * bytes);
    const uint64_t limit = pool.currentByteLimit();
    EXPECT_NEAR(static_cast<double>(limit), static_cast<double>(bytes) / 2, 2.0);
    EXPECT_EQ(pool.sharedCount(), limit / pool.averageSize());

    uint32_t kept = pool.sharedCount();
    pool.doGC(uint64_t(1) << 40);
    EXPECT_EQ(pool.currentByteLimit(), uint64_t(10) << 20);
    EXPECT_EQ(pool.sharedCount(), kept);
}

TEST_F(WDXRootTest, CollectPoolsCollectsThePoolsTheRootIsGiven)
{
    ZQPool<ZQMemory> pool(2, 2048, 100000, 10 << 20, 1024, 1000);
    // Any share of memory is too much for this pool.
    pool.setMemoryShare(0.0f);
    std::thread user([&pool] { ZQMemoryPtr block(pool.allocate(1000)); });
    user.join();
    ASSERT_GT(pool.sharedCount(), 0u);
    TestRoot root;
    root.setBlockPools(&pool, nullptr);
    EXPECT_EQ(root.getBlockPool(100), &pool);
    EXPECT_EQ(root.getBlockPool(5000), nullptr);
    root.collectPools();
    EXPECT_EQ(pool.sharedCount(), 0u);
}

// The root's small fixed answers, and exitProcess ending a child process at
// once with 100 while the root still runs (no shutdown reached).
TEST_F(WDXRootTest, FixedAnswersAndExitProcess)
{
    TestRoot root;
    EXPECT_EQ(nullptr, root.getPoolC());
    EXPECT_EQ(nullptr, root.getPoolD());
    for (uint32_t word : {0u, 1u, 0xFFFFFFFFu})
        EXPECT_TRUE(root.acceptsValue(word)) << word;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TestRoot running;
        std::thread t([&running] { running.main(0, nullptr); });
        for (int i = 0; i < 20000 && !WDXRoot::isRunning(); ++i)
            std::this_thread::sleep_for(1ms);
        if (!WDXRoot::isRunning())
            _exit(2);
        running.exitProcess();
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(100, WEXITSTATUS(status));
}

namespace {

// The root's own processor sample, as the monitor takes it.
class SamplingRoot : public WDXRoot {
public:
    bool logsLifecycle() override { return false; }
    int rootSample() { return WDXRoot::sampleCpuUsage(); }
};

int64_t threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Keeps this thread busy for ms of its own processor time.
void burn(int64_t ms)
{
    const int64_t end = threadCpuMs() + ms;
    volatile uint64_t x = 0;
    while (threadCpuMs() < end)
        for (int i = 0; i < 10000; ++i)
            x = x + uint64_t(i);
}

double msSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Idles until ms have passed since t, calling sample every 20 ms: a second
// sampler at a period of its own.
void idleSampling(std::chrono::steady_clock::time_point t, double ms, const std::function<void()>& sample)
{
    while (msSince(t) < ms) {
        sample();
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

// The root's processor sample and the foundation's reading (which the
// core's statistics take) keep intervals of their own: a busy stretch
// followed by an idle one, in which the other sampler is called every 20 ms,
// still shows in each one's next figure. A sampler whose interval the other
// cut would see only the idle end. The figures are bounded below by the
// test's own busy time over the wall time it measured.
TEST(WDXRootCpuSample, RootAndFoundationSamplersKeepTheirOwnIntervals)
{
    SamplingRoot root;
    const int64_t busy = 300;
    // The root's interval starts at a sample that surely is taken: one more
    // than 999 ms after an earlier call.
    root.rootSample();
    auto start = std::chrono::steady_clock::now();
    idleSampling(start, 1050, [] {});
    start = std::chrono::steady_clock::now();
    root.rootSample();
    zqGetProcessCpuUsage();
    burn(busy);
    idleSampling(start, 1100, [] { zqGetProcessCpuUsage(); });
    const int rootFigure = root.rootSample();
    const double rootWall = msSince(start);
    EXPECT_GE(rootFigure, int(busy * 100 / rootWall) - 2) << "over " << rootWall << " ms";

    start = std::chrono::steady_clock::now();
    zqGetProcessCpuUsage();
    burn(busy);
    idleSampling(start, 900, [&root] { root.rootSample(); });
    const int foundationFigure = zqGetProcessCpuUsage();
    const double foundationWall = msSince(start);
    EXPECT_GE(foundationFigure, int(busy * 100 / foundationWall) - 2) << "over " << foundationWall << " ms";
}
