#include "peak_rebuild.h"

#include "clip_levels.h"
#include "sample_store.h"

namespace {

// One half of the rebuilt peak: a*(x - m)^2 + P, always evaluated in expanded
// form on the absolute buffer index. The rounding of that form grows with the
// square of the index and is part of the defined output, so the operations and
// their order below must stay exactly as they are (no contraction, no rearranging).
struct Arc {
    double a, b, c;
    bool positive;

    Arc(double anchor, double anchorIndex, double m, double peak, bool isPositive) : positive(isPositive) {
        const double span = m - anchorIndex;
        a = ((anchor - peak) / span) / span;
        b = -2.0 * (a * m);
        c = (a * m) * m + peak;
    }

    // The arc's value at x, limited to the peak level on the peak's side only.
    double At(uint32_t x) const {
        const double xd = static_cast<double>(x);
        const double v = (xd * a + b) * xd + c;
        if (positive) return v > kPeakLevel ? kPeakLevel : v;
        return v < -kPeakLevel ? -kPeakLevel : v;
    }

    int16_t SampleAt(uint32_t x) const { return SaturateToSample(TruncateTowardZero(At(x))); }

    // One third of the arc, two thirds of the old sample; +1 for both signs, so
    // the blend is deliberately not symmetric between positive and negative runs.
    int16_t BlendAt(uint32_t x, int16_t old) const {
        const int32_t t = TruncateTowardZero(At(x));
        return SaturateToSample((t + 2 * static_cast<int32_t>(old) + 1) / 3);
    }
};

inline bool LoudEnoughToBlend(int16_t old, bool positive) {
    return positive ? old > kBlendLevel : old < -kBlendLevel;
}

}  // namespace

void RebuildRun(int16_t* samples, uint32_t n, uint32_t i, uint32_t f, uint32_t g, bool positive) {
    const uint32_t left = i - g;
    const uint32_t right = f + g;
    // Halving in 64 bits keeps mid right for selections beyond 2^31 samples.
    const uint32_t mid = static_cast<uint32_t>((static_cast<uint64_t>(i) + f) >> 1);
    const double m = (static_cast<double>(left) + static_cast<double>(right)) * 0.5;
    const double peak = positive ? kPeakLevel : -kPeakLevel;

    // Both anchors are read before this run writes anything.
    const Arc leftArc(samples[left], left, m, peak, positive);
    const Arc rightArc(samples[right], right, m, peak, positive);

    for (uint32_t x = left; x <= mid; ++x) samples[x] = leftArc.SampleAt(x);
    if (left > 0 && LoudEnoughToBlend(samples[left - 1], positive))
        samples[left - 1] = leftArc.BlendAt(left - 1, samples[left - 1]);

    for (uint32_t x = right; x > mid; --x) samples[x] = rightArc.SampleAt(x);
    if (right < n - 1 && LoudEnoughToBlend(samples[right + 1], positive))
        samples[right + 1] = rightArc.BlendAt(right + 1, samples[right + 1]);
}
