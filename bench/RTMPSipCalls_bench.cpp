// Whole calls: the simulator's RTMP legs (NM at 8 kHz: the RTMP side's
// Speex is 16 kHz only) bridged by a test gateway in this process (the RTMP
// plug-in, the SIP plug-in, the NM codec plug-in and the test codec module's
// G.711) to sipp over SIP with G.711 A-law, so that every frame is
// transcoded both ways. sipp answers each call with the port of one of this
// program's RTP ends, which sends a 20 ms A-law packet every 20 ms to the
// gateway and notes when each of the gateway's packets arrives; the
// simulators play an NM tone (coded by the tree's NM coder) to each leg
// and note when each audio message the gateway publishes arrives. After
// ten seconds of media, per N:
//   cpu_ratio:      the gateway's CPU (this process's less the RTP ends'
//                   thread) per call per 20 ms over the bare coders' work
//                   on the same 20 ms (NM decode and encode called
//                   directly, G.711 A-law encode and decode, the measuring
//                   thread's own CPU), measured in the same run (goal: at
//                   most 2);
//   sip_late_p99_ms, rtmp_late_p99_ms: how late each packet (message)
//                   arrived against its sender's schedule. At the RTMP end
//                   the schedule is the RTP ends' tick of the 20 ms frame
//                   that completes each NM block, laid on the tick of the
//                   first frame (the ends begin sending on one tick once
//                   every call is up), so a delay every message has from
//                   the first on counts for each. At the SIP end it is the
//                   packet's RTP time, laid on the stream's best-placed
//                   packet: the SIP leg's RTP clock starts when its media is
//                   made, which the RTP end cannot see, and its first
//                   packet is stamped ahead of that clock and leaves at
//                   once, so it does not mark the clock's start. At either
//                   end a delay that sets in and stays, or grows, counts
//                   for every packet it holds back;
//   sip_fed, rtmp_fed: the share of the media delivered to each end
//                   (frames over 50 a second per call; NM blocks of 32 ms
//                   over the window as it ran);
//   sim_cpu_max:    the busiest simulator process (near 1: it was the
//                   limit; a line is printed when the simulators fell
//                   behind).
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RTMPLegMediaPacing.h"
#include "bench/RTMPSimBench.h"
#include "codecs/nm/NMCoder.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLegManager.h"
#include "platform/zqEnvironment.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpLegTestSupport.h"

namespace {

using rtmpbench::Clock;
using rtmpbench::processCpuSeconds;
using rtmpbench::threadCpuSeconds;
using std::chrono::milliseconds;

const char kApp[] = "legs/b";
// RTP ends made; each call takes the next (sipp's injection file is read
// in order), refused calls never reach sipp.
const size_t kRtpEnds = 900;

const char kScenario[] = R"({"apps": {
  "registry/LegReg": {"on_connect": [{"delay": 0.1, "call": "onRequest", "args": ["S", "rtmp://X/A/legs/b"]}]},
  "legs/b": {"on_array": [
    {"match": {"7": "onLeg", "11": "originator"},
     "actions": [{"send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegMessage",
                                 "leg.message.type.writeCodec", "nm8k"]},
                 {"send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.init"]}]},
    {"match": {"9": "message.indication.remoteAnswer"},
     "actions": [{"send_array": ["0", "sim", "4", "{1}", "1", "7", "9", "AddPLQToServerStream", "tone"]}]}
  ]}}})";

