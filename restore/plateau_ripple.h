// Ripple inside the plateaus of a side the plateau rule (plateau_rule.h)
// found clipped: clipping that a filter smeared and that was clipped again at
// the rail. A resampler or a lossy codec rings around each plateau it is fed,
// and the second clipping cuts the ringing's crests off at the rail, so inside
// each plateau the samples alternate between the rail and values just below
// it. Those below it are no more reliable than the rail ones: they are the
// troughs of the ringing, not the signal. Left as anchors, they pin the
// rebuilt peak to the level.
//
// Per side (its samples turned so that its extreme is the highest), a sample
// is at the extreme within one step (the format's; exactly, for floats); the
// samples strictly below it that lie between two at the extreme, at most
// `longestGap` apart and none of them deeper than 3 % of the extreme, are the
// gap's. A side has ripple when its samples at the extreme number
// kLeastAtExtreme or more and its gap samples are at least kGapShare of them;
// the ripple's depth is kWiden times the kDepthQuantile of the gap samples'
// depths, at most 3 % of the extreme: the filter rings hardest at a plateau's
// corners, so the samples beside a plateau lie further from the truth than
// those inside it. What this leaves out: hard clipping (its plateaus are
// whole; where music dips out of a plateau and back within a few samples, it
// does so far less often than every other sample); a tone's or a square
// wave's crests (they are whole, or never at one value twice); ripple only
// beside a plateau (a codec's overshoot that did not reach the rail again:
// the lossy rule's, lossy_level.h).
//
// Counted relative to the extreme so far: when a sample moves it out, the
// counts start afresh from that sample (what was at the old extreme is below
// the new one, and a plateau at the rail sits at the extreme for good once
// reached). One sample at a time, so the verdict depends on the samples only,
// never on how they came in blocks. Samples that are not finite end a gap and
// move no extreme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lossy_level.h"
#include "peak_restore.h"

namespace restore {

// One side's verdict, as a magnitude: the restorer's level is the extreme
// less the depth, and the depth is the side's ripple.
struct RippleVerdict {
    bool found = false;
    double depth = 0;
};

class PlateauRipple {
public:
    static constexpr uint64_t kLeastAtExtreme = 64;
    static constexpr double kGapShare = 0.25;
    static constexpr double kDepthQuantile = 0.99;
    static constexpr double kWiden = 4;
    // A gap sample deeper than this share of the extreme is the signal's own.
    static constexpr double kDeepest = 0.03;
    // Depths are counted in bins of 2^-16 of full scale, up to kDepthBins of them.
    static constexpr size_t kDepthBins = 4096;

    // `longestGap`: the most samples in a gap (LongestRippleGap); `step` the
    // format's quantisation step (0 for floats).
    PlateauRipple(size_t longestGap, double step);

    void Feed(const double* samples, size_t count, size_t stride);

    RippleVerdict Positive() const { return Judge(positive_); }
    RippleVerdict Negative() const { return Judge(negative_); }

private:
    struct Side {
        double extreme = 0;
        bool seen = false;
        bool open = false;   // a gap may be under way: an at-extreme sample came, no deep one since
        size_t gap = 0;      // samples below the extreme since the last one at it
        uint64_t atExtreme = 0, inGaps = 0;
        std::vector<double> pending;    // the gap's depths so far
        std::vector<uint64_t> depths;   // gap samples by depth bin
        size_t deepestBin = 0;          // bins past it are empty
    };
    void Take(Side& side, double y) const;
    RippleVerdict Judge(const Side& side) const;

    size_t longestGap_;
    double step_;
    Side positive_, negative_;
};

// The longest gap at `rate`: three samples at 44.1 kHz and below, as long in
// time above it.
size_t LongestRippleGap(double rate);

// The restorer's levels with the ripple of the sides the plateau rule found
// clipped (`levels` their plateau levels, `highest` and `lowest` their
// extremes): each such side with ripple takes the extreme less the depth as its
// level and the depth as its ripple. Other sides stay as they are.
ClipLevels WithRipple(ClipLevels levels, bool positivePlateau, bool negativePlateau, double highest, double lowest,
                      const RippleVerdict& positive, const RippleVerdict& negative);

// A channel's levels from its three detections: the plateau rule's
// (`plateau`, `found`, `highest` and `lowest` its extremes), a lossy bump
// where it outranks them (WithLossy, which clears the verdict of a side it
// does not take), and the ripple inside the plateaus the bump left.
ClipLevels FoundLevels(ClipLevels plateau, const PlateauSides& found, LossyVerdict& positiveLossy,
                       LossyVerdict& negativeLossy, double highest, double lowest, const RippleVerdict& positiveRipple,
                       const RippleVerdict& negativeRipple);

}  // namespace restore
