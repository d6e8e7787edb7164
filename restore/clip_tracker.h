// The clip levels of a stream found as it comes, in one sweep: at every sample,
// each side's level is what the whole-input detection (clip_detection.h)
// finds on the stream so far, by the same plateau rule (plateau_rule.h). So a
// real-time host gets the command line's levels once the stream has shown its
// clipping, and the command line gets its levels in one pass over INPUT.
//
// Per side, the extreme so far and the resolution (the format's step, or the
// samples' own if coarser) give the level; a plateau rule judges the runs at
// it, and a pile counts the samples just below it (which moves with it). Since samples at a level may become runs at the next one up (one step
// further out), the side also judges that level from the start, so that when
// the extreme moves out by a step its history is whole; when it moves further,
// nothing earlier was at the new level. A resolution that turns finer
// mid-stream starts the judging afresh. Samples that are not finite are at no
// level and move no extreme.
//
// Pure and allocation-free; one sample frame at a time, so the levels at any
// sample depend only on the samples before it, never on how they came in
// blocks.
#pragma once

#include <cstdint>

#include "peak_restore.h"
#include "plateau_rule.h"

namespace restore {

class ClipTracker {
public:
    // `step`: the format's quantisation step (2^-(bits-1) for integers, 0 for
    // floats or unknown).
    explicit ClipTracker(double step = 0) : step_(step) { Reset(); }

    // The next sample frame: `high` the largest of its channels, `low` the
    // smallest (for one channel, the sample twice). Returns true when Levels()
    // changed with it.
    bool Take(double high, double low);
    // One channel's samples x[0..count), each as Take(x, x) would take it.
    void TakeChannel(const double* x, size_t count);

    // The levels for the samples after the last one taken, on the runs judged
    // so far: infinite on a side not (yet) found clipped; negative < positive.
    ClipLevels Levels() const { return levels_; }
    // The verdict at the end of a stream, its last runs judged on what there is.
    bool PositiveClipped() const { return positive_.at.Clipped() || positive_.pile.Piled(); }
    bool NegativeClipped() const { return negative_.at.Clipped() || negative_.pile.Piled(); }
    // Runs at the level that count as plateaus, per side, at the end of a stream.
    uint64_t PositivePlateaus() const { return positive_.at.Plateaus(); }
    uint64_t NegativePlateaus() const { return negative_.at.Plateaus(); }
    ClipLevels FinalLevels() const;
    double Highest() const { return positive_.seen ? positive_.extreme : 0; }
    double Lowest() const { return negative_.seen ? -negative_.extreme : 0; }
    double Resolution() const;
    uint64_t NonFinite() const { return nonFinite_; }

    // Forgets the stream.
    void Reset();

private:
    struct Side {
        double extreme = 0;  // as turned: the positive side as is, the negative one negated
        bool seen = false;
        PlateauSide at;      // the level at the extreme
        PlateauSide above;   // the level one step out
        LevelPile pile;      // the samples just below the extreme
    };
    void Feed(Side& side, double y, bool restart);
    // Whether a stretch whose extremes are `high` and `low` can pass the sides
    // untouched: far below every level, changing no resolution.
    bool Quiet(double high, double low) const;
    double LevelOf(const Side& side) const;

    double step_;
    Side positive_, negative_;
    int finest_ = 0;  // exponent of the finest bit any sample uses, once one is nonzero
    bool anyBits_ = false;
    double resolution_ = 0;
    uint64_t nonFinite_ = 0;
    ClipLevels levels_{};
};

}  // namespace restore
