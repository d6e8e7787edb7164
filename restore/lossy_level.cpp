#include "lossy_level.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace restore {

namespace {

// The judged histogram: kCoarse bins over [0, peak], smoothed kSmooth either side.
constexpr size_t kCoarse = 400;
constexpr size_t kSmooth = 2;
// The bump lies in the top 40 % (Opus at 128 kb/s rings up to a third past
// the level); the bin it is compared with a tenth of the peak below its
// mode. MP3 at 192 kb/s piles up two to five times over, Opus at 128 kb/s
// one and a quarter to two.
constexpr size_t kTop = kCoarse - 2 * kCoarse / 5;
constexpr size_t kBelow = kCoarse / 10;
constexpr size_t kPeakReach = 4;
constexpr double kPileUp = 1.25;
// Ripple above: the bump's upper half-height edge this many bins (2 %) below
// the peak or more, and this share of the bump's samples beyond that edge.
constexpr size_t kAbove = 4;
constexpr double kBeyondShare = 0.05;
// A short period's tone takes a few values only, and may pile up on one of
// them below its peak: the bump and the ripple beyond it each spread over at
// least this many of the fine bins.
constexpr double kSpread = 16;
// The top bins (1 % of the peak) hold at most this share of what the bump's
// bins hold on average: MP3 and Opus leave under 6 %, a tone with a quieter
// second one 14 % or more.
constexpr size_t kTail = 4;
constexpr double kTailShare = 0.1;
// Fewer samples than this in the bump are no evidence.
constexpr double kLeastBump = 200;
// The band reaches this share of the level below it at least, and at most
// this one; the ripple is this share of the level. Measured on mastered
// music through MP3 at 192 kb/s and Opus at 128 kb/s: MP3's narrow bump
// gains 1.3 dB more from a band twice as wide as its own, Opus's wide one
// less from wider than it; 3 % of the level is the ripple both restore best
// with (their bumps' own widths above the mode are less for MP3, more for Opus).
constexpr double kNarrowest = 0.12;
constexpr double kWidest = 0.15;
constexpr double kRipple = 0.03;
// A full-scale peak is a rail that cut the ripple off when kLeastCut samples
// or more sit exactly at it, kPileOver times what a fine bin of the
// kPileReach just below it holds on average. Measured on the mastered-music
// set through MP3 at 192 kb/s, decoded to 16 bits and clipped at +3 to +10
// dB: its mode 0.96 to 0.97 of the rail (MP3 rings to 9 % past the level);
// the rail holds 0.2 % to 30 % of the bump's samples, a tone with a quieter
// second one clipped by 0.4 dB or more 48 % or more.
constexpr uint64_t kLeastCut = 8;
constexpr size_t kPileReach = 32;
constexpr double kPileOver = 4;
constexpr double kRailReach = 1.1;
constexpr double kRailShare = 0.4;
// A plateau found at the rail yields to the bump when its runs are at most
// this share of the bump's samples: 0.9 % at most through MP3, 6 % or more
// for the clipped two tones.
constexpr double kRunShare = 0.02;
// Opus at 128 kb/s rings so far past a level at full scale that the rail cuts
// the bump's upper half off: its mode then lies within this many bins (2.5 %)
// of the peak, and the rail takes the place of the ripple beyond it. Measured
// on the mastered-music set decoded to 16 bits: modes 0.95 to 0.999 of the
// rail; hard clipping of music never rises towards its rail (its modes in the
// top 40 % at the lowest bin, 0.65 of the peak at most).
// Ringing about the level leaves about as much above the mode as below it:
// the rail holds 0.5 to 1.6 times the bump's samples there, where a tone
// whose crests the rail cut (a quieter fast one on it breaking the plateaus
// up) holds 2.8 times or more.
constexpr size_t kCutReach = 10;
constexpr double kCutShare = 2;

size_t FineBin(double magnitude) {
    const double at = magnitude * static_cast<double>(LossyLevel::kBinsPerUnit);
    return at >= static_cast<double>(LossyLevel::kBins - 1) ? LossyLevel::kBins - 1 : static_cast<size_t>(at);
}

}  // namespace

