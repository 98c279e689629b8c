// Annex-B splitting throughput. The number that matters: bytes_per_second
// (MB/s) of H264ByteStreamParser fed in pieces of the given size and drained
// unit by unit, as the RTMP and SIP video paths use it.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "PLQMGUtils/H264ByteStreamParser.h"

namespace {

// About 4 MB of units of 100 to 30000 bytes behind three- and four-byte
// start codes; payload bytes are never zero twice in a row, as after
// emulation prevention.
const std::vector<unsigned char>& stream()
{
    static const std::vector<unsigned char> s = [] {
        std::mt19937 gen(42);
        std::vector<unsigned char> v;
        while (v.size() < 4 * 1000 * 1000) {
            if (gen() % 2)
                v.push_back(0);
            v.insert(v.end(), {0, 0, 1});
            const size_t len = std::uniform_int_distribution<size_t>(100, 30000)(gen);
            v.push_back(static_cast<unsigned char>(0x41 + gen() % 4));
            for (size_t i = 1; i < len; ++i) {
                unsigned char b = static_cast<unsigned char>(gen());
                if (b == 0 && v.back() == 0)
                    b = 1;
                v.push_back(b);
            }
            if (v.back() == 0)
                v.back() = 2;
        }
        return v;
    }();
    return s;
}

void BM_H264ParserFeedAndDrain(benchmark::State& state)
{
    const auto& s = stream();
    const size_t piece = static_cast<size_t>(state.range(0));
    H264ByteStreamParser parser;
    size_t units = 0;
    for (auto _ : state) {
        parser.resetParser();
        for (size_t at = 0; at < s.size(); at += piece) {
            const size_t n = std::min(piece, s.size() - at);
            parser.addData(s.data() + at, static_cast<unsigned>(n));
            while (parser.getCurrentNalCount() > 0) {
                unsigned char* data = nullptr;
                benchmark::DoNotOptimize(parser.readData(1, data));
                ++units;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
    state.counters["units"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_H264ParserFeedAndDrain)->RangeMultiplier(8)->Range(188, 65536)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
