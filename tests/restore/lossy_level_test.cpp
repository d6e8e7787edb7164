// Clipping before a lossy codec: a clipped signal smeared by a low-pass
// filter written here (windowed-sinc FIRs and a biquad, the ripple a codec's
// band limit leaves) is found at the level it was cut at, per sign; signals no
// one clipped, chosen for what a histogram rule could mistake for a bump, are
// not; the counts merge across any cut of the channel to one sweep's verdict;
// and the restorer keeps each sample of the band beyond its own magnitude less
// the ripple, leaving the rest bit-identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "clip_detection.h"
#include "lossy_level.h"
#include "peak_restore.h"
#include "lossy_signals.h"
#include "test_signals.h"

namespace {

using restore::ClipLevels;
using restore::LossyLevel;
using restore::LossyVerdict;
using lossy_signals::Fir;
using lossy_signals::Mix;
using lossy_signals::Peak;
using lossy_signals::Scaled;

constexpr double kPi = 3.14159265358979323846;

std::vector<double> Clip(std::vector<double> x, double positive, double negative) {
    for (double& v : x) v = std::min(positive, std::max(negative, v));
    return x;
}

// A low-pass biquad at `cutoff` of the rate (bilinear transform), Butterworth
// unless a higher `q` makes it ring.
std::vector<double> Biquad(const std::vector<double>& x, double cutoff, double q = std::sqrt(0.5)) {
    const double w = std::tan(kPi * cutoff);
    const double norm = 1 / (1 + w / q + w * w);
    const double b0 = w * w * norm, b1 = 2 * b0, b2 = b0;
    const double a1 = 2 * (w * w - 1) * norm, a2 = (1 - w / q + w * w) * norm;
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        y[k] = b0 * x[k] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[k], y2 = y1, y1 = y[k];
    }
    return y;
}

struct Found {
    LossyVerdict positive, negative;
};

Found Detect(const std::vector<double>& x, double resolution = 0) {
    LossyLevel lossy;
    lossy.Feed(x.data(), x.size(), 1);
    return {lossy.Positive(resolution), lossy.Negative(resolution)};
}

std::string Sides(const Found& f) {
    return std::string(f.positive.clipped ? "+" : "") + (f.negative.clipped ? "-" : "") +
           (f.positive.clipped || f.negative.clipped ? "" : "none");
}

// A sample rounded to 16 bits.
double Round16(double v) { return std::nearbyint(v * 32768) / 32768; }

const std::function<std::vector<double>(const std::vector<double>&)> kFilters[] = {
    [](const std::vector<double>& x) { return Fir(x, 0.36, 63); },  // about 16 kHz at 44.1 kHz
    [](const std::vector<double>& x) { return Fir(x, 0.42, 31); },
    [](const std::vector<double>& x) { return Biquad(x, 0.3); },
};
const char* const kFilterNames[] = {"FIR 0.36 of the rate, 63 taps", "FIR 0.42, 31 taps", "biquad 0.3"};

// A long plateau comes out of a filter of unit DC gain at its level exactly,
// so the pile's mode is the level to within the judged histogram's smoothing:
// its bins are a 400th of the peak, smoothed two either side, so three bins
// cover it.
TEST(LossyLevel, ARippledPlateauIsFoundAtItsLevel) {
    size_t cases = 0;
    for (size_t f = 0; f < std::size(kFilters); ++f)
        for (double level : {1.0, 0.89, 0.5, 0.2})
            for (double overDb : {6.0, 10.0})
                for (const char* sides : {"+-", "+", "-"}) {
                    const std::vector<double> hot = Scaled(Mix(88200, 5), level * std::pow(10, overDb / 20));
                    const double top = std::strchr(sides, '+') ? level : 10, bottom = std::strchr(sides, '-') ? -level : -10;
                    const std::vector<double> y = kFilters[f](Clip(hot, top, bottom));
                    SCOPED_TRACE(std::string(kFilterNames[f]) + ", level " + std::to_string(level) + ", +" +
                                 std::to_string(overDb) + " dB, cut " + sides);
                    const Found found = Detect(y);
                    EXPECT_EQ(Sides(found), sides);
                    const double tolerance = 3 * Peak(y) / 400;
                    for (const LossyVerdict* v : {&found.positive, &found.negative}) {
                        if (!v->clipped) continue;
                        EXPECT_NEAR(v->level, level, tolerance);
                        // The band starts 12 % to 15 % inside the level.
                        EXPECT_LE(v->edge, 0.88 * v->level * (1 + 1e-12));
                        EXPECT_GE(v->edge, 0.85 * v->level * (1 - 1e-12));
                        EXPECT_NEAR(v->ripple, 0.03 * v->level, 1e-12);
                    }
                    ++cases;
                }
    EXPECT_EQ(cases, 72u);
}

