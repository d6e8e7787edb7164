// Rebuilding one confirmed run in place.
#pragma once

#include <cstdint>

// Rewrites samples[i - g .. f + g] as two parabolic arcs through the old anchor
// values that meet at the run's centre at the peak level, then blends the sample
// just outside each end. i and f are the run's bounds after the anchor clamps
// (g <= i < f, f + g < n).
void RebuildRun(int16_t* samples, uint32_t n, uint32_t i, uint32_t f, uint32_t g, bool positive);
