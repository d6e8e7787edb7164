// Searches over the sample array that carry the pass through long stretches
// cheaply. Both only read; both return an index in [from, n].
#pragma once

#include <cstdint>

// First index >= from whose sample is at or beyond the detection level of
// either sign, or n if there is none.
uint32_t FindClippedSample(const int16_t* samples, uint32_t from, uint32_t n);

// First index >= from whose sample is not at or beyond the detection level
// with the given sign, or n if the run reaches the end.
uint32_t FindRunEnd(const int16_t* samples, uint32_t from, uint32_t n, bool positive);
