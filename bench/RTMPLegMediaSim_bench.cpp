// RTMP legs bridged to test legs through the media-server simulator: a test
// gateway in this process (the RTMP plug-in with its auxiliary connection
// pool, "callu" test legs whose sources hand out a G.711 mu-law frame every
// 20 ms, a workflow bridging every RTMP leg to one) and the simulator on
// loopback (another process), which asks for N legs, has each write mu-law
// and plays each a 20 ms G.711 A-law stream. After ten seconds of media,
// printed per N:
//   cpu_ratio:      this process's CPU (the gateway's) per call per 20 ms,
//                   over the anchor's;
//   late_p50_ms, late_p99_ms: how late each frame reached its test leg
//                   against its schedule (every 20 ms from the stream's
//                   best-placed frame), and late_p50_ratio, late_p99_ratio
//                   the same over the anchor's wake-ups against theirs;
//   server_late_p99_ms: the same for the test legs' frames at the
//                   simulator (the gateway to server direction);
//   fed, server_fed: the share of the media delivered to the test legs
//                   and to the simulator (frames over 50 a second per call
//                   over the window as it ran); below 1 the simulator or
//                   the gateway fell behind;
//   sim_cpu:        the simulators' CPU over the window (1: one core busy),
//                   to tell which of the two, and sim_cpu_max the busiest
//                   simulator process's (near 1: that one was the limit);
//   sim_late:       the share of the simulators' media messages that went
//                   out more than 5 ms after their time (a line is printed
//                   when the simulators fell behind);
// with the absolute values beside them. The anchor is as many bare threads
// waking every 20 ms doing no media, measured in the same run. The
// simulator runs as several processes sharing one port, so that one
// process's core is never the limit.
//
// BM_RtmpLegsPerConnection: 60 calls with the auxiliary pool putting 1, 5
// or 20 legs on a connection (each in a child run of this program): CPU
// per call, and its ratio to the run with one leg per connection.
//
// BM_RtmpCallsMemory: 10,000 calls of 2 s (KVR_BENCH_MEMORY_CALLS), in
// batches of 200, in a child run of this program (a fresh gateway, no
// calls before); the resident memory after the last batch over that after
// the first and after the fifth (malloc_trim before each reading, once the
// ended legs' threads are gone). Long: for scripts/bench.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RTMPLegMediaPacing.h"
#include "bench/RTMPSimBench.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpLegTestSupport.h"
#include "platform/zqEnvironment.h"

namespace {

using rtmpbench::Clock;
using rtmpbench::processCpuSeconds;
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

// Legs the auxiliary pool puts on one connection (--load-per-connection).
int g_loadPerConnection = 19;
// A child run of the memory benchmark (--memory-child): the simulators
// note no arrivals.
bool g_memoryChild = false;

struct World {
    std::string error;
    std::string media;
    std::vector<std::unique_ptr<rtmpsim::Simulator>> sims;
    std::vector<std::string> arrivalFiles;
    size_t mainSim = 0;
    int mainSession = 0;
    int calls = 0;
};

// The simulator, the gateway and the leg service, once per process.
World* world()
{
    static World* w = [] {
        World* made = new World();
        (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_TEST_CODEC_PATH, false);
        (void)zqPlatformSetEnv("KVR_TEST_LEG_MOD_DIR", KVR_TEST_LEG_MOD_DIR_PATH, false);
        (void)zqPlatformSetEnv("KVR_SOURCE_DIR", KVR_SOURCE_DIR_PATH, false);
        made->media = rtmptest::makeTempDir("rtmplegbench");
        // Three minutes of tone: every leg plays it from its own start.
        const std::string cmd = "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 180 "
                                "-c:a pcm_alaw -ar 8000 -ac 1 -f flv '" + made->media + "/tone.flv'";
        if (std::system(cmd.c_str()) != 0) {
            made->error = "ffmpeg did not make the tone";
            return made;
        }
        auto options = [&](size_t i) {
            std::vector<std::string> o{"--media", made->media, "--no-record", "--reuse-port"};
            if (!g_memoryChild) {
                made->arrivalFiles.push_back(made->media + "/arrivals-" + std::to_string(i) + ".txt");
                o.push_back("--arrivals");
                o.push_back(made->arrivalFiles.back());
            }
            return o;
        };
        if (!rtmpbench::startSimulators(made->sims, kScenario, options, made->error))
            return made;
        const std::string host = "127.0.0.1:" + std::to_string(made->sims[0]->port);
        const std::string xml = rtmpbench::benchRtmpXml(host, g_loadPerConnection);
        if (!rtmplegs::startRtmpTestGateway(callTestContext("bench", "bridge", "callu|1000"), xml, made->error))
            return made;
        KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR"));
        const std::string url = "rtmp://" + host + "/" + kApp;
        RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
        if (!rtmpsim::waitFor([&] { return bool(manager->findConnectedLegService(ZQString(url.c_str()))); }, 20)) {
            made->error = "the leg service did not connect";
            return made;
        }
        // Calls are asked for on the leg service's own session.
        if (!rtmpbench::findLegServiceSession(made->sims, made->mainSim, made->mainSession))
            made->error = "no session of the leg service";
        return made;
    }();
    return w;
}

// Asks for one call on the leg service's session.
void askForCall(World& w)
{
    rtmpbench::askForCall(*w.sims[w.mainSim], kApp, w.mainSession, ++w.calls);
}

std::vector<Clock::time_point> writeTimes(const std::string& uuid)
{
    auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->writeTimes;
}

// The test legs' frames at the simulator, in [from, to) ms: their lateness
// against their schedule (every 20 ms of mu-law from the stream's
// best-placed message) appended to late, and the ms of audio delivered.
void serverArrivals(World& w, double from, double to, std::vector<double>& late, double& audioMs)
{
    for (const auto& [stream, messages] : rtmpbench::readArrivals(w.arrivalFiles, from, to)) {
        std::vector<std::pair<double, double>> events;
        double position = 0;
        for (const auto& [at, bytes] : messages) {
            // A header byte, then 8 bytes a ms.
            events.emplace_back(at, position);
            position += static_cast<double>(std::max(0L, bytes - 1)) / 8.0;
        }
        rtmpbench::scheduleLateness(events, rtmpbench::bestPlacedStart(events), late);
        audioMs += position;
    }
}

// What one run of n calls measured.
struct Outcome {
    rtmpbench::Pacing pacing;
    double serverP99 = 0;
    double fed = 0;
    double serverFed = 0;
    double simCpu = 0;
    double simCpuMax = 0;
    double simLate = 0;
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