// Clipped again at the 16-bit rails, as a decoder writing integers does.
std::vector<double> AtRail16(std::vector<double> x) {
    for (double& v : x) v = Round16(std::min(32767.0 / 32768, std::max(-1.0, v)));
    return x;
}

// Both detections as the command line takes them: the plateau rule's
// verdict, then the bump's over it where it outranks it.
struct Taken {
    Found lossy;
    restore::PlateauSides plateau;
    ClipLevels levels;
};

Taken Take(const std::vector<double>& x) {
    const restore::ClipDetector plateaus = restore::DetectClipping(x.data(), x.size(), 1, 0);
    Taken t{Detect(x, plateaus.Resolution()),
            {plateaus.PositiveClipped(), plateaus.NegativeClipped(), plateaus.PositivePlateaus(), plateaus.NegativePlateaus()},
            {}};
    t.levels = restore::WithLossy(plateaus.Levels(), t.plateau, t.lossy.positive, t.lossy.negative);
    return t;
}

// The ripple beyond a level just below full scale cut off at the rails, in 16
// bits: the samples there are set aside, the bump is found at the level with
// its band, and it outranks the few plateaus the overshoot leaves at the rail.
TEST(LossyLevel, ARippledPlateauClippedAgainAtTheRailIsFound) {
    size_t cases = 0, railed = 0;
    for (size_t f = 0; f < 2; ++f)  // the FIRs: the biquad barely rings past its level
        for (double level : {0.98, 0.97})
            for (double overDb : {6.0, 10.0})
                for (uint32_t seed : {5u, 8u}) {
                    const std::vector<double> hot = Scaled(Mix(88200, seed), level * std::pow(10, overDb / 20));
                    const std::vector<double> y = AtRail16(kFilters[f](Clip(hot, level, -level)));
                    SCOPED_TRACE(std::string(kFilterNames[f]) + ", level " + std::to_string(level) + ", +" +
                                 std::to_string(overDb) + " dB, seed " + std::to_string(seed));
                    const Taken t = Take(y);
                    ASSERT_EQ(Sides(t.lossy), "+-");
                    for (const LossyVerdict* v : {&t.lossy.positive, &t.lossy.negative}) {
                        EXPECT_NEAR(v->level, level, 3.0 / 400);
                        EXPECT_LE(v->edge, 0.88 * v->level * (1 + 1e-12));
                        EXPECT_GE(v->edge, 0.85 * v->level * (1 - 1e-12));
                        railed += v->cut > 0;
                    }
                    EXPECT_EQ(t.levels.positive, t.lossy.positive.edge);
                    EXPECT_EQ(t.levels.negative, -t.lossy.negative.edge);
                    ++cases;
                }
    EXPECT_EQ(cases, 16u);
    EXPECT_GE(railed, cases) << "the rail set aside on too few sides: the cases show nothing";
}

