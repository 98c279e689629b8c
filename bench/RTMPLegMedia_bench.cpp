// RTMP legs carrying 20 ms G.711 A-law both ways through their media slots:
// a receive thread delivers one audio message per leg every 20 ms to the
// leg's played-stream sink (as a connection's receive thread does), and each
// leg's thread reads one frame every 20 ms and writes it to the leg's
// published stream. N legs run for ten seconds; the anchor is the same set
// of paced threads doing no media, measured in the same run. Printed per N:
//   cpu_ratio:      process CPU per leg per 20 ms, ours over the anchor's;
//   late_p50_ratio, late_p99_ratio: lateness of the legs' 20 ms wake-ups
//                   against their schedule, ours over the anchor's;
// and the absolute values beside them. RTMPLegMediaSim_bench runs the same
// through the media-server simulator and a test gateway.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGPlugins.h"
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPLegMedia.h"
#include "tests/core/TestLegSupport.h"
#include "bench/RTMPLegMediaPacing.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"
#include "platform/zqEnvironment.h"

namespace {

using rtmpbench::Clock;
using Result = rtmpbench::Pacing;

struct Settings : RTMPLegMediaSettings {
    uint32_t getSilenceLevel() override { return 0; }
    uint32_t getSilenceTimeout() override { return 0; }
    uint32_t getActivityInterval() override { return 1000; }
};

struct Leg {
    StubLeg call;
    Settings settings;
    mediatest::FakeNetConnection net;
    std::unique_ptr<ActiveStreamManager> streams;
    std::unique_ptr<RTMPLegMedia> media;
    INetStreamSink* sink = nullptr;
};

// Runs n legs with media for the window.
Result run(size_t n, std::chrono::milliseconds window)
{
    std::vector<std::unique_ptr<Leg>> legs;
    KVRCodecPtr alaw = KVRPluginManager::getInstance()->getNewCodec(ZQString(u"G711a"));
    for (size_t i = 0; i < n; ++i) {
        auto leg = std::make_unique<Leg>();
        leg->call.setId(static_cast<uint32_t>(i + 1));
        leg->call.setReadCodec(alaw);
        leg->call.setWriteCodec(alaw);
        leg->streams = std::make_unique<ActiveStreamManager>(ZQConfigNodePtr(), &leg->net,
                                                             KVRPluginManager::getInstance());
        leg->streams->start(ZQString("out"));
        leg->streams->addPlayedStream(ZQString("in"));
        leg->sink = leg->net.find("in")->sink;
        leg->media = std::make_unique<RTMPLegMedia>(&leg->call, &leg->settings, KVRPluginManager::getInstance());
        leg->media->setStreamManager(leg->streams.get());
        legs.push_back(std::move(leg));
    }
    std::atomic<bool> stop{false};
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    const std::vector<uint8_t> message = mediatest::audio(0x70, 160, 0x55);
    std::thread receiver([&] {
        Clock::time_point next = start;
        while (!stop.load()) {
            std::this_thread::sleep_until(next);
            for (auto& leg : legs)
                mediatest::deliver(leg->sink, 8, message);
            next += std::chrono::milliseconds(20);
        }
    });
    std::vector<std::unique_ptr<KVRFrame>> frame(n);
    for (auto& f : frame)
        f = std::make_unique<KVRFrame>(4096);
    const Result r = rtmpbench::pacedLoops(n, window, [&](size_t i) {
        Leg& leg = *legs[i];
        leg.media->readRawFrame(frame[i].get());
        if (frame[i]->length > 0) {
            frame[i]->activityLevel = -1;
            leg.media->writeRawFrame(frame[i].get());
        }
        std::vector<mediatest::Sent>& sent = leg.net.find("out")->sent;
        if (sent.size() > 64)
            sent.clear();
    });
    stop.store(true);
    receiver.join();
    return r;
}

void BM_RtmpLegMedia(benchmark::State& state)
{
    static bool loaded = [] {
        (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_TEST_CODEC_PATH, false);
        (void)zqPlatformSetEnv("KVR_BINARY_DIR", KVR_BINARY_DIR_PATH, false);
        KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR"));
        return mediatest::loadCodecs();
    }();
    if (!loaded) {
        state.SkipWithError("the codec plug-ins did not load");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const Result anchor = rtmpbench::pacedLoops(n, std::chrono::seconds(10));
        const Result ours = run(n, std::chrono::seconds(10));
        state.counters["cpu_us_per_leg_20ms"] = ours.cpuPerLeg20ms;
        state.counters["anchor_cpu_us"] = anchor.cpuPerLeg20ms;
        state.counters["cpu_ratio"] = anchor.cpuPerLeg20ms > 0 ? ours.cpuPerLeg20ms / anchor.cpuPerLeg20ms : -1;
        state.counters["late_p50_ms"] = ours.p50;
        state.counters["late_p99_ms"] = ours.p99;
        state.counters["late_p50_ratio"] = anchor.p50 > 0 ? ours.p50 / anchor.p50 : -1;
        state.counters["late_p99_ratio"] = anchor.p99 > 0 ? ours.p99 / anchor.p99 : -1;
    }
}

} // namespace

BENCHMARK(BM_RtmpLegMedia)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