// sipp's answering side: the SDP's port is the call's RTP end.
const std::string kUas =
    sippeer::sippAnsweringUas("answer with an RTP end of the bench", "[pid]T[call_number]", "bench",
                              "v=0\no=bench 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                              "m=audio [field0] RTP/AVP 8\na=rtpmap:8 PCMA/8000\n");

// An RTP header of an A-law packet (payload type 8) of 20 ms.
void rtpHeader(uint8_t* out, uint16_t sequence)
{
    const uint32_t timestamp = sequence * 160u;
    const uint32_t ssrc = 0x4242;
    out[0] = 0x80;
    out[1] = 8;
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
}

// The bench's RTP ends, served by one thread: once told to begin, each
// sends a 20 ms A-law packet every 20 ms to where the gateway's packets
// come from, all on one tick; each notes when the gateway's packets
// arrived.
class RtpEnds {
public:
    RtpEnds()
    {
        zqUdpParseAddress("127.0.0.1", m_loopback);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < kRtpEnds; ++i) {
            End end;
            end.socket = zqUdpSocketOpen();
            zqUdpSocketBind(end.socket, "127.0.0.1", 0);
            zqUdpSocketSetNonBlocking(end.socket);
            zqUdpSocketLocalPort(end.socket, end.port);
            m_ends.push_back(end);
        }
        for (size_t i = 0; i < m_ends.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_ends[i].socket, &event);
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~RtpEnds()
    {
        m_stop.store(true);
        m_thread.join();
        for (End& end : m_ends)
            zqUdpSocketClose(end.socket);
        ::close(m_epoll);
    }
    std::string ports() const
    {
        std::string csv = "SEQUENTIAL\n";
        for (const End& end : m_ends)
            csv += std::to_string(end.port) + "\n";
        return csv;
    }
    // Ends that got the gateway's packets since the last forget.
    size_t active()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const End& end : m_ends)
            n += end.peerPort != 0 && !end.arrivals.empty() ? 1 : 0;
        return n;
    }
    // The ends that are active begin sending on the next tick, all of them
    // on that one.
    void beginSending() { m_sending.store(true); }
    // The tick of the first packets sent since the last forget, in ms of
    // the steady clock (NaN before any).
    double firstDue()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstDue == Clock::time_point() ? std::nan("") : rtmpbench::clockMs(m_firstDue);
    }
    // Each active end's packets: arrival time and RTP timestamp.
    std::vector<std::vector<std::pair<Clock::time_point, uint32_t>>> arrivals()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::vector<std::pair<Clock::time_point, uint32_t>>> out;
        for (const End& end : m_ends)
            if (!end.arrivals.empty())
                out.push_back(end.arrivals);
        return out;
    }
    // The calls ended: their ends go quiet.
    void forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (End& end : m_ends) {
            end.arrivals.clear();
            end.peerPort = 0;
        }
        m_sending.store(false);
        m_firstDue = Clock::time_point();
    }
    // CPU seconds of the ends' thread so far.
    double cpuSeconds() const { return m_cpu.load(); }

private:
    struct End {
        int socket = -1;
        unsigned port = 0;
        unsigned peerPort = 0;
        uint16_t sequence = 0;
        std::vector<std::pair<Clock::time_point, uint32_t>> arrivals;
    };

    void serve()
    {
        std::vector<uint8_t> packet(12 + 160, 0xD5);
        uint8_t buffer[2048];
        epoll_event events[256];
        Clock::time_point next = Clock::now();
        while (!m_stop.load()) {
            const int wait = static_cast<int>(
                std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(next - Clock::now()).count()));
            const int n = ::epoll_wait(m_epoll, events, 256, wait);
            const Clock::time_point now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (int k = 0; k < n; ++k) {
                    End& end = m_ends[events[k].data.u64];
                    uint32_t from;
                    unsigned fromPort;
                    long got;
                    while ((got = zqUdpSocketReceive(end.socket, buffer, sizeof buffer, from, fromPort)) > 0) {
                        end.peerPort = fromPort;
                        const uint32_t timestamp = got >= 12 ? (uint32_t(buffer[4]) << 24) | (uint32_t(buffer[5]) << 16) |
                                                                   (uint32_t(buffer[6]) << 8) | uint32_t(buffer[7])
                                                             : 0;
                        end.arrivals.emplace_back(now, timestamp);
                    }
                }
                if (now >= next) {
                    if (m_sending.load()) {
                        if (m_firstDue == Clock::time_point())
                            m_firstDue = next;
                        for (End& end : m_ends) {
                            if (end.peerPort == 0)
                                continue;
                            rtpHeader(packet.data(), end.sequence);
                            ++end.sequence;
                            zqUdpSocketSendTo(end.socket, packet.data(), packet.size(), m_loopback, end.peerPort);
                        }
                    }
                    next += milliseconds(20);
                }
            }
            m_cpu.store(threadCpuSeconds());
        }
    }

    std::vector<End> m_ends;
    uint32_t m_loopback = 0;
    int m_epoll = -1;
    std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sending{false};
    Clock::time_point m_firstDue;
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};

