// Publishing throughput of the RTMP client library against nginx.
//   BM_ChunkWriterToSocket: the anchor: the chunk writer alone writes
//     20 MB of audio messages to a loopback TCP socket that discards them.
//   BM_PublishOverSocket / BM_PublishOverTunnel: a net stream publishes the
//     same 20 MB to nginx over TCP and through the test's RTMPT relay.
// The number that matters is "ratio": MB/s of the publish against the
// anchor measured in the same run (the engine also paces by the server's
// peer bandwidth, 5 MB/s for nginx's default).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"

using namespace rtmptest;

#ifndef KVR_BENCH_MB
// Guarded by the #ifndef, so a build can pass its own value to lengthen or shorten every run in
// this file.
#define KVR_BENCH_MB 20
#endif

namespace {

// Decimal megabytes, matching the division by 1e6 below: 20 gives 20,000,000 bytes, which is 5,000
// messages of kMessage bytes.
constexpr size_t kTotal = size_t(KVR_BENCH_MB) * 1000 * 1000;
constexpr uint32_t kMessage = 4000;
// Set by BM_ChunkWriterToSocket and read by publish(). It stays 0 when a filter leaves the anchor
// out, and publish() then reports a ratio of 0.
double g_anchorMBps = 0;

// Accepts one connection and reads it to the end.
struct DiscardServer {
    // The socket listens before the thread starts, so port is valid once the constructor returns
    // and a client may connect before accept() is reached.
    DiscardServer()
    {
        listener = listenLoopback(&port);
        thread = std::thread([this] {
            int fd = accept(listener, nullptr, nullptr);
            uint8_t buffer[65536];
            while (recv(fd, buffer, sizeof buffer, 0) > 0)
                ;
            close(fd);
        });
    }
    ~DiscardServer()
    {
        // Blocks until recv() sees the end of the stream, so the client must have shut down or
        // closed its socket before this object is destroyed.
        thread.join();
        close(listener);
    }
    int listener = -1;
    int port = 0;
    std::thread thread;
};

struct Audio {
    int produced = 0;
    static RtmpMessagePtr take(void* context)
    {
        auto* self = static_cast<Audio*>(context);
        // Counts payload only: after 5,000 messages 5,000 * 4,000 reaches kTotal, and the null
        // pointer tells the writer there is nothing more to take.
        if (size_t(self->produced) * kMessage >= kTotal)
            return nullptr;
        auto m = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_AUDIO, 1, uint32_t(23 * ++self->produced), kMessage);
        std::vector<uint8_t> payload(kMessage, 0x5A);
        m->append(payload.data(), kMessage);
        return m;
    }
};

struct SocketOut {
    int fd;
    std::vector<uint8_t> buffer;
    static size_t put(void* context, const uint8_t* data, size_t length)
    {
        // Reports the whole length as taken, so the writer is never held back here; the benchmark
        // loop does the socket writes in larger blocks.
        auto* self = static_cast<SocketOut*>(context);
        self->buffer.insert(self->buffer.end(), data, data + length);
        return length;
    }
};

