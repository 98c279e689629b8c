// RTMP chunk stream throughput.
//   BM_ReaderReassembly: chunked bytes in, whole messages out (MB/s of
//     payload).
//   BM_WriterChunking: whole messages in, chunks out through the output
//     callback (MB/s of payload).
// Arguments: message size (64 bytes to 64 KiB), chunk size (128, 4096).
// The number that matters is MB/s against a connection's media rate: a
// call's audio is a few KB/s, a video stream a few hundred.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/rtmp_chunk_writer_anchor.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

namespace {

using namespace rtmpanchor;

struct Input {
    std::vector<uint8_t> data;
    size_t pos = 0;
    static size_t pull(void* context, uint8_t* buffer, size_t maxBytes)
    {
        auto* self = static_cast<Input*>(context);
        size_t n = std::min(maxBytes, self->data.size() - self->pos);
        memcpy(buffer, self->data.data() + self->pos, n);
        self->pos += n;
        return n;
    }
};

void BM_WriterChunking(benchmark::State& state)
{
    runRtmpChunkWriter(state);
}

void BM_ReaderReassembly(benchmark::State& state)
{
    rtmpwire::logThreshold = 99;
    uint32_t size = uint32_t(state.range(0));
    uint32_t chunkSize = uint32_t(state.range(1));
    // The writer makes the wire bytes of a batch of messages once; its
    // control messages (the chunk size) go to the reader before the batch.
    std::vector<uint8_t> setup;
    std::vector<uint8_t> wire;
    const int kBatch = 64;
    {
        RtmpChunkWriter writer;
        Output output;
        writer.setOutput(&Output::push, &output);
        handshake(writer);
        output.keep = &setup;
        writer.queueSetChunkSize(chunkSize);
        bool wrote = true;
        while (wrote)
            writer.produce(&wrote);
        output.keep = &wire;
        Recycler source;
        writer.registerChannel(&Recycler::take, &source, RtmpChunkWriter::kDefaultWeight);
        std::vector<uint8_t> payload(size, 0x42);
        for (int i = 0; i < kBatch; ++i) {
            source.next = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_VIDEO, 1, uint32_t(40 * i + 40), size);
            source.next->append(payload.data(), size);
            writeOne(writer);
        }
    }
    RtmpChunkReader reader;
    Input input;
    reader.setInput(&Input::pull, &input);
    input.data.assign(1 + 2 * kRtmpHandshakeSize, 0);
    input.data[0] = 3;
    input.data.insert(input.data.end(), setup.begin(), setup.end());
    bool more = true;
    reader.nextMessage(&more);
    int64_t messages = 0;
    for (auto _ : state) {
        input.data = wire;
        input.pos = 0;
        while (RtmpMessagePtr m = reader.nextMessage(&more)) {
            benchmark::DoNotOptimize(m->data());
            ++messages;
        }
    }
    if (reader.protocolError())
        state.SkipWithError("protocol error");
    state.SetBytesProcessed(messages * size);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int chunk : {128, 4096})
        for (int size = 64; size <= 65536; size *= 4)
            b->Args({size, chunk});
}

BENCHMARK(BM_ReaderReassembly)->Apply(sizes);
BENCHMARK(BM_WriterChunking)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