// Three minutes of a 440 Hz tone at 8 kHz coded by the tree's NM coder,
// as an FLV file of one 64-byte block (32 ms) a tag. False when it could
// not be written or the coder failed.
bool writeNmTone(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    auto be = [&](uint32_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    out.write("FLV\x01\x04\x00\x00\x00\x09", 9);
    be(0, 4);
    Linear2NMEncoder encoder;
    short pcm[256];
    unsigned char block[64];
    const size_t blocks = 180 * 8000 / 256;
    for (size_t k = 0; k < blocks; ++k) {
        for (size_t i = 0; i < 256; ++i)
            pcm[i] = static_cast<short>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(256 * k + i) / 8000.0));
        if (!encoder.encode(pcm, block, 64))
            return false;
        const uint32_t ms = static_cast<uint32_t>(k * 32);
        out.put(8); // audio
        be(65, 3);
        be(ms & 0xFFFFFF, 3);
        out.put(static_cast<char>(ms >> 24));
        be(0, 3);
        out.put(static_cast<char>(0x52)); // NM, 8 kHz, mono
        out.write(reinterpret_cast<const char*>(block), 64);
        be(11 + 65, 4);
    }
    return bool(out);
}

struct World {
    std::string error;
    std::string media;
    std::vector<std::unique_ptr<rtmpsim::Simulator>> sims;
    std::vector<std::string> arrivalFiles;
    std::unique_ptr<RtpEnds> ends;
    std::unique_ptr<sippeer::Process> uas;
    size_t mainSim = 0;
    int mainSession = 0;
    int calls = 0;
};

void raiseFileLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

World* world()
{
    static World* w = [] {
        World* made = new World();
        raiseFileLimit();
        (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_TEST_CODEC_PATH, false);
        (void)zqPlatformSetEnv("KVR_TEST_LEG_MOD_DIR", KVR_TEST_LEG_MOD_DIR_PATH, false);
        (void)zqPlatformSetEnv("KVR_SOURCE_DIR", KVR_SOURCE_DIR_PATH, false);
        made->media = rtmptest::makeTempDir("rtmpsipbench");
        if (!writeNmTone(made->media + "/tone.flv")) {
            made->error = "the NM tone was not made";
            return made;
        }
        made->ends = std::make_unique<RtpEnds>();
        rtmpsim::writeFile(made->media + "/ports.csv", made->ends->ports());
        rtmpsim::writeFile(made->media + "/uas.xml", kUas);
        const int uasPort = sippeer::freePort();
        made->uas = std::make_unique<sippeer::Process>(
            std::vector<std::string>{"sipp", "-sf", made->media + "/uas.xml", "-inf", made->media + "/ports.csv", "-i",
                                     "127.0.0.1", "-p", std::to_string(uasPort), "-mp",
                                     std::to_string(sippeer::freePort()), "-nostdin"},
            made->media + "/uas.out");
        auto options = [&](size_t i) {
            made->arrivalFiles.push_back(made->media + "/arrivals-" + std::to_string(i) + ".txt");
            return std::vector<std::string>{"--media",      made->media, "--no-record", "--reuse-port",
                                            "--arrivals", made->arrivalFiles.back()};
        };
        if (!rtmpbench::startSimulators(made->sims, kScenario, options, made->error))
            return made;
        const std::string host = "127.0.0.1:" + std::to_string(made->sims[0]->port);
        const std::string xml = rtmpbench::benchRtmpXml(host, 19);
        const std::string sip =
            "<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(sippeer::freePort()) +
            "</SipPort><pingTime>0</pingTime><infoTime>0</infoTime><portLowerLimit>20000</portLowerLimit>"
            "<portUpperLimit>40000</portUpperLimit></PLQMGConfig><CodecList><codecID>G711a</codecID></CodecList>"
            "<Profiles><Profile><profileID>default</profileID><userName>default</userName><remoteSipHost>127.0.0.1"
            "</remoteSipHost></Profile><Profile><profileID>uas</profileID><userName>gw</userName><password>bench-pw"
            "</password><remoteSipHost>127.0.0.1:" + std::to_string(uasPort) + "</remoteSipHost></Profile></Profiles>"
            "</SIPConfig>";
        auto plugins = [&] {
            const std::string conf = rtmplegs::mb(KVRRuntime::getInstance()->getDir(KVR_DIR_CONFIG));
            rtmpsim::writeFile(conf + "/sip.xml", sip);
            KVRPluginManager* manager = KVRPluginManager::getInstance();
            if (manager->loadPlugin(ZQString(KVR_SIP_PLUGIN_PATH)) != 0 ||
                manager->loadPlugin(ZQString(KVR_NM_CODEC_PATH)) != 0 || manager->callLoadHandlers() != 0)
                made->error = "the SIP or NM plug-in did not load";
        };
        if (!rtmplegs::startRtmpTestGateway(callTestContext("bench", "bridge", "sip|1000@uas"), xml, made->error,
                                            plugins) ||
            !made->error.empty())
            return made;
        KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR"));
        const std::string url = "rtmp://" + host + "/" + kApp;
        RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
        if (!rtmpsim::waitFor([&] { return bool(manager->findConnectedLegService(ZQString(url.c_str()))); }, 20)) {
            made->error = "the leg service did not connect";
            return made;
        }
        if (!rtmpbench::findLegServiceSession(made->sims, made->mainSim, made->mainSession))
            made->error = "no session of the leg service";
        return made;
    }();
    return w;
}

