// The SIP legs' media path against a bare UDP relay of the same packets.
// N calls each get one 20 ms G.711 packet per tick on loopback; a call's
// relay reads it through its receiving leg (RTP session, media queue, read
// path) and writes it through its sending leg (write path, RTP session)
// toward a sink. The bare relay receives the same packets on a plain socket
// and sends them on. The numbers that matter:
//   cpu_us_per_call_20ms: CPU time per call per tick against the 20 ms a
//                         frame lasts (the goal: 200 calls per core means
//                         at most 100 us);
//   late_p99_us:          how long after a tick's start the last frames of
//                         the tick went out (p99 over the ticks);
//   and the ratio of the bare relay's time to the legs' time, same run.
// The core's codec conversion between the two legs is not part of it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/RTMPLegMediaPacing.h"
#include "bench/bench_ratio_reporter.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/SipLegMedia.h"
#include "protocols/sip/toolkit/RtpWire.h"
#include "tests/core/TestLegSupport.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Each tick is 20 ms of call time, however fast the machine runs it.
class TickClock : public SipMediaClock {
public:
    uint64_t tickMillis() override { return now; }
    int64_t wallMicros() override { return static_cast<int64_t>(now) * 1000; }
    void sleepMillis(uint32_t ms) override { now += ms; }
    uint64_t now = 1000000;
};

class OneStream : public ISipMediaSession {
public:
    RTPSessionPtr audioRtp() override { return rtp; }
    RTPSessionPtr videoRtp() override { return RTPSessionPtr(); }
    bool audioSendBlocked() override { return false; }
    bool videoSendBlocked() override { return false; }
    int negotiatedPayloadType(const ZQString&, bool) override { return 8; }
    bool telephoneEventType(int& type) override { return type = 101, true; }
    void sendInfoKeepAlive() override {}
    RTPSessionPtr rtp;
};

class ALawCodec : public KVRCodec {
public:
    ALawCodec() { setParams(8, ZQString("G711a"), 8000, 20, 160, 320, 160); }
    KVRStatus encode(const short*, unsigned int, unsigned char*, unsigned int* n) override { return *n = 0, 0; }
    KVRStatus decode(const unsigned char*, unsigned int, short*, unsigned int* n) override { return *n = 0, 0; }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int* n) override { return *n = 0, 0; }
};

unsigned boundPort(int socket)
{
    unsigned port = 0;
    zqUdpSocketLocalPort(socket, port);
    return port;
}

int loopbackSocket()
{
    int s = zqUdpSocketOpen();
    zqUdpSocketBind(s, "127.0.0.1", 0);
    zqUdpSocketSetNonBlocking(s);
    zqUdpSocketSetBufferSize(s, true, 1 << 22);
    return s;
}

void raiseFileLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The source of every call's packets and the sink of what is relayed.
struct Ends {
    Ends()
    {
        source = loopbackSocket();
        sink = loopbackSocket();
        zqUdpParseAddress("127.0.0.1", loopback);
        packet.resize(12 + 160, 0xD5);
    }
    ~Ends()
    {
        zqUdpSocketClose(source);
        zqUdpSocketClose(sink);
    }
    void sendTick(const std::vector<unsigned>& ports, uint16_t sequence)
    {
        rtpwire::writeHeader(packet.data(), 8, false, sequence, sequence * 160u, 0x5151);
        for (unsigned port : ports)
            zqUdpSocketSendTo(source, packet.data(), packet.size(), loopback, port);
    }
    void drainSink()
    {
        uint8_t buffer[2048];
        uint32_t from;
        unsigned fromPort;
        while (zqUdpSocketReceive(sink, buffer, sizeof buffer, from, fromPort) > 0)
            ++delivered;
    }
    double delivered = 0;
    int source, sink;
    uint32_t loopback = 0;
    std::vector<uint8_t> packet;
};

