// Chunk stream reassembly throughput of KVRCore's input stream.
//   BM_ZQInputStream: chunked bytes in, whole messages out (MB/s of
//     payload) through ZQInputStream, one input buffer per 64 KiB read.
//   BM_RtmpChunkReader: the same bytes through the RTMP client plug-in's
//     chunk reader, the anchor.
// Arguments: message size (64 bytes to 64 KiB), chunk size (128, 4096).
// The number that matters is the ratio printed at the end: the anchor's
// time over ours on the same input in the same run (above 1: faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQInputStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"
#include "bench/bench_ratio_reporter.h"
#include "tests/PLQMGUtils/chunk_test_encoder.h"

namespace {

const size_t kPayloadPerRun = 2 * 1024 * 1024;
const uint32_t kReadSize = 65536;

// Version 3, two handshake blocks, the chunk size, then messages of one
// size on two chunk streams.
const std::vector<uint8_t>& input(uint32_t messageSize, uint32_t chunkSize)
{
    static std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cache;
    auto key = std::make_pair(messageSize, chunkSize);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    chunktest::Encoder e;
    e.handshake(3);
    if (chunkSize != 128)
        e.setChunkSize(chunkSize);
    std::vector<uint8_t> payload = chunktest::pattern(messageSize, 3);
    for (size_t sent = 0, i = 0; sent < kPayloadPerRun; sent += messageSize, ++i)
        e.message(4 + i % 2, 9, static_cast<uint32_t>(i * 40), 1, payload);
    return cache[key] = e.out;
}

void BM_ZQInputStream(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = input(state.range(0), state.range(1));
    ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(bytes.size()), nullptr));
    std::memcpy(block->getData(), bytes.data(), bytes.size());
    size_t messages = 0;
    for (auto _ : state) {
        ZQInputStream stream;
        for (uint32_t at = 0; at < bytes.size(); at += kReadSize) {
            ZQBuffer buffer;
            buffer.set(block, at, std::min<uint32_t>(at + kReadSize, bytes.size()));
            stream.setBuffer(buffer);
            bool more = true, error = false;
            while (more && stream.getMessage(more, error)) {
                ZQMessagePtr m = stream.detachMessage();
                benchmark::DoNotOptimize(m->getData());
                ++messages;
            }
            stream.getChunkInputStream().sendAcknowledgement(1);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadPerRun);
    benchmark::DoNotOptimize(messages);
}

struct Pull {
    const std::vector<uint8_t>* data;
    size_t pos;
    size_t end;
    static size_t pull(void* context, uint8_t* buffer, size_t maxBytes)
    {
        auto* self = static_cast<Pull*>(context);
        size_t n = std::min(maxBytes, self->end - self->pos);
        memcpy(buffer, self->data->data() + self->pos, n);
        self->pos += n;
        return n;
    }
};

bool acceptEvent(void*, const RtmpControlEvent&)
{
    return true;
}

void BM_RtmpChunkReader(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = input(state.range(0), state.range(1));
    rtmpwire::logThreshold = 99;
    size_t messages = 0;
    for (auto _ : state) {
        RtmpChunkReader reader;
        Pull pull{&bytes, 0, 0};
        reader.setInput(&Pull::pull, &pull);
        reader.setControlEventHandler(&acceptEvent, nullptr);
        for (size_t at = 0; at < bytes.size(); at += kReadSize) {
            pull.end = std::min<size_t>(at + kReadSize, bytes.size());
            bool more = true;
            while (more) {
                RtmpMessagePtr m = reader.nextMessage(&more);
                if (!m)
                    break;
                benchmark::DoNotOptimize(m->data());
                ++messages;
            }
            reader.decideAcknowledgement();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayloadPerRun);
    benchmark::DoNotOptimize(messages);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int chunk : {128, 4096})
        for (int message : {64, 512, 4096, 65536})
            b->Args({message, chunk});
}

BENCHMARK(BM_ZQInputStream)->Apply(sizes);
BENCHMARK(BM_RtmpChunkReader)->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("Ratio to the RTMP client's chunk reader", "BM_ZQInputStream", "BM_RtmpChunkReader");
    benchmark::Shutdown();
    return 0;
}
