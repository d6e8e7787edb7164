#include "clip_repair.h"

#include "clip_levels.h"
#include "clip_scan.h"
#include "peak_rebuild.h"

namespace {

bool NeverCancel(void*, uint32_t, uint32_t) { return false; }

// Handles the run (rebuilding it if it is confirmed) and returns the scan
// position after it, R + 1. The sign is a template argument so that each run
// decides it once.
template <bool Positive>
uint32_t RepairRun(int16_t* samples, uint32_t n, const ClippedRun& run) {
    uint32_t i = run.first;
    uint32_t f = run.end;
    const uint32_t g = MarginForRunLength(f - i);

    // Keep both anchors inside the buffer.
    if (f >= n - g) f = n - g - 1;
    if (i < g) i = g;

    if (f > i && RunReachesLevel<Positive>(samples, i, f, Positive ? kConfirmLevel : -kConfirmLevel))
        RebuildRun<Positive>(samples, n, i, f, g);
    return f + g + 1;
}

}  // namespace

bool RunHitsLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level) {
    if (first > last) return false;
    return level > 0 ? RunReachesLevel<true>(samples, first, last, level)
                     : RunReachesLevel<false>(samples, first, last, level);
}

void RepairClippedPeaks(int16_t* samples, uint32_t n, ProgressStep progressStep) {
    if (n <= 2) return;
    if (progressStep.report == nullptr) progressStep.report = NeverCancel;

    uint32_t i = kFirstScanIndex;
    for (;;) {
        // Every sample before the next clipped one is a scan position of its own.
        ClippedRun run;
        if (!FindClippedRun(samples, i, n, progressStep, &run)) return;
        if (run.first >= n) return;

        const uint32_t p = run.positive ? RepairRun<true>(samples, n, run) : RepairRun<false>(samples, n, run);
        if ((p & (kProgressInterval - 1)) == 0 && progressStep.report(progressStep.context, p, n)) return;
        // p <= n, so testing p against n - 1 keeps the next index from wrapping.
        if (p >= n - 1) return;
        i = p + 1;
    }
}
