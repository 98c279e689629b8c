// A console reporter that keeps each benchmark's CPU time per iteration
// (the median when it ran with repetitions), so a benchmark's Finalize can
// print its ratios to anchors measured in the same run.
#ifndef KVR_BENCH_BENCH_TIME_REPORTER_H
#define KVR_BENCH_BENCH_TIME_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class TimeKeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_median[run.run_name.function_name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }

protected:
    // The benchmark's time, 0 when it did not run.
    double timeOf(const std::string& name) const
    {
        auto median = m_median.find(name);
        if (median != m_median.end())
            return median->second;
        auto single = m_ns.find(name);
        return single != m_ns.end() ? single->second : 0.0;
    }

private:
    std::map<std::string, double> m_ns;
    std::map<std::string, double> m_median;
};

#endif
