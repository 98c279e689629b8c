// Loading a large configuration file: ZQConfig::processFile (tree with both
// forms of every value, substitution, comments) against a plain expat parse
// of the same file with empty handlers, the physical limit of the work.
//
// The tree's form sets a floor above that limit: every name, attribute
// (name, written and substituted form), text (both forms) and comment is a
// string of its own block, converted from UTF-8, and every element a node
// of its own. BM_TreeFloor parses the same file and makes exactly those
// blocks and nodes, nothing more (no links, no lookups, no substitution);
// its arguments 1 and 2 make the strings alone and the nodes alone.
// The numbers that matter are the ratios printed at the end, each from the
// fastest run of either side (the machine may be busy): processFile
// against expat (the goal), the floor against expat (what the form costs at
// least) and processFile against the floor (how close the code is).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// Keeps the fastest run: the machine may be busy, and a load's own cost is
// what its best run shows.
void keepFastest(double& best, double seconds)
{
    if (best == 0 || seconds < best)
        best = seconds;
}

// Parses the whole file in 64 KB pieces.
void feedFile(XML_Parser parser, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        XML_Parse(parser, block, static_cast<int>(n), XML_FALSE);
    XML_Parse(parser, nullptr, 0, XML_TRUE);
    std::fclose(f);
}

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
        feedFile(parser, path);
        XML_ParserFree(parser);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        keepFastest(g_expatSeconds, seconds);
        state.SetIterationTime(seconds);
    }
}

// What the tree must hold at least, made while expat parses. The parts
// (BM_TreeFloor's argument) show what costs what: 0 both the strings and
// the nodes, 1 the strings alone (UTF-8 conversion and one pool block
// each), 2 the nodes alone (one allocation of a node's size each).
enum FloorPart { kFloorWhole = 0, kFloorStrings = 1, kFloorNodes = 2 };

struct FloorSink {
    std::vector<ZQString> strings;
    std::vector<void*> nodes;
    std::string text;
    bool makeStrings = true;
    bool makeNodes = true;
};

void XMLCALL floorStart(void* data, const XML_Char* name, const XML_Char** atts)
{
    auto* sink = static_cast<FloorSink*>(data);
    if (sink->makeNodes)
        sink->nodes.push_back(::operator new(sizeof(ZQConfigNode)));
    if (sink->makeStrings) {
        sink->strings.emplace_back(name);
        for (int i = 0; atts[i] != nullptr; i += 2) {
            sink->strings.emplace_back(atts[i]);
            sink->strings.emplace_back(atts[i + 1]);
            sink->strings.emplace_back(atts[i + 1]);
        }
    }
    sink->text.clear();
}

void XMLCALL floorEnd(void* data, const XML_Char*)
{
    auto* sink = static_cast<FloorSink*>(data);
    if (sink->makeStrings && sink->text.find_first_not_of(" \t\r\n") != std::string::npos) {
        sink->strings.emplace_back(sink->text.data(), static_cast<int>(sink->text.size()));
        sink->strings.emplace_back(sink->text.data(), static_cast<int>(sink->text.size()));
    }
    sink->text.clear();
}

void XMLCALL floorText(void* data, const XML_Char* s, int len)
{
    static_cast<FloorSink*>(data)->text.append(s, static_cast<size_t>(len));
}

void XMLCALL floorComment(void* data, const XML_Char* text)
{
    auto* sink = static_cast<FloorSink*>(data);
    if (sink->makeStrings)
        sink->strings.emplace_back(text);
}

double g_floorSeconds[3] = {0, 0, 0};

void BM_TreeFloor(benchmark::State& state)
{
    const auto part = static_cast<FloorPart>(state.range(0));
    const std::string& path = benchFile();
    for (auto _ : state) {
        FloorSink sink;
        sink.makeStrings = part != kFloorNodes;
        sink.makeNodes = part != kFloorStrings;
        // Sized beforehand: growing the lists is not part of the floor.
        sink.strings.reserve(1u << 20);
        sink.nodes.reserve(1u << 19);
        auto start = std::chrono::steady_clock::now();
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &sink);
        XML_SetElementHandler(parser, floorStart, floorEnd);
        XML_SetCharacterDataHandler(parser, floorText);
        XML_SetCommentHandler(parser, floorComment);
        feedFile(parser, path);
        XML_ParserFree(parser);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        keepFastest(g_floorSeconds[part], seconds);
        state.SetIterationTime(seconds);
        for (void* node : sink.nodes)
            ::operator delete(node);
        sink.strings = std::vector<ZQString>();
        ::malloc_trim(0);
    }
}

// Argument 0: every load starts as in a fresh process (what the previous
// load freed is given back to the system first), as the floor does.
// Argument 1: a warm heap, as for a reload in a running gateway.
double g_warmSeconds = 0;

void BM_ProcessFile(benchmark::State& state)
{
    const bool warm = state.range(0) != 0;
    const std::string& path = benchFile();
    ZQString file(path.c_str());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ZQConfigNodePtr tree = ZQConfig::processFile(file, true, false);
        benchmark::DoNotOptimize(tree.Ptr());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        keepFastest(warm ? g_warmSeconds : g_configSeconds, seconds);
        state.SetIterationTime(seconds);
        // Freeing the tree is not part of loading it.
        tree = ZQConfigNodePtr();
        if (!warm)
            ::malloc_trim(0);
    }
}

BENCHMARK(BM_PlainExpat)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TreeFloor)->Arg(kFloorWhole)->Arg(kFloorStrings)->Arg(kFloorNodes)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProcessFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ZQConfig::initialize(ZQString(u"/etc/kvr"));
    benchmark::RunSpecifiedBenchmarks();
    const double floor = g_floorSeconds[kFloorWhole];
    if (g_expatSeconds > 0 && floor > 0) {
        std::printf("processFile / plain expat (10 MB, fastest runs): %.2f (goal 1.30)\n",
                    g_configSeconds / g_expatSeconds);
        std::printf("tree floor / plain expat: %.2f (the least the tree's form costs)\n", floor / g_expatSeconds);
        if (g_floorSeconds[kFloorStrings] > 0 && g_floorSeconds[kFloorNodes] > 0) {
            std::printf("floor strings alone / plain expat: %.2f (conversion and a block per string)\n",
                        g_floorSeconds[kFloorStrings] / g_expatSeconds);
            std::printf("floor nodes alone / plain expat: %.2f (an allocation per element)\n",
                        g_floorSeconds[kFloorNodes] / g_expatSeconds);
        }
        std::printf("processFile / tree floor: %.2f\n", g_configSeconds / floor);
    }
    if (g_expatSeconds > 0 && g_warmSeconds > 0)
        std::printf("processFile on a warm heap (a reload) / plain expat: %.2f\n", g_warmSeconds / g_expatSeconds);
    ::unlink(benchFile().c_str());
    benchmark::Shutdown();
    return 0;
}