bool LossyVerdict::OutranksPlateau(uint64_t runs) const {
    return clipped && cut > 0 && static_cast<double>(runs) <= kRunShare * bump;
}

LossyLevel::LossyLevel() {
    positive_.bins.assign(kBins, 0);
    negative_.bins.assign(kBins, 0);
}

void LossyLevel::Feed(const double* samples, size_t count, size_t stride) {
    for (size_t k = 0; k < count; ++k) {
        const double x = samples[k * stride];
        if (!std::isfinite(x) || x == 0) continue;
        Side& side = x > 0 ? positive_ : negative_;
        const double m = std::fabs(x);
        ++side.bins[FineBin(m)];
        if (m > side.peak) {
            side.peak = m;
            side.atPeak = 1;
        } else if (m == side.peak) {
            ++side.atPeak;
        }
    }
}

void LossyLevel::Add(const LossyLevel& other) {
    for (size_t k = 0; k < kBins; ++k) {
        positive_.bins[k] += other.positive_.bins[k];
        negative_.bins[k] += other.negative_.bins[k];
    }
    for (auto [mine, theirs] : {std::pair{&positive_, &other.positive_}, std::pair{&negative_, &other.negative_}}) {
        if (theirs->peak > mine->peak) {
            mine->peak = theirs->peak;
            mine->atPeak = theirs->atPeak;
        } else if (theirs->peak == mine->peak) {
            mine->atPeak += theirs->atPeak;
        }
    }
}

