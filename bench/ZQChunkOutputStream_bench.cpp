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
#include "bench/rtmp_chunk_writer_anchor.h"

namespace {

// Copies into a send buffer as a connection's output buffer does.
struct ChunkOutput {
    uint8_t buffer[8192];
    size_t fill = 0;
    static uint32_t send(void* context, const uint8_t* data, uint32_t length, ZQObject*, uint32_t flags)
    {
        auto* self = static_cast<ChunkOutput*>(context);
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
    ChunkOutput output;
    writer.setSendFunction(&ChunkOutput::send, &output);
    writer.onStreamEvent(6, 4, 0);
    if (encrypted) {
        uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint32_t skip = 1536;
        writer.onStreamEvent(ZQChunkOutputStream::EVENT_PRESET_KEY, reinterpret_cast<intptr_t>(key),
                             reinterpret_cast<intptr_t>(&skip));
    }
    // An unlimited peer, as the anchor's.
    ZQMessagePtr bandwidth(new ZQMessage(256));
    const uint8_t unlimited[5] = {0x7F, 0xFF, 0xFF, 0xFF, 0};
    if (!bandwidth->append(unlimited, 5))
        state.SkipWithError("append failed");
    writer.onStreamEvent(9, reinterpret_cast<intptr_t>(bandwidth.Ptr()), 0);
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

void BM_RtmpChunkWriter(benchmark::State& state)
{
    rtmpanchor::runRtmpChunkWriter(state);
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
