// Progress positions and cancelling, on buffers whose runs are worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clip_repair.h"
#include "progress_recorder.h"
#include "sample_compare.h"

namespace {

struct PositionCase {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> peaks;  // lone 32767 samples, each a run of one (g = 2, jump to i + 4)
    std::vector<uint32_t> positions;
};

TEST(RepairProgress, PositionsAreTheMultiplesOf16TheScanReaches) {
    const PositionCase cases[] = {
        {"quiet, 47 samples", 47, {}, {16, 32}},
        // The last examined index is n - 1, so a quiet buffer never reports n itself.
        {"quiet, 48 samples", 48, {}, {16, 32}},
        {"quiet, 49 samples", 49, {}, {16, 32, 48}},
        {"run jumping over 16", 40, {13}, {32}},          // p = 14 + 2 + 1 = 17
        {"run landing on 16", 40, {12}, {16, 32}},        // p = 13 + 2 + 1 = 16
        {"runs skipping 16 and 32", 40, {14, 30}, {}},    // p = 18, then 34
        {"run clamped at the end reports n", 32, {29}, {16, 32}},
    };
    for (const PositionCase& c : cases) {
        std::vector<int16_t> s(c.n, 0);
        for (uint32_t k : c.peaks) s[k] = 32767;
        ProgressRecorder recorder;
        RepairClippedPeaks(s.data(), c.n, recorder.Step());
        EXPECT_TRUE(PositionsEqual(c.name, c.positions, recorder.positions));
        for (uint32_t total : recorder.totals) EXPECT_EQ(total, c.n) << c.name;
    }
}

TEST(RepairProgress, NullReportRunsToTheEnd) {
    std::vector<int16_t> s(40, 0);
    s[12] = 32767;
    RepairClippedPeaks(s.data(), 40, ProgressStep{nullptr, nullptr});
    EXPECT_EQ(s[12], 31455);  // L=10, R=15: 32766 * (1 - 0.25 / 6.25)
}

// Runs of three at 6..8 (jump to 13), a lone peak at 12 when wanted (jump to 16),
// and runs of three at 20..22 (jump to 27) and 40..42 (jump to 47).
std::vector<int16_t> CancelFixture(bool peakAt12) {
    std::vector<int16_t> s(64, 0);
    for (uint32_t first : {6u, 20u, 40u})
        for (uint32_t k = first; k < first + 3; ++k) s[k] = 32750;
    if (peakAt12) {
        s[6] = s[7] = s[8] = 0;
        s[12] = 32767;
    }
    return s;
}

// 32766 * (1 - (x - m)^2 / 20.25) for a run of three starting at `first`.
void ExpectRunOfThreeRebuilt(const std::string& name, const std::vector<int16_t>& s, uint32_t first) {
    const int16_t shape[] = {12944, 22653, 29125, 32361, 32361, 29125, 22653, 12944};
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(s[first - 2 + k], shape[k]) << name << " index " << first - 2 + k;
}

TEST(RepairProgress, CancelStopsAtTheReportingPosition) {
    struct CancelCase {
        const char* name;
        uint32_t cancelAtCall;
        std::vector<uint32_t> positions;
        std::vector<uint32_t> rebuiltRuns;  // the others stay as input
    };
    const CancelCase cases[] = {
        {"cancel at 16: the run before is kept, later ones untouched", 1, {16}, {6}},
        {"cancel at 32", 2, {16, 32}, {6, 20}},
        {"cancel at 48: every run rebuilt", 3, {16, 32, 48}, {6, 20, 40}},
    };
    for (const CancelCase& c : cases) {
        std::vector<int16_t> input = CancelFixture(false);
        std::vector<int16_t> s = input;
        ProgressRecorder recorder;
        recorder.cancel.cancelAtCall = c.cancelAtCall;
        RepairClippedPeaks(s.data(), 64, recorder.Step());
        EXPECT_TRUE(PositionsEqual(c.name, c.positions, recorder.positions));
        std::vector<int16_t> expected = input;
        for (uint32_t first : c.rebuiltRuns) {
            ExpectRunOfThreeRebuilt(c.name, s, first);
            for (uint32_t k = first - 2; k < first + 6; ++k) expected[k] = s[k];
        }
        EXPECT_TRUE(SamplesEqual(c.name, expected, s));
    }
}

TEST(RepairProgress, CancelReportedByARunsOwnJumpKeepsThatRun) {
    std::vector<int16_t> s = CancelFixture(true);
    std::vector<int16_t> expected = s;
    // The lone peak at 12 (L=10, R=15) is rebuilt, then its jump reports 16 and cancels.
    expected[11] = 20970;
    expected[12] = 31455;
    expected[13] = 31455;
    expected[14] = 20970;
    ProgressRecorder recorder;
    recorder.cancel.cancelAtCall = 1;
    RepairClippedPeaks(s.data(), 64, recorder.Step());
    EXPECT_TRUE(PositionsEqual("run's own jump", {16}, recorder.positions));
    EXPECT_TRUE(SamplesEqual("run's own jump", expected, s));
}

}  // namespace