    // For a profiler attached from outside: the measured window begins.
    if (std::getenv("KVR_BENCH_MARK_WINDOW") != nullptr) {
        std::fprintf(stderr, "window of %zu calls begins\n", out.calls);
        std::fflush(stderr);
    }
    const Clock::time_point t0 = Clock::now();
    const double cpu0 = rtmpbench::cpuSeconds();
    std::vector<double> sim0;
    std::vector<std::pair<double, double>> pace0;
    for (auto& sim : w.sims) {
        sim0.push_back(processCpuSeconds(sim->pid));
        pace0.push_back(rtmpbench::simulatorPace(*sim));
    }
    std::this_thread::sleep_for(window);
    const double cpu = rtmpbench::cpuSeconds() - cpu0;
    // The window ends here: the simulators' figures below take a while to
    // read, and frames written meanwhile are no part of it.
    const Clock::time_point t1 = Clock::now();
    const double seconds = static_cast<double>(window.count()) / 1000.0;
    double simSent = 0, simLate = 0;
    for (size_t i = 0; i < w.sims.size(); ++i) {
        const double used = (processCpuSeconds(w.sims[i]->pid) - sim0[i]) / seconds;
        out.simCpu += used;
        out.simCpuMax = std::max(out.simCpuMax, used);
        const std::pair<double, double> pace = rtmpbench::simulatorPace(*w.sims[i]);
        simSent += pace.first - pace0[i].first;
        simLate += pace.second - pace0[i].second;
    }
    out.simLate = simSent > 0 ? simLate / simSent : 0;
    if (out.simLate > 0.001 || out.simCpuMax > 0.9)
        std::printf("the simulators fell behind at %zu calls: %.2f %% of their media late, busiest process %.2f cores\n",
                    n, 100.0 * out.simLate, out.simCpuMax);

