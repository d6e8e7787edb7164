// Rebuilding one confirmed run in place. peak_rebuild.cpp is the portable form,
// x86/peak_rebuild_sse2.cpp the SSE2 one; the build compiles one of them.
#pragma once

#include <cstdint>

// Rewrites samples[i - g .. f + g] as two parabolic arcs through the old anchor
// values that meet at the run's centre at the peak level, then blends the sample
// just outside each end. i and f are the run's bounds after the anchor clamps
// (g <= i < f, f + g < n).
// Positive selects a run at or above +32700 (peak +32766), else at or below -32700.
template <bool Positive>
void RebuildRun(int16_t* samples, uint32_t n, uint32_t i, uint32_t f, uint32_t g);
