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
//
// The file logger's fixed form sets a floor on the writer's side: it is
// woken once more than the queue threshold (20 lines) wait, and each pass
// opens the log file and reads its rotation state file (the file is shared
// between processes) before it appends. BM_WriterPassFloor does only those
// file calls for passes of 21 lines; with one logging thread that fast,
// that is the most lines per second the form allows. The logging thread's
// own cost (until its last call returns) is counted as caller_lines/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "platform/zqEnvironment.h"

namespace {

const int kLinesPerThread = 20000;
// Lines a writer pass takes when it is woken at the queue threshold.
const int kPassLines = 21;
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
    (void)zqPlatformSetEnv("ZQ_CONF_FILE", (g_dir + "/conf/http.xml").c_str());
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
    double callerSeconds = 0;
    for (auto _ : state) {
        diagnostics->start();
        auto start = std::chrono::steady_clock::now();
        callerSeconds += timeThreads(threads, [logger](int i) {
            logger->log(CALLLEG, INFO, "[LEG ID:%d] - state %s -> %s", i, "SENDRECV", "EXEC");
        });
        diagnostics->stop(); // returns once every queued line is written
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
    if (callerSeconds > 0)
        state.counters["caller_lines/s"] =
            static_cast<double>(state.iterations() * threads * kLinesPerThread) / callerSeconds;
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

void BM_WriterPassFloor(benchmark::State& state)
{
    const std::string logPath = g_dir + "/floor.log";
    const std::string statePath = g_dir + "/floor.rot";
    writeText(statePath, "0\n\nfloor.log\nfloor\n0\n");
    std::string batch;
    for (int i = 0; i < kPassLines; ++i)
        batch += "2026-12-27::09:00:00.000\tINFO\tCALLLEG\t1234\t[LEG ID:" + std::to_string(i) +
                 "] - state SENDRECV -> EXEC\n";
    long long lines = 0;
    for (auto _ : state) {
        int fd = ::open(statePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        char buffer[4096];
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
        ::close(fd);
        fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, batch.data(), batch.size()));
        ::close(fd);
        lines += kPassLines;
        if (lines % (1 << 16) < kPassLines)
            ::truncate(logPath.c_str(), 0);
    }
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_WriterPassFloor);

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
            auto caller = run.counters.find("caller_lines/s");
            if (caller != run.counters.end())
                m_caller[run.benchmark_name()] = caller->second.value;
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
                std::printf("lines/s to a file, %s thread(s): KVRLogger %.0f, spdlog %.0f, ratio %.3f (goal 1)\n",
                            threads, ours, theirs, ours / theirs);
            double caller = m_caller["BM_KVRLoggerToFile" + suffix];
            if (caller > 0 && theirs > 0)
                std::printf("  the logging threads alone: %.0f lines/s, ratio %.3f\n", caller, caller / theirs);
        }
        double floor = m_rate["BM_WriterPassFloor"];
        double theirs1 = m_rate["BM_SpdlogToFile/1/manual_time"];
        double ours1 = m_rate["BM_KVRLoggerToFile/1/manual_time"];
        if (floor > 0 && theirs1 > 0 && ours1 > 0)
            std::printf("writer floor (a pass of %d lines per wake-up): %.0f lines/s, ratio to spdlog %.3f; "
                        "KVRLogger at %.2f of it\n",
                        kPassLines, floor, floor / theirs1, ours1 / floor);
        double ours = m_time["BM_KVRLoggerDroppedLine"];
        double theirs = m_time["BM_SpdlogDroppedLine"];
        if (ours > 0 && theirs > 0)
            std::printf("dropped line: KVRLogger %.2f ns, spdlog %.2f ns, ratio %.3f\n", ours, theirs, ours / theirs);
    }

private:
    std::map<std::string, double> m_rate;
    std::map<std::string, double> m_caller;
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