    std::vector<double> late;
    size_t frames = 0;
    for (const std::string& uuid : callees) {
        std::vector<Clock::time_point> at;
        for (const Clock::time_point& t : writeTimes(uuid))
            if (t >= t0 && t < t1)
                at.push_back(t);
        rtmpbench::every20msLateness(at, late);
        frames += at.size();
    }
    out.pacing.cpuPerLeg20ms = rtmpbench::cpuPerLeg20ms(cpu, out.calls, window);
    rtmpbench::percentiles(late, out.pacing);
    // Over the window as it ran (sleep_for wakes a little after it).
    const double spanMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.fed = out.calls == 0 ? 0 : static_cast<double>(frames) / (static_cast<double>(out.calls) * spanMs / 20.0);
    if (!w.arrivalFiles.empty()) {
        // The last messages of the window reach the arrival files.
        std::this_thread::sleep_for(milliseconds(300));
        std::vector<double> serverLate;
        double audioMs = 0;
        serverArrivals(w, rtmpbench::clockMs(t0), rtmpbench::clockMs(t1), serverLate, audioMs);
        rtmpbench::Pacing server;
        rtmpbench::percentiles(serverLate, server);
        out.serverP99 = server.p99;
        out.serverFed = out.calls == 0 ? 0 : audioMs / (static_cast<double>(out.calls) * spanMs);
    }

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
            rtmpbench::every20msLateness(times, anchorLate);
        rtmpbench::percentiles(anchorLate, anchor);
        const Outcome ours = run(w, n, std::chrono::seconds(10));
        state.counters["calls"] = static_cast<double>(ours.calls);
        state.counters["fed"] = ours.fed;
        state.counters["sim_cpu"] = ours.simCpu;
        state.counters["sim_cpu_max"] = ours.simCpuMax;
        state.counters["sim_late"] = ours.simLate;
        state.counters["cpu_us_per_call_20ms"] = ours.pacing.cpuPerLeg20ms;
        state.counters["anchor_cpu_us"] = anchor.cpuPerLeg20ms;
        state.counters["cpu_ratio"] =
            anchor.cpuPerLeg20ms > 0 ? ours.pacing.cpuPerLeg20ms / anchor.cpuPerLeg20ms : -1;
        state.counters["late_p50_ms"] = ours.pacing.p50;
        state.counters["late_p99_ms"] = ours.pacing.p99;
        state.counters["late_p50_ratio"] = anchor.p50 > 0 ? ours.pacing.p50 / anchor.p50 : -1;
        state.counters["late_p99_ratio"] = anchor.p99 > 0 ? ours.pacing.p99 / anchor.p99 : -1;
        state.counters["server_late_p99_ms"] = ours.serverP99;
        state.counters["server_fed"] = ours.serverFed;
        std::printf("legs through the simulator at %zu: CPU per call per 20 ms / paced threads: %.2f\n", n,
                    anchor.cpuPerLeg20ms > 0 ? ours.pacing.cpuPerLeg20ms / anchor.cpuPerLeg20ms : -1.0);
        std::printf("  (%zu calls: %.1f us against %.1f us; lateness p99 against schedule %.2f ms at the test legs "
                    "(paced threads %.2f ms), %.2f ms at the server; delivered %.4f to the test legs, %.4f to the "
                    "server)\n",
                    ours.calls, ours.pacing.cpuPerLeg20ms, anchor.cpuPerLeg20ms, ours.pacing.p99, anchor.p99,
                    ours.serverP99, ours.fed, ours.serverFed);
    }
}

// The text a child run of this program with the arguments printed, empty
// when it did not run; its standard error goes to ours when keepErrors is
// set (a sanitizer's report among it), and *status, when given, gets its
// exit status.
std::string childOutput(const std::string& arguments, bool keepErrors = false, int* status = nullptr)
{
    const std::string cmd =
        "/proc/" + std::to_string(::getpid()) + "/exe " + arguments + (keepErrors ? "" : " 2>/dev/null");
    FILE* child = ::popen(cmd.c_str(), "r");
    if (child == nullptr)
        return std::string();
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
        text.append(buffer, n);
    const int ended = ::pclose(child);
    if (status != nullptr)
        *status = ended;
    return text;
}

// Set when a child run ended badly: this program's exit status then says so.
bool g_childFailed = false;

