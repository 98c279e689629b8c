// NM block coder cost per block. The numbers that matter: Time per block
// against the block's 32 ms at 8 kHz, and x_realtime, seconds of audio coded
// per second of CPU (printed as "k/s": 2k/s means 2000 times faster than
// real time), for NM encode, decode and both; beside it libspeex's
// narrowband encode+decode at quality 3, complexity 1 (20 ms frames) on the
// same audio, the codec work per frame the gateway must beat.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex.h>

#include "codecs/nm/NMCoder.h"

namespace {

// Ten seconds of speech-like audio at 8 kHz: harmonics of a moving pitch
// under a syllable-rate envelope.
const std::vector<short>& audio()
{
    static const std::vector<short> pcm = [] {
        const double pi = std::numbers::pi;
        std::vector<short> v(8000 * 10);
        double phase = 0;
        for (size_t n = 0; n < v.size(); ++n) {
            const double f0 = 110 + 40 * std::sin(2 * pi * n / 5000.0);
            phase += 2 * pi * f0 / 8000.0;
            double x = 0;
            for (int h = 1; h <= 25; ++h)
                x += std::sin(h * phase) / h;
            v[n] = static_cast<short>(6000 * (0.6 + 0.4 * std::sin(2 * pi * n / 1600.0)) * x);
        }
        return v;
    }();
    return pcm;
}

constexpr size_t kBlocks = 8000 * 10 / 256;

void setRealtime(benchmark::State& state, double audioSecondsPerIteration)
{
    state.counters["x_realtime"] =
        benchmark::Counter(audioSecondsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NMEncode(benchmark::State& state)
{
    Linear2NMEncoder enc;
    unsigned char block[64];
    size_t k = 0;
    for (auto _ : state) {
        enc.encode(audio().data() + 256 * k, block, 64);
        benchmark::DoNotOptimize(block);
        k = (k + 1) % kBlocks;
    }
    setRealtime(state, 0.032);
}
BENCHMARK(BM_NMEncode);

void BM_NMDecode(benchmark::State& state)
{
    std::vector<unsigned char> coded(64 * kBlocks);
    {
        Linear2NMEncoder enc;
        for (size_t k = 0; k < kBlocks; ++k)
            enc.encode(audio().data() + 256 * k, coded.data() + 64 * k, 64);
    }
    NM2LinearDecoder dec;
    short out[256];
    size_t k = 0;
    for (auto _ : state) {
        dec.decode(coded.data() + 64 * k, out, 512);
        benchmark::DoNotOptimize(out);
        k = (k + 1) % kBlocks;
    }
    setRealtime(state, 0.032);
}
BENCHMARK(BM_NMDecode);

void BM_NMEncodeDecode(benchmark::State& state)
{
    Linear2NMEncoder enc;
    NM2LinearDecoder dec;
    unsigned char block[64];
    short out[256];
    size_t k = 0;
    for (auto _ : state) {
        enc.encode(audio().data() + 256 * k, block, 64);
        dec.decode(block, out, 512);
        benchmark::DoNotOptimize(out);
        k = (k + 1) % kBlocks;
    }
    setRealtime(state, 0.032);
}
BENCHMARK(BM_NMEncodeDecode);

void BM_SpeexNarrowbandQ3EncodeDecode(benchmark::State& state)
{
    void* enc = speex_encoder_init(&speex_nb_mode);
    void* dec = speex_decoder_init(&speex_nb_mode);
    int quality = 3, complexity = 1, highpass = 0;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &complexity);
    speex_encoder_ctl(enc, SPEEX_SET_HIGHPASS, &highpass);
    speex_decoder_ctl(dec, SPEEX_SET_HIGHPASS, &highpass);
    int frame = 0;
    speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frame);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<short> in(frame), out(frame);
    char coded[200];
    const size_t frames = audio().size() / frame;
    size_t k = 0;
    for (auto _ : state) {
        in.assign(audio().begin() + frame * k, audio().begin() + frame * (k + 1));
        speex_bits_reset(&bits);
        speex_encode_int(enc, in.data(), &bits);
        const int n = speex_bits_write(&bits, coded, sizeof coded);
        speex_bits_read_from(&bits, coded, n);
        speex_decode_int(dec, &bits, out.data());
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % frames;
    }
    setRealtime(state, frame / 8000.0);
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
}
BENCHMARK(BM_SpeexNarrowbandQ3EncodeDecode);

} // namespace

BENCHMARK_MAIN();
