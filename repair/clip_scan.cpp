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
inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline uint32_t FirstLane(int byteMask) {
    return static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(byteMask))) / 2;
}

// One bit per sample of p[0 .. 15], set where the sample is at or above +32700
// (Positive) or at or below -32700.
template <bool Positive>
inline uint32_t RunBits16(const int16_t* p) {
    const __m128i level = _mm_set1_epi16(Positive ? kDetectLevel - 1 : -(kDetectLevel - 1));
    const __m128i low = Positive ? _mm_cmpgt_epi16(Load(p), level) : _mm_cmplt_epi16(Load(p), level);
    const __m128i high = Positive ? _mm_cmpgt_epi16(Load(p + 8), level) : _mm_cmplt_epi16(Load(p + 8), level);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

template <bool Positive>
inline uint64_t RunBits64(const int16_t* p) {
    const uint32_t low = RunBits16<Positive>(p) | RunBits16<Positive>(p + 16) << 16;
    const uint32_t high = RunBits16<Positive>(p + 32) | RunBits16<Positive>(p + 48) << 16;
    return static_cast<uint64_t>(high) << 32 | low;
}

inline uint32_t LowestBit(uint64_t bits) { return static_cast<uint32_t>(__builtin_ctzll(bits)); }
#endif

// The one progress position in [i, i + 16).
inline uint32_t PositionIn16(uint32_t i) { return (i + (kProgressInterval - 1)) & ~(kProgressInterval - 1); }

}  // namespace

bool FindClippedRun(const int16_t* samples, uint32_t from, uint32_t n, const ProgressStep& step, ClippedRun* run) {
    static_assert(kProgressInterval == 16, "the windows below hold one progress position each");
    uint32_t i = from;
#if defined(__SSE2__)
    // Quiet music costs one progress call per 16 samples. Making those calls
    // while the samples stream in, rather than in a second loop after a long
    // search, lets the memory traffic hide behind them. Any 16 consecutive
    // positions hold exactly one multiple of 16, so blocks need no alignment.
    while (n - i >= 64 && i < n) {
        const uint64_t positive = RunBits64<true>(samples + i);
        const uint64_t negative = RunBits64<false>(samples + i);
        const uint32_t q = PositionIn16(i);
        if ((positive | negative) == 0) {
            if (step.report(step.context, q, n) || step.report(step.context, q + 16, n) ||
                step.report(step.context, q + 32, n) || step.report(step.context, q + 48, n))
                return false;
            i += 64;
            continue;
        }
        // The block ends the stretch: its positions before the clipped sample are still quiet.
        const uint32_t k = LowestBit(positive | negative);
        const uint32_t first = i + k;
        // 64 bits: near n = 2^32 the step past the last position would wrap.
        for (uint64_t p = q; p < first; p += kProgressInterval)
            if (step.report(step.context, static_cast<uint32_t>(p), n)) return false;

        // Most runs end in the block they start in: the first lane from k on
        // without the run's sign ends it (lanes shifted in from above are clear).
        const bool isPositive = ((positive >> k) & 1) != 0;
        const uint64_t ends = ~(isPositive ? positive : negative) >> k;
        run->first = first;
        run->positive = isPositive;
        if (ends != 0)
            run->end = first + LowestBit(ends);
        else
            run->end = isPositive ? FindRunEnd<true>(samples, i + 64, n) : FindRunEnd<false>(samples, i + 64, n);
        return true;
    }
    while (n - i >= 16 && i < n) {
        const uint32_t bits = RunBits16<true>(samples + i) | RunBits16<false>(samples + i);
        const uint32_t q = PositionIn16(i);
        if (bits == 0) {
            if (step.report(step.context, q, n)) return false;
            i += 16;
            continue;
        }
        i += static_cast<uint32_t>(__builtin_ctz(bits));
        if (q < i && step.report(step.context, q, n)) return false;
        break;
    }
#endif
    for (; i < n; ++i) {
        if (IsClipped(samples[i])) break;
        if ((i & (kProgressInterval - 1)) == 0 && step.report(step.context, i, n)) return false;
    }
    run->first = i;
    if (i < n) {
        run->positive = samples[i] > 0;
        run->end = run->positive ? FindRunEnd<true>(samples, i + 1, n) : FindRunEnd<false>(samples, i + 1, n);
    }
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
