// Signals the restoration tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A fixed linear congruential sequence, uniform in [-1, 1).
inline std::vector<double> Noise(size_t n, uint32_t seed) {
    std::vector<double> x(n);
    for (double& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    }
    return x;
}
