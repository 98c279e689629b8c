// Cost of the codec plug-ins over the coders they wrap, loaded from mod/
// through the plug-in manager as the gateway loads them. The numbers that
// matter are the ratios printed at the end, measured in this run:
//   Speex: the plug-in's encode+decode time per 20 ms frame over bare
//          libspeex's with the same settings (goal: at most 1.1);
//   NM and NM 22.05 kHz: the plug-in's encode+decode time per 20 ms of
//          audio over the NM block coder library called bare (for NM 22.05
//          kHz: the rate converter and block coder on the same audio, with
//          a plain queue in place of the smoother queue).
// Other load on the machine moves single runs by 10 % or more (up to 50 %
// for the short NM 22.05 kHz round), so unless told otherwise each
// benchmark runs six times, interleaved with the others, and the medians
// are compared (--benchmark_repetitions=1 for a quick look).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <speex/speex.h>

#include "bench/bench_time_reporter.h"
#include "codecs/nm/NMCoder.h"
#include "codecs/nm/NMResampler.h"
#include "tests/codecs/CodecTestSupport.h"

namespace {

// Ten seconds of speech-like audio, coded frame after frame round the loop.
const std::vector<short>& audio()
{
    static const std::vector<short> pcm = kvrtest::speechLike(8000 * 10);
    return pcm;
}

bool g_loaded = false;

KVRCodecPtr pluginCodec(benchmark::State& state, const char16_t* name)
{
    KVRCodecPtr codec = g_loaded ? kvrtest::makeCodec(name) : KVRCodecPtr();
    if (codec.Ptr() == nullptr)
        state.SkipWithError("the codec plug-ins did not load");
    return codec;
}

// Position of the next n samples in the audio, wrapping.
const short* nextSamples(size_t& at, size_t n)
{
    if (at + n > audio().size())
        at = 0;
    const short* p = audio().data() + at;
    at += n;
    return p;
}

// One encode of samples and one decode of what came out, per iteration.
void pluginRoundTrip(benchmark::State& state, const char16_t* name, size_t samples)
{
    KVRCodecPtr codec = pluginCodec(state, name);
    if (codec.Ptr() == nullptr)
        return;
    unsigned char coded[1024];
    short pcm[2048];
    size_t at = 0;
    for (auto _ : state) {
        unsigned int length = sizeof(coded);
        codec->encode(nextSamples(at, samples), static_cast<unsigned int>(samples * 2), coded, &length);
        unsigned int pcmBytes = sizeof(pcm);
        codec->decode(coded, length, pcm, &pcmBytes);
        benchmark::DoNotOptimize(pcm);
    }
}

void BM_SpeexPlugin(benchmark::State& state)
{
    pluginRoundTrip(state, u"speex", 160);
}
BENCHMARK(BM_SpeexPlugin);

void BM_SpeexBare(benchmark::State& state)
{
    void* enc = speex_encoder_init(&speex_nb_mode);
    void* dec = speex_decoder_init(&speex_nb_mode);
    int quality = 3, complexity = 1, off = 0;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &complexity);
    speex_encoder_ctl(enc, SPEEX_SET_HIGHPASS, &off);
    speex_decoder_ctl(dec, SPEEX_SET_HIGHPASS, &off);
    SpeexBits encBits, decBits;
    speex_bits_init(&encBits);
    speex_bits_init(&decBits);
    char coded[1024];
    short frame[160], pcm[160];
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(frame, nextSamples(at, 160), sizeof(frame));
        speex_bits_reset(&encBits);
        speex_encode_int(enc, frame, &encBits);
        const int length = speex_bits_write(&encBits, coded, sizeof(coded));
        speex_bits_read_from(&decBits, coded, length);
        while (speex_decode_int(dec, &decBits, pcm) == 0)
            benchmark::DoNotOptimize(pcm);
    }
    speex_bits_destroy(&encBits);
    speex_bits_destroy(&decBits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
}
BENCHMARK(BM_SpeexBare);