void askForCall(World& w)
{
    rtmpbench::askForCall(*w.sims[w.mainSim], kApp, w.mainSession, ++w.calls);
}

// The RTMP end: the audio messages that arrived in [from, to) ms: their
// lateness against their schedule appended to late, and the NM audio
// delivered, in ms. Each stream's messages since since (ms, before the
// RTP ends began) count its samples from its start, its first block
// beginning with the RTP ends' first frame. An NM block can leave once
// the gateway has the 20 ms frame that completes it, which the RTP ends
// sent as many ticks after firstDue (their first tick) as it is frames
// after the first.
void rtmpArrivals(World& w, double since, double from, double to, double firstDue, std::vector<double>& late,
                  double& audioMs)
{
    for (const auto& [stream, messages] : rtmpbench::readArrivals(w.arrivalFiles, since, to)) {
        std::vector<std::pair<double, double>> events;
        long samples = 0;
        for (const auto& [at, bytes] : messages) {
            // One header byte, then 64-byte blocks of 256 samples.
            const long blocks = std::max(0L, bytes - 1) / 64;
            samples += blocks * 256;
            if (at < from || blocks == 0)
                continue;
            events.emplace_back(at, 20.0 * static_cast<double>((samples + 159) / 160 - 1));
            audioMs += static_cast<double>(blocks) * 32.0;
        }
        rtmpbench::scheduleLateness(events, firstDue, late);
    }
}

// The SIP end: each packet's lateness against its RTP time (8 a ms), laid
// on the best-placed packet.
void sipLateness(const std::vector<std::pair<Clock::time_point, uint32_t>>& packets, std::vector<double>& late)
{
    if (packets.empty())
        return;
    std::vector<std::pair<double, double>> events;
    const uint32_t first = packets[0].second;
    for (const auto& [at, timestamp] : packets)
        events.emplace_back(rtmpbench::clockMs(at), static_cast<double>(static_cast<int32_t>(timestamp - first)) / 8.0);
    rtmpbench::scheduleLateness(events, rtmpbench::bestPlacedStart(events), late);
}

struct Outcome {
    double cpuPerCall20ms = 0;
    double sipP99 = 0, rtmpP99 = 0;
    double sipFed = 0, rtmpFed = 0;
    double simCpuMax = 0, simLate = 0;
    size_t calls = 0;
};

