// The encoder and decoder wrappers end to end: size checks and their texts,
// quality of encode then decode at the coder's delay of 128 samples on
// tones, noise and speech, clipping, reproducibility, independence of
// decoders, and golden blocks of this encoder as regression vectors.
#include "codecs/nm/NMCoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = std::numbers::pi;
// The decoder adds the tail of one half block's transform to the start of the next, so a sample is
// complete 128 samples after its place in the input.
constexpr int kDelay = 128;

using Pcm = std::vector<short>;

// The parts are summed without clamping, so their amplitudes together must stay below 32767; two
// parts of 5000 peak at 10000 at most.
Pcm tone(int samples, std::initializer_list<std::pair<double, double>> parts)
{
    Pcm v(samples);
    for (int n = 0; n < samples; ++n) {
        double x = 0;
        for (auto [freq, amp] : parts)
            x += amp * std::sin(2 * kPi * freq * n / 8000.0);
        v[n] = static_cast<short>(std::lround(x));
    }
    return v;
}

// The lowpass factor must be below 1, since the gain divides by 1 - lowpass. The clamp is needed
// because normally distributed values have no upper limit.
Pcm noise(int samples, double amplitude, double lowpass, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    Pcm v(samples);
    double y1 = 0, y2 = 0;
    for (int n = 0; n < samples; ++n) {
        // Two one-pole low-pass stages (lowpass = 0 keeps it white).
        y1 = lowpass * y1 + (1 - lowpass) * dist(gen);
        y2 = lowpass * y2 + (1 - lowpass) * y1;
        // The filter weakens the noise, and this wins level back: the factor comes to 1 / sqrt(1 -
        // lowpass), about 3.16 for 0.9.
        const double x = lowpass > 0 ? y2 / (1 - lowpass) * std::sqrt(1 - lowpass) : y1;
        v[n] = static_cast<short>(std::clamp(std::lround(amplitude * x), -32768L, 32767L));
    }
    return v;
}

Pcm speechLike(int samples)
{
    Pcm v(samples);
    double phase = 0;
    for (int n = 0; n < samples; ++n) {
        const double f0 = 110 + 40 * std::sin(2 * kPi * n / 5000.0);
        // Adding up the phase step by step keeps the wave continuous while the pitch moves between
        // 70 and 150 Hz. The highest harmonic reaches 25 * 150 = 3750 Hz, still below half the
        // sample rate.
        phase += 2 * kPi * f0 / 8000.0;
        double x = 0;
        for (int h = 1; h <= 25; ++h) {
            const double f = h * f0;
            // Two formant-like resonances at about 700 and 1800 Hz.
            const double g = std::exp(-std::pow((f - 700) / 250, 2)) + 0.5 * std::exp(-std::pow((f - 1800) / 300, 2));
            x += (0.1 + g) * std::sin(h * phase) / std::sqrt(h);
        }
        const double env = 0.6 + 0.4 * std::sin(2 * kPi * n / 1600.0);
        v[n] = static_cast<short>(std::lround(4000 * env * x));
    }
    return v;
}

// Whole blocks of input through one encoder and one decoder.
Pcm roundTrip(const Pcm& input)
{
    // One encoder and one decoder serve the whole input because both carry history between blocks.
    // A rest shorter than 256 samples is not coded and stays zero in the output.
    Linear2NMEncoder enc;
    NM2LinearDecoder dec;
    Pcm out(input.size());
    unsigned char block[64];
    for (size_t b = 0; b + 256 <= input.size(); b += 256) {
        EXPECT_TRUE(enc.encode(input.data() + b, block, 64));
        EXPECT_TRUE(dec.decode(block, out.data() + b, 512));
    }
    return out;
}

