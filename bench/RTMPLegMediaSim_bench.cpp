// RTMP legs bridged to test legs through the media-server simulator: a test
// gateway in this process (the RTMP plug-in with its auxiliary connection
// pool, "callu" test legs whose sources hand out a G.711 mu-law frame every
// 20 ms, a workflow bridging every RTMP leg to one) and the simulator on
// loopback (another process), which asks for N legs, has each write mu-law
// and plays each a 20 ms G.711 A-law stream. After ten seconds of media,
// printed per N:
//   cpu_ratio:      this process's CPU (the gateway's) per call per 20 ms,
//                   over the anchor's;
//   late_p50_ratio, late_p99_ratio: how far from 20 ms after the frame
//                   before each frame reached its test leg, over the same
//                   of the anchor's wake-ups;
//   fed:            frames the test legs got over 50 a second per call;
//                   below 1 the simulator or the gateway fell behind;
//   sim_cpu:        the simulator's CPU over the window (1: one core busy),
//                   to tell which of the two;
// with the absolute values beside them. The anchor is as many bare threads
// waking every 20 ms doing no media, measured in the same run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RTMPLegMediaPacing.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpLegTestSupport.h"

namespace {

using rtmpbench::Clock;
using std::chrono::milliseconds;

const char kApp[] = "legs/b";

// Every leg announced is told to write mu-law and started; once answered it
// is asked to play the tone.
const char kScenario[] = R"({"apps": {
  "registry/LegReg": {"on_connect": [{"delay": 0.1, "call": "onRequest", "args": ["S", "rtmp://X/A/legs/b"]}]},
  "legs/b": {"on_array": [
    {"match": {"7": "onLeg", "11": "originator"},
     "actions": [{"send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegMessage",
                                 "leg.message.type.writeCodec", "g711u"]},
                 {"send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.init"]}]},
    {"match": {"9": "message.indication.remoteAnswer"},
     "actions": [{"send_array": ["0", "sim", "4", "{1}", "1", "7", "9", "AddPLQToServerStream", "tone"]}]}
  ]}}})";

struct World {
    std::string error;
    std::string media;
    rtmpsim::Simulator sim;
    int mainSession = 0;
    int calls = 0;
};

// The simulator, the gateway and the leg service, once per process.
World* world()
{
    static World* w = [] {
        World* made = new World();
        ::setenv("KVR_TEST_CODEC", KVR_TEST_CODEC_PATH, 0);
        ::setenv("KVR_TEST_LEG_MOD_DIR", KVR_TEST_LEG_MOD_DIR_PATH, 0);
        ::setenv("KVR_SOURCE_DIR", KVR_SOURCE_DIR_PATH, 0);
        made->media = rtmptest::makeTempDir("rtmplegbench");
        // Three minutes of tone: every leg plays it from its own start.
        const std::string cmd = "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 180 "
                                "-c:a pcm_alaw -ar 8000 -ac 1 -f flv '" + made->media + "/tone.flv'";
        if (std::system(cmd.c_str()) != 0) {
            made->error = "ffmpeg did not make the tone";
            return made;
        }
        if (!made->sim.start(kScenario, {"--media", made->media, "--no-record"})) {
            made->error = "the simulator did not start";
            return made;
        }
        const std::string host = "127.0.0.1:" + std::to_string(made->sim.port);
        const std::string xml = R"(<rtmp>
  <Registrations><LegService><Server host=")" + host + R"(">LegReg</Server></LegService></Registrations>
  <Profiles><Profile><ProfileID>B</ProfileID><Server>)" + host + R"(</Server><Application>legs</Application>
    <Instance>b</Instance><Context>bench</Context></Profile></Profiles>
  <AuxConnectionPool enabled="true"><LoadPerConnection>19</LoadPerConnection><MinFreeSlots>40</MinFreeSlots>
    <MaxFreeSlots>100</MaxFreeSlots></AuxConnectionPool>
  <CallLegs><Audio><SilenceLevel>0</SilenceLevel></Audio></CallLegs>
</rtmp>)";
        if (!rtmplegs::startRtmpTestGateway(callTestContext("bench", "bridge", "callu|1000"), xml, made->error))
            return made;
        KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR"));
        const std::string url = "rtmp://" + host + "/" + kApp;
        RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
        if (!rtmpsim::waitFor([&] { return bool(manager->findConnectedLegService(ZQString(url.c_str()))); }, 20)) {
            made->error = "the leg service did not connect";
            return made;
        }
        // Calls are asked for on the leg service's own session, the first
        // to connect to the application (the pool's come after it).
        for (const std::string& line : made->sim.find({"\"event\": \"connect\"", "\"app\": \"legs/b\""})) {
            made->mainSession = static_cast<int>(rtmpsim::jsonNumber(line, "session"));
            break;
        }
        if (made->mainSession == 0)
            made->error = "no session of the leg service";
        return made;
    }();
    return w;
}

