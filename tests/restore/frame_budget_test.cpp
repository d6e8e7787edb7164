// What a frame's solve chooses for itself and what it may spend: the order
// per frame (doubled for long runs, halved to fit the budget) and the work
// counter that bounds its cost, on single frames with the clipping made to
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "frame_solve.h"
#include "test_signals.h"

namespace {

// One frame of `length` samples: `truth` clipped at +/-level, with the
// clipped samples and their sides as SolveFrame takes them.
struct ClippedFrame {
    std::vector<double> samples, level;
    std::vector<size_t> clipped;
    std::vector<char> positive;
};

ClippedFrame ClipFrame(const std::vector<double>& truth, double level) {
    ClippedFrame f;
    for (size_t i = 0; i < truth.size(); ++i) {
        const double v = std::fmin(level, std::fmax(-level, truth[i]));
        f.samples.push_back(v);
        if (std::fabs(v) >= level) {
            f.clipped.push_back(i);
            f.level.push_back(v > 0 ? level : -level);
            f.positive.push_back(v > 0);
        }
    }
    return f;
}

std::vector<double> Tone(size_t n, double amplitude, double period) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(6.283185307179586 * static_cast<double>(i) / period);
    return x;
}

size_t LongestRun(const std::vector<size_t>& clipped) {
    size_t longest = 0;
    for (size_t k = 0, run = 0; k < clipped.size(); ++k) {
        run = k > 0 && clipped[k] == clipped[k - 1] + 1 ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

struct OrderCase {
    const char* name;
    std::vector<double> truth;
    size_t order;
    size_t workPerSample;
    size_t wantOrder;  // the order the frame must be solved at
};

TEST(SolveFrame, ChoosesTheOrderPerFrame) {
    // A bright tone barely over the level clips in runs of a few samples; a
    // deep one driven harder leaves runs of tens. The long runs get twice the
    // order, within an eighth of the frame; a budget that cannot pay for the
    // order's factorisations halves it.
    std::vector<double> burst = Noise(2048, 21);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = 0.2 * burst[i] + (i > 900 && i < 1100 ? 1.5 : 0.0);
    const OrderCase cases[] = {
        {"short runs keep the order", Tone(2048, 1.05, 40.0), 64, 65536, 64},
        {"a long run doubles it", Tone(2048, 1.6, 300.0), 64, 65536, 128},
        {"a step held for 200 samples doubles it", burst, 64, 65536, 128},
        {"doubling stops at an eighth of the frame", Tone(2048, 1.6, 300.0), 200, 65536, 256},
        // Runs of 11 every 22 samples: a factorisation at order 32 costs about
        // 227,000 multiply-adds, at 16 about 66,000; 512 a sample buys eight of
        // 131,000.
        {"a frame half clipped on a small budget", Tone(2048, 1.4142, 22.0), 128, 512, 16},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ClippedFrame f = ClipFrame(c.truth, 1.0);
        ASSERT_FALSE(f.clipped.empty());
        restore::FrameSettings settings{c.order, 3, 512};
        settings.workPerSample = c.workPerSample;
        restore::FrameWorkspace work;
        std::vector<double> out(f.clipped.size());
        restore::SolveFrame(f.samples.data(), f.samples.size(), f.clipped, f.level, f.positive, settings, work,
                            out.data());
        EXPECT_EQ(work.lastOrder, c.wantOrder) << "longest run " << LongestRun(f.clipped);
        for (size_t k = 0; k < out.size(); ++k) EXPECT_GE(f.positive[k] ? out[k] : -out[k], 1.0) << "sample " << k;
    }
}

TEST(SolveFrame, SpendsNoMoreThanItsCeilingWhateverIsClipped) {
    // The ceiling frame_solve.h states: 9/8 of the budget (the last pass begun
    // before it ran out) and the setup of one round at the frame's order.
    std::vector<double> loud = Noise(2048, 5);
    for (double& v : loud) v *= 4.0;
    std::vector<double> square(2048);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? -1.0 : 1.0;
    const struct {
        const char* name;
        std::vector<double> truth;
    } signals[] = {
        {"a tone a tenth clipped", Tone(2048, 1.0125, 97.0)},
        {"a tone half clipped", Tone(2048, 1.4142, 22.7)},
        {"a tone two thirds clipped", Tone(2048, 2.0, 61.0)},
        {"a deep tone 44% clipped", Tone(2048, 1.3, 100.0)},
        {"noise 12 dB over", loud},
        {"a full-scale square wave", square},
    };
    const size_t order = 128, length = 2048;
    const auto spend = [&](const std::vector<double>& truth, size_t perSample) {
        const ClippedFrame f = ClipFrame(truth, 1.0);
        restore::FrameSettings settings{order, 3, 512};
        settings.workPerSample = perSample;
        restore::FrameWorkspace work;
        std::vector<double> out(f.clipped.size());
        restore::SolveFrame(f.samples.data(), length, f.clipped, f.level, f.positive, settings, work, out.data());
        for (size_t k = 0; k < out.size(); ++k) EXPECT_GE(f.positive[k] ? out[k] : -out[k], 1.0) << "sample " << k;
        return static_cast<size_t>(work.multiplyAdds);
    };
    const auto ceiling = [&](size_t perSample) { return perSample * length * 9 / 8 + 12 * length * (2 * order + 1); };
    for (const auto& s : signals) {
        for (const size_t perSample : {size_t{512}, size_t{2048}, size_t{16384}, size_t{65536}}) {
            SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(perSample) + " a sample");
            EXPECT_LE(spend(s.truth, perSample), ceiling(perSample));
        }
    }
    // Without a budget, the frame two thirds clipped costs over ten times that.
    EXPECT_GT(spend(signals[2].truth, size_t{1} << 40), 10 * ceiling(16384));
}

TEST(SolveFrame, ABudgetThatCoversTheFrameChangesNothing) {
    // The default budget covers a lightly clipped frame: the same values and
    // the same work as with any larger one.
    const ClippedFrame f = ClipFrame(Tone(2048, 1.3, 150.0), 1.0);
    std::vector<double> bounded(f.clipped.size()), free(f.clipped.size());
    restore::FrameSettings settings{128, 3, 512};
    restore::FrameWorkspace work;
    restore::SolveFrame(f.samples.data(), f.samples.size(), f.clipped, f.level, f.positive, settings, work,
                        bounded.data());
    const size_t spent = static_cast<size_t>(work.multiplyAdds);
    settings.workPerSample = spent;  // a budget thousands of times what the default solve spent
    restore::FrameWorkspace again;
    restore::SolveFrame(f.samples.data(), f.samples.size(), f.clipped, f.level, f.positive, settings, again,
                        free.data());
    EXPECT_EQ(bounded, free);
    EXPECT_EQ(again.multiplyAdds, spent);
}

TEST(SolveFrame, AFrameComesOutTheSameWhicheverWorkspaceSolvesIt) {
    // Threads differ only in which workspace solves which frame, and in what
    // it solved before: on every budget, the order doubling, the halving and
    // the early stop must depend on the frame alone.
    std::vector<double> loud = Noise(2048, 9);
    for (double& v : loud) v *= 3.0;
    const std::vector<std::vector<double>> frames = {Tone(2048, 1.6, 300.0), Tone(2048, 1.4142, 22.7), loud,
                                                     Tone(2048, 1.05, 40.0)};
    for (const size_t perSample : {size_t{256}, size_t{2048}, size_t{65536}}) {
        restore::FrameSettings settings{128, 3, 512};
        settings.workPerSample = perSample;
        restore::FrameWorkspace shared;
        for (size_t f = 0; f < frames.size(); ++f) {
            SCOPED_TRACE("frame " + std::to_string(f) + ", " + std::to_string(perSample) + " a sample");
            const ClippedFrame c = ClipFrame(frames[f], 1.0);
            std::vector<double> reused(c.clipped.size()), fresh(c.clipped.size());
            restore::SolveFrame(c.samples.data(), 2048, c.clipped, c.level, c.positive, settings, shared, reused.data());
            restore::FrameWorkspace own;
            restore::SolveFrame(c.samples.data(), 2048, c.clipped, c.level, c.positive, settings, own, fresh.data());
            EXPECT_EQ(reused, fresh);
            EXPECT_EQ(shared.lastOrder, own.lastOrder);
        }
    }
}

}  // namespace
