// Clipped-peak repair on a plain array of 16-bit samples.
//
// The pass knows nothing of a host or an operating system: it is given the
// samples, their count and a progress step, changes the samples in place and
// allocates nothing. It runs on the caller's thread.
#pragma once

#include <cstdint>

// Called with each scan position that is a multiple of 16 (16 <= position <= total),
// in increasing order; returning true stops the pass at once (the user cancelled).
// A null `report` never stops the pass.
struct ProgressStep {
    bool (*report)(void* context, uint32_t position, uint32_t total);
    void* context;
};

// Finds every run of samples at or beyond +/-32700 from index 2 on and rebuilds
// each confirmed run (one sample at or beyond +/-32730) as two parabolic arcs that
// meet at the run's centre at +/-32766, blending the sample just outside each side.
// Requires samples[0 .. n-1] to be valid; n <= 2 leaves everything untouched.
// Computed values outside the 16-bit range are stored saturated.
void RepairClippedPeaks(int16_t* samples, uint32_t n, ProgressStep progressStep);

// True if some sample in samples[first .. last] (inclusive) is >= level when
// level > 0, or <= level when level <= 0; false at once when first > last.
bool RunHitsLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level);