// A filter that rings far past a level at the rail, as Opus does: the rail
// cuts the bump's upper half off, so it never falls back before the peak.
// The rail's samples are set aside, the bump is found just below the rail,
// and its band is taken over the plateau rule's.
TEST(LossyLevel, ABumpMostlyCutAtTheRailIsFound) {
    size_t cases = 0;
    for (double q : {1.5, 2.5})
        for (double level : {1.0, 0.995})
            for (double overDb : {6.0, 10.0})
                for (uint32_t seed : {5u, 8u}) {
                    const std::vector<double> hot = Scaled(Mix(88200, seed), level * std::pow(10, overDb / 20));
                    const std::vector<double> y = AtRail16(Biquad(Clip(hot, level, -level), 0.3, q));
                    SCOPED_TRACE("biquad 0.3, q " + std::to_string(q) + ", level " + std::to_string(level) + ", +" +
                                 std::to_string(overDb) + " dB, seed " + std::to_string(seed));
                    const Taken t = Take(y);
                    ASSERT_EQ(Sides(t.lossy), "+-");
                    for (const LossyVerdict* v : {&t.lossy.positive, &t.lossy.negative}) {
                        EXPECT_TRUE(v->mostlyCut);
                        EXPECT_GT(v->cut, 0u);
                        EXPECT_NEAR(v->level, 1.0, 0.025);
                        EXPECT_LE(v->edge, 0.88 * v->level * (1 + 1e-12));
                        EXPECT_GE(v->edge, 0.85 * v->level * (1 - 1e-12));
                    }
                    EXPECT_EQ(t.levels.positive, t.lossy.positive.edge);
                    EXPECT_EQ(t.levels.negative, -t.lossy.negative.edge);
                    ++cases;
                }
    EXPECT_EQ(cases, 16u);
}

// Clipping that went through no filter keeps the plateau rule's verdict at
// the rail, however a hump of the signal's own lies below it: two tones
// clipped from 0.4 dB on, music, tones; every side the plateau rule found
// keeps its plateau's level, and no side is taken as lossy.
TEST(LossyLevel, HardClippingAtTheRailKeepsItsPlateau) {
    std::vector<std::pair<std::string, std::vector<double>>> signals;
    for (double first : {0.95, 0.9, 0.75, 0.6})
        for (double w : {0.0941, 0.31, 1.3})
            for (double drive : {1.05, 1.2, 1.6}) {
                std::vector<double> x(88200);
                for (size_t k = 0; k < x.size(); ++k) {
                    const double t = static_cast<double>(k);
                    x[k] = drive * (first * std::sin(t * 0.0627 + 0.9) + (1 - first) * std::sin(t * w + 1.8));
                }
                signals.emplace_back("two tones, " + std::to_string(first) + " and the rest at " + std::to_string(w) +
                                         ", driven " + std::to_string(drive),
                                     AtRail16(x));
            }
    for (uint32_t seed : {1u, 2u, 5u})
        for (double peak : {1.4, 2.0, 3.2})
            signals.emplace_back("music, peak " + std::to_string(peak), AtRail16(Scaled(Mix(200000, seed), peak)));
    for (double period : {100.2, 22.05})
        for (double amplitude : {1.4, 3.2}) {
            std::vector<double> x(88200);
            for (size_t k = 0; k < x.size(); ++k) x[k] = amplitude * std::sin(2 * kPi * static_cast<double>(k) / period + 0.3);
            signals.emplace_back("tone, period " + std::to_string(period), AtRail16(x));
        }
    size_t plateaus = 0;
    for (const auto& [name, x] : signals) {
        SCOPED_TRACE(name);
        const Taken t = Take(x);
        EXPECT_EQ(Sides(t.lossy), "none");
        const ClipLevels plain = restore::DetectClipping(x.data(), x.size(), 1, 0).Levels();
        if (t.plateau.positive) {
            EXPECT_EQ(t.levels.positive, plain.positive);
        }
        if (t.plateau.negative) {
            EXPECT_EQ(t.levels.negative, plain.negative);
        }
        plateaus += t.plateau.positive + t.plateau.negative;
    }
    EXPECT_EQ(signals.size(), 49u);
    EXPECT_GT(plateaus, signals.size()) << "too few plateaus: the cases show nothing";
}

