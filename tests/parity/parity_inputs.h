// Deterministic inputs shared by the native writer of expected results and the
// Wine test of Pluvex.xfm. Integer arithmetic only: the two builds link different
// C runtimes, so nothing here may depend on a math library.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace parity {

struct Case {
    const char* name;
    uint32_t n;            // samples in the selection
    uint32_t seed;
    uint32_t peakEvery;    // mean distance between peaks, in samples
    uint32_t cancelAt;     // 0: never; else the host cancels at the first progress position >= this
};

// The long case is where x87 precision or a fused multiply-add would show: the
// arcs are evaluated at buffer indices in the tens of millions.
inline const Case kCases[] = {
    {"one", 1, 11, 1, 0},
    {"two", 2, 12, 1, 0},
    {"three", 3, 13, 1, 0},
    {"short", 31, 14, 8, 0},
    {"dense", 4096, 15, 12, 0},
    {"sparse", 65543, 16, 900, 0},
    {"cancelled", 100000, 17, 300, 50000},
    {"long", 20000003, 18, 2500, 0},
};

inline const Case& Find(const char* name) {
    for (const Case& c : kCases)
        if (std::strcmp(c.name, name) == 0) return c;
    return kCases[0];
}

class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    // Uniform enough in [0, bound) for test signals.
    uint32_t Below(uint32_t bound) { return Next() % bound; }

private:
    uint32_t state_;
};

inline int16_t Clamp16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// A wandering quiet signal with flat-topped peaks of both signs: some clipped
// hard at full scale, some flattened a little below it (stuck near full scale
// with jitter), some only grazing the detection level, some landing right next
// to a peak of the other sign so that an anchor sits at the opposite full scale.
inline std::vector<int16_t> MakeInput(const Case& c) {
    std::vector<int16_t> s(c.n);
    Lcg rng(c.seed);
    int32_t base = 0;
    uint32_t x = 0;
    while (x < c.n) {
        const uint32_t gap = c.peakEvery > 1 ? rng.Below(c.peakEvery) : 0;
        for (uint32_t k = 0; k < gap && x < c.n; ++k, ++x) {
            base += static_cast<int32_t>(rng.Below(2001)) - 1000;
            base = base > 20000 ? 20000 : base < -20000 ? -20000 : base;
            s[x] = static_cast<int16_t>(base);
        }
        const int32_t sign = (rng.Next() & 1) ? 1 : -1;
        const int32_t half = 1 + static_cast<int32_t>(rng.Below(40));
        const uint32_t kind = rng.Below(8);
        const int32_t height = 30000 + static_cast<int32_t>(rng.Below(20000));
        const int32_t ceiling = kind == 0 ? 32700 + static_cast<int32_t>(rng.Below(30))  // grazes only
                              : kind == 1 ? 32730 + static_cast<int32_t>(rng.Below(37))
                                          : 32767;
        for (int32_t d = -half; d <= half && x < c.n; ++d, ++x) {
            // Parabolic bump: height at the centre, 0 at +-(half + 1).
            const int64_t w = static_cast<int64_t>(half + 1) * (half + 1);
            int32_t v = static_cast<int32_t>(height * (w - static_cast<int64_t>(d) * d) / w);
            if (v > ceiling) v = ceiling - static_cast<int32_t>(rng.Below(kind == 1 ? 3 : 1));
            s[x] = Clamp16(sign * v - (sign < 0 && v >= 32767 ? 1 : 0));
        }
        if (kind == 7) {
            // The other full scale right after the peak.
            const uint32_t count = 1 + rng.Below(6);
            for (uint32_t k = 0; k < count && x < c.n; ++k, ++x) s[x] = sign > 0 ? -32768 : 32767;
        }
    }
    return s;
}

}  // namespace parity
