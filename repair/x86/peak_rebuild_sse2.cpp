// Rebuilding a run with the arcs made two lanes and stored four lanes at a time, in SSE2.
#include "peak_rebuild.h"

#include <emmintrin.h>

#include <cstring>

#include "peak_rebuild_parts.h"

namespace {

// Both arcs through their anchors with the vertex at (m, peak), and each
// arc's truncated value at the blend sample beside it (left - 1, right + 1;
// meaningless where that sample does not exist).
template <bool Positive>
void MakeArcs(double yLeft, double left, double yRight, double right, double m, double peak, Arc<Positive>& leftArc,
              Arc<Positive>& rightArc, int32_t& leftBlend, int32_t& rightBlend) {
    // Low lane left, high lane right: the same operations as peak_rebuild.cpp.
    const __m128d span = _mm_sub_pd(_mm_set1_pd(m), _mm_set_pd(right, left));
    const __m128d a = _mm_div_pd(_mm_div_pd(_mm_sub_pd(_mm_set_pd(yRight, yLeft), _mm_set1_pd(peak)), span), span);
    const __m128d am = _mm_mul_pd(a, _mm_set1_pd(m));
    const __m128d b = _mm_mul_pd(_mm_set1_pd(-2.0), am);
    const __m128d c = _mm_add_pd(_mm_mul_pd(am, _mm_set1_pd(m)), _mm_set1_pd(peak));
    leftArc = {_mm_cvtsd_f64(a), _mm_cvtsd_f64(b), _mm_cvtsd_f64(c)};
    rightArc = {_mm_cvtsd_f64(_mm_unpackhi_pd(a, a)), _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)),
                _mm_cvtsd_f64(_mm_unpackhi_pd(c, c))};

    // Both blend values in one go, as TruncateTowardZero(At()) gives them.
    const __m128d x = _mm_add_pd(_mm_set_pd(right, left), _mm_set_pd(1.0, -1.0));
    const __m128d v = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(x, a), b), x), c);
    const __m128d limited =
        Positive ? _mm_min_pd(v, _mm_set1_pd(kPeakLevel)) : _mm_max_pd(v, _mm_set1_pd(-kPeakLevel));
    const __m128d pinned = _mm_min_pd(_mm_max_pd(limited, _mm_set1_pd(-kTruncationPin)), _mm_set1_pd(kTruncationPin));
    const __m128i t = _mm_cvttpd_epi32(pinned);
    leftBlend = _mm_cvtsi128_si32(t);
    rightBlend = _mm_cvtsi128_si32(_mm_srli_si128(t, 4));
}

// Arc::SampleAt for x .. x + 3 at once, as four 16-bit samples in the low 64
// bits. Per lane the same IEEE operations in the same order as At(); min/max
// stand in for the peak limit (no NaN can occur) and the pack saturates to 16
// bits exactly like SaturateToSample. The +/-2^30 pin matters only where the
// conversion would overflow, on the side the peak limit leaves open: there it
// gives 0x80000000, which the pack turns into -32768. Below -2^31 that is the
// pinned result anyway, so positive runs need no pin; above 2^31 it is the
// wrong end, so negative runs pin there.
template <bool Positive>
inline __m128d ArcLanes(const Arc<Positive>& arc, __m128d x) {
    const __m128d v = _mm_add_pd(
        _mm_mul_pd(_mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(arc.a)), _mm_set1_pd(arc.b)), x), _mm_set1_pd(arc.c));
    if (Positive) return _mm_min_pd(v, _mm_set1_pd(kPeakLevel));
    return _mm_min_pd(_mm_max_pd(v, _mm_set1_pd(-kPeakLevel)), _mm_set1_pd(kTruncationPin));
}

template <bool Positive>
inline __m128i ArcQuad(const Arc<Positive>& arc, uint32_t x) {
    // Indices and their small offsets are exact in double.
    const __m128d base = _mm_set1_pd(static_cast<double>(x));
    const __m128i low = _mm_cvttpd_epi32(ArcLanes(arc, _mm_add_pd(base, _mm_set_pd(1.0, 0.0))));
    const __m128i high = _mm_cvttpd_epi32(ArcLanes(arc, _mm_add_pd(base, _mm_set_pd(3.0, 2.0))));
    const __m128i four = _mm_unpacklo_epi64(low, high);
    return _mm_packs_epi32(four, four);
}

// Writes arc.SampleAt(x) at every x in from .. from + count - 1, count >= 3,
// and never outside them: the buffer may end right there, and the other half
// lies next to it. The halves read nothing they write, so the order of the
// stores is free.
template <bool Positive>
void StoreArc(int16_t* samples, uint32_t from, uint32_t count, const Arc<Positive>& arc) {
    if (count >= 4) {
        // Groups of four, the last one pulled back to end at the last sample: a
        // sample stored twice gets the same value twice, and no tail needs a loop.
        uint32_t k = 0;
        do {
            const uint32_t at = from + (k < count - 4 ? k : count - 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(samples + at), ArcQuad(arc, at));
            k += 4;
        } while (k < count);
    } else {
        // Three samples: two overlapping pairs.
        const __m128i quad = ArcQuad(arc, from);
        const int32_t first = _mm_cvtsi128_si32(quad);
        const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(quad, 2));
        std::memcpy(samples + from, &first, sizeof first);
        std::memcpy(samples + from + 1, &last, sizeof last);
    }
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
