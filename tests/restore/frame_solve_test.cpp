// One frame's pieces against plain readings of what they compute: the model
// against the Yule-Walker equations it solves, and the banded solve against
// the least-squares problem written out as a dense matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "frame_solve.h"
#include "test_signals.h"

namespace {

TEST(EstimateModel, OrderOneByHand) {
    // r = {2, 1}: a1 = -r1 / r0.
    const double r[] = {2.0, 1.0};
    double model[2];
    std::vector<double> scratch;
    EXPECT_EQ(restore::EstimateModel(r, 1, model, scratch), 1u);
    EXPECT_EQ(model[0], 1.0);
    EXPECT_EQ(model[1], -0.5);
}

TEST(EstimateModel, SolvesTheYuleWalkerEquations) {
    // Autocorrelation of a smoothed noise: positive definite, coloured.
    const size_t n = 4000, p = 12;
    std::vector<double> x = Noise(n, 5);
    for (size_t i = n; i-- > 2;) x[i] += 0.9 * x[i - 1] - 0.5 * x[i - 2];
    std::vector<double> r(p + 1, 0.0);
    for (size_t k = 0; k <= p; ++k)
        for (size_t i = 0; i + k < n; ++i) r[k] += x[i] * x[i + k];
    std::vector<double> model(p + 1), scratch;
    ASSERT_EQ(restore::EstimateModel(r.data(), p, model.data(), scratch), p);
    for (size_t j = 1; j <= p; ++j) {
        double s = 0;
        for (size_t k = 0; k <= p; ++k) s += model[k] * r[j > k ? j - k : k - j];
        EXPECT_NEAR(s, 0.0, 1e-9 * r[0]) << "equation " << j;
    }
}

TEST(EstimateModel, StopsWhereTheRecursionTurnsUnstable) {
    // r1 = r0: a perfectly predictable constant; the order-1 reflection is -1.
    const double r[] = {1.0, 1.0, 1.0};
    double model[3];
    std::vector<double> scratch;
    EXPECT_EQ(restore::EstimateModel(r, 2, model, scratch), 0u);
    EXPECT_EQ(model[1], 0.0);
    const double silent[] = {0.0, 0.0};
    EXPECT_EQ(restore::EstimateModel(silent, 1, model, scratch), 0u);
}

// Dense least squares: rows t = p .. length-1 of the forward prediction error
// and t = 0 .. length-1-p of the backward one, columns the free samples; normal equations solved by Gaussian elimination.
std::vector<double> DenseSolve(const std::vector<double>& a, size_t p, const std::vector<double>& z,
                               const std::vector<size_t>& free) {
    const size_t length = z.size(), c = free.size();
    std::vector<double> known = z;
    for (size_t f : free) known[f] = 0.0;
    std::vector<std::vector<double>> m(c, std::vector<double>(c + 1, 0.0));
    for (size_t t = p; t < length; ++t) {
        double e = 0;
        for (size_t k = 0; k <= p; ++k) e += a[k] * known[t - k];
        std::vector<double> col(c, 0.0);
        for (size_t j = 0; j < c; ++j)
            if (free[j] <= t && t - free[j] <= p) col[j] = a[t - free[j]];
        for (size_t i = 0; i < c; ++i) {
            for (size_t j = 0; j < c; ++j) m[i][j] += col[i] * col[j];
            m[i][c] -= col[i] * e;
        }
    }
    // Backward rows t = 0 .. length-1-p: sum_k a_k z[t+k].
    for (size_t t = 0; t + p < length; ++t) {
        double e = 0;
        for (size_t k = 0; k <= p; ++k) e += a[k] * known[t + k];
        std::vector<double> col(c, 0.0);
        for (size_t j = 0; j < c; ++j)
            if (free[j] >= t && free[j] - t <= p) col[j] = a[free[j] - t];
        for (size_t i = 0; i < c; ++i) {
            for (size_t j = 0; j < c; ++j) m[i][j] += col[i] * col[j];
            m[i][c] -= col[i] * e;
        }
    }
    for (size_t i = 0; i < c; ++i) {
        size_t pivot = i;
        for (size_t r = i + 1; r < c; ++r)
            if (std::fabs(m[r][i]) > std::fabs(m[pivot][i])) pivot = r;
        std::swap(m[i], m[pivot]);
        for (size_t r = 0; r < c; ++r) {
            if (r == i) continue;
            const double f = m[r][i] / m[i][i];
            for (size_t j = i; j <= c; ++j) m[r][j] -= f * m[i][j];
        }
    }
    std::vector<double> x(c);
    for (size_t i = 0; i < c; ++i) x[i] = m[i][c] / m[i][i];
    return x;
}

struct SolveCase {
    const char* name;
    size_t length, order;
    std::vector<size_t> free;
};

TEST(SolveFree, MatchesTheDenseLeastSquaresSolution) {
    const SolveCase cases[] = {
        {"one sample mid-frame", 200, 8, {100}},
        {"one run", 200, 8, {90, 91, 92, 93, 94, 95}},
        // 40 apart with order 8: two separate blocks.
        {"runs further apart than the order", 300, 8, {50, 51, 52, 92, 93, 200}},
        // 5 apart: the envelopes overlap.
        {"runs closer than the order", 300, 8, {60, 61, 62, 67, 68, 74, 80}},
        // Before the order and in the last samples: the sums are cut short.
        {"runs at both edges", 120, 10, {0, 1, 2, 3, 5, 9, 12, 110, 115, 118, 119}},
        {"a run longer than the order", 400, 6, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112}},
    };
    for (const SolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A model from real data, so it is the kind the frame solve uses.
        std::vector<double> x = Noise(c.length, 11);
        for (size_t i = 1; i < x.size(); ++i) x[i] += 0.8 * x[i - 1];
        std::vector<double> r(c.order + 1, 0.0);
        for (size_t k = 0; k <= c.order; ++k)
            for (size_t i = 0; i + k < x.size(); ++i) r[k] += x[i] * x[i + k];
        std::vector<double> a(c.order + 1), scratch;
        ASSERT_EQ(restore::EstimateModel(r.data(), c.order, a.data(), scratch), c.order);

        for (size_t f : c.free) x[f] = 0.0;  // what SolveFree expects at the free samples
        restore::FrameWorkspace work;
        std::vector<double> got(c.free.size());
        ASSERT_TRUE(restore::SolveFree(a.data(), c.order, x.data(), x.size(), c.free.data(), c.free.size(), work,
                                       got.data()));
        const std::vector<double> want = DenseSolve(a, c.order, x, c.free);
        for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-7 * (1.0 + std::fabs(want[j])));
    }
}

