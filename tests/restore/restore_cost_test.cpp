// What restoring costs per sample as the rate rises: counted in multiply-adds
// (a timer would measure the machine), over the frames a restorer solves, for
// the options RestoreOptions::ForRate gives. A clipped tone must cost at most
// twice as much per sample at any rate as at 44.1 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "frame_solve.h"
#include "peak_restore.h"

namespace {

using restore::RestoreOptions;

constexpr double kPi = 3.14159265358979323846;

// Multiply-adds per sample to restore `seconds` of a tone at `frequency`
// clipped so that 45% of its samples lie at the levels, cut into frames a
// quarter frame apart as the restorer cuts them.
double CostPerSample(double rate, double frequency, double seconds) {
    const RestoreOptions options = RestoreOptions::ForRate(rate);
    const auto n = static_cast<size_t>(rate * seconds);
    // |sin| lies beyond 1/a for 45% of the time when a = 1 / sin(0.55 pi / 2).
    const double amplitude = 1.0 / std::sin(0.55 * kPi / 2);
    std::vector<double> x(n);
    for (size_t k = 0; k < n; ++k)
        x[k] = std::fmax(-1.0, std::fmin(1.0, amplitude * std::sin(2 * kPi * frequency * static_cast<double>(k) / rate)));
    restore::FrameWorkspace work;
    const auto frame = static_cast<long long>(options.frameLength), hop = frame / 4;
    std::vector<size_t> clipped;
    std::vector<double> level, out;
    std::vector<char> positive;
    for (long long start = hop - frame; start < static_cast<long long>(n); start += hop) {
        const long long first = std::max(0LL, start), end = std::min(start + frame, static_cast<long long>(n));
        clipped.clear();
        level.clear();
        positive.clear();
        for (long long k = first; k < end; ++k) {
            if (std::fabs(x[static_cast<size_t>(k)]) < 1.0) continue;
            clipped.push_back(static_cast<size_t>(k - first));
            level.push_back(x[static_cast<size_t>(k)]);
            positive.push_back(x[static_cast<size_t>(k)] > 0);
        }
        out.resize(clipped.size());
        restore::SolveFrame(&x[static_cast<size_t>(first)], static_cast<size_t>(end - first), clipped, level, positive,
                            {options.order, options.rounds, options.frameLength / 4, options.longRun}, work, out.data());
    }
    return static_cast<double>(work.multiplyAdds) / static_cast<double>(n);
}

TEST(RestoreCost, PerSampleWithinTwiceThatAt44kHzAtEveryRate) {
    const double seconds = 0.1;
    for (double frequency : {431.0, 997.0}) {
        const double base = CostPerSample(44100, frequency, seconds);
        ASSERT_GT(base, 0);
        for (double rate : {8000.0, 11025.0, 22050.0, 32000.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0,
                            352800.0, 384000.0, 705600.0, 768000.0}) {
            const double ratio = CostPerSample(rate, frequency, seconds) / base;
            EXPECT_LE(ratio, 2.0) << frequency << " Hz tone at " << rate << " Hz";
            RecordProperty("ratio_" + std::to_string(static_cast<int>(frequency)) + "_" +
                               std::to_string(static_cast<int>(rate)),
                           std::to_string(ratio));
        }
    }
}

}  // namespace