// SNR of output against input delayed by the coder's delay, skipping the
// first block (the transforms start from a zero history).
double snrDb(const Pcm& input, const Pcm& output)
{
    double sig = 0, err = 0;
    // input[n] is compared with output[n + 128], so the last 128 input samples have no partner and
    // are left out.
    for (size_t n = 256; n + kDelay < input.size(); ++n) {
        const double x = input[n];
        const double e = output[n + kDelay] - x;
        sig += x * x;
        err += e * e;
    }
    // The floor under the error avoids a division by zero when the output matches exactly.
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

bool runQuiet(const std::string& cmd)
{
    // The shell's exit status decides: zero counts as success, so a program that is not installed
    // gives false just as a failing one does.
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

Pcm readRaw(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Pcm v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    // The tail that does not fill a block is cut off, because roundTrip would leave its output at
    // zero and the SNR would count that as error. A file that cannot be opened gives an empty
    // result.
    v.resize(v.size() / 256 * 256);
    return v;
}

TEST(NMCoderTest, WrongSizesAreRefusedWithTheirTexts)
{
    Linear2NMEncoder enc;
    NM2LinearDecoder dec;
    short pcm[256] = {};
    unsigned char block[64] = {};
    // Each refusal gets a capture of its own, so its text is compared alone and to the last
    // character, including the missing or present line end.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(enc.encode(pcm, block, 63));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Input buffer size must be 64");
    testing::internal::CaptureStdout();
    // The size is in bytes: 256 is the right number of samples but half the bytes needed.
    EXPECT_FALSE(dec.decode(block, pcm, 256));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input buffer size must be 512");
    testing::internal::CaptureStdout();
    // With a correct size the null buffer gets past the size check, and the text then carries an
    // error number.
    EXPECT_FALSE(enc.encode(nullptr, block, 64));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: encoder returned error 6125 \n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dec.decode(nullptr, pcm, 512));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Decoder returned error 6130 \n");
}

TEST(NMCoderTest, EncodeThenDecodeKeepsTheSignalAtTheDelay)
{
    const int n = 256 * 60;
    struct Case {
        const char* what;
        Pcm input;
        double minSnr;
    };
    const Case cases[] = {
        {"300 Hz tone", tone(n, {{300, 8000}}), 15},
        {"quiet 440 Hz tone", tone(n, {{440, 300}}), 15},
        {"1004 Hz test tone", tone(n, {{1004, 8000}}), 15},
        {"dial tone 350 + 440 Hz", tone(n, {{350, 5000}, {440, 5000}}), 15},
        {"ringback 440 + 480 Hz", tone(n, {{440, 5000}, {480, 5000}}), 15},
        {"DTMF 1: 697 + 1209 Hz", tone(n, {{697, 5000}, {1209, 5000}}), 15},
        {"speech-like harmonics", speechLike(n), 15},
        {"low-pass noise", noise(n, 3000, 0.9, 1), 15},
        // White noise spreads 198 bits over 124 equal coefficients, about
        // 1.6 bits each: no coder can pass about 9.6 dB on it (6.02 dB per
        // bit), so the bar here is what that rate allows.
        {"white noise", noise(n, 3000, 0, 2), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // roundTrip makes new coders on every call, so no case starts with the history of the one
        // before.
        const double snr = snrDb(c.input, roundTrip(c.input));
        RecordProperty(c.what, std::to_string(snr));
        EXPECT_GE(snr, c.minSnr);
    }
}

TEST(NMCoderTest, SpokenSpeechSurvivesTheRoundTrip)
{
    namespace fs = std::filesystem;
    if (!runQuiet("command -v espeak-ng") || !runQuiet("command -v sox"))
        GTEST_SKIP() << "espeak-ng or sox not installed";
    // mkdtemp replaces the six X characters in the string itself, so it needs a writable buffer,
    // and the path may be used only after the call.
    std::string tmpl = (fs::temp_directory_path() / "nm_speech_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
    ASSERT_TRUE(runQuiet("espeak-ng -w '" + wav.string() +
                         "' 'The quick brown fox jumps over the lazy dog. Please call me back at five.'"));
    // readRaw takes headerless 16-bit samples and the coder works at 8 kHz on one channel, so the
    // speech is converted to exactly that.
    ASSERT_TRUE(runQuiet("sox '" + wav.string() + "' -r 8000 -c 1 -b 16 -e signed-integer -t raw '" +
                         raw.string() + "'"));
    const Pcm input = readRaw(raw);
    fs::remove_all(dir);
    // More than one second of speech must have come through, or the ratio below would say little.
    ASSERT_GT(input.size(), 8000u);
    const double snr = snrDb(input, roundTrip(input));
    RecordProperty("speech SNR", std::to_string(snr));
    EXPECT_GE(snr, 15);
}

TEST(NMCoderTest, LoudInputClipsInsteadOfWrapping)
{
    // A full-scale square wave overshoots after coding.
    Pcm input(256 * 20);
    for (size_t n = 0; n < input.size(); ++n)
        input[n] = (n / 40) % 2 ? -32768 : 32767;
    const Pcm out = roundTrip(input);
    int clipped = 0;
    for (size_t n = 256; n + kDelay < input.size(); ++n) {
        clipped += out[n + kDelay] == 32767 || out[n + kDelay] == -32768;
        // Samples 9 to 31 of each 40-sample half-period are checked. The margin at both ends
        // leaves room for the ringing that coding adds at the edges.
        const bool mid = n % 40 > 8 && n % 40 < 32;
        if (mid) { // well inside a half-period the sign must hold
            // Wrapping would show as a wrong sign: 33000 forced into 16 bits becomes -32536.
            ASSERT_EQ(out[n + kDelay] > 0, input[n] > 0) << "sample " << n;
        }
    }
    // Without a sample at the limit, the input would not have tested clipping at all.
    EXPECT_GT(clipped, 0);
}

TEST(NMCoderTest, FreshCodersReproduceEachOtherAndDecodersShareNoState)
{
    const Pcm input = speechLike(256 * 10);
    std::vector<unsigned char> a(64 * 10), b(64 * 10);
    {
        Linear2NMEncoder e1, e2;
        for (int k = 0; k < 10; ++k) {
            ASSERT_TRUE(e1.encode(input.data() + 256 * k, a.data() + 64 * k, 64));
            ASSERT_TRUE(e2.encode(input.data() + 256 * k, b.data() + 64 * k, 64));
        }
    }
    EXPECT_EQ(a, b);

    // One decoder alone, and two decoders interleaved on the same blocks.
    Pcm alone(256 * 10), first(256 * 10), second(256 * 10);
    // All three decoders take turns on every block, so a noise generator shared between them would
    // advance for each one and give them different fill.
    NM2LinearDecoder solo, d1, d2;
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(solo.decode(a.data() + 64 * k, alone.data() + 256 * k, 512));
        ASSERT_TRUE(d1.decode(a.data() + 64 * k, first.data() + 256 * k, 512));
        ASSERT_TRUE(d2.decode(a.data() + 64 * k, second.data() + 256 * k, 512));
    }
    EXPECT_EQ(alone, first);
    EXPECT_EQ(alone, second);
}

// Golden vectors: blocks of this encoder on an input made with integers only,
// and a checksum of each decoded block. Regenerate with KVR_NM_WRITE_GOLDEN=1
// only after a deliberate change of the coder.
Pcm goldenInput()
{
    // Integer arithmetic gives the same input on every platform, where sine functions may differ
    // in the last digit. The seed wraps modulo 2^32, which is well defined for unsigned values.
    Pcm v(256 * 8);
    uint32_t seed = 12345;
    int saw = 0;
    for (size_t n = 0; n < v.size(); ++n) {
        seed = seed * 1664525u + 1013904223u;
        // The step grows by 13 with each block, from 97 in the first to 188 in the eighth, so the
        // pitch differs from block to block.
        saw = (saw + 97 + static_cast<int>(n / 256) * 13) % 2000;
        const int tri = saw < 1000 ? saw : 2000 - saw;
        // The triangle spans -6000 to 6000 and the noise -512 to 511, so the sum fits a short
        // without clamping.
        v[n] = static_cast<short>((tri - 500) * 12 + static_cast<int>((seed >> 16) & 0x3FF) - 512);
    }
    return v;
}

// FNV-1a over the bytes of the samples as they lie in memory, so the sum depends on the byte order
// of the machine. The count is in samples, two bytes each.
uint32_t fnv1a(const short* p, size_t count)
{
    uint32_t h = 2166136261u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    for (size_t i = 0; i < count * 2; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

TEST(NMCoderTest, GoldenBlocksStayTheSame)
{
    const char* src = std::getenv("KVR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string path = std::string(src) + "/tests/data/nm/golden_blocks.txt";

    const Pcm input = goldenInput();
    // The same two coders run through all eight blocks, so a change in one block can alter later
    // lines of the result as well.
    Linear2NMEncoder enc;
    NM2LinearDecoder dec;
    std::ostringstream got;
    for (int k = 0; k < 8; ++k) {
        unsigned char block[64];
        short out[256];
        ASSERT_TRUE(enc.encode(input.data() + 256 * k, block, 64));
        ASSERT_TRUE(dec.decode(block, out, 512));
        char hex[3];
        for (unsigned char byte : block) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            got << hex;
        }
        char sum[16];
        std::snprintf(sum, sizeof sum, " %08x\n", fnv1a(out, 256));
        got << sum;
    }
    // The variable counts as soon as it is set, even to 0. The run then ends as skipped, so
    // writing new vectors is not mistaken for passing against them.
    if (std::getenv("KVR_NM_WRITE_GOLDEN")) {
        std::ofstream(path) << got.str();
        GTEST_SKIP() << "golden blocks written to " << path;
    }
    std::ifstream f(path);
    ASSERT_TRUE(f) << path;
    std::stringstream want;
    want << f.rdbuf();
    EXPECT_EQ(got.str(), want.str());
}

} // namespace
