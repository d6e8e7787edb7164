// Signals for the tests of clipping that went through a lossy codec: a
// mix-like signal to clip, and the band limit a codec leaves, as a plain FIR.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lossy_signals {

constexpr double kPi = 3.14159265358979323846;

inline double Peak(const std::vector<double>& x) {
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    return peak;
}

// `x` scaled to a peak of `peak`.
inline std::vector<double> Scaled(std::vector<double> x, double peak) {
    const double g = peak / Peak(x);
    for (double& v : x) v *= g;
    return x;
}

// Something like a mix: a few partials whose loudness comes and goes, over a
// softer, duller noise; its histogram falls away towards its peak.
inline std::vector<double> Mix(size_t n, uint32_t seed) {
    uint32_t state = seed;
    std::vector<double> x(n);
    double dull = 0;
    for (size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k);
        double v = 0;
        for (int p = 1; p <= 5; ++p) {
            const double loud = 0.5 + 0.5 * std::sin(2 * kPi * t / (9000.0 + 1700.0 * p + 300.0 * seed) + p);
            v += loud * std::sin(2 * kPi * t * (0.004 + 0.0071 * p + 0.0003 * seed)) / p;
        }
        state = state * 1664525u + 1013904223u;
        dull = 0.8 * dull + 0.2 * (static_cast<double>(state >> 8) / 8388608.0 - 1.0);
        x[k] = v + 0.6 * dull;
    }
    return x;
}

// A windowed-sinc low-pass of `taps` (odd) at `cutoff` of the rate, unit gain
// at DC, Hann window; centred, so the output lines up with the input.
inline std::vector<double> Fir(const std::vector<double>& x, double cutoff, size_t taps) {
    std::vector<double> h(taps);
    const auto mid = static_cast<double>(taps / 2);
    double sum = 0;
    for (size_t j = 0; j < taps; ++j) {
        const double u = static_cast<double>(j) - mid;
        const double sinc = u == 0 ? 2 * cutoff : std::sin(2 * kPi * cutoff * u) / (kPi * u);
        h[j] = sinc * (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(j) / static_cast<double>(taps - 1)));
        sum += h[j];
    }
    std::vector<double> y(x.size(), 0.0);
    for (size_t k = 0; k < x.size(); ++k)
        for (size_t j = 0; j < taps; ++j) {
            const long at = static_cast<long>(k) + static_cast<long>(j) - static_cast<long>(taps / 2);
            if (at >= 0 && at < static_cast<long>(x.size())) y[k] += h[j] / sum * x[static_cast<size_t>(at)];
        }
    return y;
}

}  // namespace lossy_signals