// Signals no one clipped that pile up somewhere near the top: a tone's and a
// sweep's arcsine at their peak, a limiter's ceiling, two tones' hump; noise and music, which
// fall away; quiet music brought up to full scale (its steps coarse against
// the histogram); and a plateau that went through no codec (the plateau
// rule's, not this one's).
TEST(LossyLevel, NoCleanSignalIsFound) {
    std::vector<std::pair<std::string, std::vector<double>>> signals;
    for (double period : {7.3, 20.0, 100.0, 441.0, 2205.3})
        for (double amplitude : {1.0, 0.5, 0.1}) {
            std::vector<double> x(100000);
            for (size_t k = 0; k < x.size(); ++k) x[k] = amplitude * std::sin(2 * kPi * static_cast<double>(k) / period);
            signals.emplace_back("tone, period " + std::to_string(period) + ", amplitude " + std::to_string(amplitude), x);
            for (double& v : x) v = Round16(v);
            signals.emplace_back("the same tone in 16 bits", x);
        }
    // Two steady tones: the sum's histogram humps below its peak, with a
    // shelf up to it rather than a ripple thinning out.
    for (double first : {0.95, 0.75, 0.6, 0.5})
        for (double w : {0.0941, 0.31, 1.3}) {
            std::vector<double> x(50000);
            for (size_t k = 0; k < x.size(); ++k) {
                const double t = static_cast<double>(k);
                x[k] = Round16(0.84 * (first * std::sin(t * 0.0627 + 0.9) + (1 - first) * std::sin(t * w + 1.8)));
            }
            signals.emplace_back("two tones, " + std::to_string(first) + " and the rest at " + std::to_string(w), x);
        }
    {
        std::vector<double> sweep(200000);
        double phase = 0;
        for (size_t k = 0; k < sweep.size(); ++k) {
            phase += 2 * kPi * 20 * std::pow(1000.0, static_cast<double>(k) / static_cast<double>(sweep.size())) / 44100;
            sweep[k] = 0.9 * std::sin(phase);
        }
        signals.emplace_back("sweep, 20 Hz to 20 kHz", sweep);
    }
    for (uint32_t seed : {1u, 2u}) {
        signals.emplace_back("uniform noise", Noise(100000, seed));
        std::vector<double> sum(100000, 0.0);
        for (uint32_t k = 0; k < 4; ++k) {
            const std::vector<double> n = Noise(sum.size(), seed * 10 + k);
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += n[i] / 4;
        }
        signals.emplace_back("noise near Gaussian", sum);
        signals.emplace_back("music", Scaled(Mix(200000, seed), 1.0));
        std::vector<double> quiet = Scaled(Mix(200000, seed), 0.01);
        for (double& v : quiet) v = Round16(v);
        signals.emplace_back("quiet music in 16 bits, normalised", Scaled(quiet, 1.0));
        signals.emplace_back("music clipped, no codec", Clip(Scaled(Mix(200000, seed), 2.0), 1.0, -1.0));
    }
    for (double ceiling : {1.0, 0.5}) {
        // A look-ahead limiter: the gain each sample needs, its minimum over
        // 2W + 1 samples, averaged over W + 1: never more than a sample needs,
        // so nothing passes the ceiling; the music driven 10 dB into it.
        const std::vector<double> x = Scaled(Mix(200000, 3), 3.16 * ceiling);
        const size_t w = 64;
        std::vector<double> need(x.size()), held(x.size()), y(x.size());
        for (size_t k = 0; k < x.size(); ++k) need[k] = std::min(1.0, ceiling / std::fabs(x[k]));
        for (size_t k = 0; k < x.size(); ++k) {
            held[k] = 1;
            for (size_t j = k >= w ? k - w : 0; j <= std::min(x.size() - 1, k + w); ++j) held[k] = std::min(held[k], need[j]);
        }
        for (size_t k = 0; k < x.size(); ++k) {
            double sum = 0, count = 0;
            for (size_t j = k >= w / 2 ? k - w / 2 : 0; j <= std::min(x.size() - 1, k + w / 2); ++j) sum += held[j], ++count;
            y[k] = x[k] * (sum / count);
        }
        ASSERT_LE(Peak(y), ceiling * (1 + 1e-12));
        signals.emplace_back("limited 10 dB into " + std::to_string(ceiling), y);
    }
    for (const auto& [name, x] : signals) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Sides(Detect(x, 0)), "none");
    }
    EXPECT_EQ(signals.size(), 55u);
}

// Material coarser than the histogram (8 bits) is never judged, however it piles up.
TEST(LossyLevel, CoarseMaterialIsNotJudged) {
    const std::vector<double> y = Fir(Clip(Scaled(Mix(88200, 5), 2.0), 1.0, -1.0), 0.36, 63);
    ASSERT_EQ(Sides(Detect(y, 0)), "+-");
    std::vector<double> coarse = y;
    for (double& v : coarse) v = std::nearbyint(v * 128) / 128;
    EXPECT_EQ(Sides(Detect(coarse, 1.0 / 128)), "none");
}

