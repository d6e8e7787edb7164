// Ripple inside plateaus: a clipped signal through a low-pass filter written
// here (a windowed-sinc FIR near the band edge, as a resampler's), clipped
// again at the rail and rounded to 16 bits, is found with a band on both
// sides and restored far beyond the rail, where the plateau's level alone
// pins it there; hard-clipped signals keep their plain plateau level; and the
// verdict is the same however the samples come.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "clip_detection.h"
#include "lossy_signals.h"
#include "peak_restore.h"
#include "plateau_ripple.h"
#include "test_signals.h"

namespace {

using restore::ClipLevels;
using restore::PlateauRipple;
using restore::RippleVerdict;
using lossy_signals::Fir;
using lossy_signals::Mix;
using lossy_signals::Peak;
using lossy_signals::Scaled;

constexpr double kPi = 3.14159265358979323846;
constexpr double kStep = 1.0 / 32768;
constexpr double kRail = 32767.0 / 32768;

// Clipped at the 16-bit rails and rounded to 16 bits.
std::vector<double> AtRail(std::vector<double> x) {
    for (double& v : x) v = std::nearbyint(std::min(kRail, std::max(-1.0, v)) * 32768) / 32768;
    return x;
}

std::vector<double> Tone(size_t n, double period, double amplitude) {
    std::vector<double> x(n);
    for (size_t k = 0; k < n; ++k) x[k] = amplitude * std::sin(2 * kPi * static_cast<double>(k) / period + 0.3);
    return x;
}

struct Found {
    RippleVerdict positive, negative;
};

Found Detect(const std::vector<double>& x, size_t block = std::numeric_limits<size_t>::max(), size_t stride = 1,
             size_t channel = 0) {
    PlateauRipple ripple(restore::LongestRippleGap(44100), kStep);
    const size_t frames = x.size() / stride;
    for (size_t at = 0; at < frames; at += std::min(block, frames - at))
        ripple.Feed(x.data() + at * stride + channel, std::min(block, frames - at), stride);
    return {ripple.Positive(), ripple.Negative()};
}

// The levels the command line gives a channel: the plateau rule's, widened by the ripple.
ClipLevels LevelsOf(const std::vector<double>& x, bool withRipple) {
    const restore::ClipDetector plateaus = restore::DetectClipping(x.data(), x.size(), 1, kStep);
    const Found found = Detect(x);
    if (!withRipple) return plateaus.Levels();
    return restore::WithRipple(plateaus.Levels(), plateaus.PositiveClipped(), plateaus.NegativeClipped(),
                               plateaus.Highest(), plateaus.Lowest(), found.positive, found.negative);
}

double Db(double v) { return 20 * std::log10(v); }

// A tone clipped by 6 or 8 dB, then filtered as a resampler does near its
// band edge: the filter rings around each plateau, the rail cuts the ringing's
// crests, and what is left of the troughs sits inside the plateau. The truth
// is the same filter on the unclipped tone.
TEST(PlateauRipple, ARippledPlateauIsRestoredBeyondTheRail) {
    size_t cases = 0;
    for (double period : {100.2, 90.7})
        for (double overDb : {6.0, 8.0})
            for (double cutoff : {0.45, 0.42}) {
                SCOPED_TRACE("period " + std::to_string(period) + ", +" + std::to_string(overDb) + " dB, cutoff " +
                             std::to_string(cutoff));
                const double amplitude = std::pow(10, overDb / 20);
                const std::vector<double> tone = Tone(22050, period, amplitude);
                std::vector<double> once = tone;
                for (double& v : once) v = std::min(1.0, std::max(-1.0, v));
                const std::vector<double> truth = Fir(tone, cutoff, 63);
                const std::vector<double> x = AtRail(Fir(once, cutoff, 63));

                const Found found = Detect(x);
                ASSERT_TRUE(found.positive.found && found.negative.found);
                for (const RippleVerdict* v : {&found.positive, &found.negative}) {
                    EXPECT_GT(v->depth, kStep);
                    EXPECT_LE(v->depth, 0.03);
                }
                const ClipLevels levels = LevelsOf(x, true);
                EXPECT_NEAR(levels.positive, kRail - found.positive.depth, 1e-15);
                EXPECT_NEAR(levels.negative, -1 + found.negative.depth, 1e-15);
                EXPECT_EQ(levels.positiveRipple, found.positive.depth);
                EXPECT_EQ(levels.negativeRipple, found.negative.depth);

                const auto options = restore::RestoreOptions::ForRate(44100, restore::Quality::kFast);
                const std::vector<double> pinned = restore::RestoreChannel(x.data(), x.size(), LevelsOf(x, false), options);
                const std::vector<double> freed = restore::RestoreChannel(x.data(), x.size(), levels, options);
                const double truthPeak = Db(Peak(truth));
                EXPECT_LT(Db(Peak(pinned)), 1.0) << "the troughs no longer pin the plateau: the case shows nothing";
                EXPECT_NEAR(Db(Peak(freed)), truthPeak, 1.0);
                ++cases;
            }
    EXPECT_EQ(cases, 8u);
}

// Hard clipping leaves whole plateaus; where a signal dips out of one and
// back within a few samples, it does so far less often than every other
// sample. Each side keeps its plateau level and no ripple.
TEST(PlateauRipple, HardClippingKeepsItsPlateauLevel) {
    std::vector<std::pair<std::string, std::vector<double>>> signals;
    for (double period : {100.2, 22.05, 7.3})
        for (double overDb : {3.0, 10.0})
            signals.emplace_back("tone, period " + std::to_string(period) + ", +" + std::to_string(overDb) + " dB",
                                 AtRail(Tone(88200, period, std::pow(10, overDb / 20))));
    for (double w : {0.0941, 0.31, 1.3}) {
        std::vector<double> x(88200);
        for (size_t k = 0; k < x.size(); ++k) {
            const double t = static_cast<double>(k);
            x[k] = 1.6 * (0.7 * std::sin(t * 0.0627 + 0.9) + 0.3 * std::sin(t * w + 1.8));
        }
        signals.emplace_back("two tones, the second at " + std::to_string(w), AtRail(x));
    }
    for (uint32_t seed : {1u, 2u}) {
        signals.emplace_back("uniform noise, +6 dB", AtRail(Scaled(Noise(88200, seed), 2.0)));
        for (double peak : {1.4, 2.0, 3.2})
            signals.emplace_back("a mix, peak " + std::to_string(peak), AtRail(Scaled(Mix(200000, seed), peak)));
    }
    for (const auto& [name, x] : signals) {
        SCOPED_TRACE(name);
        const Found found = Detect(x);
        EXPECT_FALSE(found.positive.found);
        EXPECT_FALSE(found.negative.found);
        const ClipLevels plain = LevelsOf(x, false), levels = LevelsOf(x, true);
        EXPECT_EQ(levels.positive, plain.positive);
        EXPECT_EQ(levels.negative, plain.negative);
        EXPECT_EQ(levels.positiveRipple, 0.0);
        EXPECT_EQ(levels.negativeRipple, 0.0);
    }
    EXPECT_EQ(signals.size(), 17u);
}

// A side the plateau rule did not find keeps its level whatever the ripple
// says: its samples at the extreme are the signal's own crests.
TEST(PlateauRipple, OnlyPlateauSidesAreWidened) {
    const ClipLevels plateau{-1 + kStep, kRail - kStep};
    const RippleVerdict found{true, 0.01};
    const struct {
        bool positive, negative;
        ClipLevels levels;
    } cases[] = {
        {true, true, {-0.99, kRail - 0.01, 0.01, 0.01}},
        {true, false, {-1 + kStep, kRail - 0.01, 0, 0.01}},
        {false, true, {-0.99, kRail - kStep, 0.01, 0}},
        {false, false, plateau},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.positive ? "+" : "") + (c.negative ? "-" : ""));
        const ClipLevels levels = restore::WithRipple(plateau, c.positive, c.negative, kRail, -1, found, found);
        EXPECT_DOUBLE_EQ(levels.positive, c.levels.positive);
        EXPECT_DOUBLE_EQ(levels.negative, c.levels.negative);
        EXPECT_EQ(levels.positiveRipple, c.levels.positiveRipple);
        EXPECT_EQ(levels.negativeRipple, c.levels.negativeRipple);
    }
}

