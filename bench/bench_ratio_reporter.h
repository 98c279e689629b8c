// A console reporter that keeps each run's time per iteration and prints,
// at the end, the ratio of an anchor benchmark's time to ours for every
// argument set both ran with (above 1: ours is faster).
#ifndef KVR_BENCH_BENCH_RATIO_REPORTER_H
#define KVR_BENCH_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name = run.benchmark_name();
            size_t slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            times[name.substr(slash)][name.substr(0, slash)] = run.GetAdjustedRealTime();
        }
    }
    // One block of ratios: anchor's time over ours, per argument set.
    void printRatios(const char* title, const char* ours, const char* anchor)
    {
        std::printf("\n%s (its time / ours; above 1 is faster):\n", title);
        for (auto& [args, byName] : times) {
            auto o = byName.find(ours);
            auto a = byName.find(anchor);
            if (o != byName.end() && a != byName.end() && o->second > 0)
                std::printf("  message/chunk %-14s %.2f\n", args.c_str(), a->second / o->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times;
};

#endif
