/*
 * Collects the frames of a channel that hold clipped samples, has the caller's solver fill in
 * values for them on several threads, and blends the overlapping answers into a copy of the
 * channel. Frames point into the input, so it must outlive them and keep its storage. Values are
 * matched to frames and clipped samples by index alone.
 */
#include "offline_restore.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace {

constexpr double kPi = 3.14159265358979323846;

double Weight(size_t n, size_t frameLength) {
    // The half-sample shift keeps the weight above zero at both ends of the frame.
    return 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(n) + 0.5) / static_cast<double>(frameLength));
}

}  // namespace

std::vector<OfflineFrame> ClippedFrames(const std::vector<double>& y, restore::ClipLevels levels, size_t frameLength) {
    const auto hop = static_cast<long long>(frameLength / 4), length = static_cast<long long>(y.size());
    std::vector<OfflineFrame> frames;
    // For frameLength 4096 the starts are -3072, -2048, -1024, 0 and so on, which puts sample 0 in
    // four frames like later ones. frameLength must be at least 4, or hop is 0 and the loop never
    // advances.
    for (long long start = hop - static_cast<long long>(frameLength); start < length; start += hop) {
        const long long lo = std::max(start, 0LL), hi = std::min(start + static_cast<long long>(frameLength), length);
        OfflineFrame frame{&y[static_cast<size_t>(lo)], static_cast<size_t>(hi - lo), static_cast<size_t>(lo),
                           static_cast<size_t>(lo - start), {}, {}, {}};
        for (size_t n = 0; n < frame.length; ++n) {
            const double v = frame.segment[n];
            if (v >= levels.positive || v <= levels.negative) {
                const bool up = v >= levels.positive;
                frame.clipped.push_back(n);
                frame.level.push_back(up ? levels.positive : levels.negative);
                frame.positive.push_back(up ? 1 : 0);
            }
        }
        if (!frame.clipped.empty()) frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<double> OverlapAdd(const std::vector<double>& y, restore::ClipLevels levels, size_t frameLength,
                               const std::vector<OfflineFrame>& frames, const std::vector<std::vector<double>>& values) {
    std::vector<double> sum(y.size(), 0.0), weight(y.size(), 0.0);
    for (size_t f = 0; f < frames.size(); ++f) {
        const OfflineFrame& frame = frames[f];
        for (size_t k = 0; k < frame.clipped.size(); ++k) {
            const size_t at = frame.first + frame.clipped[k];
            // Weighted by position in the uncut frame: in the one starting at -3072, sample 10
            // sits at 3082.
            const double w = Weight(frame.offset + frame.clipped[k], frameLength);
            sum[at] += w * (values[f][k] - frame.level[k]);
            weight[at] += w;
        }
    }
    std::vector<double> out(y);
    for (size_t i = 0; i < y.size(); ++i) {
        const double excess = weight[i] > 0 ? sum[i] / weight[i] : 0.0;
        if (y[i] >= levels.positive) {
            const double v = levels.positive + excess;
            // A negative excess, or NaN, falls back to the level.
            out[i] = v >= levels.positive ? v : levels.positive;
        } else if (y[i] <= levels.negative) {
            const double v = levels.negative + excess;
            out[i] = v <= levels.negative ? v : levels.negative;
        }
    }
    return out;
}

std::vector<double> RestoreOffline(const std::vector<double>& y, restore::ClipLevels levels, size_t frameLength,
                                   const OfflineSolve& solve, size_t threads) {
    const std::vector<OfflineFrame> frames = ClippedFrames(y, levels, frameLength);
    std::vector<std::vector<double>> values(frames.size());
    std::atomic<size_t> next{0};
    const auto serve = [&] {
        // Each index goes to one thread, which writes only values[f]; the summing waits for the
        // join and runs in frame order, so timing can't alter the rounding. solve is called
        // concurrently and must allow that.
        for (size_t f; (f = next++) < frames.size();) {
            values[f].resize(frames[f].clipped.size());
            solve(frames[f], values[f].data());
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread serves too.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(serve);
    serve();
    for (std::thread& t : pool) t.join();
    return OverlapAdd(y, levels, frameLength, frames, values);
}