TEST(SolveFrame, KeepsEveryClippedSampleOnItsSideAndLongRunsAtTheirLevel) {
    // A sine clipped on both sides, plus a run longer than `longestRun`.
    const size_t n = 1024;
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = std::fmin(0.5, std::fmax(-0.5, std::sin(static_cast<double>(i) * 0.07)));
    for (size_t i = 600; i < 700; ++i) y[i] = 0.5;
    std::vector<size_t> clipped;
    std::vector<double> level;
    std::vector<char> positive;
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(y[i]) >= 0.5) {
            clipped.push_back(i);
            level.push_back(y[i]);
            positive.push_back(y[i] > 0);
        }
    restore::FrameWorkspace work;
    std::vector<double> out(clipped.size());
    restore::SolveFrame(y.data(), n, clipped, level, positive, {64, 3, 64}, work, out.data());
    size_t beyond = 0;
    for (size_t k = 0; k < clipped.size(); ++k) {
        if (clipped[k] >= 600 && clipped[k] < 700) {
            EXPECT_EQ(out[k], 0.5) << "long run, sample " << clipped[k];
            continue;
        }
        if (positive[k]) {
            EXPECT_GE(out[k], 0.5);
        } else {
            EXPECT_LE(out[k], -0.5);
        }
        beyond += std::fabs(out[k]) > 0.6;
    }
    EXPECT_GT(beyond, clipped.size() / 4);  // the peaks did come back
}

}  // namespace
