// Call-leg manager throughput and state-change latency with "test" legs.
//
// BM_RequestAndCleanup: legs requested and cleaned up per second through
// the manager, without threads (the cost of admission, numbering, filing,
// the factory and deletion).
// BM_LaunchedLegLifecycle: legs per second that are launched, run START and
// end on their own threads (thread start included).
// BM_SetStateToHandler: time from setState on another thread to the leg's
// protocol handler running for the new state: the number that matters for
// how fast a leg follows its protocol side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"
#include "platform/zqEnvironment.h"

namespace {

bool ready()
{
    static bool started = [] {
        // The test protocol's module folder of this build, unless given.
        (void)zqPlatformSetEnv("KVR_TEST_LEG_MOD_DIR", KVR_TEST_LEG_MOD_DIR_PATH, false);
        std::string error;
        return startTestProtocolRuntime(error);
    }();
    return started;
}

void BM_RequestAndCleanup(benchmark::State& state)
{
    if (!ready()) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    TestProtocol::instance().reset();
    KVRCallLegManager* manager = KVRCallLegManager::getInstance();
    ZQString protocol(u"test");
    for (auto _ : state) {
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = manager->request(protocol, cause);
        if (leg == nullptr) {
            state.SkipWithError("request refused");
            break;
        }
        manager->cleanupLeg(leg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestAndCleanup);

void BM_LaunchedLegLifecycle(benchmark::State& state)
{
    if (!ready()) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    TestProtocol::instance().reset();
    TestProtocolScript script;
    script.onState = [](TestProtocolLeg& leg, KVRCallLegState s) {
        if (s == CS_START)
            leg.hangup(KVR_CAUSE_OK, nullptr, 0);
    };
    TestProtocol::instance().setScript(script);
    KVRCallLegManager* manager = KVRCallLegManager::getInstance();
    ZQString protocol(u"test");
    int launched = 0;
    for (auto _ : state) {
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = manager->request(protocol, cause);
        if (leg == nullptr) {
            state.SkipWithError("request refused");
            break;
        }
        leg->setCallerProfile(new KVRCallerProfile());
        leg->setState(CS_START);
        leg->launch();
        ++launched;
    }
    TestProtocol::instance().waitDestroyed(launched, std::chrono::seconds(60));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LaunchedLegLifecycle)->UseRealTime();

// The handler signals here when it runs for the state the bench asked for.
std::mutex g_mutex;
std::condition_variable g_ran;
int g_seen = 0;

void BM_SetStateToHandler(benchmark::State& state)
{
    if (!ready()) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    TestProtocol::instance().reset();
    TestProtocolScript script;
    script.onState = [](TestProtocolLeg&, KVRCallLegState s) {
        if (s == CS_EXEC || s == CS_HOLD) {
            std::lock_guard<std::mutex> lock(g_mutex);
            ++g_seen;
            g_ran.notify_one();
        }
    };
    // Non-zero: the core's own steps do not run, only the handler.
    script.stateResult[CS_EXEC] = 1;
    script.stateResult[CS_HOLD] = 1;
    TestProtocol::instance().setScript(script);
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
    if (leg == nullptr) {
        state.SkipWithError("request refused");
        return;
    }
    leg->setCallerProfile(new KVRCallerProfile());
    ZQString uuid = leg->getuuid();
    leg->setState(CS_START);
    leg->launch();
    TestProtocol::instance().waitSlots(uuid, 1, std::chrono::seconds(10));
    bool hold = true;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(g_mutex);
        int before = g_seen;
        lock.unlock();
        leg->setState(hold ? CS_HOLD : CS_EXEC);
        hold = !hold;
        lock.lock();
        g_ran.wait(lock, [&] { return g_seen > before; });
    }
    int destroyed = TestProtocol::instance().destroyed();
    leg->hangup(KVR_CAUSE_OK, nullptr, 0);
    TestProtocol::instance().waitDestroyed(destroyed + 1, std::chrono::seconds(10));
}
BENCHMARK(BM_SetStateToHandler)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
