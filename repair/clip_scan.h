// Searches over the sample array that carry the pass through long stretches
// cheaply. They only read the samples; each finds an index in [from, n].
#pragma once

#include <cstdint>

#include "clip_repair.h"

// Sets *found to the first index >= from whose sample is at or beyond the
// detection level of either sign, or n if there is none, and makes the progress
// calls of the quiet positions it passes: every multiple of the progress
// interval in [from, *found), in order. False if a call reported a cancel;
// *found is then unspecified.
bool FindClippedSampleReporting(const int16_t* samples, uint32_t from, uint32_t n, const ProgressStep& step,
                                uint32_t* found);

// First index >= from whose sample is not at or beyond the detection level
// with the run's sign (Positive: >= 32700, else <= -32700), or n if the run
// reaches the end.
template <bool Positive>
uint32_t FindRunEnd(const int16_t* samples, uint32_t from, uint32_t n);
