/*
 * Loads and unloads the HTTP control plug-in inside the test process and checks that its threads
 * and its listener are gone once unload() has done its work. The loader keeps the unload request,
 * the control thread's done count and the registration thread body in statics, so the fixture
 * resets them before each test. The configuration is found through ZQ_CONF_FILE, which must be set
 * before load(). Tests that count threads take their baseline before load() and compare with it
 * after unload().
 */
#include "control/plqmg_control_http/common/KVRControlHttpLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "PLQMGUtils/ZQThread.h"
#include "control/plqmg_control_http/admin/root/WDXRoot.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "tests/WaitSupport.h"
#include "platform/zqEnvironment.h"

using namespace std::chrono_literals;

namespace {

class KVRControlHttpLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These statics outlive a loader object, so what the previous test left, including its
        // registration body, is dropped before anything new is loaded.
        KVRControlHttpLoader::resetForTests();
        KVRControlHttpLoader::setRegistrationThreadBody(nullptr);
        port = kvrtest::freeLoopbackPort();
        kvrtest::writeAdminConf(dir.path(), port);
        EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("http.xml").c_str()));
    }
    // For a test that already unloaded, this is a second unload(), so the fixture relies on a
    // repeat being harmless. The variable is removed only afterwards, while nothing started here
    // runs any more.
    void TearDown() override
    {
        // A failed test still stops what it started.
        loader.unload(nullptr);
        EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE"));
    }
    // Each logged text adds at most 1, however often the needle stands in it.
    int count(kvrtest::SinkScope& sink, const std::string& needle)
    {
        int n = 0;
        for (const std::string& t : sink->texts())
            n += t.find(needle) != std::string::npos;
        return n;
    }
    kvrtest::TempDir dir;
    KVRControlHttpLoader loader;
    int port = 0;
};

std::atomic<int> g_registrationWoke{0};
int registrationBody(void*)
{
    // Waits as the registration thread does between announcements.
    while (!KVRControlHttpLoader::waitForUnload(600000))
        ;
    // The pause widens the gap between waking and ending: an unload() that did not wait for this
    // thread would return while g_registrationWoke is still 0.
    std::this_thread::sleep_for(50ms);
    g_registrationWoke.fetch_add(1);
    return 0;
}

} // namespace

TEST_F(KVRControlHttpLoaderTest, UnloadStopsTheServerAndReturnsOnlyWhenEveryThreadHasEnded)
{
    kvrtest::SinkScope sink;
    long before = zqGetThreadCount();
    // The administration port is picked free for the server: a load whose
    // server could not listen on it while another process holds it is
    // unloaded and made again on a new port.
    ASSERT_GT(kvrtest::startOnFreePort([&](int picked) {
        port = picked;
        kvrtest::writeAdminConf(dir.path(), picked);
        // A lost attempt has already been unloaded and may have raised the counter, so every
        // attempt starts from fresh statics; otherwise the final check for exactly 1 could count
        // two threads.
        KVRControlHttpLoader::resetForTests();
        g_registrationWoke.store(0);
        KVRControlHttpLoader::setRegistrationThreadBody(registrationBody);
        EXPECT_EQ(loader.load(nullptr), 0);
        bool lost = false;
        (void)kvrtest::waitUntil("the administration listener", [&] {
            // Either outcome ends the wait. If neither comes within 30 s, lost stays false, the
            // attempt is kept, and the checks below report the failure.
            lost = sink->saw(kvrtest::lostPortLine(picked));
            return lost || kvrtest::listensOn(::getpid(), picked);
        }, 30s, 10ms);
        if (lost)
            loader.unload(nullptr);
        return !lost;
    }), 0);
    ASSERT_TRUE(kvrtest::waitUntil("server running", [] { return WDXRoot::isRunning(); }, 30s)) << [&] {
        std::string all;
        for (const std::string& t : sink->texts())
            all += t + "\n";
        return all;
    }();
    // Still 0 while the server runs, so the 1 seen after unload() shows that unload() ended the
    // control thread.
    EXPECT_EQ(KVRControlHttpLoader::controlThreadDone(), 0);
    EXPECT_GT(zqGetThreadCount(), before);
    EXPECT_TRUE(kvrtest::waitUntil("administration listens", [this] { return kvrtest::loopbackListens(port); }, 30s));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.unload(nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(KVRControlHttpLoader::controlThreadDone(), 1);
    // The registration thread was woken from its long pause and had ended.
    EXPECT_EQ(g_registrationWoke.load(), 1);
    EXPECT_EQ(WDXRoot::getRoot(), nullptr);
    // A thread counts until it is back in the thread wrapper of the core.
    EXPECT_TRUE(kvrtest::waitUntil("threads gone", [before] { return zqGetThreadCount() <= before; }, 20s));
    EXPECT_FALSE(kvrtest::loopbackListens(port));
}

TEST_F(KVRControlHttpLoaderTest, UnreadableConfigurationIsLoggedOnceAndUnloadReturnsAtOnce)
{
    kvrtest::SinkScope sink;
    // Replaces the path set by SetUp. load() still returns 0, because the failure only shows
    // later, on the control thread.
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("missing.xml").c_str()));
    EXPECT_EQ(loader.load(nullptr), 0);
    // The message is counted only after the control thread has ended, so a second copy could not
    // still be on its way.
    ASSERT_TRUE(kvrtest::waitUntil("control thread done", [] { return KVRControlHttpLoader::controlThreadDone() == 1; },
                                   30s));
    EXPECT_EQ(count(sink, "Error loading HTTP plugin, check config(http.xml)"), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.unload(nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The unload request may arrive before the control thread has brought a server up, so unload()
// must not depend on one ever running.
TEST_F(KVRControlHttpLoaderTest, UnloadRightAfterLoadDoesNotWaitForAServerThatNeverRuns)
{
    long before = zqGetThreadCount();
    EXPECT_EQ(loader.load(nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.unload(nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(KVRControlHttpLoader::controlThreadDone(), 1);
    EXPECT_TRUE(kvrtest::waitUntil("threads gone", [before] { return zqGetThreadCount() <= before; }, 20s));
}

TEST_F(KVRControlHttpLoaderTest, UnloadWithoutLoadReturnsAtOnce)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.unload(nullptr), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The request is recorded even with nothing loaded, so a wait of zero length already answers
    // true.
    EXPECT_TRUE(KVRControlHttpLoader::unloadRequested());
    EXPECT_TRUE(KVRControlHttpLoader::waitForUnload(0));
}
