// The stream: the same samples whatever the executor and however the stream is
// cut into blocks, delayed by exactly Latency(), channels kept apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peak_restore.h"
#include "thread_executor.h"

namespace {

using restore::ClipLevels;
using restore::RestoreOptions;

constexpr ClipLevels kLevels{-1.0, 32767.0 / 32768.0};

// A little over a million samples of quiet noise with a clipped burst (a
// sine and noise, driven past both levels) every 90,000 samples, and one at
// each end, so that blocks of 1,000,003 cut the channel in two and most
// frames need no solve.
std::vector<double> Channel(uint32_t seed, size_t length = 1'200'000) {
    std::vector<double> x(length);
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
        const size_t phase = i % 90'000;
        const bool burst = phase < 3000 || i + 2500 > x.size();
        double v = burst ? 1.6 * std::sin(static_cast<double>(i) * 0.05) + 0.4 * noise : 0.05 * noise;
        if (phase == 1500) v = 1.0;  // one sample past the positive level
        x[i] = std::fmin(kLevels.positive, std::fmax(kLevels.negative, v));
    }
    return x;
}

size_t Differing(const std::vector<double>& a, const std::vector<double>& b) {
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ += std::memcmp(&a[i], &b[i], sizeof(double)) != 0;
    return differ;
}

// Every channel through one restorer in blocks of `block`, the delay taken out.
std::vector<std::vector<double>> Streamed(const std::vector<std::vector<double>>& in, size_t block, size_t threads,
                                          size_t blockLength = RestoreOptions{}.blockLength,
                                          RestoreOptions options = RestoreOptions{}) {
    harness::ThreadExecutor executor(threads);
    options.blockLength = blockLength;
    restore::Restorer restorer(in.size(), options, threads > 1 ? &executor : nullptr);
    for (size_t c = 0; c < in.size(); ++c) restorer.SetLevels(c, kLevels);
    const size_t length = in[0].size(), delay = restorer.Latency();
    std::vector<std::vector<double>> out(in.size(), std::vector<double>(length + delay));
    std::vector<const double*> from(in.size());
    std::vector<double*> to(in.size());
    for (size_t at = 0; at < length; at += block) {
        for (size_t c = 0; c < in.size(); ++c) from[c] = in[c].data() + at, to[c] = out[c].data() + at;
        restorer.Process(from.data(), to.data(), std::min(block, length - at));
    }
    for (size_t c = 0; c < in.size(); ++c) to[c] = out[c].data() + length;
    EXPECT_EQ(restorer.Finish(to.data()), std::min(length, delay));
    for (std::vector<double>& channel : out) {
        for (size_t k = 0; k < std::min(length, delay); ++k) EXPECT_EQ(channel[k], 0.0) << "before the start, frame " << k;
        channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(std::min(length, delay)));
        channel.resize(length);
    }
    return out;
}

TEST(RestoreStream, TheOutputDependsOnNeitherExecutorNorBlocks) {
    const std::vector<double> in = Channel(99);
    const std::vector<double> whole = restore::RestoreChannel(in.data(), in.size(), kLevels, RestoreOptions{});
    ASSERT_EQ(whole.size(), in.size());
    ASSERT_GT(Differing(whole, in), 1000u);  // the comparison below has something to compare

    struct Way {
        size_t block, threads, blockLength;
    };
    for (const Way way : {Way{1, 1, 4096}, Way{4096, 1, 4096}, Way{1'000'003, 1, 4096}, Way{in.size(), 2, 65536},
                          Way{in.size(), 15, 65536}, Way{1, 15, 4096}, Way{4096, 2, 1}, Way{1'000'003, 15, 777},
                          Way{333, 3, 100'000}}) {
        SCOPED_TRACE("block " + std::to_string(way.block) + ", threads " + std::to_string(way.threads) +
                     ", block length " + std::to_string(way.blockLength));
        const std::vector<double> out = Streamed({in}, way.block, way.threads, way.blockLength)[0];
        EXPECT_EQ(Differing(out, whole), 0u);
    }
}

TEST(RestoreStream, EveryQualityDependsOnNeitherExecutorNorBlocks) {
    // Fast and best solve other frames at other orders, and best doubles the
    // order on long runs and spends a larger budget: none of it may depend on
    // which worker solves a frame or where a block ends.
    const std::vector<double> in = Channel(41);
    for (const restore::Quality quality : {restore::Quality::kFast, restore::Quality::kBest}) {
        const RestoreOptions options = RestoreOptions::ForRate(44100, quality);
        const std::vector<double> whole = restore::RestoreChannel(in.data(), in.size(), kLevels, options);
        ASSERT_GT(Differing(whole, in), 100u);
        struct Way {
            size_t block, threads, blockLength;
        };
        for (const Way way : {Way{1, 1, 4096}, Way{1'000'003, 15, 777}, Way{4096, 2, 1}, Way{333, 15, 100'000}}) {
            SCOPED_TRACE("quality " + std::to_string(static_cast<int>(quality)) + ", block " + std::to_string(way.block) +
                         ", threads " + std::to_string(way.threads) + ", block length " + std::to_string(way.blockLength));
            EXPECT_EQ(Differing(Streamed({in}, way.block, way.threads, way.blockLength, options)[0], whole), 0u);
        }
    }
}

TEST(RestoreStream, ChannelsOfOneStreamComeOutAsEachAlone) {
    const size_t length = 300'000;
    const std::vector<std::vector<double>> in{Channel(1, length), Channel(2, length), std::vector<double>(length, 0.0),
                                              Channel(3, length)};
    const std::vector<std::vector<double>> out = Streamed(in, 10'007, 4);
    for (size_t c = 0; c < in.size(); ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const std::vector<double> alone = restore::RestoreChannel(in[c].data(), length, kLevels, RestoreOptions{});
        EXPECT_EQ(Differing(out[c], alone), 0u);
    }
}

TEST(RestoreStream, AnUnclippedStreamComesOutExactlyLatencyLater) {
    restore::Restorer restorer(1, RestoreOptions{});
    restorer.SetLevels(0, kLevels);
    std::vector<double> in(10'000, 0.0), out(in.size());
    in[0] = 0.5;
    in[5000] = -0.25;
    const double* from = in.data();
    double* to = out.data();
    for (size_t at = 0; at < in.size(); at += 97) {
        const size_t n = std::min<size_t>(97, in.size() - at);
        from = in.data() + at;
        to = out.data() + at;
        restorer.Process(&from, &to, n);
    }
    const size_t delay = restorer.Latency();
    for (size_t t = 0; t < out.size(); ++t) EXPECT_EQ(out[t], t < delay ? 0.0 : in[t - delay]) << "frame " << t;
}

TEST(RestoreStream, ResetStartsTheStreamAfresh) {
    const std::vector<double> in = Channel(5, 50'000);
    const std::vector<double> whole = restore::RestoreChannel(in.data(), in.size(), kLevels, RestoreOptions{});
    restore::Restorer restorer(1, RestoreOptions{});
    restorer.SetLevels(0, kLevels);
    std::vector<double> scratch(in.size() + restorer.Latency());
    const double* from = in.data();
    double* to = scratch.data();
    restorer.Process(&from, &to, 20'000);  // a stream abandoned half-way
    restorer.Reset();
    std::vector<double> out(in.size() + restorer.Latency());
    to = out.data();
    restorer.Process(&from, &to, in.size());
    to = out.data() + in.size();
    restorer.Finish(&to);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(restorer.Latency()));
    EXPECT_EQ(Differing(out, whole), 0u);
}

}  // namespace
