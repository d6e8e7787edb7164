#include "clip_tracker.h"

#include <cmath>
#include <limits>

#include "sample_bits.h"

namespace restore {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

void ClipTracker::Reset() {
    positive_ = Side{};
    negative_ = Side{};
    finest_ = 0;
    anyBits_ = false;
    resolution_ = step_;
    nonFinite_ = 0;
    levels_ = kUnclipped;
}

double ClipTracker::Resolution() const { return resolution_; }

// `y` is the sample as the side sees it; `restart`: the resolution changed.
void ClipTracker::Feed(Side& side, double y, bool restart) {
    if (std::isfinite(y)) {
        const double r = Resolution();
        const bool first = !side.seen;
        if (first || y > side.extreme || restart) {
            const double extreme = first || y > side.extreme ? y : side.extreme;
            // One step out: the side judging that level takes over with its
            // whole history. Further out, or afresh: nothing before was at it.
            if (!first && !restart && extreme == side.extreme + r && side.above.Enabled()) {
                side.at = side.above;
            } else if (extreme > 0) {
                side.at.Restart(extreme, r);
            }
            if (extreme > 0) {
                side.above = side.at;
                side.above.Restart(extreme + r, r);
                if (!side.pile.Enabled() || restart)
                    side.pile.Set(extreme, PileWidth(r));
                else
                    side.pile.MoveTo(extreme);
            }
            side.extreme = extreme;
            side.seen = true;
        }
    }
    side.at.Feed(y);
    side.above.Feed(y);
    side.pile.Feed(y);
}

double ClipTracker::LevelOf(const Side& side) const {
    return side.at.Enabled() && (side.at.ClippedSoFar() || side.pile.Piled()) ? side.extreme - Resolution() : kInfinity;
}

ClipLevels ClipTracker::FinalLevels() const {
    const double r = Resolution();
    ClipLevels levels{NegativeClipped() ? -negative_.extreme + r : -kInfinity,
                      PositiveClipped() ? positive_.extreme - r : kInfinity};
    if (!(levels.negative < levels.positive)) levels = kUnclipped;
    return levels;
}

bool ClipTracker::Take(double high, double low) {
    bool restart = false;
    if (!std::isfinite(high) || !std::isfinite(low)) ++nonFinite_;
    for (const double x : {high, low}) {
        if (!std::isfinite(x) || x == 0) continue;
        const int bit = LowestBit(x);
        if (!anyBits_ || bit < finest_) {
            // Finer samples than any before: the levels' resolution may change.
            const double before = resolution_;
            finest_ = anyBits_ ? std::min(finest_, bit) : bit;
            anyBits_ = true;
            resolution_ = std::max(step_, std::ldexp(1.0, finest_));
            restart = restart || resolution_ != before;
        }
    }
    Feed(positive_, high, restart);
    Feed(negative_, -low, restart);
    // The levels change only where a side's verdict can: mostly they stand.
    ClipLevels next{-LevelOf(negative_), LevelOf(positive_)};
    // Levels that meet or cross (a stream that sits at one value) say nothing.
    if (!(next.negative < next.positive)) next = kUnclipped;
    const bool changed = next.negative != levels_.negative || next.positive != levels_.positive;
    levels_ = next;
    return changed;
}

}  // namespace restore

namespace restore {

bool ClipTracker::Quiet(double high, double low) const {
    auto below = [this](const Side& side, double y) {
        return side.seen && side.at.Idle() && side.above.Idle() && y < side.pile.Floor() &&
               (side.pile.Enabled() || y <= side.extreme - Resolution());
    };
    return below(positive_, high) && below(negative_, -low);
}

void ClipTracker::TakeChannel(const double* x, size_t count) {
    // Most of a channel lies far below its levels: such stretches need only
    // their extremes and their finest bit looked at.
    constexpr size_t kStretch = 64;
    for (size_t at = 0; at < count;) {
        const size_t n = std::min(kStretch, count - at);
        const double* y = x + at;
        double high = y[0], low = y[0];
        bool finite = true;
        int finest = anyBits_ ? finest_ : 1 << 20;
        for (size_t k = 0; k < n; ++k) {
            high = std::max(high, y[k]);
            low = std::min(low, y[k]);
            finite = finite && std::isfinite(y[k]);
        }
        if (finite && resolution_ != step_)
            for (size_t k = 0; k < n; ++k)
                if (y[k] != 0) finest = std::min(finest, LowestBit(y[k]));
        if (finite && (resolution_ == step_ || (anyBits_ && finest >= finest_)) && Quiet(high, low)) {
            positive_.at.Skip(y, n, 1);
            positive_.above.Skip(y, n, 1);
            positive_.pile.Skip(y[n - 1]);
            negative_.at.Skip(y, n, -1);
            negative_.above.Skip(y, n, -1);
            negative_.pile.Skip(-y[n - 1]);
        } else {
            for (size_t k = 0; k < n; ++k) Take(y[k], y[k]);
        }
        at += n;
    }
}

}  // namespace restore
