// Finding the clip level of a clipped recording that went through a lossy
// codec, prototyped for the benchmark; not part of the product.
//
// Decoding smears each plateau into ripples around the level, so no sample
// sits at it twice; instead the amplitude histogram of a sign piles up in a
// narrow bump near the top, where the histogram of music falls away. The
// bump's mode is taken as the level and its lower half-height edge, less as
// much again as the bump is wide below its mode, as the inner edge of the
// band of unreliable samples: those at or beyond the edge are restored as
// clipped, kept beyond it.
#pragma once

#include <vector>

struct LossyLevel {
    bool found = false;
    double mode = 0;  // where the samples pile up (magnitude)
    double edge = 0;  // inner edge of the unreliable band (magnitude)
};

// For the positive (sign > 0) or negative samples of one channel.
LossyLevel FindLossyLevel(const std::vector<double>& samples, int sign);
