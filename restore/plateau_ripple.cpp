#include "plateau_ripple.h"

#include <algorithm>
#include <cmath>

namespace restore {

namespace {

constexpr double kDepthBinsPerUnit = 65536;

size_t DepthBin(double depth) {
    const double at = depth * kDepthBinsPerUnit;
    return at >= static_cast<double>(PlateauRipple::kDepthBins - 1) ? PlateauRipple::kDepthBins - 1
                                                                     : static_cast<size_t>(at);
}

}  // namespace

PlateauRipple::PlateauRipple(size_t longestGap, double step) : longestGap_(std::max<size_t>(1, longestGap)), step_(step) {
    for (Side* side : {&positive_, &negative_}) {
        side->pending.reserve(longestGap_);
        side->depths.assign(kDepthBins, 0);
    }
}

void PlateauRipple::Take(Side& side, double y) const {
    if (!std::isfinite(y)) {
        side.open = false;
        return;
    }
    if (!side.seen || y > side.extreme) {
        side.extreme = y;
        side.seen = true;
        side.atExtreme = side.inGaps = 0;
        std::fill(side.depths.begin(), side.depths.begin() + static_cast<std::ptrdiff_t>(side.deepestBin) + 1, 0);
        side.deepestBin = 0;
    }
    const double depth = side.extreme - y;
    if (depth <= step_) {
        if (side.open && side.gap > 0) {
            side.inGaps += side.gap;
            for (const double d : side.pending) {
                const size_t bin = DepthBin(d);
                ++side.depths[bin];
                side.deepestBin = std::max(side.deepestBin, bin);
            }
        }
        ++side.atExtreme;
        side.open = side.extreme > 0;
        side.gap = 0;
        side.pending.clear();
    } else if (side.open) {
        if (side.gap < longestGap_ && depth <= kDeepest * side.extreme) {
            ++side.gap;
            side.pending.push_back(depth);
        } else {
            side.open = false;
        }
    }
}

void PlateauRipple::Feed(const double* samples, size_t count, size_t stride) {
    for (size_t k = 0; k < count; ++k) {
        const double x = samples[k * stride];
        // Far below both extremes, with no gap open: nothing to count.
        if (!positive_.open && !negative_.open && positive_.extreme > 0 && negative_.extreme > 0 &&
            x < (1 - kDeepest) * positive_.extreme && -x < (1 - kDeepest) * negative_.extreme)
            continue;
        Take(positive_, x);
        Take(negative_, -x);
    }
}

RippleVerdict PlateauRipple::Judge(const Side& side) const {
    RippleVerdict verdict;
    if (side.atExtreme < kLeastAtExtreme) return verdict;
    if (!(static_cast<double>(side.inGaps) >= kGapShare * static_cast<double>(side.atExtreme))) return verdict;
    // The least depth that this share of the gap samples lie within.
    const auto within = static_cast<uint64_t>(std::ceil(kDepthQuantile * static_cast<double>(side.inGaps)));
    uint64_t sum = 0;
    size_t bin = 0;
    while (bin < side.deepestBin && (sum += side.depths[bin]) < within) ++bin;
    const double depth = std::min(kDeepest * side.extreme, kWiden * static_cast<double>(bin + 1) / kDepthBinsPerUnit);
    if (!(depth > step_)) return verdict;
    verdict.found = true;
    verdict.depth = depth;
    return verdict;
}

size_t LongestRippleGap(double rate) {
    return std::max<size_t>(3, static_cast<size_t>(std::lround(3.0 * rate / 44100.0)));
}

ClipLevels WithRipple(ClipLevels levels, bool positivePlateau, bool negativePlateau, double highest, double lowest,
                      const RippleVerdict& positive, const RippleVerdict& negative) {
    if (positivePlateau && positive.found && std::isfinite(levels.positive)) {
        levels.positive = std::min(levels.positive, highest - positive.depth);
        levels.positiveRipple = positive.depth;
    }
    if (negativePlateau && negative.found && std::isfinite(levels.negative)) {
        levels.negative = std::max(levels.negative, lowest + negative.depth);
        levels.negativeRipple = negative.depth;
    }
    if (!(levels.negative < levels.positive)) return kUnclipped;
    return levels;
}

ClipLevels FoundLevels(ClipLevels plateau, const PlateauSides& found, LossyVerdict& positiveLossy,
                       LossyVerdict& negativeLossy, double highest, double lowest, const RippleVerdict& positiveRipple,
                       const RippleVerdict& negativeRipple) {
    const ClipLevels levels = WithLossy(plateau, found, positiveLossy, negativeLossy);
    // A side the bump took has no plateau to widen.
    return WithRipple(levels, found.positive && !positiveLossy.clipped, found.negative && !negativeLossy.clipped,
                      highest, lowest, positiveRipple, negativeRipple);
}

}  // namespace restore
