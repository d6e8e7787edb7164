// The stream: the same samples whatever the thread count and however the
// channel is cut into blocks, and no sample held back longer than Latency().
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peak_restore.h"

namespace {

using restore::ClipLevels;
using restore::RestoreOptions;

constexpr ClipLevels kLevels{-1.0, 32767.0 / 32768.0};

// A little over a million samples of quiet noise with a clipped burst (a
// sine and noise, driven past both levels) every 90,000 samples, and one at
// each end, so that blocks of 1,000,003 cut the channel in two and most
// frames need no solve.
const std::vector<double>& Channel() {
    static const std::vector<double> channel = [] {
        std::vector<double> x(1'200'000);
        uint32_t seed = 99;
        for (size_t i = 0; i < x.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
            const size_t phase = i % 90'000;
            const bool burst = phase < 3000 || i + 2500 > x.size();
            double v = burst ? 1.6 * std::sin(static_cast<double>(i) * 0.05) + 0.4 * noise : 0.05 * noise;
            if (phase == 1500) v = 1.0;  // exactly at the negative level's mirror: clipped
            x[i] = std::fmin(kLevels.positive, std::fmax(kLevels.negative, v));
        }
        return x;
    }();
    return channel;
}

std::vector<double> Streamed(size_t block, size_t threads, size_t* worstHeld = nullptr) {
    RestoreOptions options;
    options.threads = threads;
    restore::Restorer restorer(kLevels, options);
    const std::vector<double>& in = Channel();
    std::vector<double> out;
    size_t held = 0;
    for (size_t at = 0; at < in.size(); at += block) {
        restorer.Push(&in[at], std::min(block, in.size() - at));
        restorer.Pull(out);
        held = std::max(held, std::min(at + block, in.size()) - out.size());
    }
    restorer.Finish();
    restorer.Pull(out);
    if (worstHeld) *worstHeld = held;
    EXPECT_LE(held, restorer.Latency());
    return out;
}

TEST(RestoreStream, TheOutputDependsOnNeitherThreadsNorBlocks) {
    const std::vector<double>& in = Channel();
    RestoreOptions one;
    one.threads = 1;
    const std::vector<double> whole = restore::RestoreChannel(in.data(), in.size(), kLevels, one);
    ASSERT_EQ(whole.size(), in.size());
    size_t changed = 0;
    for (size_t i = 0; i < in.size(); ++i) changed += whole[i] != in[i];
    ASSERT_GT(changed, 1000u);  // the comparison below has something to compare

    struct Way {
        size_t block, threads;
    };
    for (const Way way : {Way{1, 1}, Way{4096, 1}, Way{1'000'003, 1}, Way{in.size(), 2}, Way{in.size(), 15},
                          Way{1, 15}, Way{4096, 2}, Way{1'000'003, 15}}) {
        SCOPED_TRACE("block " + std::to_string(way.block) + ", threads " + std::to_string(way.threads));
        const std::vector<double> out = Streamed(way.block, way.threads);
        ASSERT_EQ(out.size(), whole.size());
        size_t differ = 0;
        for (size_t i = 0; i < out.size(); ++i) differ += std::memcmp(&out[i], &whole[i], sizeof(double)) != 0;
        EXPECT_EQ(differ, 0u);
    }
}

TEST(RestoreStream, HoldsBackAboutAFrameOnOneThread) {
    size_t held = 0;
    Streamed(1, 1, &held);
    // A sample waits for the last frame that covers it, which ends a frame later.
    EXPECT_LE(held, RestoreOptions{}.frameLength + RestoreOptions{}.frameLength / 4);
    EXPECT_GE(held, RestoreOptions{}.frameLength - RestoreOptions{}.frameLength / 4);
}

TEST(RestoreStream, RestoresTheSameChannelTwiceAlike) {
    const std::vector<double>& in = Channel();
    RestoreOptions all;
    all.threads = 0;
    EXPECT_EQ(restore::RestoreChannel(in.data(), 200'000, kLevels, all),
              restore::RestoreChannel(in.data(), 200'000, kLevels, all));
}

}  // namespace
