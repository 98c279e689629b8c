// Chunking throughput of the control module's chunk stream writer.
//   BM_ZQChunkOutputStream: whole messages in, chunks out through the send
//     function (MB/s of payload), plain output.
//   BM_ZQChunkOutputStreamEncrypted: the same with the output cipher on.
//   BM_RtmpChunkWriter: the RTMP client's chunk writer on the same
//     messages, the anchor.
// Arguments: message size (64 bytes to 64 KiB), chunk size (128, 4096).
// The numbers that matter are the ratios printed at the end: the anchor's
// time over ours, and plain over encrypted (the cost of the cipher).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "PLQMGUtils/ZQMessage.h"
#include "bench/bench_ratio_reporter.h"
#include "control/plqmg_control_http/util/zqchunkstream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

namespace {

// Copies into a send buffer as a connection's output buffer does.
struct Output {
    uint8_t buffer[8192];
    size_t fill = 0;
    static uint32_t send(void* context, const uint8_t* data, uint32_t length, ZQObject*, uint32_t flags)
    {
        auto* self = static_cast<Output*>(context);
        uint32_t taken = 0;
        while (taken < length) {
            if (self->fill == sizeof self->buffer)
                self->fill = 0;
            size_t n = std::min<size_t>(length - taken, sizeof self->buffer - self->fill);
            std::memcpy(self->buffer + self->fill, data + taken, n);
            self->fill += n;
            taken += uint32_t(n);
            if ((flags & 0x80) == 0)
                break;
        }
        benchmark::DoNotOptimize(self->buffer);
        return taken;
    }
    static size_t push(void* context, const uint8_t* data, size_t length)
    {
        return send(context, data, uint32_t(length), nullptr, 0);
    }
};

struct Slot {
    plq::ZQMessagePtr next;
    static bool source(plq::ZQMessagePtr& out, void* context, void*, uint32_t* streamId, uint32_t* timestamp)
    {
        Slot* self = static_cast<Slot*>(context);
        if (!self->next)
            return false;
        out = std::move(self->next);
        *streamId = out->getStreamId();
        *timestamp = out->getTimestamp();
        return true;
    }
};

// The peer's Acknowledgement of everything sent, as KVRCore's input stream
// hands it over.
ZQMessagePtr acknowledgement(uint64_t sent)
{
    ZQMessagePtr m(new ZQMessage(256));
    uint8_t v[4] = {uint8_t(sent >> 24), uint8_t(sent >> 16), uint8_t(sent >> 8), uint8_t(sent)};
    if (!m->append(v, 4))
        return ZQMessagePtr(nullptr);
    return m;
}

void runWriter(benchmark::State& state, bool encrypted)
{
    uint32_t size = uint32_t(state.range(0));
    uint32_t chunkSize = uint32_t(state.range(1));
    ZQChunkOutputStream writer(ZQChunkOutputStream::MODE_PLAIN);
    Output output;
    writer.setSendFunction(&Output::send, &output);
    writer.onStreamEvent(6, 4, 0);
    if (encrypted) {
        uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint32_t skip = 1536;
        writer.onStreamEvent(ZQChunkOutputStream::EVENT_PRESET_KEY, reinterpret_cast<intptr_t>(key),
                             reinterpret_cast<intptr_t>(&skip));
    }
    writer.setChunkSize(chunkSize);
    bool wrote = true;
    while (wrote)
        writer.writeChunks(wrote);
    Slot slot;
    ZQChunkStreamRecord* record = new ZQChunkStreamRecord(&Slot::source, &slot);
    writer.addStream(record, 2, nullptr);
    plq::ZQMessagePtr message = plq::newZQMessage();
    std::vector<uint8_t> payload(size, 0x42);
    if (!message->append(payload.data(), size))
        state.SkipWithError("append failed");
    message->setType(9);
    message->setStreamId(1);
    uint32_t timestamp = 1;
    int64_t count = 0;
    for (auto _ : state) {
        message->setTimestamp(timestamp += 40);
        slot.next = message;
        for (int stalls = 0; stalls < 2;) {
            plq::ZQMessagePtr done = writer.writeChunks(wrote);
            if (done)
                break;
            if (!wrote) {
                // Throttled: the peer acknowledges everything, as a real
                // peer reading at full speed does.
                ZQMessagePtr ack = acknowledgement(writer.bytesSent());
                writer.onStreamEvent(2, reinterpret_cast<intptr_t>(ack.Ptr()), 0);
                ++stalls;
            }
        }
        ++count;
    }
    state.SetBytesProcessed(count * size);
    writer.closeStream(record);
    while (wrote)
        writer.writeChunks(wrote);
}

void BM_ZQChunkOutputStream(benchmark::State& state)
{
    runWriter(state, false);
}

void BM_ZQChunkOutputStreamEncrypted(benchmark::State& state)
{
    runWriter(state, true);
}

struct Recycler {
    RtmpMessagePtr next;
    static RtmpMessagePtr take(void* context) { return std::move(static_cast<Recycler*>(context)->next); }
};

void BM_RtmpChunkWriter(benchmark::State& state)
{
    rtmpwire::logThreshold = 99;
    uint32_t size = uint32_t(state.range(0));
    uint32_t chunkSize = uint32_t(state.range(1));
    RtmpChunkWriter writer;
    Output output;
    writer.setOutput(&Output::push, &output);
    bool wrote = false;
    writer.produce(&wrote);
    std::vector<uint8_t> s1(kRtmpHandshakeSize, 1);
    RtmpControlEvent event;
    event.type = RTMP_EVENT_S1;
    event.data = s1.data();
    event.length = kRtmpHandshakeSize;
    writer.handleControlEvent(event);
    writer.produce(&wrote);
    writer.queueSetChunkSize(chunkSize);
    wrote = true;
    while (wrote)
        writer.produce(&wrote);
    Recycler source;
    writer.registerChannel(&Recycler::take, &source, RtmpChunkWriter::kDefaultWeight);
    RtmpMessagePtr message = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_VIDEO, 1, 1, size);
    std::vector<uint8_t> payload(size, 0x42);
    message->append(payload.data(), size);
    uint32_t timestamp = 1;
    int64_t count = 0;
    for (auto _ : state) {
        message->timestamp = timestamp += 40;
        source.next = std::move(message);
        for (int stalls = 0; stalls < 2;) {
            if (RtmpMessagePtr done = writer.produce(&wrote)) {
                message = std::move(done);
                break;
            }
            if (!wrote) {
                RtmpControlEvent ack;
                ack.type = RTMP_EVENT_ACK_RECEIVED;
                ack.value = uint32_t(writer.bytesSent());
                writer.handleControlEvent(ack);
                ++stalls;
            }
        }
        ++count;
    }
    state.SetBytesProcessed(count * size);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int chunk : {128, 4096})
        for (int message : {64, 512, 4096, 65536})
            b->Args({message, chunk});
}

BENCHMARK(BM_ZQChunkOutputStream)->Apply(sizes);
BENCHMARK(BM_ZQChunkOutputStreamEncrypted)->Apply(sizes);
BENCHMARK(BM_RtmpChunkWriter)->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("Ratio to the RTMP client's chunk writer", "BM_ZQChunkOutputStream", "BM_RtmpChunkWriter");
    reporter.printRatios("Encrypted output against plain", "BM_ZQChunkOutputStreamEncrypted", "BM_ZQChunkOutputStream");
    benchmark::Shutdown();
    return 0;
}