Outcome run(World& w, size_t n, milliseconds window)
{
    Outcome out;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(180);
    while (w.ends->active() < n && Clock::now() < deadline) {
        const size_t want = std::min<size_t>(10, n - w.ends->active());
        const size_t target = w.ends->active() + want;
        for (size_t i = 0; i < want; ++i)
            askForCall(w);
        rtmpsim::waitFor([&] { return w.ends->active() >= target; }, 3);
    }
    out.calls = w.ends->active();
    const double since = rtmpbench::clockMs(Clock::now());
    w.ends->beginSending();
    std::this_thread::sleep_for(milliseconds(1000));

    // For a profiler attached from outside: the measured window begins.
    if (std::getenv("KVR_BENCH_MARK_WINDOW") != nullptr) {
        std::fprintf(stderr, "window of %zu calls begins\n", out.calls);
        std::fflush(stderr);
    }
    const Clock::time_point t0 = Clock::now();
    const double cpu0 = rtmpbench::cpuSeconds() - w.ends->cpuSeconds();
    std::vector<double> sim0;
    std::vector<std::pair<double, double>> pace0;
    for (auto& sim : w.sims) {
        sim0.push_back(processCpuSeconds(sim->pid));
        pace0.push_back(rtmpbench::simulatorPace(*sim));
    }
    std::this_thread::sleep_for(window);
    const double cpu = rtmpbench::cpuSeconds() - w.ends->cpuSeconds() - cpu0;
    const Clock::time_point t1 = Clock::now();
    const double seconds = static_cast<double>(window.count()) / 1000.0;
    double sent = 0, lateSent = 0;
    for (size_t i = 0; i < w.sims.size(); ++i) {
        out.simCpuMax = std::max(out.simCpuMax, (processCpuSeconds(w.sims[i]->pid) - sim0[i]) / seconds);
        const std::pair<double, double> pace = rtmpbench::simulatorPace(*w.sims[i]);
        sent += pace.first - pace0[i].first;
        lateSent += pace.second - pace0[i].second;
    }
    out.simLate = sent > 0 ? lateSent / sent : 0;
    if (out.simLate > 0.001 || out.simCpuMax > 0.9)
        std::printf("the simulators fell behind at %zu calls: %.2f %% of their media late, busiest process %.2f cores\n",
                    n, 100.0 * out.simLate, out.simCpuMax);
    // Let the last messages of the window reach the arrival files.
    std::this_thread::sleep_for(milliseconds(300));

    const double calls = static_cast<double>(std::max<size_t>(out.calls, 1));
    const double from = rtmpbench::clockMs(t0), to = rtmpbench::clockMs(t1);
    std::vector<double> sipLate;
    size_t frames = 0;
    for (const auto& packets : w.ends->arrivals()) {
        std::vector<std::pair<Clock::time_point, uint32_t>> in;
        for (const auto& packet : packets)
            if (packet.first >= t0 && packet.first < t1)
                in.push_back(packet);
        sipLateness(in, sipLate);
        frames += in.size();
    }
    std::vector<double> rtmpLate;
    double audioMs = 0;
    const double firstDue = w.ends->firstDue();
    if (!std::isnan(firstDue))
        rtmpArrivals(w, since, from, to, firstDue, rtmpLate, audioMs);
    rtmpbench::Pacing sip, rtmp;
    rtmpbench::percentiles(sipLate, sip);
    rtmpbench::percentiles(rtmpLate, rtmp);
    out.sipP99 = sip.p99;
    out.rtmpP99 = rtmp.p99;
    // Over the window as it ran (sleep_for wakes a little after it).
    const double spanMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.sipFed = static_cast<double>(frames) / (calls * spanMs / 20.0);
    out.rtmpFed = audioMs / (calls * spanMs);
    out.cpuPerCall20ms = rtmpbench::cpuPerLeg20ms(cpu, out.calls, window);

    KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
    rtmpsim::waitFor([] { return KVRCallLegManager::getInstance()->count() == 0; }, 60);
    std::this_thread::sleep_for(milliseconds(200));
    w.ends->forget();
    return out;
}

