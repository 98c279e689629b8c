// Bridged calls between test legs, G.711 mu-law on the calling side and raw
// PCM on the called side, so every frame is decoded and encoded once in each
// direction. N calls run for ten seconds; the numbers that matter are
//   cpu_us_per_call_20ms: process CPU time per call per 20 ms of call time
//                         (both directions together), against the 20 ms a
//                         frame lasts;
//   late_p50_ms, late_p99_ms: how late the frames reach their sinks against
//                         a schedule of one frame per 20 ms from each
//                         direction's earliest frame.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RTMPLegMediaPacing.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/core/CallTestLegs.h"
#include "platform/zqEnvironment.h"

namespace {

bool startGateway(std::string& error)
{
    static int started = -1;
    if (started < 0) {
        (void)zqPlatformSetEnv("KVR_TEST_LEG_MOD_DIR", KVR_TEST_LEG_MOD_DIR_PATH, false);
        (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_TEST_CODEC_PATH, false);
        started = startCallTestGateway(callTestContext("bridge", "bridge", "callr|1000"), error) ? 1 : 0;
    }
    return started == 1;
}

// The lateness of every write of the sink within the window, in ms.
void lateness(const std::string& uuid, CallClock::time_point from, CallClock::time_point to,
              std::vector<double>& out)
{
    auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
    std::lock_guard<std::mutex> lock(record->mutex);
    std::vector<double> offsets;
    for (CallClock::time_point t : record->writeTimes) {
        if (t < from || t >= to)
            continue;
        const double ms = std::chrono::duration<double, std::milli>(t - from).count();
        offsets.push_back(ms - 20.0 * static_cast<double>(offsets.size()));
    }
    if (offsets.empty())
        return;
    const double anchor = *std::min_element(offsets.begin(), offsets.end());
    for (double offset : offsets)
        out.push_back(offset - anchor);
}

void BM_BridgedCalls(benchmark::State& state)
{
    std::string error;
    if (!startGateway(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const size_t calls = static_cast<size_t>(state.range(0));
    CallTestWorld& world = CallTestWorld::instance();
    world.setScript(CallTestScript());
    for (auto _ : state) {
        const size_t before = world.made().size();
        for (size_t i = 0; i < calls; ++i)
            startInboundCallLeg(u"callu", "bridge");
        // Every leg made, and frames flowing into every sink.
        std::vector<std::string> legs;
        world.poll(std::chrono::seconds(60), [&] {
            std::vector<std::string> made = world.made();
            if (made.size() < before + 2 * calls)
                return false;
            legs.assign(made.begin() + static_cast<long>(before), made.end());
            for (const std::string& uuid : legs) {
                auto record = world.record(ZQString(uuid.c_str()));
                std::lock_guard<std::mutex> lock(record->mutex);
                if (record->writeTimes.empty())
                    return false;
            }
            return true;
        });

        const CallClock::time_point from = CallClock::now();
        const double cpuBefore = rtmpbench::cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu = rtmpbench::cpuSeconds() - cpuBefore;
        const CallClock::time_point to = CallClock::now();

        std::vector<double> late;
        for (const std::string& uuid : legs)
            lateness(uuid, from, to, late);
        std::sort(late.begin(), late.end());
        const double windowMs = std::chrono::duration<double, std::milli>(to - from).count();
        state.counters["cpu_us_per_call_20ms"] = cpu * 1e6 / static_cast<double>(calls) / (windowMs / 20.0);
        state.counters["late_p50_ms"] = late.empty() ? -1 : late[late.size() / 2];
        state.counters["late_p99_ms"] = late.empty() ? -1 : late[late.size() * 99 / 100];
        state.counters["frames"] = static_cast<double>(late.size());
        state.counters["frames_expected"] = 2.0 * static_cast<double>(calls) * windowMs / 20.0;

        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
    }
}

BENCHMARK(BM_BridgedCalls)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
