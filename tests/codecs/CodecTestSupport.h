// Helpers of the codec plug-in tests and benchmark: loading a plug-in of the
// runnable tree's mod/ into this process's plug-in manager, speech-like test
// audio, and the signal-to-noise ratio of one signal against another.
#ifndef KVR_TESTS_CODECS_CODECTESTSUPPORT_H
#define KVR_TESTS_CODECS_CODECTESTSUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/KVRCodec.h"
#include "core/PLQMGPlugins.h"

namespace kvrtest {

// Loads the plug-in once per process; true when it registered. path is the
// plug-in file (for example KVR_BINARY_DIR/dist/mod/KVRCodecNM.so).
inline bool loadCodecPlugin(const std::string& path, std::string& error)
{
    static std::map<std::string, bool> loaded;
    auto found = loaded.find(path);
    if (found == loaded.end())
        found = loaded.emplace(path, KVRPluginManager::getInstance()->loadPlugin(ZQString(path.c_str())) == 0).first;
    if (!found->second)
        error = path + " did not load";
    return found->second;
}

// The plug-in file of the runnable tree, from the test's KVR_BINARY_DIR.
inline std::string modPlugin(const char* file)
{
    const char* binary = std::getenv("KVR_BINARY_DIR");
    return std::string(binary != nullptr ? binary : ".") + "/dist/mod/" + file;
}

inline KVRCodecPtr makeCodec(const char16_t* name)
{
    return KVRPluginManager::getInstance()->getNewCodec(ZQString(name));
}

// Voiced speech at 8 kHz: harmonics of a gliding pitch through two
// formant-like peaks, under a syllable envelope, with a little breath noise
// and pauses, so that coders meet both voiced frames and near-silence.
inline std::vector<short> speechLike(size_t samples, unsigned seed = 7)
{
    const double pi = std::numbers::pi;
    std::mt19937 gen(seed);
    std::normal_distribution<double> breath(0.0, 20.0);
    std::vector<short> v(samples);
    double phase = 0;
    for (size_t n = 0; n < samples; ++n) {
        const double f0 = 120 + 30 * std::sin(2 * pi * n / 7000.0) + 15 * std::sin(2 * pi * n / 1300.0);
        phase += 2 * pi * f0 / 8000.0;
        double x = 0;
        for (int h = 1; h * f0 < 3800; ++h) {
            const double f = h * f0;
            const double g = std::exp(-std::pow((f - 600) / 200, 2)) + 0.6 * std::exp(-std::pow((f - 1700) / 350, 2));
            x += (0.1 + g) * std::sin(h * phase) / std::sqrt(h);
        }
        const double syllable = std::sin(pi * std::fmod(n / 2000.0, 1.0));
        const double env = (n / 8000) % 3 == 2 ? 0.02 : syllable * syllable;
        v[n] = static_cast<short>(std::clamp(std::lround(5000 * env * x + breath(gen)), -32768L, 32767L));
    }
    return v;
}

// 10 log10(|reference|^2 / |test - reference|^2) over the samples both
// hold, test delayed by delay samples, the first skip samples left out.
inline double snrDb(const std::vector<short>& reference, const std::vector<short>& test, size_t delay = 0,
                    size_t skip = 0)
{
    double signal = 0, error = 0;
    for (size_t n = skip; n < reference.size() && n + delay < test.size(); ++n) {
        const double x = reference[n];
        const double e = test[n + delay] - x;
        signal += x * x;
        error += e * e;
    }
    return 10 * std::log10(std::max(signal, 1e-9) / std::max(error, 1e-9));
}

// The SNR of test against reference run through the second-order IIR
// filter that best maps one onto the other (least squares on the filter's
// equation, then the filter run on the reference alone, so that test's own
// past never predicts it). Two decodes of one stream that differ only by an
// output filter, such as Speex's high-pass, come out high; unrelated signals
// near 0 dB.
inline double snrThroughFittedFilterDb(const std::vector<short>& reference, const std::vector<short>& test)
{
    const std::vector<short>& x = reference;
    const std::vector<short>& y = test;
    const size_t n = std::min(x.size(), y.size());
    double m[5][6] = {};
    for (size_t k = 2; k < n; ++k) {
        const double r[5] = {static_cast<double>(x[k]), static_cast<double>(x[k - 1]), static_cast<double>(x[k - 2]), -static_cast<double>(y[k - 1]), -static_cast<double>(y[k - 2])};
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j)
                m[i][j] += r[i] * r[j];
            m[i][5] += r[i] * y[k];
        }
    }
    for (int c = 0; c < 5; ++c) {
        int p = c;
        for (int i = c + 1; i < 5; ++i) {
            if (std::fabs(m[i][c]) > std::fabs(m[p][c]))
                p = i;
        }
        std::swap(m[c], m[p]);
        for (int i = 0; i < 5; ++i) {
            if (i == c || m[c][c] == 0)
                continue;
            const double f = m[i][c] / m[c][c];
            for (int j = c; j < 6; ++j)
                m[i][j] -= f * m[c][j];
        }
    }
    double h[5];
    for (int i = 0; i < 5; ++i)
        h[i] = m[i][i] != 0 ? m[i][5] / m[i][i] : 0;
    double y1 = 0, y2 = 0, signal = 0, error = 0;
    for (size_t k = 0; k < n; ++k) {
        const double v = h[0] * x[k] + (k > 0 ? h[1] * x[k - 1] : 0) + (k > 1 ? h[2] * x[k - 2] : 0) - h[3] * y1 - h[4] * y2;
        y2 = y1;
        y1 = v;
        signal += static_cast<double>(y[k]) * y[k];
        error += (y[k] - v) * (y[k] - v);
    }
    return 10 * std::log10(std::max(signal, 1e-9) / std::max(error, 1e-9));
}

} // namespace kvrtest

#endif
