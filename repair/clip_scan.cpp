#include "clip_scan.h"

#include "clip_levels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline bool IsClipped(int16_t s) { return s >= kDetectLevel || s <= -kDetectLevel; }

template <bool Positive>
inline bool ContinuesRun(int16_t s) {
    return Positive ? s >= kDetectLevel : s <= -kDetectLevel;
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

// One bit per sample of samples[i .. i+15], set where the sample is clipped.
inline uint32_t ClippedBits16(const int16_t* p) {
    const __m128i lanes = _mm_packs_epi16(ClippedLanes(Load(p)), ClippedLanes(Load(p + 8)));
    return static_cast<uint32_t>(_mm_movemask_epi8(lanes));
}
#endif

// The one progress position in [i, i + 16).
inline uint32_t PositionIn16(uint32_t i) { return (i + (kProgressInterval - 1)) & ~(kProgressInterval - 1); }

}  // namespace

bool FindClippedSampleReporting(const int16_t* samples, uint32_t from, uint32_t n, const ProgressStep& step,
                                uint32_t* found) {
    static_assert(kProgressInterval == 16, "the windows below hold one progress position each");
    uint32_t i = from;
#if defined(__SSE2__)
    // Quiet music costs one progress call per 16 samples. Making those calls
    // while the samples stream in, rather than in a second loop after a long
    // search, lets the memory traffic hide behind them. Any 16 consecutive
    // positions hold exactly one multiple of 16, so windows need no alignment.
    while (n - i >= 64 && i < n) {
        const uint32_t low = ClippedBits16(samples + i) | ClippedBits16(samples + i + 16) << 16;
        const uint32_t high = ClippedBits16(samples + i + 32) | ClippedBits16(samples + i + 48) << 16;
        const uint32_t q = PositionIn16(i);
        if ((low | high) == 0) {
            if (step.report(step.context, q, n) || step.report(step.context, q + 16, n) ||
                step.report(step.context, q + 32, n) || step.report(step.context, q + 48, n))
                return false;
            i += 64;
            continue;
        }
        // The block ends the stretch: its positions before the clipped sample are still quiet.
        const uint32_t k = i + (low != 0 ? static_cast<uint32_t>(__builtin_ctz(low))
                                         : 32u + static_cast<uint32_t>(__builtin_ctz(high)));
        // 64 bits: near n = 2^32 the step past the last position would wrap.
        for (uint64_t p = q; p < k; p += kProgressInterval)
            if (step.report(step.context, static_cast<uint32_t>(p), n)) return false;
        *found = k;
        return true;
    }
    while (n - i >= 16 && i < n) {
        const unsigned bits = ClippedBits16(samples + i);
        const uint32_t q = PositionIn16(i);
        if (bits == 0) {
            if (step.report(step.context, q, n)) return false;
            i += 16;
            continue;
        }
        const uint32_t k = i + static_cast<uint32_t>(__builtin_ctz(bits));
        if (q < k && step.report(step.context, q, n)) return false;
        *found = k;
        return true;
    }
#endif
    for (; i < n; ++i) {
        if (IsClipped(samples[i])) {
            *found = i;
            return true;
        }
        if ((i & (kProgressInterval - 1)) == 0 && step.report(step.context, i, n)) return false;
    }
    *found = n;
    return true;
}

template <bool Positive>
uint32_t FindRunEnd(const int16_t* samples, uint32_t from, uint32_t n) {
    uint32_t f = from;
#if defined(__SSE2__)
    // Lanes that end the run: below the level for a positive run, above the
    // negated level for a negative one.
    const __m128i level = _mm_set1_epi16(Positive ? kDetectLevel : -kDetectLevel);
    while (n - f >= 8 && f < n) {
        const __m128i v = Load(samples + f);
        const __m128i ends = Positive ? _mm_cmplt_epi16(v, level) : _mm_cmpgt_epi16(v, level);
        if (int mask = _mm_movemask_epi8(ends)) return f + FirstLane(mask);
        f += 8;
    }
#endif
    while (f < n && ContinuesRun<Positive>(samples[f])) ++f;
    return f < n ? f : n;
}

template uint32_t FindRunEnd<true>(const int16_t*, uint32_t, uint32_t);
template uint32_t FindRunEnd<false>(const int16_t*, uint32_t, uint32_t);
