// Traced messages per second (items_per_second) through
// DiagnosticLogger::trace, the road of every gateway log line: one
// plain-text message rendered from the catalogue and handed to one system
// sink, from 1 and from 8 threads at once. The number that matters is the
// rate per thread at 8 threads against the rate at 1: the sink-table lock is
// the only point the threads share.
#include <benchmark/benchmark.h>

#include <atomic>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"

namespace {

class CountingSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        benchmark::DoNotOptimize(text);
        count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long> count{0};
};

DiagnosticLogger* loggerWithSink()
{
    static DiagnosticLogger* logger = [] {
        DiagnosticLogger* l = DiagnosticLogger::Instance();
        l->registerSystemSink(DiagnosticLoggerSinkPtr(new CountingSink));
        return l;
    }();
    return logger;
}

void BM_TracePlainTextLine(benchmark::State& state)
{
    DiagnosticLogger* logger = loggerWithSink();
    InformationMessage message(258, 0x40000495, ZQString("CORE\t4711\t[LEG ID:12] - state SENDRECV -> EXEC"));
    for (auto _ : state)
        logger->trace(message, 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracePlainTextLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_TraceErrorWithTwoInserts(benchmark::State& state)
{
    DiagnosticLogger* logger = loggerWithSink();
    ErrorMessage message(258, static_cast<int>(0xC00004FFu), ZQString("/PLQMGUtils/ZQProcess.cpp"),
                         ZQString("160"));
    for (auto _ : state)
        logger->trace(message, 3);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceErrorWithTwoInserts)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
