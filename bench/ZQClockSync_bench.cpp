// Cost of one plq::util::Time::now beside a plain CLOCK_REALTIME read, from
// 1 and 4 threads, and of one fiber round trip (resume, then suspend back).
// The numbers that matter: now against the raw clock read (it adds a
// counter read, a consistent copy of the anchor and one division, and must
// not slow down as threads are added), and a fiber switch against the
// microseconds a hand-over is worth.
#include <benchmark/benchmark.h>

#include <ctime>

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQFiber.h"

namespace {

void BM_TimeNow(benchmark::State& state)
{
    plq::util::Time::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(plq::util::Time::now());
}
BENCHMARK(BM_TimeNow)->Threads(1)->Threads(4);

void BM_ClockRealtime(benchmark::State& state)
{
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockRealtime)->Threads(1)->Threads(4);

// Suspends until *stop is set; then the pass ends.
void suspendLoop(void* stop)
{
    PLQFiber* self = PLQFiber::getRunningFiber();
    while (!*static_cast<volatile bool*>(stop))
        self->suspend();
}

void BM_FiberRoundTrip(benchmark::State& state)
{
    PLQFiberPool pool(1);
    PLQFiberPtr fiber = pool.acquire();
    volatile bool stop = false;
    fiber->run(&suspendLoop, const_cast<bool*>(&stop));
    for (auto _ : state)
        fiber->resume();
    stop = true;
    fiber->resume();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FiberRoundTrip);

} // namespace

BENCHMARK_MAIN();
