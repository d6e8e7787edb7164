// What the user is shown about a restoration: a line per channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pluvex {

// "+1.5", "-0.2" or "0.0": a level in dB with one decimal.
std::string FormatDb(double db);

// What restoring one channel found and did.
struct ChannelRestoration {
    bool levelGiven = false;  // by --clip-level, else found
    bool lossy = false;       // found where a lossy codec's ripple piles up, not at a plateau
    bool positiveClipped = false, negativeClipped = false;
    double positiveLevel = 1, negativeLevel = -1;  // where a clipped side was cut, in [-1, 1] of full scale and beyond
    uint64_t atLevels = 0;   // samples at or beyond a clipped side's level
    uint64_t restored = 0;   // of them, rebuilt beyond what was recorded
    uint64_t nonFinite = 0;  // samples not numbers or infinite: not restored
    double peak = 0;         // largest finite magnitude after restoration, before the gain
};

// "channel 1: clipped at 0.00 and none dBFS (positive and negative), 1234
// samples at the clip levels, 1200 restored, peak +5.31 dBFS, gain -5.4 dB";
// "channel 1: no clipping, peak -6.02 dBFS, gain +0.0 dB"; where the clipping
// went through a lossy codec, "channel 1: clipped before lossy encoding at
// -0.26 and -0.27 dBFS (positive and negative), 5120 samples near the clip
// levels, 4800 restored, ...".
std::string RestoreDetail(size_t channel, const ChannelRestoration& what, double gainDb);

// The warning for a level given by --clip-level that a large share (a fifth)
// of a channel's `frames` samples lie at or beyond; empty otherwise.
std::string LargeShareWarning(size_t channel, const ChannelRestoration& what, uint64_t frames);

}  // namespace pluvex
