// The parts of rebuilding a run that its two forms share: peak_rebuild.cpp,
// portable, and x86/peak_rebuild_sse2.cpp, which makes and stores the arcs in
// SSE2 lanes. The build compiles one of them, and both give the same bits.
#pragma once

#include <cstdint>

#include "clip_levels.h"
#include "sample_store.h"

// One half of the rebuilt peak: a*(x - m)^2 + P, always evaluated in expanded
// form on the absolute buffer index. The rounding of that form grows with the
// square of the index and is part of the defined output, so the operations and
// their order must stay exactly as written (no contraction, no rearranging),
// in the scalar code and in every vector lane alike.
template <bool Positive>
struct Arc {
    double a, b, c;

    // The arc's value at x, limited to the peak level on the peak's side only.
    double At(uint32_t x) const {
        const double xd = static_cast<double>(x);
        const double v = (xd * a + b) * xd + c;
        if (Positive) return v > kPeakLevel ? kPeakLevel : v;
        return v < -kPeakLevel ? -kPeakLevel : v;
    }

    int16_t SampleAt(uint32_t x) const { return SaturateToSample(TruncateTowardZero(At(x))); }
};

// The stretch a run's arcs rewrite: the left arc from its anchor at left up to
// mid, the right one from mid + 1 to its anchor at right, meeting at m.
struct RebuiltSpan {
    uint32_t left, mid, right;
    double m;
};

// For the run's bounds i and f after the anchor clamps and its margin g.
// mid >= i = left + g and right = f + g > mid + g, so each half holds at least
// three samples.
inline RebuiltSpan SpanOfRun(uint32_t i, uint32_t f, uint32_t g) {
    const uint32_t left = i - g;
    const uint32_t right = f + g;
    // Halving in 64 bits keeps mid right for selections beyond 2^31 samples.
    const uint32_t mid = static_cast<uint32_t>((static_cast<uint64_t>(i) + f) >> 1);
    return {left, mid, right, (static_cast<double>(left) + static_cast<double>(right)) * 0.5};
}

// One third of the arc's truncated value t, two thirds of the old sample; +1
// for both signs, so the blend is deliberately not symmetric between positive
// and negative runs.
inline int16_t Blend(int32_t t, int16_t old) { return SaturateToSample((t + 2 * static_cast<int32_t>(old) + 1) / 3); }

template <bool Positive>
inline bool LoudEnoughToBlend(int16_t old) {
    return Positive ? old > kBlendLevel : old < -kBlendLevel;
}

// Blends the sample just outside each end of the span, where there is one,
// given each arc's truncated value there.
template <bool Positive>
inline void BlendBeside(int16_t* samples, uint32_t n, const RebuiltSpan& span, int32_t leftBlend, int32_t rightBlend) {
    // Whether a neighbour is loud enough is anyone's guess, so the blend is
    // always computed and the old value stored back when it is not.
    if (span.left > 0) {
        const int16_t old = samples[span.left - 1];
        samples[span.left - 1] = LoudEnoughToBlend<Positive>(old) ? Blend(leftBlend, old) : old;
    }
    if (span.right < n - 1) {
        const int16_t old = samples[span.right + 1];
        samples[span.right + 1] = LoudEnoughToBlend<Positive>(old) ? Blend(rightBlend, old) : old;
    }
}
