// Gateway log lines per second into a file, beside spdlog's asynchronous
// file logger writing the same lines, and the cost of a line dropped below
// the level. The numbers that matter are the ratios printed at the end:
// KVRLogger lines/s over spdlog lines/s from 1 and from 8 threads (time
// from the first call until every line is in the file), and the time of a
// dropped line over spdlog's.
//
// Each iteration starts N threads that log 20000 lines each, joins them and
// waits for the writer to have written everything (KVRLogger: the file
// logger's stop, which writes what is queued; spdlog: destroying its thread
// pool, which drains the queue).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "core/KVRLogger.h"

namespace {

const int kLinesPerThread = 20000;
std::string g_dir;

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A server configuration whose diagnostic log goes to g_dir/logs, rotating
// at 16 MB with two old files so the disk use stays bounded.
void setUpGatewayLogging()
{
    char tmpl[] = "/tmp/kvr-logbench-XXXXXX";
    g_dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(g_dir + "/conf");
    writeText(g_dir + "/conf/http.xml", "<Root><Server><Logging><UpdateInterval>100</UpdateInterval>"
                                        "</Logging></Server></Root>");
    writeText(g_dir + "/conf/Logger.xml", "<Logger><Diagnostic><Directory>" + g_dir +
                                              "/logs</Directory><Rotation><MaxSize>16384</MaxSize>"
                                              "<History>2</History></Rotation></Diagnostic></Logger>");
    ::setenv("ZQ_CONF_FILE", (g_dir + "/conf/http.xml").c_str(), 1);
    KVRConfigLOG_DIR = (g_dir + "/log").c_str();
    KVRLogger::getInstance();
}

template <class LogLine>
double timeThreads(int threads, LogLine logLine)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&logLine] {
            for (int i = 0; i < kLinesPerThread; ++i)
                logLine(i);
        });
    for (std::thread& w : workers)
        w.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KVRLoggerToFile(benchmark::State& state)
{
    int threads = static_cast<int>(state.range(0));
    KVRLogger* logger = KVRLogger::getInstance();
    logger->setLogLevel(ZQString(u"INFO"));
    DiagnosticLogger* diagnostics = DiagnosticLogger::Instance();
    for (auto _ : state) {
        diagnostics->start();
        auto start = std::chrono::steady_clock::now();
        timeThreads(threads, [logger](int i) {
            logger->log(CALLLEG, INFO, "[LEG ID:%d] - state %s -> %s", i, "SENDRECV", "EXEC");
        });
        diagnostics->stop(); // returns once every queued line is written
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
}
BENCHMARK(BM_KVRLoggerToFile)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpdlogToFile(benchmark::State& state)
{
    int threads = static_cast<int>(state.range(0));
    std::string path = g_dir + "/spdlog.log";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
            auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                                 spdlog::async_overflow_policy::block);
            logger->set_pattern("%Y-%m-%d::%H:%M:%S.%e\t%l\t%v");
            timeThreads(threads, [&logger](int i) {
                logger->info("CALLLEG\t{}\t[LEG ID:{}] - state {} -> {}", 0, i, "SENDRECV", "EXEC");
            });
            logger.reset();
            // The pool's destructor lets its worker drain the queue and joins it.
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
}
BENCHMARK(BM_SpdlogToFile)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KVRLoggerDroppedLine(benchmark::State& state)
{
    KVRLogger* logger = KVRLogger::getInstance();
    logger->setLogLevel(ZQString(u"WARNING"));
    int i = 0;
    for (auto _ : state)
        logger->log(CALLLEG, DEBUG, "[LEG ID:%d] - state %s -> %s", ++i, "SENDRECV", "EXEC");
    logger->setLogLevel(ZQString(u"INFO"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KVRLoggerDroppedLine);

void BM_SpdlogDroppedLine(benchmark::State& state)
{
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir + "/spdlog-dropped.log", true);
    spdlog::async_logger logger("dropped", sink, pool, spdlog::async_overflow_policy::block);
    logger.set_level(spdlog::level::warn);
    int i = 0;
    for (auto _ : state)
        logger.debug("CALLLEG\t{}\t[LEG ID:{}] - state {} -> {}", 0, ++i, "SENDRECV", "EXEC");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogDroppedLine);

// Prints the usual table, then the ratios of each KVRLogger run to the
// spdlog run of the same shape.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            auto rate = run.counters.find("items_per_second");
            m_rate[run.benchmark_name()] = rate != run.counters.end() ? rate->second.value : 0.0;
            m_time[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* threads : {"1", "8"}) {
            std::string suffix = std::string("/") + threads + "/manual_time";
            double ours = m_rate["BM_KVRLoggerToFile" + suffix];
            double theirs = m_rate["BM_SpdlogToFile" + suffix];
            if (ours > 0 && theirs > 0)
                std::printf("lines/s to a file, %s thread(s): KVRLogger %.0f, spdlog %.0f, ratio %.3f\n", threads,
                            ours, theirs, ours / theirs);
        }
        double ours = m_time["BM_KVRLoggerDroppedLine"];
        double theirs = m_time["BM_SpdlogDroppedLine"];
        if (ours > 0 && theirs > 0)
            std::printf("dropped line: KVRLogger %.2f ns, spdlog %.2f ns, ratio %.3f\n", ours, theirs, ours / theirs);
    }

private:
    std::map<std::string, double> m_rate;
    std::map<std::string, double> m_time;
};

} // namespace

int main(int argc, char** argv)
{
    setUpGatewayLogging();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    DiagnosticLogger::Instance()->stop();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
