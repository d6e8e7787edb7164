// The shipped pass against the plain reference reading on generated signals:
// identical samples and identical progress positions, with and without a cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "clip_repair.h"
#include "progress_recorder.h"
#include "reference_repair.h"
#include "sample_compare.h"

namespace {

// Values on and beside every level the pass tests, for both signs.
const int16_t kEdgeValues[] = {32767, 32766, 32765, 32731, 32730, 32729, 32701, 32700, 32699, 10901, 10900, 10899,
                               0,     -1,    -10899, -10900, -10901, -32699, -32700, -32701, -32729, -32730, -32731,
                               -32765, -32766, -32767, -32768};

int16_t ClippedValue(std::mt19937& rng, bool positive) {
    static const int16_t kClipped[] = {32767, 32766, 32765, 32750, 32731, 32730, 32729, 32715, 32701, 32700};
    int16_t v = kClipped[rng() % std::size(kClipped)];
    return positive ? v : static_cast<int16_t>(-v - (rng() % 8 == 0 ? 1 : 0));
}

// Quiet stretches of random length between runs of random length and sign;
// sometimes a run of the other sign follows directly, sometimes the quiet part
// sits on an edge value or near full scale so anchors and blends see extremes.
std::vector<int16_t> RunSoup(uint32_t n, uint32_t seed, uint32_t meanGap, uint32_t maxRun) {
    std::mt19937 rng(seed);
    std::vector<int16_t> s(n);
    uint32_t k = 0;
    while (k < n) {
        uint32_t gap = meanGap == 0 ? 0 : static_cast<uint32_t>(rng() % (2 * meanGap + 1));
        for (uint32_t q = 0; q < gap && k < n; ++q, ++k) {
            switch (rng() % 4) {
            case 0: s[k] = kEdgeValues[rng() % std::size(kEdgeValues)]; break;
            case 1: s[k] = static_cast<int16_t>(static_cast<int32_t>(rng() % 65399) - 32699); break;
            default: s[k] = static_cast<int16_t>(static_cast<int32_t>(rng() % 40001) - 20000); break;
            }
        }
        bool positive = rng() % 2 == 0;
        int runs = rng() % 4 == 0 ? 2 : 1;
        for (int part = 0; part < runs; ++part, positive = !positive) {
            uint32_t len = 1 + static_cast<uint32_t>(rng() % maxRun);
            for (uint32_t q = 0; q < len && k < n; ++q, ++k) s[k] = ClippedValue(rng, positive);
        }
    }
    return s;
}

// Two detuned tones under a slow swell, driven past full scale and hard-limited
// at a level that may sit above, on or below the confirmation level.
std::vector<int16_t> ClippedMusic(uint32_t n, uint32_t seed, double drive, int32_t limit) {
    std::mt19937 rng(seed);
    double f1 = 0.002 + 0.01 * static_cast<double>(rng() % 1000) / 1000.0;
    double f2 = f1 * 1.4983;
    std::vector<int16_t> s(n);
    for (uint32_t k = 0; k < n; ++k) {
        double t = static_cast<double>(k);
        double swell = 0.6 + 0.4 * std::sin(t * 0.00013);
        double v = drive * 32768.0 * swell * (0.7 * std::sin(t * f1) + 0.3 * std::sin(t * f2));
        v += static_cast<double>(static_cast<int32_t>(rng() % 9) - 4);
        if (v > limit) v = limit;
        if (v < -limit - 1) v = -limit - 1;
        s[k] = static_cast<int16_t>(v);
    }
    return s;
}

struct Outcome {
    std::vector<int16_t> samples;
    std::vector<uint32_t> positions;
};

// Runs both readings on copies of input under the same cancel policy and checks
// that they agree; returns the shipped pass's result for further checks.
Outcome CompareWithReference(const std::string& name, const std::vector<int16_t>& input,
                             const reference::Options& cancel = {}) {
    std::vector<int16_t> expected = input;
    reference::Result ref = reference::Repair(expected, cancel);

    Outcome got{input, {}};
    ProgressRecorder recorder;
    recorder.cancel = cancel;
    RepairClippedPeaks(got.samples.data(), static_cast<uint32_t>(got.samples.size()), recorder.Step());
    got.positions = recorder.positions;

    EXPECT_TRUE(SamplesEqual(name, expected, got.samples));
    EXPECT_TRUE(PositionsEqual(name, ref.positions, got.positions));
    for (uint32_t total : recorder.totals) EXPECT_EQ(total, input.size()) << name;
    return got;
}

struct SoupCase {
    const char* name;
    uint32_t n;
    uint32_t meanGap;
    uint32_t maxRun;
};

const SoupCase kSoups[] = {
    {"tiny buffers", 9, 2, 4},          {"dense short runs", 4000, 2, 3},  {"dense mixed runs", 4000, 3, 12},
    {"sparse long runs", 50000, 60, 40}, {"back to back", 3000, 0, 6},     {"odd length", 65537, 9, 9},
};

TEST(RepairDifferential, RunSoupsAgreeWithReference) {
    for (const SoupCase& c : kSoups) {
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            std::string name = std::string(c.name) + " seed " + std::to_string(seed);
            CompareWithReference(name, RunSoup(c.n, seed, c.meanGap, c.maxRun));
        }
    }
}