LossyVerdict LossyLevel::Judge(const Side& side, double resolution) {
    LossyVerdict verdict;
    const double top = std::min(side.peak, 2.0);
    const double coarseWidth = top / static_cast<double>(kCoarse);
    // Coarse bins must each hold several fine ones, and several of the samples' steps.
    const double fineWidth = 1.0 / static_cast<double>(kBinsPerUnit);
    if (!(coarseWidth >= 2 * fineWidth) || !(resolution <= coarseWidth / 2)) return verdict;

    // The coarse bins, as counts per coarse bin (the fine bins they take, by
    // their centres, scaled to the coarse width), and the raw counts.
    // A peak at full scale, reached more than once, is the rail a decoder's
    // overshoot was cut at: those samples lay beyond the bump, wherever they
    // were, and left to pile up in the top bins they would hide its ripple.
    const size_t peakBin = FineBin(side.peak);
    double near = static_cast<double>(side.bins[peakBin] - side.atPeak);
    for (size_t i = peakBin >= kPileReach ? peakBin - kPileReach : 0; i < peakBin; ++i) near += static_cast<double>(side.bins[i]);
    const bool atRail = side.peak >= 1 - resolution && side.atPeak >= kLeastCut &&
                        static_cast<double>(side.atPeak) >= kPileOver * near / static_cast<double>(kPileReach + 1);
    const uint64_t cut = atRail ? side.atPeak : 0;
    std::array<double, kCoarse> count{}, fine{}, smooth{}, values{};
    for (size_t i = 0; i < kBins; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * fineWidth;
        const auto b = std::min(kCoarse - 1, static_cast<size_t>(centre / coarseWidth));
        const uint64_t n = side.bins[i] - (i == peakBin ? cut : 0);
        count[b] += static_cast<double>(n);
        fine[b] += 1;
        values[b] += n > 0 ? 1 : 0;
    }
    std::array<double, kCoarse> density{};
    for (size_t b = 0; b < kCoarse; ++b) density[b] = fine[b] > 0 ? count[b] / fine[b] * (coarseWidth / fineWidth) : 0;
    for (size_t b = 0; b < kCoarse; ++b) {
        const size_t lo = b >= kSmooth ? b - kSmooth : 0, hi = std::min(kCoarse - 1, b + kSmooth);
        double sum = 0;
        for (size_t k = lo; k <= hi; ++k) sum += density[k];
        smooth[b] = sum / static_cast<double>(hi - lo + 1);
    }

    // The bump: of the peaks of the smoothed histogram in the top bins (none
    // higher within kPeakReach bins either side), the one that stands highest
    // over the bin kBelow under it; the first of equals.
    size_t mode = kCoarse;
    double best = 0;
    for (size_t b = kTop; b < kCoarse; ++b) {
        bool peak = true;
        for (size_t k = b >= kPeakReach ? b - kPeakReach : 0; k <= std::min(kCoarse - 1, b + kPeakReach) && peak; ++k)
            peak = k == b || (k < b ? smooth[k] < smooth[b] : smooth[k] <= smooth[b]);
        if (!peak) continue;
        const double stands = smooth[b] / std::max(1.0, smooth[b - kBelow]);
        if (stands > best) best = stands, mode = b;
    }
    if (mode == kCoarse) return verdict;
    const size_t below = mode - kBelow;
    if (!(smooth[mode] >= kPileUp * std::max(1.0, smooth[below]))) return verdict;
    const double half = 0.5 * smooth[mode];
    size_t upper = mode;
    while (upper < kCoarse && smooth[upper] >= half) ++upper;
    // The bump never falls back before the peak: only a rail that cut its
    // upper half off can account for that.
    const bool mostlyCut = upper + kAbove > kCoarse - 1;
    if (mostlyCut && (cut == 0 || mode + kCutReach < kCoarse)) return verdict;
    size_t lower = mode;
    while (lower > below && smooth[lower - 1] >= half) --lower;
    double bump = 0, beyond = 0, bumpValues = 0, beyondValues = 0;
    for (size_t b = lower; b < upper; ++b) bump += count[b], bumpValues += values[b];
    for (size_t b = upper; b < kCoarse; ++b) beyond += count[b], beyondValues += values[b];
    beyond += static_cast<double>(cut);
    if (!(bumpValues >= kSpread && (mostlyCut || beyondValues >= kSpread))) return verdict;
    // The ripple thins out towards the peak, an outlier of it; a sum of
    // steady tones ends on a shelf there instead.
    double tail = 0;
    for (size_t b = kCoarse - kTail; b < kCoarse; ++b) tail += count[b];
    // Cut at the rail, it cannot thin out: the rail lies within the ripple's
    // reach of the mode instead, and holds a share of the bump that overshoot
    // can account for (a tone's plateau with a hump below it holds more).
    if (cut > 0) {
        const double at = (static_cast<double>(mode) + 0.5) * coarseWidth;
        if (!(side.peak <= kRailReach * at) || !(static_cast<double>(cut) <= (mostlyCut ? kCutShare : kRailShare) * bump))
            return verdict;
    } else if (!(tail / static_cast<double>(kTail) <= kTailShare * bump / static_cast<double>(upper - lower))) {
        return verdict;
    }
    if (!(bump >= kLeastBump) || !(beyond >= kBeyondShare * bump)) return verdict;

    verdict.clipped = true;
    verdict.level = (static_cast<double>(mode) + 0.5) * coarseWidth;
    const double width = static_cast<double>(mode - lower);
    verdict.edge = std::max((1.0 - kWidest) * verdict.level,
                            std::min((1.0 - kNarrowest) * verdict.level, (static_cast<double>(lower) - width) * coarseWidth));
    verdict.ripple = kRipple * verdict.level;
    verdict.bump = bump;
    verdict.cut = cut;
    verdict.mostlyCut = mostlyCut;
    return verdict;
}

ClipLevels WithLossy(ClipLevels plateau, const PlateauSides& found, LossyVerdict& positive, LossyVerdict& negative) {
    ClipLevels levels = plateau;
    if (found.positive && !positive.OutranksPlateau(found.positiveRuns)) positive = LossyVerdict{};
    if (found.negative && !negative.OutranksPlateau(found.negativeRuns)) negative = LossyVerdict{};
    if (positive.clipped) {
        levels.positive = positive.edge;
        levels.positiveRipple = positive.ripple;
    }
    if (negative.clipped) {
        levels.negative = -negative.edge;
        levels.negativeRipple = negative.ripple;
    }
    return levels;
}

}  // namespace restore
