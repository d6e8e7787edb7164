// Whole channels through RestoreChannel: what must hold for any input (samples
// strictly between the levels come out bit-identical, clipped samples come out
// at or beyond what was recorded, finite input gives finite output, samples
// that are not finite pass), and how close a clipped sine comes back.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "peak_restore.h"
#include "test_signals.h"

namespace {

using restore::ClipLevels;
using restore::RestoreChannel;
using restore::RestoreOptions;

constexpr double kPi = 3.14159265358979323846;

std::vector<double> Sine(size_t n, double amplitude, double period, double phase) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2.0 * kPi * static_cast<double>(i) / period + phase);
    return x;
}

std::vector<double> Clip(std::vector<double> x, ClipLevels levels) {
    for (double& v : x) v = v > levels.positive ? levels.positive : v < levels.negative ? levels.negative : v;
    return x;
}

void ExpectContract(const std::vector<double>& in, const std::vector<double>& out, ClipLevels levels) {
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const double y = in[i];
        if (!std::isfinite(y)) {
            EXPECT_EQ(std::memcmp(&in[i], &out[i], sizeof(double)), 0) << "sample " << i << " is not finite: it passes";
            continue;
        }
        if (y >= levels.positive) {
            EXPECT_GE(out[i], y) << "sample " << i << " came out closer to zero than recorded";
        } else if (y <= levels.negative) {
            EXPECT_LE(out[i], y) << "sample " << i << " came out closer to zero than recorded";
        } else {
            EXPECT_EQ(std::memcmp(&in[i], &out[i], sizeof(double)), 0) << "unclipped sample " << i << " changed";
            continue;
        }
        EXPECT_TRUE(std::isfinite(out[i])) << "sample " << i;
    }
}

double MaxError(const std::vector<double>& truth, const std::vector<double>& out) {
    double worst = 0;
    for (size_t i = 0; i < truth.size(); ++i) worst = std::max(worst, std::fabs(truth[i] - out[i]));
    return worst;
}

struct Case {
    const char* name;
    std::function<std::vector<double>()> truth;  // clipped at `levels` to make the input
    ClipLevels levels;
    // A sine is an order-2 autoregression, so the model can carry it across a
    // clipped run almost exactly; what is left comes from the white floor that
    // regularises the model and from frames that see a run at their edge.
    // Clipping the sine at 0.8 loses up to 0.2, so `tolerance` asks for the
    // peaks back to within a few percent of that; 0 skips the comparison.
    double tolerance;
    size_t order = RestoreOptions{}.order;
};

const Case kCases[] = {
    {"sine clipped at 0.8", [] { return Sine(8192, 1.0, 100.0, 0.3); }, {-0.8, 0.8}, 0.005},
    // 16-bit rails: +32767 and -32768 in units of 1/32768.
    {"asymmetric levels", [] { return Sine(8192, 1.0, 100.0, 0.3); }, {-0.6, 0.75}, 0.005},
    // Starts and ends inside a positive run: the runs at the ends have
    // unclipped neighbours on one side only, which the check must still meet.
    {"runs at both ends", [] { return Sine(4000 + 50, 1.0, 100.0, kPi / 2); }, {-0.8, 0.8}, 0.05},
    {"shorter than a frame", [] { return Sine(700, 1.0, 70.0, 0.1); }, {-0.8, 0.8}, 0.02},
    {"a few samples", [] { return Sine(5, 1.0, 8.0, 0.0); }, {-0.8, 0.8}, 0},
    {"silence", [] { return std::vector<double>(5000, 0.0); }, {-0.5, 0.5}, 0},
    {"clipped square wave", [] {
         std::vector<double> x(20000);
         for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 37) % 2 ? -1.5 : 1.5;
         return x;
     }, {-1.0, 1.0}, 0},
    {"full-scale noise driven 12 dB over", [] {
         std::vector<double> x = Noise(20000, 7);
         for (double& v : x) v *= 4.0;
         return x;
     }, {-1.0, 1.0}, 0},
    // The highest order the frame allows, on input with little left to fit it to.
    {"full-scale noise at the highest order", [] {
         std::vector<double> x = Noise(20000, 8);
         for (double& v : x) v *= 3.0;
         return x;
     }, {-1.0, 1.0}, 0, RestoreOptions{}.frameLength / 8},
    {"a sine over full-scale noise", [] {
         std::vector<double> x = Noise(12000, 3), s = Sine(12000, 1.5, 431.0, 0.0);
         for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * x[i] + s[i];
         return x;
     }, {-1.0, 1.0}, 0},
};

class RestoreCase : public testing::TestWithParam<Case> {};

