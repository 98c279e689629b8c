// Loading a large configuration file: ZQConfig::processFile (tree with both
// forms of every value, substitution, comments) against a plain expat parse
// of the same file with empty handlers, the physical limit of the work.
// The number that matters is the ratio printed at the end.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "PLQMGUtils/ZQConfig.h"

namespace {

const std::string& benchFile()
{
    static std::string path;
    if (!path.empty())
        return path;
    char tmpl[] = "/tmp/kvr-config-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<Config>\n";
    size_t bytes = 0;
    for (int i = 0; bytes < 10u * 1024 * 1024; ++i) {
        std::string block = "    <!-- profile " + std::to_string(i) + " -->\n"
                            "    <Profile name=\"p" + std::to_string(i) + "\" enabled=\"true\">\n"
                            "        <Host>host" + std::to_string(i) + ".example</Host>\n"
                            "        <Port>" + std::to_string(5060 + i % 100) + "</Port>\n"
                            "        <Path>${CONF}/profiles/p" + std::to_string(i) + ".xml</Path>\n"
                            "        <Script><![CDATA[if (a < b) { call(" + std::to_string(i) + "); }]]></Script>\n"
                            "    </Profile>\n";
        out << block;
        bytes += block.size();
    }
    out << "</Config>\n";
    return path;
}

double g_configSeconds = 0;
double g_expatSeconds = 0;

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

void BM_PlainExpat(benchmark::State& state)
{
    const std::string& path = benchFile();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(parser, noStart, noEnd);
        XML_SetCharacterDataHandler(parser, noText);
        FILE* f = std::fopen(path.c_str(), "r");
        char block[65536];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0)
            XML_Parse(parser, block, static_cast<int>(n), XML_FALSE);
        XML_Parse(parser, nullptr, 0, XML_TRUE);
        std::fclose(f);
        XML_ParserFree(parser);
        g_expatSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(g_expatSeconds);
    }
}

void BM_ProcessFile(benchmark::State& state)
{
    const std::string& path = benchFile();
    ZQString file(path.c_str());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ZQConfigNodePtr tree = ZQConfig::processFile(file, true, false);
        benchmark::DoNotOptimize(tree.Ptr());
        g_configSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(g_configSeconds);
        // Freeing the tree is not part of loading it.
        tree = ZQConfigNodePtr();
    }
}

BENCHMARK(BM_PlainExpat)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProcessFile)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ZQConfig::initialize(ZQString(u"/etc/kvr"));
    benchmark::RunSpecifiedBenchmarks();
    if (g_expatSeconds > 0)
        std::printf("processFile / plain expat (10 MB, last run): %.2f\n", g_configSeconds / g_expatSeconds);
    ::unlink(benchFile().c_str());
    benchmark::Shutdown();
    return 0;
}