struct Call {
    Call(TickClock& clock, unsigned sinkPort) : in(inLeg, &clock), out(outLeg, &clock)
    {
        inLeg.setReadCodec(KVRCodecPtr(new ALawCodec()));
        outLeg.setWriteCodec(KVRCodecPtr(new ALawCodec()));
        inStream.rtp = new RTPSession(1);
        outStream.rtp = new RTPSession(2);
        for (int attempt = 0; attempt < 20 && inPort == 0; ++attempt) {
            int probe = loopbackSocket();
            unsigned port = boundPort(probe);
            zqUdpSocketClose(probe);
            if (inStream.rtp->openAudio(ZQString("127.0.0.1"), ZQString("127.0.0.1"), static_cast<int>(port), 1,
                                        &in))
                inPort = port;
        }
        for (int attempt = 0; attempt < 20 && !outStream.rtp->isOpen(); ++attempt) {
            int probe = loopbackSocket();
            unsigned port = boundPort(probe);
            zqUdpSocketClose(probe);
            outStream.rtp->openAudio(ZQString("127.0.0.1"), ZQString("127.0.0.1"), static_cast<int>(port),
                                     static_cast<int>(sinkPort), &out);
        }
    }
    ~Call()
    {
        inStream.rtp->close();
        outStream.rtp->close();
    }
    // One frame from the receiving leg to the sending one.
    void relay(KVRFrame& frame)
    {
        frame.length = 0;
        in.readRawFrame(&inStream, &frame);
        if (frame.length > 0)
            out.writeRawFrame(&outStream, &frame);
    }
    StubLeg inLeg, outLeg;
    SipLegMedia in, out;
    OneStream inStream, outStream;
    unsigned inPort = 0;
};

void report(benchmark::State& state, double cpu, std::vector<double>& late, int calls, const Ends& ends)
{
    // 1 when every packet of every tick reached the sink.
    state.counters["delivered"] = ends.delivered / static_cast<double>(state.iterations()) / calls;
    std::sort(late.begin(), late.end());
    const double ticks = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_call_20ms"] = cpu / ticks / calls;
    state.counters["late_p99_us"] = late.empty() ? 0 : late[late.size() * 99 / 100];
}

// Runs the ticks: each sends one packet per call, times the relay's work
// (CPU and wall clock) and drains the sink outside the timing; then the
// counters.
template <class Work>
void runTicks(benchmark::State& state, Ends& ends, const std::vector<unsigned>& ports, Work work)
{
    uint16_t sequence = 0;
    std::vector<double> late;
    double cpu = 0;
    for (auto _ : state) {
        ends.sendTick(ports, sequence++);
        const double cpuStart = rtmpbench::cpuSeconds() * 1e6;
        const Clock::time_point start = Clock::now();
        work();
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        cpu += rtmpbench::cpuSeconds() * 1e6 - cpuStart;
        state.PauseTiming();
        ends.drainSink();
        state.ResumeTiming();
    }
    report(state, cpu, late, static_cast<int>(ports.size()), ends);
}

void BM_SipLegRelay(benchmark::State& state)
{
    raiseFileLimit();
    KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR"));
    const int calls = static_cast<int>(state.range(0));
    TickClock clock;
    Ends ends;
    std::vector<std::unique_ptr<Call>> table;
    std::vector<unsigned> ports;
    for (int i = 0; i < calls; ++i) {
        table.push_back(std::make_unique<Call>(clock, boundPort(ends.sink)));
        ports.push_back(table.back()->inPort);
    }
    KVRFrame frame(2000);
    runTicks(state, ends, ports, [&] {
        for (auto& call : table)
            call->relay(frame);
        clock.now += 20;
    });
}

void BM_BareUdpRelay(benchmark::State& state)
{
    raiseFileLimit();
    const int calls = static_cast<int>(state.range(0));
    Ends ends;
    std::vector<int> sockets;
    std::vector<unsigned> ports;
    for (int i = 0; i < calls; ++i) {
        sockets.push_back(loopbackSocket());
        ports.push_back(boundPort(sockets.back()));
    }
    const unsigned sinkPort = boundPort(ends.sink);
    uint8_t buffer[2048];
    runTicks(state, ends, ports, [&] {
        for (int s : sockets) {
            uint32_t from;
            unsigned fromPort;
            long n = zqUdpSocketReceive(s, buffer, sizeof buffer, from, fromPort);
            if (n > 0)
                zqUdpSocketSendTo(s, buffer, static_cast<unsigned long>(n), ends.loopback, sinkPort);
        }
    });
    for (int s : sockets)
        zqUdpSocketClose(s);
}

BENCHMARK(BM_SipLegRelay)->Arg(100)->Arg(500)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareUdpRelay)->Arg(100)->Arg(500)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("SIP legs' media path against a bare UDP relay", "BM_SipLegRelay", "BM_BareUdpRelay");
    benchmark::Shutdown();
    return 0;
}
