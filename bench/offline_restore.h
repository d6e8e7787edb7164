// The restorer's framing on a whole channel held in memory, with the solve
// of a frame supplied: the ground for prototypes of what the streaming layer
// does not offer yet (a frame length per cluster of clipped runs, a second
// channel in a solve, a tolerance band around the level).
//
// Frames of `frameLength` a quarter frame apart, the first starting
// frameLength - hop before the signal; only frames that hold a clipped sample
// are solved; each clipped sample's excess over its level is overlap-added
// with a Hann weight, as restore::Restorer does, so that with the frame solve
// of frame_solve.h the output is the restorer's to the bit.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "peak_restore.h"

struct OfflineFrame {
    const double* segment;  // the frame's samples (cut at the channel's ends)
    size_t length;
    size_t first;                 // index of segment[0] in the channel
    size_t offset;                // position of segment[0] in the frame (> 0 before the channel's start)
    std::vector<size_t> clipped;  // indices into segment, increasing
    std::vector<double> level;
    std::vector<char> positive;
};

// Writes the restored value of each clipped sample of the frame to out[k].
using OfflineSolve = std::function<void(const OfflineFrame& frame, double* out)>;

// Frames are solved on `threads` threads; the output does not depend on it.
std::vector<double> RestoreOffline(const std::vector<double>& y, restore::ClipLevels levels, size_t frameLength,
                                   const OfflineSolve& solve, size_t threads);

// The frames RestoreOffline would solve, in order (for solves that look at
// more than one frame or channel at once).
std::vector<OfflineFrame> ClippedFrames(const std::vector<double>& y, restore::ClipLevels levels, size_t frameLength);

// Overlap-adds solved frames (values[f][k] for frames[f].clipped[k]) into the
// restored channel.
std::vector<double> OverlapAdd(const std::vector<double>& y, restore::ClipLevels levels, size_t frameLength,
                               const std::vector<OfflineFrame>& frames, const std::vector<std::vector<double>>& values);