// A counter of a child's JSON output, or -1.
double jsonCounter(const std::string& text, const std::string& name)
{
    const std::string key = "\"" + name + "\": ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

// One child run of this program with `legs` legs per connection: its CPU
// per call per 20 ms, or -1 when it did not run.
double childCpuPerCall(int legs, size_t calls)
{
    return jsonCounter(childOutput("--load-per-connection=" + std::to_string(legs) +
                                   " --child-calls=" + std::to_string(calls) + " --benchmark_format=json"),
                       "cpu_us_per_call_20ms");
}

void BM_RtmpLegsPerConnection(benchmark::State& state)
{
    const size_t calls = 60;
    for (auto _ : state) {
        double cpu[3] = {};
        const int legs[3] = {1, 5, 20};
        for (int i = 0; i < 3; ++i) {
            cpu[i] = childCpuPerCall(legs[i], calls);
            if (cpu[i] <= 0) {
                state.SkipWithError("a child run failed");
                return;
            }
        }
        state.counters["cpu_us_1_leg"] = cpu[0];
        state.counters["cpu_us_5_legs"] = cpu[1];
        state.counters["cpu_us_20_legs"] = cpu[2];
        state.counters["ratio_5_to_1"] = cpu[1] / cpu[0];
        state.counters["ratio_20_to_1"] = cpu[2] / cpu[0];
    }
}

// Threads of this process now (its /proc status), 0 when unknown.
int processThreads()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

// Resident memory in MB after giving freed memory back, once the threads
// of the legs that ended are gone (their stacks would count).
double residentMb()
{
    int threads = processThreads();
    for (int steady = 0, waited = 0; steady < 5 && waited < 100; ++waited) {
        std::this_thread::sleep_for(milliseconds(100));
        const int now = processThreads();
        steady = now < threads ? 0 : steady + 1;
        threads = now;
    }
    ::malloc_trim(0);
    std::ifstream in("/proc/self/statm");
    double pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The memory run of a child: its readings as this run's.
void BM_RtmpCallsMemory(benchmark::State& state)
{
    for (auto _ : state) {
        int status = 0;
        const std::string text = childOutput("--memory-child --benchmark_format=json", true, &status);
        if (status != 0 || jsonCounter(text, "rss_last_mb") < 0) {
            g_childFailed = true;
            state.SkipWithError("the child run failed");
            return;
        }
        for (const char* name : {"calls", "calls_not_made", "rss_first_batch_mb", "rss_last_mb", "rss_ratio",
                                 "rss_ratio_to_5th"})
            state.counters[name] = jsonCounter(text, name);
    }
}

void BM_RtmpCallsMemoryHere(benchmark::State& state)
{
    World& w = *world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const char* text = std::getenv("KVR_BENCH_MEMORY_CALLS");
    const size_t total = text != nullptr ? static_cast<size_t>(std::max(1, std::atoi(text))) : 10000;
    const size_t batch = 200;
    for (auto _ : state) {
        double first = 0;
        double fifth = 0;
        size_t batches = 0;
        size_t done = 0;
        size_t short_ = 0;
        while (done < total) {
            const size_t before = CallTestWorld::instance().made().size();
            const Outcome out = run(w, std::min(batch, total - done), std::chrono::seconds(2));
            const std::vector<std::string> made = CallTestWorld::instance().made();
            for (size_t i = before; i < made.size(); ++i)
                CallTestWorld::instance().forget(made[i]);
            CallTestWorld::instance().forgetMade();
            short_ += std::min(batch, total - done) - out.calls;
            done += std::min(batch, total - done);
            ++batches;
            if (batches == 1)
                first = residentMb();
            if (batches == 5)
                fifth = residentMb();
        }
        const double last = residentMb();
        state.counters["calls"] = static_cast<double>(done);
        state.counters["calls_not_made"] = static_cast<double>(short_);
        state.counters["rss_first_batch_mb"] = first;
        state.counters["rss_last_mb"] = last;
        state.counters["rss_ratio"] = first > 0 ? last / first : -1;
        // Whether it levels off: the last over the fifth batch's.
        state.counters["rss_ratio_to_5th"] = fifth > 0 ? last / fifth : -1;
    }
}

} // namespace

BENCHMARK(BM_RtmpLegsThroughSimulator)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RtmpLegsPerConnection)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RtmpCallsMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    // A child run: the calls at one load per connection, nothing else.
    std::vector<char*> args;
    std::string filter;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--load-per-connection=", 0) == 0) {
            g_loadPerConnection = std::max(1, std::atoi(a.c_str() + 22));
        } else if (a == "--memory-child") {
            g_memoryChild = true;
            benchmark::RegisterBenchmark("BM_MemoryChild", BM_RtmpCallsMemoryHere)
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
            filter = "--benchmark_filter=^BM_MemoryChild/";
        } else if (a.rfind("--child-calls=", 0) == 0) {
            const int calls = std::max(1, std::atoi(a.c_str() + 14));
            benchmark::RegisterBenchmark("BM_Child", BM_RtmpLegsThroughSimulator)
                ->Arg(calls)
                ->Iterations(1)
                ->Unit(benchmark::kSecond)
                ->UseRealTime();
            filter = "--benchmark_filter=^BM_Child/";
        } else {
            args.push_back(argv[i]);
        }
    }
    if (!filter.empty())
        args.push_back(filter.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The simulators stop and the folders go; the gateway's threads are
    // left to the process's exit.
    World* w = world();
    rtmptest::removeDir(w->media);
    delete w;
    removeCallTestGateway();
    return g_childFailed ? 1 : 0;
}
