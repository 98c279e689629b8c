// ZQString beside std::u16string and snprintf doing the same work:
// construction from UTF-8, copy, comparison and format. The number that
// matters is the ratio printed at the end (ZQString time / reference time,
// the medians of three interleaved repetitions unless told otherwise: other
// load on the machine moves single runs by a third); text sizes run from a
// short name to a long configuration value.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQString.h"

namespace {

std::string sampleUtf8(size_t n)
{
    static const char piece[] = "sip:caf\xC3\xA9@gw.example;";
    std::string s;
    while (s.size() < n)
        s += piece;
    s.resize(n);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80)
        s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0)
        s.pop_back();
    return s;
}

// A plain UTF-8 decoder into std::u16string, as code without ZQString would
// write it.
std::u16string decodeStd(const std::string& in)
{
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        unsigned char c = in[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if (c < 0xE0) {
            out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (in[i + 1] & 0x3F)));
            i += 2;
        } else {
            out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F)));
            i += 3;
        }
    }
    return out;
}

void BM_ZQStringFromUtf8(benchmark::State& state)
{
    std::string text = sampleUtf8(state.range(0));
    for (auto _ : state) {
        ZQString s(text.c_str());
        benchmark::DoNotOptimize(s.c_str());
    }
}

void BM_StdFromUtf8(benchmark::State& state)
{
    std::string text = sampleUtf8(state.range(0));
    for (auto _ : state) {
        std::u16string s = decodeStd(text);
        benchmark::DoNotOptimize(s.data());
    }
}

void BM_ZQStringCopy(benchmark::State& state)
{
    ZQString src(sampleUtf8(state.range(0)).c_str());
    for (auto _ : state) {
        ZQString s(src);
        benchmark::DoNotOptimize(s.c_str());
    }
}

void BM_StdCopy(benchmark::State& state)
{
    std::u16string src = decodeStd(sampleUtf8(state.range(0)));
    for (auto _ : state) {
        std::u16string s(src);
        benchmark::DoNotOptimize(s.data());
    }
}

void BM_ZQStringCompare(benchmark::State& state)
{
    ZQString a(sampleUtf8(state.range(0)).c_str());
    ZQString b(a);
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}

void BM_StdCompare(benchmark::State& state)
{
    std::u16string a = decodeStd(sampleUtf8(state.range(0)));
    std::u16string b(a);
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}

void BM_ZQStringFormat(benchmark::State& state)
{
    ZQString s;
    for (auto _ : state) {
        s.format(u"%s\t%d\t[LEG ID:%d] - %S %08.3f", "CALLLEG", 4242, 17, u"state change", 3.25);
        benchmark::DoNotOptimize(s.c_str());
    }
}

void BM_SnprintfFormat(benchmark::State& state)
{
    char buf[2048];
    for (auto _ : state) {
        std::snprintf(buf, sizeof buf, "%s\t%d\t[LEG ID:%d] - %s %08.3f", "CALLLEG", 4242, 17, "state change", 3.25);
        benchmark::DoNotOptimize(buf);
    }
}

BENCHMARK(BM_ZQStringFromUtf8)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StdFromUtf8)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_ZQStringCopy)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StdCopy)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_ZQStringCompare)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StdCompare)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_ZQStringFormat);
BENCHMARK(BM_SnprintfFormat);

// The usual table, then the ZQString / reference ratios of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_median[r.run_name.str()] = r.GetAdjustedCPUTime();
            else if (r.run_type == Run::RT_Iteration)
                m_single[r.run_name.str()] = r.GetAdjustedCPUTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio ZQString / reference (1.0 = same speed)\n");
        const char* pairs[][2] = {{"BM_ZQStringFromUtf8", "BM_StdFromUtf8"},
                                  {"BM_ZQStringCopy", "BM_StdCopy"},
                                  {"BM_ZQStringCompare", "BM_StdCompare"}};
        for (auto& p : pairs)
            for (const char* arg : {"/16", "/256", "/4096"})
                print(std::string(p[0]) + arg, std::string(p[1]) + arg);
        print("BM_ZQStringFormat", "BM_SnprintfFormat");
    }

private:
    // The median when the benchmark ran repeatedly, else its one run.
    double timeOf(const std::string& name) const
    {
        auto m = m_median.find(name);
        if (m != m_median.end())
            return m->second;
        auto s = m_single.find(name);
        return s != m_single.end() ? s->second : 0.0;
    }
    void print(const std::string& ours, const std::string& ref)
    {
        const double a = timeOf(ours), b = timeOf(ref);
        if (a > 0 && b > 0)
            std::printf("  %-26s %6.2f\n", ours.c_str(), a / b);
    }
    std::map<std::string, double> m_median;
    std::map<std::string, double> m_single;
};

} // namespace

int main(int argc, char** argv)
{
    // Repetitions and interleaving first, so that the caller's own flags
    // come after them and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=3";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.3";
    args.insert(args.begin() + 1, {repetitions, interleaving, minTime});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
