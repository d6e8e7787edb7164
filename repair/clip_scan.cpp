// The scan one sample at a time, for builds without the SSE2 form.
#include "clip_scan.h"

#include "clip_levels.h"

bool FindClippedRun(const int16_t* samples, uint32_t from, uint32_t n, const ProgressStep& step, ClippedRun* run) {
    uint32_t i = from;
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
    while (f < n && ContinuesRun<Positive>(samples[f])) ++f;
    return f < n ? f : n;
}

template <bool Positive>
bool RunReachesLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level) {
    // k stops at last rather than past it, so last = 2^32 - 1 cannot wrap.
    for (uint32_t k = first;; ++k) {
        if (Positive ? samples[k] >= level : samples[k] <= level) return true;
        if (k == last) return false;
    }
}

template uint32_t FindRunEnd<true>(const int16_t*, uint32_t, uint32_t);
template uint32_t FindRunEnd<false>(const int16_t*, uint32_t, uint32_t);
template bool RunReachesLevel<true>(const int16_t*, uint32_t, uint32_t, int16_t);
template bool RunReachesLevel<false>(const int16_t*, uint32_t, uint32_t, int16_t);