TEST_P(RestoreCase, KeepsTheContractAndRestoresThePeaks) {
    const Case& c = GetParam();
    const std::vector<double> truth = c.truth();
    const std::vector<double> in = Clip(truth, c.levels);
    RestoreOptions options;
    options.order = c.order;
    const std::vector<double> out = RestoreChannel(in.data(), in.size(), c.levels, options);
    ExpectContract(in, out, c.levels);
    if (c.tolerance > 0) {
        EXPECT_LE(MaxError(truth, out), c.tolerance);
    }
}

std::string CaseName(const testing::TestParamInfo<Case>& param) {
    std::string name;
    for (const char* p = param.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Signals, RestoreCase, testing::ValuesIn(kCases), CaseName);

TEST(Restore, AnEntirelyClippedChannelStaysAtItsLevel) {
    // One run longer than a quarter frame has nothing to be solved from.
    const std::vector<double> in(6000, 0.9);
    const std::vector<double> out = RestoreChannel(in.data(), in.size(), {-0.9, 0.9}, RestoreOptions{});
    EXPECT_EQ(out, in);
}

TEST(Restore, AnEmptyChannelGivesNothing) {
    EXPECT_TRUE(RestoreChannel(nullptr, 0, {-1.0, 1.0}, RestoreOptions{}).empty());
}

// Samples that are not finite are not clipped: they pass, and the frames
// around them keep their clipped samples as recorded. A huge finite sample is
// clipped like any other and may only move away from zero.
TEST(Restore, SamplesThatAreNotFinitePass) {
    std::vector<double> in = Clip(Sine(6000, 1.0, 90.0, 0.0), {-0.8, 0.8});
    const double inf = std::numeric_limits<double>::infinity();
    in[1000] = std::numeric_limits<double>::quiet_NaN();
    in[3000] = inf;
    in[3001] = -inf;
    in[4500] = 1e300;
    const std::vector<double> out = RestoreChannel(in.data(), in.size(), {-0.8, 0.8}, RestoreOptions{});
    ExpectContract(in, out, {-0.8, 0.8});
    EXPECT_TRUE(std::isnan(out[1000]));
    EXPECT_EQ(out[3000], inf);
    EXPECT_EQ(out[3001], -inf);
    std::vector<double> finite = in, checked = out;
    for (size_t i : {1000, 3000, 3001}) finite[i] = checked[i] = 0.0;
    ExpectContract(finite, checked, {-0.8, 0.8});
    // Nothing else beyond the levels: no frame to solve.
    std::vector<double> quiet = Sine(6000, 0.5, 90.0, 0.0);
    quiet[3000] = inf;
    restore::Restorer restorer(1, RestoreOptions{});
    restorer.SetLevels(0, {-0.8, 0.8});
    std::vector<double> scratch(quiet.size());
    const double* from = quiet.data();
    double* to = scratch.data();
    restorer.Process(&from, &to, quiet.size());
    restorer.Finish(&to);
    EXPECT_EQ(restorer.FramesSolved(), 0u);
}

// A level inside the recording's own peaks: the samples beyond it are bounded
// by what was recorded, so nothing is flattened, whatever the level.
TEST(Restore, ALevelBelowThePeaksFlattensNothing) {
    const std::vector<double> in = Sine(8192, 0.9, 100.0, 0.3);
    for (double level : {0.5, 1e-3, 1e-300}) {
        const std::vector<double> out = RestoreChannel(in.data(), in.size(), {-level, level}, RestoreOptions{});
        ExpectContract(in, out, {-level, level});
    }
}

TEST(Restore, RefusesLevelsAndOptionsOutsideTheirRanges) {
    RestoreOptions odd;
    odd.frameLength = 2046;
    RestoreOptions none;
    none.rounds = 0;
    RestoreOptions noBlock;
    noBlock.blockLength = 0;
    RestoreOptions floors[3];
    floors[0].whiteFloor = -1e-9;
    floors[1].whiteFloor = 1;
    floors[2].whiteFloor = std::nan("");
    restore::Restorer restorer(2, RestoreOptions{});
    EXPECT_THROW(restorer.SetLevels(0, {0.5, 0.5}), std::invalid_argument);
    EXPECT_THROW(restorer.SetLevels(1, {-1.0, std::nan("")}), std::invalid_argument);
    EXPECT_THROW(restorer.SetLevels(2, {-1.0, 1.0}), std::invalid_argument);
    EXPECT_THROW(restore::Restorer(1, odd), std::invalid_argument);
    EXPECT_THROW(restore::Restorer(1, none), std::invalid_argument);
    EXPECT_THROW(restore::Restorer(1, noBlock), std::invalid_argument);
    for (const RestoreOptions& floor : floors) EXPECT_THROW(restore::Restorer(1, floor), std::invalid_argument);
    EXPECT_THROW(restore::Restorer(0, RestoreOptions{}), std::invalid_argument);
}

TEST(Restore, ForRateScalesTheFrameAndTheOrder) {
    const struct {
        double rate;
        size_t frame, order;
    } cases[] = {
        {44100, 2048, 128},
        {8000, 372, 23},      // 2048 * 8000 / 44100 = 371.5, to a multiple of 4; 128 * 8000 / 44100 = 23.2
        {96000, 4460, 116},   // 2048 * 96000 / 44100 = 4458.2; 128 - 32 log2(2.18) / 3 = 116.0
        {384000, 16384, 96},  // 17833.8 frames, bounded; so is the order
        {1e9, 16384, 96},
        {1000, 64, 8},        // the smallest frame and order
    };
    for (const auto& c : cases) {
        const RestoreOptions options = RestoreOptions::ForRate(c.rate);
        EXPECT_EQ(options.frameLength, c.frame) << c.rate;
        EXPECT_EQ(options.order, c.order) << c.rate;
    }
    EXPECT_THROW(RestoreOptions::ForRate(0), std::invalid_argument);
    EXPECT_THROW(RestoreOptions::ForRate(std::nan("")), std::invalid_argument);
}

TEST(Restore, EachQualityIsItsFixedConfiguration) {
    using restore::Quality;
    const uint64_t budget = RestoreOptions::kDefaultFrameBudget;
    const struct {
        double rate;
        Quality quality;
        size_t frame, order, rounds, longRun;
        uint64_t budget;
        double whiteFloor;
    } cases[] = {
        {44100, Quality::kFast, 2048, 128, 3, 16, budget, 1e-9},
        {44100, Quality::kNormal, 2048, 128, 3, 16, 64 * budget, 1e-9},
        {44100, Quality::kBest, 4096, 256, 3, 16, 512 * budget, 1e-7},
        {96000, Quality::kNormal, 4460, 116, 3, 35, 64 * budget, 1e-9},  // 16 * 96000 / 44100 = 34.8
        {96000, Quality::kBest, 8920, 232, 3, 35, 512 * budget, 1e-7},
        {8000, Quality::kFast, 372, 23, 3, 3, budget, 1e-9},  // 16 * 8000 / 44100 = 2.9
        {1000, Quality::kFast, 64, 8, 3, 2, budget, 1e-9},    // the shortest long run
        {768000, Quality::kNormal, 16384, 96, 3, 0, 64 * budget, 1e-9},  // no doubled order above 352.8 kHz
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, quality " + std::to_string(static_cast<int>(c.quality)));
        const RestoreOptions options = RestoreOptions::ForRate(c.rate, c.quality);
        EXPECT_EQ(options.frameLength, c.frame);
        EXPECT_EQ(options.order, c.order);
        EXPECT_EQ(options.rounds, c.rounds);
        EXPECT_EQ(options.longRun, c.longRun);
        EXPECT_EQ(options.frameBudget, c.budget);
        EXPECT_EQ(options.whiteFloor, c.whiteFloor);
        EXPECT_EQ(options.workPerSample, c.quality == Quality::kFast ? 65536u : 32768u);
    }
}

TEST(Restore, EveryQualityKeepsTheContractAndRebuildsASine) {
    // The closest configuration must not be the least close: each within the
    // sine case's tolerance, best at least as close as fast.
    const ClipLevels levels{-0.8, 0.8};
    const std::vector<double> truth = Sine(16384, 1.0, 100.0, 0.3), in = Clip(truth, levels);
    std::vector<double> noisy = Noise(16384, 5), sine = Sine(16384, 1.5, 431.0, 0.0);
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = std::fmax(-1.0, std::fmin(1.0, 0.3 * noisy[i] + sine[i]));
    double fastError = 0, bestError = 0;
    for (const restore::Quality quality : {restore::Quality::kFast, restore::Quality::kNormal, restore::Quality::kBest}) {
        SCOPED_TRACE("quality " + std::to_string(static_cast<int>(quality)));
        const RestoreOptions options = RestoreOptions::ForRate(44100, quality);
        const std::vector<double> out = RestoreChannel(in.data(), in.size(), levels, options);
        ExpectContract(in, out, levels);
        const double error = MaxError(truth, out);
        EXPECT_LE(error, 0.005);
        (quality == restore::Quality::kFast ? fastError : bestError) = error;
        ExpectContract(noisy, RestoreChannel(noisy.data(), noisy.size(), {-1.0, 1.0}, options), {-1.0, 1.0});
    }
    EXPECT_LE(bestError, fastError);
}

}  // namespace