bool Same(const LossyVerdict& a, const LossyVerdict& b) {
    return a.clipped == b.clipped && a.level == b.level && a.edge == b.edge && a.ripple == b.ripple && a.bump == b.bump &&
           a.cut == b.cut;
}

// Cuts anywhere, the segments added in a generated order: the verdict is
// the one sweep's, bit for bit, its rail pile too; and a second sweep gives
// it again.
TEST(LossyLevel, SegmentsMergeToOneSweepsVerdict) {
  for (const bool atRail : {false, true}) {
    SCOPED_TRACE(atRail ? "clipped again at the rail" : "below the rail");
    std::vector<double> x = atRail ? AtRail16(Fir(Clip(Scaled(Mix(60000, 9), 3.1), 0.98, -0.98), 0.36, 63))
                                   : Fir(Clip(Scaled(Mix(60000, 9), 2.2), 0.8, -0.7), 0.36, 63);
    x[100] = std::numeric_limits<double>::quiet_NaN();
    x[200] = -std::numeric_limits<double>::infinity();
    const double resolution = atRail ? 1.0 / 32768 : 0;
    const Found whole = Detect(x, resolution);
    if (atRail) {
        ASSERT_GT(whole.positive.cut + whole.negative.cut, 0u) << "no rail pile: the case shows nothing";
    }
    ASSERT_EQ(Sides(whole), "+-");
    ASSERT_TRUE(Same(Detect(x, resolution).positive, whole.positive) && Same(Detect(x, resolution).negative, whole.negative));
    uint32_t seed = 11;
    for (size_t trial = 0; trial < 40; ++trial) {
        std::vector<size_t> cuts{0};
        while (cuts.back() < x.size()) {
            seed = seed * 1664525u + 1013904223u;
            cuts.push_back(std::min(x.size(), cuts.back() + 1 + (seed >> 8) % (trial % 2 ? 20000 : 700)));
        }
        std::vector<LossyLevel> parts(cuts.size() - 1);
        for (size_t p = 0; p + 1 < cuts.size(); ++p) parts[p].Feed(x.data() + cuts[p], cuts[p + 1] - cuts[p], 1);
        LossyLevel merged;
        // Every other segment first, then the rest backwards.
        for (size_t p = 0; p < parts.size(); p += 2) merged.Add(parts[p]);
        for (size_t p = parts.size(); p-- > 0;)
            if (p % 2 == 1) merged.Add(parts[p]);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(parts.size()) + " segments");
        EXPECT_TRUE(Same(merged.Positive(resolution), whole.positive));
        EXPECT_TRUE(Same(merged.Negative(resolution), whole.negative));
    }
  }
}

// Interleaved channels: a stride picks one, the other's samples unseen.
TEST(LossyLevel, AStrideReadsOneChannel) {
    const std::vector<double> y = Fir(Clip(Scaled(Mix(60000, 2), 2.0), 0.9, -0.9), 0.36, 63);
    const std::vector<double> clean = Scaled(Mix(60000, 4), 1.0);
    std::vector<double> both;
    for (size_t k = 0; k < y.size(); ++k) both.push_back(y[k]), both.push_back(clean[k]);
    LossyLevel left, right;
    left.Feed(both.data(), y.size(), 2);
    right.Feed(both.data() + 1, y.size(), 2);
    EXPECT_TRUE(Same(left.Positive(0), Detect(y).positive));
    EXPECT_FALSE(right.Positive(0).clipped || right.Negative(0).clipped);
}

