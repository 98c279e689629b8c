// writeFrame with codec conversion per 20 ms frame: decode, gain, encode
// (and re-framing where the sizes differ) through the test codec plug-in.
// "audio_x" is how many seconds of audio one second of CPU converts, so a
// value of N means one frame costs 1/N of its 20 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/KVRCodec.h"
#include "core/KVRConfigDirs.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGPlugins.h"
#include "tests/core/TestLegSupport.h"
#include "platform/zqEnvironment.h"

namespace {

class SinkLeg : public StubLeg {
public:
    KVRStatus writeRawFrame(KVRFrame* frame) override
    {
        bytes += frame->length;
        return 0;
    }

    uint64_t bytes = 0;
};

// The gateway logger of the conversions writes into a folder of this run
// (removed at exit) instead of looking for the log folder of an install.
void quietLogging()
{
    // Never destroyed: the exit handler below still needs the name.
    static const std::string* dir = [] {
        char tmpl[] = "/tmp/kvr-mediabench-XXXXXX";
        auto* made = new std::string(::mkdtemp(tmpl) != nullptr ? tmpl : "");
        if (!made->empty()) {
            std::filesystem::create_directories(*made + "/log");
            std::ofstream(*made + "/http.xml") << "<Root/>\n";
            (void)zqPlatformSetEnv("ZQ_CONF_FILE", (*made + "/http.xml").c_str());
            KVRConfigLOG_DIR = (*made + "/log").c_str();
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(*dir, ec);
            });
        }
        return made;
    }();
}

bool codecsLoaded()
{
    quietLogging();
    static bool loaded = KVRPluginManager::getInstance()->loadPlugin(ZQString(KVR_TEST_CODEC_PATH)) == 0;
    return loaded;
}

KVRCodecPtr codec(const char16_t* name)
{
    return KVRPluginManager::getInstance()->getNewCodec(ZQString(name));
}

// One 20 ms source frame of a tone-like ramp in the source codec, cut into
// blocks of blockMs.
void runConversion(benchmark::State& state, const char16_t* from, const char16_t* to, int gainLevel, int blockMs)
{
    if (!codecsLoaded()) {
        state.SkipWithError("the test codec plug-in did not load");
        return;
    }
    KVRCodecPtr source = codec(from);
    SinkLeg leg;
    leg.setWriteCodec(codec(to));
    leg.setWriteAudioGain(gainLevel);

    const unsigned int samples = 8 * static_cast<unsigned int>(blockMs);
    std::vector<short> pcm(samples);
    for (unsigned int i = 0; i < samples; ++i)
        pcm[i] = static_cast<short>((i * 977) % 20000 - 10000);
    KVRFrame frame(4096);
    unsigned int length = frame.capacity;
    source->encode(pcm.data(), samples * 2, frame.data, &length);
    frame.length = length;
    frame.setCodec(source);
    frame.duration = static_cast<uint64_t>(blockMs);

    for (auto _ : state) {
        KVRStatus status = leg.writeFrame(&frame);
        benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(leg.bytes);
    state.counters["audio_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blockMs / 1000.0, benchmark::Counter::kIsRate);
}

void BM_WriteFrame_G711uToRaw(benchmark::State& state)
{
    runConversion(state, u"G711u", u"raw", 50, 20);
}
void BM_WriteFrame_RawToG711u(benchmark::State& state)
{
    runConversion(state, u"raw", u"G711u", 50, 20);
}
void BM_WriteFrame_G711aToRaw_Gain(benchmark::State& state)
{
    runConversion(state, u"G711a", u"raw", 70, 20);
}
void BM_WriteFrame_G711uToG711a(benchmark::State& state)
{
    runConversion(state, u"G711u", u"G711a", 50, 20);
}
// 10 ms blocks into 20 ms frames: every second call encodes.
void BM_WriteFrame_G711uToRaw_Reframed(benchmark::State& state)
{
    runConversion(state, u"G711u", u"raw", 50, 10);
}
// Same codec: handed to the protocol side unchanged.
void BM_WriteFrame_G711uPassThrough(benchmark::State& state)
{
    runConversion(state, u"G711u", u"G711u", 50, 20);
}

BENCHMARK(BM_WriteFrame_G711uToRaw);
BENCHMARK(BM_WriteFrame_RawToG711u);
BENCHMARK(BM_WriteFrame_G711aToRaw_Gain);
BENCHMARK(BM_WriteFrame_G711uToG711a);
BENCHMARK(BM_WriteFrame_G711uToRaw_Reframed);
BENCHMARK(BM_WriteFrame_G711uPassThrough);

} // namespace

BENCHMARK_MAIN();
