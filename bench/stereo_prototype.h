// A stereo model for the restorer, prototyped on whole channels in memory
// with the restorer's framing (offline_restore.h); not part of the product.
//
// In each frame the pair is rotated onto its principal axes (the angle that
// decorrelates the frame's channels), each of the two components gets an
// autoregressive model of its own, and the clipped samples of both channels
// are chosen together to minimise the two components' prediction-error
// energies, each weighted by the inverse of its innovation variance, with
// every clipped sample kept beyond its level. So where one channel is clipped
// and the other is not, the quieter component (for most mixes the side
// signal) carries the reliable channel over into the clipped one.
//
// `choose` decides per frame between that and the channels restored on their
// own: the frame's loudest reliable samples are clipped in play at a lower
// level, both ways restore them, and the one that comes closer to their
// known values restores the frame.
#pragma once

#include <cstddef>
#include <vector>

struct StereoOptions {
    size_t frameLength = 2048;
    size_t order = 128;
    size_t rounds = 3;
    bool choose = true;
    // The quieter component's innovation variance is taken as at least this
    // share of the louder one's, so that a side signal near silence (a mono
    // mix) does not pin the channels to each other.
    double varianceFloor = 0.0;
    bool rotate = true;  // false: each channel its own model, as the restorer (a check of this solver)
    size_t largestSystem = 1200;  // frames with more clipped samples than this: channels on their own
};

std::vector<std::vector<double>> RestoreStereo(const std::vector<std::vector<double>>& clipped, double negative,
                                               double positive, const StereoOptions& options, size_t threads);