// The restorer on a found band: samples inside it bit-identical, samples in
// it at or beyond their own magnitude less the ripple and never inside the
// edge; some of them come out below what was recorded (the ripple is used),
// and the band's error against the signal before clipping shrinks.
TEST(LossyLevel, TheRestorerKeepsTheBandBeyondItsRipple) {
    const std::vector<double> truth = Fir(Scaled(Mix(88200, 7), 2.0), 0.36, 63);
    const std::vector<double> y = Fir(Clip(Scaled(Mix(88200, 7), 2.0), 1.0, -1.0), 0.36, 63);
    const Found found = Detect(y);
    ASSERT_EQ(Sides(found), "+-");
    Found taken = found;
    const ClipLevels levels = restore::WithLossy(restore::kUnclipped, {}, taken.positive, taken.negative);
    EXPECT_EQ(levels.positive, found.positive.edge);
    EXPECT_EQ(levels.negative, -found.negative.edge);
    const std::vector<double> out =
        restore::RestoreChannel(y.data(), y.size(), levels, restore::RestoreOptions::ForRate(44100));
    size_t below = 0;
    double before = 0, after = 0;
    for (size_t k = 0; k < y.size(); ++k) {
        if (y[k] > levels.negative && y[k] < levels.positive) {
            ASSERT_EQ(std::memcmp(&y[k], &out[k], sizeof(double)), 0) << "sample " << k;
            continue;
        }
        if (y[k] > 0) {
            ASSERT_GE(out[k], std::max(levels.positive, y[k] - levels.positiveRipple)) << "sample " << k;
        } else {
            ASSERT_LE(out[k], std::min(levels.negative, y[k] + levels.negativeRipple)) << "sample " << k;
        }
        below += std::fabs(out[k]) < std::fabs(y[k]);
        before += (y[k] - truth[k]) * (y[k] - truth[k]);
        after += (out[k] - truth[k]) * (out[k] - truth[k]);
    }
    EXPECT_GT(below, 0u);
    EXPECT_LT(after, 0.5 * before);
}

// Which detection a side takes: a plateau over a lossy bump (a hump of the
// signal's own below a plateau looks like one), a lossy bump where there is
// no plateau, and nothing where neither was found; but a bump whose top was
// cut at the rail over a plateau of few runs there (2 % of the bump's
// samples at most: 20 of 1000).
TEST(LossyLevel, APlateauOutranksABumpUnlessItIsTheRail) {
    const LossyVerdict bump{true, 0.9, 0.8, 0.02, 1000, 0}, railed{true, 0.9, 0.8, 0.02, 1000, 30}, none{};
    const ClipLevels plateau{-0.99, 0.98};
    const struct {
        const char* name;
        restore::PlateauSides found;
        LossyVerdict positive, negative;
        ClipLevels expected;
    } cases[] = {
        {"both plateaus, both bumps", {true, true, 5, 5}, bump, bump, {-0.99, 0.98, 0, 0}},
        {"bumps only", {}, bump, bump, {-0.8, 0.8, 0.02, 0.02}},
        {"a plateau above, a bump below", {true, false, 5, 0}, bump, bump, {-0.8, 0.98, 0.02, 0}},
        {"a bump above, nothing below", {}, bump, none, {-0.99, 0.8, 0, 0.02}},
        {"railed bumps over plateaus of few runs", {true, true, 20, 0}, railed, railed, {-0.8, 0.8, 0.02, 0.02}},
        {"railed bumps over plateaus of many runs", {true, true, 21, 500}, railed, railed, {-0.99, 0.98, 0, 0}},
        {"a railed bump above, many runs below", {true, true, 1, 21}, railed, railed, {-0.99, 0.8, 0, 0.02}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const ClipLevels got = restore::WithLossy(plateau, c.found, c.positive, c.negative);
        EXPECT_EQ(got.positive, c.expected.positive);
        EXPECT_EQ(got.negative, c.expected.negative);
        EXPECT_EQ(got.positiveRipple, c.expected.positiveRipple);
        EXPECT_EQ(got.negativeRipple, c.expected.negativeRipple);
        EXPECT_EQ(c.positive.clipped, got.positive == 0.8) << "the verdict not taken is cleared";
        EXPECT_EQ(c.negative.clipped, got.negative == -0.8) << "the verdict not taken is cleared";
    }
}

TEST(LossyLevel, TheRestorerRefusesARippleThatIsNoDistance) {
    restore::Restorer restorer(1, restore::RestoreOptions{});
    for (double ripple : {-0.01, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(ripple);
        EXPECT_THROW(restorer.SetLevels(0, {-1, 1, ripple, 0}), std::invalid_argument);
        EXPECT_THROW(restorer.SetLevels(0, {-1, 1, 0, ripple}), std::invalid_argument);
    }
    EXPECT_NO_THROW(restorer.SetLevels(0, {-1, 1, 0.03, 0.02}));
}

}  // namespace