void BM_ChunkWriterToSocket(benchmark::State& state)
{
    for (auto _ : state) {
        DiscardServer sink;
        SocketOut out{connectLoopback(sink.port), {}};
        RtmpChunkWriter writer;
        writer.setOutput(&SocketOut::put, &out);
        Audio audio;
        writer.registerChannel(&Audio::take, &audio, RtmpChunkWriter::kDefaultWeight);
        // The peer's handshake and a bandwidth that never stops the writer.
        uint8_t s1[kRtmpHandshakeSize] = {};
        // DiscardServer never writes back, so the events a real peer would cause are handed to the
        // writer directly.
        writer.handleControlEvent({RTMP_EVENT_PEER_VERSION, 3, 0, nullptr, 0});
        writer.handleControlEvent({RTMP_EVENT_S1, 0, 0, s1, kRtmpHandshakeSize});
        writer.handleControlEvent({RTMP_EVENT_PEER_BANDWIDTH, 0x7FFFFFFF, 0, nullptr, 0});
        writer.queueSetChunkSize(4096);
        auto start = Clock::now();
        bool wrote = true;
        while (wrote) {
            writer.produce(&wrote);
            // Sends in blocks of at least 64 KiB; the !wrote case flushes the shorter remainder on
            // the last pass.
            if (out.buffer.size() >= 65536 || !wrote) {
                send(out.fd, out.buffer.data(), out.buffer.size(), MSG_NOSIGNAL);
                out.buffer.clear();
            }
        }
        // Ends the sink's recv() loop. The time taken below covers handing the data to the socket,
        // not the sink's reading of it.
        shutdown(out.fd, SHUT_WR);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        close(out.fd);
        g_anchorMBps = kTotal / 1e6 / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["MB/s"] = g_anchorMBps;
}

void publish(benchmark::State& state, bool tunnel)
{
    rtmpwire::logThreshold = rtmpwire::LOG_ERROR + 1;
    NginxServer server;
    std::string error;
    if (!server.start(&error)) {
        state.SkipWithError(("nginx: " + error).c_str());
        return;
    }
    ChildProcess relay;
    int relayPort = freeLoopbackPort();
    std::string url = server.url("live");
    if (tunnel) {
        std::string script = std::string(KVR_SOURCE_DIR) + "/tests/protocols/plqmg_proto_rtmp/rtmp/rtmpt_relay.py";
        // The port is polled only if the process started, because || stops at the first failure.
        if (!relay.start({"/usr/bin/python3", script, std::to_string(relayPort), std::to_string(server.port),
                          server.dir + "/relay.log"}) ||
            !waitForPort(relayPort, 10, relay.pid)) {
            state.SkipWithError("the tunnel relay did not start");
            return;
        }
        url = "rtmpt://127.0.0.1:" + std::to_string(relayPort) + "/live";
    }
    double mbps = 0;
    for (auto _ : state) {
        ClientRig client;
        if (!client.connect(url)) {
            state.SkipWithError("connect failed");
            return;
        }
        RecordingStreamSink sink;
        auto* stream = static_cast<WdxNetStream*>(client.connection->createStream(&sink));
        stream->publish("bench", "live");
        // Connecting and the publish handshake finish before the clock starts, so only the media
        // transfer is timed.
        if (!sink.waitUntil([&] { return sink.hasStatus("NetStream.Publish.Start"); })) {
            state.SkipWithError("publish failed");
            return;
        }
        std::vector<uint8_t> payload(kMessage, 0x5A);
        payload[0] = 0xAF;
        auto start = Clock::now();
        for (size_t sent = 0, i = 0; sent < kTotal; sent += kMessage, ++i) {
            // Bounds the backlog: a send happens at 200 queued messages or fewer, so this loop
            // leaves at most 201, about 804 KB, instead of piling up all 20 MB.
            while (stream->queuedMessages() > 200)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            stream->sendMedia(double(23 * (i + 1)), RTMP_MSG_AUDIO, payload.data(), kMessage);
        }
        while (stream->queuedMessages() > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Answered once the server has read everything before it.
        RecordingStreamSink probe;
        // Uses the same connection as the media, since an empty local queue alone does not show
        // that the server has received the data.
        client.connection->createStream(&probe);
        probe.waitUntil([&] { return probe.hasStatus("Success"); }, 60000);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        mbps = kTotal / 1e6 / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["MB/s"] = mbps;
    // For example, 50 MB/s against an anchor of 1,000 MB/s gives 0.05.
    state.counters["ratio"] = g_anchorMBps > 0 ? mbps / g_anchorMBps : 0;
}

void BM_PublishOverSocket(benchmark::State& state)
{
    publish(state, false);
}

void BM_PublishOverTunnel(benchmark::State& state)
{
    publish(state, true);
}

} // namespace

// Registered first because benchmarks run in this order by default and the two below need its
// result. Manual time makes the reported time the one given to SetIterationTime, leaving server
// start and connection out.
BENCHMARK(BM_ChunkWriterToSocket)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishOverSocket)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishOverTunnel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