TEST(RepairDifferential, EveryShortBufferOfEdgeValuesAgrees) {
    // Buffers short enough that every run touches an end, in many arrangements.
    std::mt19937 rng(7);
    for (uint32_t n = 0; n <= 40; ++n) {
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<int16_t> s(n);
            for (int16_t& v : s) v = kEdgeValues[rng() % std::size(kEdgeValues)];
            CompareWithReference("edge values n=" + std::to_string(n) + " trial " + std::to_string(trial), s);
        }
    }
}

struct MusicCase {
    const char* name;
    double drive;
    int32_t limit;
};

const MusicCase kMusic[] = {
    {"hard clipped at full scale", 1.6, 32767},
    {"clipped just over confirmation", 1.3, 32730},
    {"clipped just under confirmation", 1.3, 32729},
    {"barely touching detection", 1.0, 32700},
};

TEST(RepairDifferential, ClippedMusicAgreesWithReference) {
    for (const MusicCase& c : kMusic) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            std::string name = std::string(c.name) + " seed " + std::to_string(seed);
            CompareWithReference(name, ClippedMusic(200000, seed, c.drive, c.limit));
        }
    }
}

TEST(RepairDifferential, CancelAtRandomCallsAgrees) {
    std::mt19937 rng(99);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::vector<int16_t> input = seed % 2 ? RunSoup(20000, seed, 8, 10) : ClippedMusic(20000, seed, 1.5, 32767);
        std::vector<int16_t> probe = input;
        size_t calls = reference::Repair(probe).positions.size();
        ASSERT_GT(calls, 2u);

        reference::Options byCall;
        byCall.cancelAtCall = 1 + static_cast<uint32_t>(rng() % calls);
        Outcome got = CompareWithReference("cancel at call " + std::to_string(byCall.cancelAtCall) + " seed " +
                                               std::to_string(seed),
                                           input, byCall);
        EXPECT_EQ(got.positions.size(), byCall.cancelAtCall);

        reference::Options byPosition;
        byPosition.cancelFromPosition = 1 + static_cast<uint32_t>(rng() % input.size());
        CompareWithReference("cancel from position " + std::to_string(byPosition.cancelFromPosition) + " seed " +
                                 std::to_string(seed),
                             input, byPosition);
    }
}

TEST(RepairDifferential, TwentyMillionSamplesAgreeFarIntoTheBuffer) {
    // Arcs evaluated at indices past 2^24, where the expanded form's rounding is
    // large and anchors at opposite full scale overflow the 16-bit range.
    const uint32_t n = 20000003;
    std::vector<int16_t> input = ClippedMusic(n, 5, 1.4, 32767);
    std::vector<int16_t> soup = RunSoup(400000, 6, 6, 12);
    std::copy(soup.begin(), soup.end(), input.end() - static_cast<std::ptrdiff_t>(soup.size()));
    Outcome got = CompareWithReference("twenty million", input);
    EXPECT_FALSE(got.positions.empty());
    EXPECT_TRUE(SamplesEqual("twenty million was repaired", input, got.samples) == false);

    reference::Options late;
    late.cancelFromPosition = 19900000;
    CompareWithReference("twenty million cancelled late", input, late);
}

}  // namespace
