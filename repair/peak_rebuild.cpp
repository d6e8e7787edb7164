// Rebuilding a run one value at a time, for builds without the SSE2 form.
#include "peak_rebuild.h"

#include "peak_rebuild_parts.h"

namespace {

// Both arcs through their anchors with the vertex at (m, peak), and each
// arc's truncated value at the blend sample beside it (left - 1, right + 1;
// meaningless where that sample does not exist).
template <bool Positive>
void MakeArcs(double yLeft, double left, double yRight, double right, double m, double peak, Arc<Positive>& leftArc,
              Arc<Positive>& rightArc, int32_t& leftBlend, int32_t& rightBlend) {
    const double spanLeft = m - left;
    const double aLeft = ((yLeft - peak) / spanLeft) / spanLeft;
    leftArc = {aLeft, -2.0 * (aLeft * m), (aLeft * m) * m + peak};
    const double spanRight = m - right;
    const double aRight = ((yRight - peak) / spanRight) / spanRight;
    rightArc = {aRight, -2.0 * (aRight * m), (aRight * m) * m + peak};
    leftBlend = TruncateTowardZero(leftArc.At(static_cast<uint32_t>(left) - 1));
    rightBlend = TruncateTowardZero(rightArc.At(static_cast<uint32_t>(right) + 1));
}

// Writes arc.SampleAt(x) at every x in from .. from + count - 1, count >= 3,
// and never outside them: the buffer may end right there, and the other half
// lies next to it. The halves read nothing they write, so the order of the
// stores is free.
template <bool Positive>
void StoreArc(int16_t* samples, uint32_t from, uint32_t count, const Arc<Positive>& arc) {
    for (uint32_t k = 0; k < count; ++k) samples[from + k] = arc.SampleAt(from + k);
}

}  // namespace

template <bool Positive>
void RebuildRun(int16_t* samples, uint32_t n, uint32_t i, uint32_t f, uint32_t g) {
    const RebuiltSpan span = SpanOfRun(i, f, g);
    // Both anchors are read before this run writes anything.
    Arc<Positive> leftArc, rightArc;
    int32_t leftBlend, rightBlend;
    MakeArcs(samples[span.left], span.left, samples[span.right], span.right, span.m,
             Positive ? kPeakLevel : -kPeakLevel, leftArc, rightArc, leftBlend, rightBlend);
    StoreArc(samples, span.left, span.mid - span.left + 1, leftArc);
    StoreArc(samples, span.mid + 1, span.right - span.mid, rightArc);
    BlendBeside<Positive>(samples, n, span, leftBlend, rightBlend);
}

template void RebuildRun<true>(int16_t*, uint32_t, uint32_t, uint32_t, uint32_t);
template void RebuildRun<false>(int16_t*, uint32_t, uint32_t, uint32_t, uint32_t);
