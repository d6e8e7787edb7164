// Where a channel was clipped before a lossy codec, per sign: the codec smears
// each plateau into ripples around the level, so no sample sits at it twice
// and the plateau rule (plateau_rule.h) finds nothing. What stays is the
// amplitude histogram: the samples of a clipped side pile up in a narrow bump
// at the level, with ripple above it as well as below, where the histogram of
// music falls away towards its peak.
//
// A side is found lossy-clipped when, in a histogram of 400 bins over the
// side's magnitudes up to its peak, smoothed over 5 bins, a peak in the top
// 40 % (the bump's mode; of several, the one standing highest) holds at least
// 1.25 times what the bin a tenth of the peak below it holds, and the bump
// falls to half its height again before the peak, at least 1 % of the peak
// below it, with a twentieth of the bump's samples or more beyond that upper
// half-height edge, thinning out towards the peak (the top 1 % of the bins
// hold a tenth of what the bump's do on average, or less); at least 200
// samples in the bump, the bump and what lies beyond it each spread over 16
// of the fine bins or more (a short tone takes a few values). What this
// leaves out: a tone or a sweep (the arcsine histogram piles up at its very
// peak, nothing lies beyond its pile); a limiter's ceiling (likewise); a tone
// with a quieter second one (a hump with a shelf at its peak); noise and
// music, which fall away towards their peaks; plateaus from clipping that did
// not go through a codec (the plateau rule's), which sit at the peak.
//
// The level is the mode. The samples near it are unreliable rather than
// fixed: the band from the lower half-height edge, less as much again as the
// bump is wide below its mode (but 12 % of the level below it at least, 15 %
// at most), to the peak counts as clipped, each sample in it kept beyond its
// own magnitude less the ripple, 3 % of the level.
//
// The counts are a sum: segments of a channel are counted by histograms of
// their own and added in any order, and the verdict is the one a single
// sweep gives. Magnitudes are counted in bins of 2^-14 up to 2 of full scale
// (beyond, in the last bin), so levels from about -26 dBFS to +6 dBFS are
// found; a side whose samples are coarser than its histogram's bins (8-bit
// material) is never found. Samples that are not finite are not counted.
//
// Decoded to integers, the ripple beyond a level near full scale is clipped
// again at the rail: a few samples pile up exactly at the side's peak, and
// the ripple ends on a shelf there. When a full-scale peak holds such a pile,
// its samples are set aside and counted beyond the bump; the ripple need not
// thin out then, but the rail must lie within 10 % of the mode and hold at
// most 40 % of the bump's samples. Such a verdict outranks the plateau rule's
// when the plateau's runs number at most 2 % of the bump's samples: the
// rail's samples are overshoot, mostly alone, where a clipped signal with a
// hump of its own below its plateau runs into the rail every crest. Through
// MP3 at 192 kb/s, decoded to 16 bits, 44 of the 48 sides of the mastered-
// music set at +6 dB are found so.
//
// Opus at 128 kb/s rings so far past a level at full scale that the rail cuts
// off the bump's upper half: the bump never falls back before the peak. Such
// a bump is taken as mostly cut when its mode lies within 2.5 % of the rail
// and the rail holds at most twice the bump's samples (ringing leaves about
// as much above the mode as below it; a tone's plateau holds its whole
// crest); the band is bounded as above, up to the rail. Hard clipping of
// music never rises towards its rail: its top 40 % falls away from the start.
// Through Opus decoded to 16 bits, the sides of the set clipped hard enough
// for the bump to stand above the music below it are found so; at +3 and
// most of +6 dB it does not, and they keep the plateau rule's verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "peak_restore.h"

namespace restore {

// One side's verdict, as magnitudes. WithLossy clears the verdict of a side
// it does not take.
struct LossyVerdict {
    bool clipped = false;
    double level = 0;   // where the samples pile up
    double edge = 0;    // the band's inner edge: the restorer's level
    double ripple = 0;  // how far beyond the truth a sample in the band may lie
    double bump = 0;    // samples in the bump
    uint64_t cut = 0;   // samples at the rail, set aside as overshoot cut there
    bool mostlyCut = false;  // the rail cut the bump's upper half off

    // Whether a plateau of `runs` at this side's peak is only the rail its
    // overshoot was cut at.
    bool OutranksPlateau(uint64_t runs) const;
};

class LossyLevel {
public:
    // Bins of the fine histogram per unit of full scale, and how many.
    static constexpr size_t kBinsPerUnit = 16384;
    static constexpr size_t kBins = 2 * kBinsPerUnit;

    LossyLevel();

    void Feed(const double* samples, size_t count, size_t stride);
    // The counts of another segment of the same channel.
    void Add(const LossyLevel& other);

    // `resolution`: the samples' quantisation step (0 for floats).
    LossyVerdict Positive(double resolution) const { return Judge(positive_, resolution); }
    LossyVerdict Negative(double resolution) const { return Judge(negative_, resolution); }

private:
    struct Side {
        std::vector<uint64_t> bins;
        double peak = 0;
        uint64_t atPeak = 0;  // samples exactly at it
    };
    static LossyVerdict Judge(const Side& side, double resolution);

    Side positive_, negative_;
};

// The least one frame of a restorer may cost (RestoreOptions::frameBudget)
// where a channel is restored on a lossy band: the band holds many times the samples a
// plateau does, and at the default budget its frames fall to an eighth of the
// order or less, which costs about half of what restoring the band gains.
constexpr uint64_t kLossyFrameBudget = 16 * RestoreOptions::kDefaultFrameBudget;
// And the least work per sample of such a frame (RestoreOptions::workPerSample):
// at 32,768 Opus clipped by 10 dB gains 0.3 dB less.
constexpr size_t kLossyWorkPerSample = 65536;

// What the plateau rule found, per side: whether clipped, and its runs.
struct PlateauSides {
    bool positive = false, negative = false;
    uint64_t positiveRuns = 0, negativeRuns = 0;
};

// The restorer's levels from both detections: a side the plateau rule found
// clipped keeps its plateau's level (the firmer evidence: a hump of the
// signal's own just below a plateau looks like a bump with ripple beyond it)
// unless the bump outranks it (LossyVerdict::OutranksPlateau); a side whose
// bump stands takes its band's inner edge and ripple; every other side stays
// unclipped.
ClipLevels WithLossy(ClipLevels plateau, const PlateauSides& found, LossyVerdict& positive, LossyVerdict& negative);

}  // namespace restore
