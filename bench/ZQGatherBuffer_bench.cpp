// Writing 64 KiB made of 4 to 64 pieces over a socketpair:
//   BM_Gather: the pieces as entries of a gather list (each piece's block as
//     owner, no copy), sent with one gather send per round until drained;
//   BM_Copy: the pieces copied into one buffer, sent with plain sends, the
//     anchor.
// A reader thread drains the other end. Prints MB/s for both and the ratio
// gather over copy measured in the same run (above 1: the gather list is
// faster).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "platform/zqSocket.h"

namespace {

const uint32_t kTotal = 64 * 1024;

struct Pair {
    Pair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        int size = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        reader = std::thread([this] {
            std::vector<char> sink(1 << 16);
            while (::read(fds[1], sink.data(), sink.size()) > 0) {
            }
        });
    }
    ~Pair()
    {
        ::shutdown(fds[0], SHUT_WR);
        reader.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2];
    std::thread reader;
};

std::vector<ZQMemoryPtr> pieces(int count)
{
    std::vector<ZQMemoryPtr> out;
    const uint32_t size = kTotal / uint32_t(count);
    for (int i = 0; i < count; ++i) {
        ZQMemoryPtr m(new ZQMemory(size, nullptr));
        std::memset(m->getData(), 'a' + i % 26, size);
        m->setFill(size);
        out.push_back(m);
    }
    return out;
}

void BM_Gather(benchmark::State& state)
{
    const int count = int(state.range(0));
    Pair pair;
    std::vector<ZQMemoryPtr> parts = pieces(count);
    ZQGatherBuffer list;
    list.setSegments(ZQSegmentsPtr(128, nullptr));
    for (auto _ : state) {
        for (const ZQMemoryPtr& m : parts)
            list.append(m->getData(), m->getFill(), m.Ptr(), 0);
        while (list.getTotal() > 0) {
            long sent = zqSocketSendV(pair.fds[0], list.current(), list.count(), nullptr, 0);
            if (sent <= 0)
                break;
            list.consume(uint32_t(sent));
        }
        list.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void BM_Copy(benchmark::State& state)
{
    const int count = int(state.range(0));
    Pair pair;
    std::vector<ZQMemoryPtr> parts = pieces(count);
    std::vector<uint8_t> one(kTotal);
    for (auto _ : state) {
        uint32_t at = 0;
        for (const ZQMemoryPtr& m : parts) {
            std::memcpy(one.data() + at, m->getData(), m->getFill());
            at += m->getFill();
        }
        uint32_t done = 0;
        while (done < at) {
            ssize_t sent = ::send(pair.fds[0], one.data() + done, at - done, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            done += uint32_t(sent);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

struct Timer : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            const double seconds = r.GetAdjustedRealTime() * double(r.iterations) / 1e9;
            const int count = int(r.run_name.args.empty() ? 0 : std::atoi(r.run_name.args.c_str()));
            (r.run_name.function_name == "BM_Gather" ? gatherRate : copyRate)[count] =
                double(r.iterations) * kTotal / seconds / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<int, double> gatherRate, copyRate;
};

BENCHMARK(BM_Gather)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_Copy)->Arg(4)->Arg(16)->Arg(64);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Timer reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n64 KiB per write over a socketpair, gather list over copying (ratio above 1: gather faster):\n");
    for (auto& [count, gather] : reporter.gatherRate) {
        auto it = reporter.copyRate.find(count);
        if (it == reporter.copyRate.end() || it->second <= 0)
            continue;
        std::printf("  %2d pieces: gather %.0f MB/s, copy %.0f MB/s, ratio %.2f\n", count, gather, it->second,
                    gather / it->second);
    }
    benchmark::Shutdown();
    return 0;
}
