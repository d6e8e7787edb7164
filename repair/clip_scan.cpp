#include "clip_scan.h"

#include "clip_levels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool IsClipped(int16_t s) { return s >= kDetectLevel || s <= -kDetectLevel; }

inline bool ContinuesRun(int16_t s, bool positive) {
    return positive ? s >= kDetectLevel : s <= -kDetectLevel;
}

#if defined(__SSE2__)
// Lanes set where the sample is at or beyond the detection level of either sign.
inline __m128i ClippedLanes(__m128i v) {
    const __m128i above = _mm_set1_epi16(kDetectLevel - 1);
    const __m128i below = _mm_set1_epi16(-(kDetectLevel - 1));
    return _mm_or_si128(_mm_cmpgt_epi16(v, above), _mm_cmplt_epi16(v, below));
}

inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline uint32_t FirstLane(int byteMask) {
    return static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(byteMask))) / 2;
}
#endif

}  // namespace

uint32_t FindClippedSample(const int16_t* samples, uint32_t from, uint32_t n) {
    uint32_t i = from;
#if defined(__SSE2__)
    // Four vectors a step: the common case is a long quiet stretch, where the
    // loop should cost no more than streaming the memory through.
    while (n - i >= 32 && i < n) {
        const __m128i c0 = ClippedLanes(Load(samples + i));
        const __m128i c1 = ClippedLanes(Load(samples + i + 8));
        const __m128i c2 = ClippedLanes(Load(samples + i + 16));
        const __m128i c3 = ClippedLanes(Load(samples + i + 24));
        const __m128i any = _mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3));
        if (_mm_movemask_epi8(any) != 0) {
            if (int mask = _mm_movemask_epi8(c0)) return i + FirstLane(mask);
            if (int mask = _mm_movemask_epi8(c1)) return i + 8 + FirstLane(mask);
            if (int mask = _mm_movemask_epi8(c2)) return i + 16 + FirstLane(mask);
            return i + 24 + FirstLane(_mm_movemask_epi8(c3));
        }
        i += 32;
    }
    while (n - i >= 8 && i < n) {
        if (int mask = _mm_movemask_epi8(ClippedLanes(Load(samples + i)))) return i + FirstLane(mask);
        i += 8;
    }
#endif
    while (i < n && !IsClipped(samples[i])) ++i;
    return i < n ? i : n;
}

uint32_t FindRunEnd(const int16_t* samples, uint32_t from, uint32_t n, bool positive) {
    uint32_t f = from;
#if defined(__SSE2__)
    // Lanes that end the run: below the level for a positive run, above the
    // negated level for a negative one.
    const __m128i level = _mm_set1_epi16(positive ? kDetectLevel : -kDetectLevel);
    while (n - f >= 8 && f < n) {
        const __m128i v = Load(samples + f);
        const __m128i ends = positive ? _mm_cmplt_epi16(v, level) : _mm_cmpgt_epi16(v, level);
        if (int mask = _mm_movemask_epi8(ends)) return f + FirstLane(mask);
        f += 8;
    }
#endif
    while (f < n && ContinuesRun(samples[f], positive)) ++f;
    return f < n ? f : n;
}
