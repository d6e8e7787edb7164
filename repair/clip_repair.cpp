#include "clip_repair.h"

#include "clip_levels.h"
#include "clip_scan.h"
#include "peak_rebuild.h"

namespace {

bool NeverCancel(void*, uint32_t, uint32_t) { return false; }

// Reports every multiple of the progress interval in [from, to); true if cancelled.
inline bool ReportStretch(const ProgressStep& step, uint32_t from, uint32_t to, uint32_t n) {
    constexpr uint32_t kMask = kProgressInterval - 1;
    for (uint64_t q = (static_cast<uint64_t>(from) + kMask) & ~static_cast<uint64_t>(kMask); q < to;
         q += kProgressInterval) {
        if (step.report(step.context, static_cast<uint32_t>(q), n)) return true;
    }
    return false;
}

}  // namespace

bool RunHitsLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level) {
    if (first > last) return false;
    for (uint32_t k = first;; ++k) {
        if (level > 0 ? samples[k] >= level : samples[k] <= level) return true;
        if (k == last) return false;
    }
}

void RepairClippedPeaks(int16_t* samples, uint32_t n, ProgressStep progressStep) {
    if (n <= 2) return;
    if (progressStep.report == nullptr) progressStep.report = NeverCancel;

    uint32_t i = kFirstScanIndex;
    for (;;) {
        // Every sample before the next clipped one is a scan position of its own.
        // Reading ahead changes nothing, so the search runs first and the
        // positions it passed are reported afterwards, in order.
        const uint32_t start = FindClippedSample(samples, i, n);
        if (ReportStretch(progressStep, i, start, n)) return;
        if (start >= n) return;

        const bool positive = samples[start] > 0;
        uint32_t first = start;
        uint32_t f = FindRunEnd(samples, start + 1, n, positive);
        const uint32_t g = MarginForRunLength(f - first);

        // Keep both anchors inside the buffer.
        if (f >= n - g) f = n - g - 1;
        if (first < g) first = g;

        if (f > first && RunHitsLevel(samples, first, f, positive ? kConfirmLevel : -kConfirmLevel))
            RebuildRun(samples, n, first, f, g, positive);

        const uint32_t p = f + g + 1;
        if ((p & (kProgressInterval - 1)) == 0 && progressStep.report(progressStep.context, p, n)) return;
        // p <= n, so testing p against n - 1 keeps the next index from wrapping.
        if (p >= n - 1) return;
        i = p + 1;
    }
}
