// Deterministic music-like test signals for the repair benchmark.
#pragma once

#include <cstdint>
#include <vector>

struct MusicSignal {
    std::vector<int16_t> samples;
    double clippedFraction;  // share of samples at or beyond +/-32700
};

// Ten minutes of a 44.1 kHz mix (chords, kick, snare, noise, louder and quieter
// sections), amplified so that `clippedFraction` of the samples end up at or
// beyond the detection level, then hard-clipped at the 16-bit rails. A few
// sections are limited just below the rail instead, giving plateaus that are
// detected but not confirmed. The same seed always gives the same samples.
MusicSignal MakeMusicSignal(uint32_t seed, double clippedFraction, uint32_t length = 44100u * 600u);