// Asks for one call on the leg service's session.
void askForCall(World& w)
{
    const std::string reference = "ref-" + std::to_string(++w.calls);
    std::fprintf(w.sim.control, "{\"app\": \"%s\", \"session\": %d, \"actions\": [{\"send_array\": %s}]}\n", kApp,
                 w.mainSession,
                 rtmplegs::serverArray(2, "S", {"CreateOutGoingCall", "bob", "1000", reference, "Bob", "42"}).c_str());
    std::fflush(w.sim.control);
}

std::vector<Clock::time_point> writeTimes(const std::string& uuid)
{
    auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->writeTimes;
}

// CPU seconds of another process so far (its /proc stat), 0 when unknown.
double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one run of n calls measured.
struct Outcome {
    rtmpbench::Pacing pacing;
    double fed = 0;
    double simCpu = 0;
    size_t calls = 0;
};

// n calls set up, measured over the window, then hung up.
Outcome run(World& w, size_t n, milliseconds window)
{
    Outcome out;
    CallTestScript script;
    script.pacedSource = true;
    CallTestWorld::instance().setScript(script);
    const size_t before = CallTestWorld::instance().made().size();
    // In batches, asking again for the calls refused while the pool's new
    // connections were still connecting.
    auto made = [&] { return CallTestWorld::instance().made().size() - before; };
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(180);
    while (made() < n && Clock::now() < deadline) {
        const size_t want = std::min<size_t>(10, n - made());
        const size_t target = made() + want;
        for (size_t i = 0; i < want; ++i)
            askForCall(w);
        CallTestWorld::instance().poll(milliseconds(3000), [&] { return made() >= target; });
    }
    std::vector<std::string> callees = CallTestWorld::instance().made();
    callees.erase(callees.begin(), callees.begin() + static_cast<std::ptrdiff_t>(before));
    out.calls = callees.size();
    // Every callee hears the tone, then a second to settle.
    CallTestWorld::instance().poll(milliseconds(60000), [&] {
        for (const std::string& uuid : callees)
            if (writeTimes(uuid).empty())
                return false;
        return true;
    });
    std::this_thread::sleep_for(milliseconds(1000));

    const Clock::time_point t0 = Clock::now();
    const double cpu0 = rtmpbench::cpuSeconds();
    const double sim0 = processCpuSeconds(w.sim.pid);
    std::this_thread::sleep_for(window);
    const double cpu = rtmpbench::cpuSeconds() - cpu0;
    out.simCpu = (processCpuSeconds(w.sim.pid) - sim0) / (static_cast<double>(window.count()) / 1000.0);
    const Clock::time_point t1 = Clock::now();

    std::vector<double> late;
    size_t frames = 0;
    for (const std::string& uuid : callees) {
        std::vector<Clock::time_point> at;
        for (const Clock::time_point& t : writeTimes(uuid))
            if (t >= t0 && t < t1)
                at.push_back(t);
        rtmpbench::gapLateness(at, late);
        frames += at.size();
    }
    out.pacing.cpuPerLeg20ms = rtmpbench::cpuPerLeg20ms(cpu, out.calls, window);
    rtmpbench::percentiles(late, out.pacing);
    out.fed = out.calls == 0 ? 0
                             : static_cast<double>(frames) /
                                   (static_cast<double>(out.calls) * static_cast<double>(window.count()) / 20.0);

    KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
    rtmpsim::waitFor([] { return KVRCallLegManager::getInstance()->count() == 0; }, 60);
    return out;
}

void BM_RtmpLegsThroughSimulator(benchmark::State& state)
{
    World& w = *world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // The anchor's lateness measured as ours is.
        std::vector<std::vector<Clock::time_point>> wakes;
        rtmpbench::Pacing anchor = rtmpbench::pacedLoops(n, std::chrono::seconds(10), {}, &wakes);
        std::vector<double> anchorLate;
        for (const auto& times : wakes)
            rtmpbench::gapLateness(times, anchorLate);
        rtmpbench::percentiles(anchorLate, anchor);
        const Outcome ours = run(w, n, std::chrono::seconds(10));
        state.counters["calls"] = static_cast<double>(ours.calls);
        state.counters["fed"] = ours.fed;
        state.counters["sim_cpu"] = ours.simCpu;
        state.counters["cpu_us_per_call_20ms"] = ours.pacing.cpuPerLeg20ms;
        state.counters["anchor_cpu_us"] = anchor.cpuPerLeg20ms;
        state.counters["cpu_ratio"] =
            anchor.cpuPerLeg20ms > 0 ? ours.pacing.cpuPerLeg20ms / anchor.cpuPerLeg20ms : -1;
        state.counters["late_p50_ms"] = ours.pacing.p50;
        state.counters["late_p99_ms"] = ours.pacing.p99;
        state.counters["late_p50_ratio"] = anchor.p50 > 0 ? ours.pacing.p50 / anchor.p50 : -1;
        state.counters["late_p99_ratio"] = anchor.p99 > 0 ? ours.pacing.p99 / anchor.p99 : -1;
    }
}

} // namespace

BENCHMARK(BM_RtmpLegsThroughSimulator)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The simulator stops and the folders go; the gateway's threads are
    // left to the process's exit.
    World* w = world();
    rtmptest::removeDir(w->media);
    delete w;
    removeCallTestGateway();
    return 0;
}
