// The scan in blocks of SSE2 lanes, and one sample at a time for what is left
// over at the end of the buffer.
#include "clip_scan.h"

#include <emmintrin.h>

#include "clip_levels.h"

namespace {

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

// The one progress position in [i, i + 16).
inline uint32_t PositionIn16(uint32_t i) { return (i + (kProgressInterval - 1)) & ~(kProgressInterval - 1); }

// The block of Width lanes at i holds a clipped sample (a lane of positive or
// negative): makes the progress calls of the quiet positions before it and
// describes the run it starts. False if a call reported a cancel.
template <uint32_t Width>
inline bool RunInBlock(const int16_t* samples, uint32_t i, uint32_t n, uint64_t positive, uint64_t negative,
                       const ProgressStep& step, ClippedRun* run) {
    const uint32_t k = LowestBit(positive | negative);
    const uint32_t first = i + k;
    // 64 bits: near n = 2^32 the step past the last position would wrap.
    for (uint64_t p = PositionIn16(i); p < first; p += kProgressInterval)
        if (step.report(step.context, static_cast<uint32_t>(p), n)) return false;

    // Most runs end in the block they start in: the first lane from k on
    // without the run's sign ends it (lanes shifted in from above are clear).
    constexpr uint64_t kLanes = Width == 64 ? ~uint64_t{0} : (uint64_t{1} << Width) - 1;
    const bool isPositive = ((positive >> k) & 1) != 0;
    const uint64_t ends = (~(isPositive ? positive : negative) & kLanes) >> k;
    run->first = first;
    run->positive = isPositive;
    if (ends != 0)
        run->end = first + LowestBit(ends);
    else
        run->end = isPositive ? FindRunEnd<true>(samples, i + Width, n) : FindRunEnd<false>(samples, i + Width, n);
    return true;
}

}  // namespace

bool FindClippedRun(const int16_t* samples, uint32_t from, uint32_t n, const ProgressStep& step, ClippedRun* run) {
    static_assert(kProgressInterval == 16, "each window of 16 holds one progress position");
    uint32_t i = from;
    // The next run most often starts within a few samples of the last one, so
    // one window of 16 comes first.
    if (n - i >= 16 && i < n) {
        const uint32_t positive = RunBits16<true>(samples + i);
        const uint32_t negative = RunBits16<false>(samples + i);
        if ((positive | negative) != 0) return RunInBlock<16>(samples, i, n, positive, negative, step, run);
        if (step.report(step.context, PositionIn16(i), n)) return false;
        i += 16;
    }
    // Quiet music costs one progress call per 16 samples. Making those calls
    // while the samples stream in, rather than in a second loop after a long
    // search, lets the memory traffic hide behind them. Any 16 consecutive
    // positions hold exactly one multiple of 16, so blocks need no alignment.
    while (n - i >= 64 && i < n) {
        const uint64_t positive = RunBits64<true>(samples + i);
        const uint64_t negative = RunBits64<false>(samples + i);
        if ((positive | negative) != 0) return RunInBlock<64>(samples, i, n, positive, negative, step, run);
        const uint32_t q = PositionIn16(i);
        if (step.report(step.context, q, n) || step.report(step.context, q + 16, n) ||
            step.report(step.context, q + 32, n) || step.report(step.context, q + 48, n))
            return false;
        i += 64;
    }
    while (n - i >= 16 && i < n) {
        const uint32_t positive = RunBits16<true>(samples + i);
        const uint32_t negative = RunBits16<false>(samples + i);
        if ((positive | negative) != 0) return RunInBlock<16>(samples, i, n, positive, negative, step, run);
        if (step.report(step.context, PositionIn16(i), n)) return false;
        i += 16;
    }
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
    // Lanes that end the run: below the level for a positive run, above the
    // negated level for a negative one.
    while (n - f >= 16 && f < n) {
        if (const uint32_t ends = ~RunBits16<Positive>(samples + f) & 0xFFFFu) return f + LowestBit(ends);
        f += 16;
    }
    const __m128i level = _mm_set1_epi16(Positive ? kDetectLevel : -kDetectLevel);
    while (n - f >= 8 && f < n) {
        const __m128i v = Load(samples + f);
        const __m128i ends = Positive ? _mm_cmplt_epi16(v, level) : _mm_cmpgt_epi16(v, level);
        if (int mask = _mm_movemask_epi8(ends)) return f + FirstLane(mask);
        f += 8;
    }
    while (f < n && ContinuesRun<Positive>(samples[f])) ++f;
    return f < n ? f : n;
}

template <bool Positive>
bool RunReachesLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level) {
    uint32_t k = first;
    // A plateau held just below the confirmation level is read to its end.
    const __m128i beyond = _mm_set1_epi16(static_cast<int16_t>(Positive ? level - 1 : level + 1));
    uint64_t left = uint64_t{last} - first + 1;
    for (; left >= 8; left -= 8, k += 8) {
        const __m128i v = Load(samples + k);
        if (_mm_movemask_epi8(Positive ? _mm_cmpgt_epi16(v, beyond) : _mm_cmplt_epi16(v, beyond)) != 0) return true;
    }
    if (left == 0) return false;
    // k stops at last rather than past it, so last = 2^32 - 1 cannot wrap.
    for (;; ++k) {
        if (Positive ? samples[k] >= level : samples[k] <= level) return true;
        if (k == last) return false;
    }
}

template uint32_t FindRunEnd<true>(const int16_t*, uint32_t, uint32_t);
template uint32_t FindRunEnd<false>(const int16_t*, uint32_t, uint32_t);
template bool RunReachesLevel<true>(const int16_t*, uint32_t, uint32_t, int16_t);
template bool RunReachesLevel<false>(const int16_t*, uint32_t, uint32_t, int16_t);
