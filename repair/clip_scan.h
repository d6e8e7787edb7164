// Searches over the sample array that carry the pass through long stretches
// cheaply. They only read the samples. clip_scan.cpp reads one sample at a
// time, x86/clip_scan_sse2.cpp eight or more at once; the build compiles one of
// them, and both give the same results and the same progress calls.
#pragma once

#include <cstdint>

#include "clip_repair.h"

// The next clipped run: first is its first sample, end one past its last
// (before any clamp), positive its sign.
struct ClippedRun {
    uint32_t first;
    uint32_t end;
    bool positive;
};

// Sets run->first to the first index >= from whose sample is at or beyond the
// detection level of either sign, or n if there is none (end and positive are
// then not set), and makes the progress calls of the quiet positions it
// passes: every multiple of the progress interval in [from, run->first), in
// order. False if a call reported a cancel; *run is then unspecified.
bool FindClippedRun(const int16_t* samples, uint32_t from, uint32_t n, const ProgressStep& step, ClippedRun* run);

// First index >= from whose sample is not at or beyond the detection level
// with the run's sign (Positive: >= 32700, else <= -32700), or n if the run
// reaches the end.
template <bool Positive>
uint32_t FindRunEnd(const int16_t* samples, uint32_t from, uint32_t n);

// True if some sample in samples[first .. last] (inclusive, first <= last) is
// >= level (Positive) or <= level (otherwise).
template <bool Positive>
bool RunReachesLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level);