// The samples come one at a time, so blocks change nothing; the extreme
// moves out as a fade-in rises into the clipping, and a NaN and quiet
// stretches (skipped far below the extremes) sit among the plateaus.
TEST(PlateauRipple, TheVerdictIsTheSameForEveryBlockSize) {
    const size_t frames = 1200000;
    std::vector<double> once = Tone(frames, 100.2, 2.0);
    for (size_t k = 0; k < frames; ++k) {
        const double fade = std::min(1.0, static_cast<double>(k) / 300000.0);
        const bool quiet = (k / 50000) % 5 == 3;
        once[k] = std::min(1.0, std::max(-1.0, once[k] * fade * (quiet ? 0.2 : 1.0)));
    }
    std::vector<double> x = AtRail(Fir(once, 0.45, 63));
    x[700001] = std::numeric_limits<double>::quiet_NaN();
    // Stereo: the same channel, and beside it its negation.
    std::vector<double> stereo(2 * frames);
    for (size_t k = 0; k < frames; ++k) stereo[2 * k] = x[k], stereo[2 * k + 1] = -x[k];
    const Found whole = Detect(x);
    ASSERT_TRUE(whole.positive.found && whole.negative.found);
    for (size_t block : {size_t{1}, size_t{4096}, size_t{1000003}}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        const Found mono = Detect(x, block), left = Detect(stereo, block, 2, 0), right = Detect(stereo, block, 2, 1);
        for (const Found* f : {&mono, &left}) {
            EXPECT_EQ(f->positive.found, whole.positive.found);
            EXPECT_EQ(f->positive.depth, whole.positive.depth);
            EXPECT_EQ(f->negative.found, whole.negative.found);
            EXPECT_EQ(f->negative.depth, whole.negative.depth);
        }
        EXPECT_TRUE(right.positive.found && right.negative.found);
    }
}

}  // namespace