// One 256-sample block (32 ms) per iteration; the report scales to 20 ms.
void BM_NMPlugin(benchmark::State& state)
{
    pluginRoundTrip(state, u"nm", 256);
}
BENCHMARK(BM_NMPlugin);

void BM_NMBare(benchmark::State& state)
{
    Linear2NMEncoder encoder;
    NM2LinearDecoder decoder;
    unsigned char coded[64];
    short pcm[256];
    size_t at = 0;
    for (auto _ : state) {
        encoder.encode(nextSamples(at, 256), coded, 64);
        decoder.decode(coded, pcm, 512);
        benchmark::DoNotOptimize(pcm);
    }
}
BENCHMARK(BM_NMBare);

// 160 samples (20 ms) per iteration, and the one or two blocks they make.
void BM_NM22kPlugin(benchmark::State& state)
{
    KVRCodecPtr encoder = pluginCodec(state, u"nm22k");
    KVRCodecPtr decoder = pluginCodec(state, u"nm22k");
    if (encoder.Ptr() == nullptr || decoder.Ptr() == nullptr)
        return;
    unsigned char coded[1024];
    short pcm[2048];
    size_t at = 0;
    for (auto _ : state) {
        unsigned int length = sizeof(coded);
        encoder->encode(nextSamples(at, 160), 320, coded, &length);
        for (unsigned int block = 0; block + 64 <= length; block += 64) {
            unsigned int pcmBytes = sizeof(pcm);
            decoder->decode(coded + block, 64, pcm, &pcmBytes);
            benchmark::DoNotOptimize(pcm);
        }
    }
}
BENCHMARK(BM_NM22kPlugin);

void BM_NM22kBare(benchmark::State& state)
{
    Linear2NMEncoder encoder;
    NM2LinearDecoder decoder;
    NMResampler up, down;
    std::vector<short> queue;
    queue.reserve(2048);
    short wide[441], block[256];
    unsigned char coded[64];
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(wide, nextSamples(at, 160), 320);
        up.upsample(wide, 160, 441, 441);
        queue.insert(queue.end(), wide, wide + 441);
        size_t used = 0;
        while (queue.size() - used >= 256) {
            encoder.encode(queue.data() + used, coded, 64);
            used += 256;
            decoder.decode(coded, block, 512);
            down.convertByRatio(8000.0 / 22050.0, block, 256, 256);
            benchmark::DoNotOptimize(block);
        }
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(used));
    }
}
BENCHMARK(BM_NM22kBare);

// The usual table, then each plug-in's time per 20 ms over its bare
// counterpart's.
class RatioReporter : public TimeKeepingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        struct Pair {
            const char* what;
            const char* plugin;
            const char* bare;
            double per20ms;
        };
        for (const Pair& p : {Pair{"speex", "BM_SpeexPlugin", "BM_SpeexBare", 1.0},
                              Pair{"nm", "BM_NMPlugin", "BM_NMBare", 20.0 / 32.0},
                              Pair{"nm22k", "BM_NM22kPlugin", "BM_NM22kBare", 1.0}}) {
            const double plugin = timeOf(p.plugin), bare = timeOf(p.bare);
            if (plugin > 0 && bare > 0)
                std::printf("%s encode+decode per 20 ms: plug-in %.0f ns, bare %.0f ns, ratio %.3f\n", p.what,
                            plugin * p.per20ms, bare * p.per20ms, plugin / bare);
        }
    }

};

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    g_loaded = kvrtest::loadCodecPlugin(std::string(KVR_MOD_DIR_PATH) + "/KVRCodecSpeex.so", error) &&
               kvrtest::loadCodecPlugin(std::string(KVR_MOD_DIR_PATH) + "/KVRCodecNM.so", error);
    if (!g_loaded)
        std::fprintf(stderr, "%s\n", error.c_str());
    // Repetitions and interleaving first, so that the caller's own flags
    // come after them and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=6";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions, interleaving});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