// The bare coders' work on 20 ms of one call, in microseconds of CPU: NM
// decode and encode of 20 ms (the coder's blocks are 32 ms) and G.711
// A-law encode and decode of a 20 ms frame (the test codec module's).
// One pass over 4 s of audio costs a couple of milliseconds, too little for
// one reading to be steady: after a pass that warms the tables and caches,
// passes are timed one by one on this thread's own CPU clock (the gateway's
// threads run meanwhile) for at least half a second, and the median pass
// is the figure.
double bareCodersPer20ms()
{
    std::vector<short> pcm(8000 * 4);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<short>(6000.0 * std::sin(static_cast<double>(i) * 0.3454));
    const size_t blocks = pcm.size() / 256;
    Linear2NMEncoder enc;
    NM2LinearDecoder dec;
    KVRCodecPtr alaw = KVRPluginManager::getInstance()->getNewCodec(ZQString(u"G711a"));
    unsigned char block[64];
    short nmOut[256];
    unsigned char coded[320];
    short pcmOut[320];
    auto pass = [&] {
        for (size_t k = 0; k < blocks; ++k) {
            enc.encode(pcm.data() + 256 * k, block, 64);
            dec.decode(block, nmOut, 512);
            benchmark::DoNotOptimize(nmOut);
        }
        for (size_t k = 0; alaw && k + 160 <= pcm.size(); k += 160) {
            unsigned int bytes = sizeof coded;
            alaw->encode(pcm.data() + k, 320, coded, &bytes);
            unsigned int back = sizeof pcmOut;
            alaw->decode(coded, bytes, pcmOut, &back);
            benchmark::DoNotOptimize(pcmOut);
        }
    };
    // The audio of one pass in 20 ms frames.
    const double frames = static_cast<double>(pcm.size()) / 160.0;
    pass();
    std::vector<double> perFrame;
    const double begin = threadCpuSeconds();
    while (perFrame.size() < 9 || (threadCpuSeconds() - begin < 0.5 && perFrame.size() < 1000)) {
        const double before = threadCpuSeconds();
        pass();
        perFrame.push_back((threadCpuSeconds() - before) * 1e6 / frames);
    }
    std::sort(perFrame.begin(), perFrame.end());
    return perFrame[perFrame.size() / 2];
}

void BM_RtmpSipCalls(benchmark::State& state)
{
    World& w = *world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const double anchor = bareCodersPer20ms();
        const Outcome ours = run(w, n, std::chrono::seconds(10));
        const double ratio = anchor > 0 ? ours.cpuPerCall20ms / anchor : -1;
        state.counters["calls"] = static_cast<double>(ours.calls);
        state.counters["cpu_us_per_call_20ms"] = ours.cpuPerCall20ms;
        state.counters["coders_us_20ms"] = anchor;
        state.counters["cpu_ratio"] = ratio;
        state.counters["sip_late_p99_ms"] = ours.sipP99;
        state.counters["rtmp_late_p99_ms"] = ours.rtmpP99;
        state.counters["sip_fed"] = ours.sipFed;
        state.counters["rtmp_fed"] = ours.rtmpFed;
        state.counters["sim_cpu_max"] = ours.simCpuMax;
        std::printf("whole calls at %zu: CPU per call per 20 ms / the bare coders' encode+decode: %.2f\n", n, ratio);
        std::printf("  (%zu calls made: %.1f us against %.1f us; lateness p99 %.1f ms at the SIP end, %.1f ms at the "
                    "RTMP end, against schedule; delivered %.4f to SIP, %.4f to RTMP)\n",
                    ours.calls, ours.cpuPerCall20ms, anchor, ours.sipP99, ours.rtmpP99, ours.sipFed, ours.rtmpFed);
    }
}

} // namespace

BENCHMARK(BM_RtmpSipCalls)->Arg(100)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    World* w = world();
    w->uas.reset();
    rtmptest::removeDir(w->media);
    delete w;
    removeCallTestGateway();
    return 0;
}
