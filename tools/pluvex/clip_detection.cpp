#include "clip_detection.h"

#include <algorithm>

namespace pluvex {

namespace {

// A plateau: a run of three, a few runs of two, or many single hits. An
// unclipped peak reaches its extreme once, or twice in a row by chance.
constexpr uint64_t kLongRun = 3;
constexpr uint64_t kPairs = 4;
constexpr uint64_t kHits = 32;

}  // namespace

void ClipDetector::Extremes(const double* samples, size_t count, size_t stride) {
    for (size_t k = 0; k < count; ++k) {
        const double x = samples[k * stride];
        if (x != x) continue;  // not a number: neither extreme
        highest_ = std::max(highest_, x);
        lowest_ = std::min(lowest_, x);
        seen_ = true;
    }
}

void ClipDetector::Count(Side& side, bool at) {
    if (at) {
        ++side.hits;
        if (++side.run == 2) ++side.pairs;
        side.longest = std::max(side.longest, side.run);
    } else {
        side.run = 0;
    }
}

void ClipDetector::Plateaus(const double* samples, size_t count, size_t stride) {
    if (!seen_) return;
    const double high = PositiveLevel(), low = NegativeLevel();
    for (size_t k = 0; k < count; ++k) {
        const double x = samples[k * stride];
        Count(positive_, x >= high && highest_ > 0);
        Count(negative_, x <= low && lowest_ < 0);
    }
}

bool ClipDetector::Clipped(const Side& side) {
    return side.longest >= kLongRun || side.pairs >= kPairs || side.hits >= kHits;
}

}  // namespace pluvex
