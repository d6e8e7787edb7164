#include "frame_solve.h"

#include <algorithm>
#include <cmath>

namespace restore {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Keeps the system definite when a free sample near the frame's start meets
// only the model's small tail coefficients.
constexpr double kRidge = 1e-10;
// A restored peak more than 24 dB beyond the clip level is taken as a model
// that diverged, not as a peak.
constexpr double kPlausible = 16.0;
constexpr size_t kActiveSetPasses = 48;
// A frame's order is lowered until this many factorisations fit its budget.
constexpr size_t kPassesFitted = 8;
constexpr size_t kLowestOrder = 4;
// The order is capped at an eighth of the frame: the frame must hold many
// more unclipped samples than the model has coefficients, or the model fits
// the frame's own gaps. Frames that diverge anyway fall back to half the order.
constexpr size_t kFramePerOrder = 8;

// sum a[i] b[i] in four interleaved partial sums, added in a fixed order at
// the end: independent lanes the compiler can put side by side in vector
// registers, and the same result on every machine.
double Dot(const double* a, const double* b, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

void Autocorrelation(const double* x, size_t length, size_t order, double* r) {
    for (size_t k = 0; k <= order; ++k) r[k] = k < length ? Dot(x, x + k, length - k) : 0.0;
}

}  // namespace

size_t EstimateModel(const double* autocorr, size_t order, double* model, std::vector<double>& reversed) {
    std::fill(model, model + order + 1, 0.0);
    model[0] = 1.0;
    double error = autocorr[0];
    if (!(error > 0) || !std::isfinite(error)) return 0;
    // reversed[i] = autocorr[order - i], so that each step's sum is a plain dot product.
    reversed.resize(order + 1);
    for (size_t i = 0; i <= order; ++i) reversed[i] = autocorr[order - i];
    for (size_t m = 1; m <= order; ++m) {
        const double acc = autocorr[m] + Dot(model + 1, reversed.data() + (order - m + 1), m - 1);
        const double reflection = -acc / error;
        if (!(std::fabs(reflection) < 1.0)) {
            std::fill(model + m, model + order + 1, 0.0);
            return m - 1;
        }
        // a_j + k a_{m-j} for every j at once, taken in pairs from both ends.
        for (size_t j = 1, i = m - 1; j <= i; ++j, --i) {
            const double low = model[j] + reflection * model[i];
            const double high = model[i] + reflection * model[j];
            model[j] = low;
            model[i] = high;
        }
        model[m] = reflection;
        error *= 1.0 - reflection * reflection;
        if (!(error > 0)) {
            std::fill(model + m, model + order + 1, 0.0);
            return m - 1;
        }
    }
    return order;
}

namespace {

// lagPrefix for lag d holds Q_d[m] = sum_{s<m} a_s a_{s+d}, m = 0 .. p-d+1: a
// term of the system is a difference of two of them, so the frame's edges cost
// no more than its middle.
void PrepareLagPrefix(const double* model, size_t p, FrameWorkspace& work) {
    work.reversed.resize(p + 1);
    for (size_t s = 0; s <= p; ++s) work.reversed[s] = model[p - s];
    work.lagPrefix.resize((p + 1) * (p + 4) / 2 + p + 1);
    work.lagOffset.resize(p + 2);
    size_t at = 0;
    for (size_t d = 0; d <= p; ++d) {
        work.lagOffset[d] = at;
        work.lagPrefix[at] = 0;
        at += p - d + 2;
    }
    work.lagOffset[p + 1] = at;
    // Term by term across the lags, so that the running sums of different
    // lags, which do not depend on each other, overlap.
    double* prefix = work.lagPrefix.data();
    const size_t* offset = work.lagOffset.data();
    for (size_t m = 0; m <= p; ++m) {
        const double am = model[m];
        for (size_t d = 0; m + d <= p; ++d) {
            double* q = prefix + offset[d] + m;
            q[1] = q[0] + am * model[m + d];
        }
    }
}

// The rows of the forward error (t in [max(i, p), min(i + p, length - 1)])
// and of the backward one (t in [max(0, i - p), min(i, length - 1 - p)])
// that sample i enters.
struct Rows {
    size_t forwardLo, forwardHi, backwardLo, backwardHi;
};
Rows RowsOf(size_t i, size_t p, size_t length) {
    return {std::max(i, p), std::min(i + p, length - 1), i > p ? i - p : 0, std::min(i, length - 1 - p)};
}

// The forward and backward errors of z at every row that a sample at
// positions[0..count) (increasing) enters.
void ErrorsAt(const double* model, const double* reversed, size_t p, const double* z, size_t length,
              const size_t* positions, size_t count, double* forward, double* backward, uint64_t& work) {
    size_t forwardTo = p, backwardTo = 0;
    for (size_t m = 0; m < count; ++m) {
        const Rows r = RowsOf(positions[m], p, length);
        for (size_t t = std::max(r.forwardLo, forwardTo); t <= r.forwardHi; ++t, work += p + 1)
            forward[t] = Dot(reversed, z + t - p, p + 1);
        forwardTo = std::max(forwardTo, r.forwardHi + 1);
        for (size_t t = std::max(r.backwardLo, backwardTo); t <= r.backwardHi; ++t, work += p + 1)
            backward[t] = Dot(model, z + t, p + 1);
        backwardTo = std::max(backwardTo, r.backwardHi + 1);
    }
}

// Adds what sample i at `value` puts into the errors.
void AddSample(const double* model, size_t p, size_t length, size_t i, double value, double* forward,
               double* backward, uint64_t& work) {
    const Rows r = RowsOf(i, p, length);
    work += 2 * (p + 1);
    for (size_t t = r.forwardLo; t <= r.forwardHi; ++t) forward[t] += model[t - i] * value;
    for (size_t t = r.backwardLo; t <= r.backwardHi; ++t) backward[t] += model[i - t] * value;
}

// Half the gradient of the error energy with respect to sample i.
double Gradient(const double* model, const double* reversed, size_t p, size_t length, size_t i,
                const double* forward, const double* backward, uint64_t& work) {
    const Rows r = RowsOf(i, p, length);
    work += 2 * (p + 1);
    double g = 0;
    if (r.forwardHi >= r.forwardLo)
        g += Dot(model + (r.forwardLo - i), forward + r.forwardLo, r.forwardHi - r.forwardLo + 1);
    if (r.backwardHi >= r.backwardLo)
        g += Dot(reversed + (p - i + r.backwardLo), backward + r.backwardLo, r.backwardHi - r.backwardLo + 1);
    return g;
}

// The banded system in the free samples, from the known part of the errors
// and the prepared lag prefix, solved by an envelope Cholesky factorisation.
bool SolveSystem(const double* model, const double* reversed, size_t p, size_t length, const size_t* free,
                 size_t count, const double* forward, const double* backward, FrameWorkspace& work,
                 double* solution) {
    std::vector<double>& rhs = work.rhs;
    rhs.resize(count);
    for (size_t m = 0; m < count; ++m)
        rhs[m] = -Gradient(model, reversed, p, length, free[m], forward, backward, work.multiplyAdds);

    // Row m of the system reaches back to the first free sample within p of it:
    // runs further apart than the order fall into separate blocks on their own.
    std::vector<size_t>& start = work.rowStart;
    std::vector<size_t>& offset = work.rowOffset;
    start.resize(count);
    offset.resize(count + 1);
    size_t first = 0;
    offset[0] = 0;
    for (size_t m = 0; m < count; ++m) {
        while (free[m] - free[first] > p) ++first;
        start[m] = first;
        offset[m + 1] = offset[m] + (m - first + 1);
    }
    std::vector<double>& factor = work.factor;
    factor.resize(offset[count]);
    const std::vector<double>& prefix = work.lagPrefix;
    const double ridge = kRidge * prefix[work.lagOffset[0] + p + 1];

    for (size_t m = 0; m < count; ++m) {
        const size_t k = free[m];
        double* row = &factor[offset[m]];
        const size_t rs = start[m];
        for (size_t j = rs; j <= m; ++j) {
            const size_t i = free[j];
            const size_t d = k - i;
            const double* q = &prefix[work.lagOffset[d]];
            // The rows both samples enter, as ranges of the lag-d products a_s a_{s+d}.
            const size_t fLo = k < p ? p - k : 0;
            const size_t fHi = std::min(p - d + 1, length - k);
            const size_t bLo = i + p + 1 > length ? i + p + 1 - length : 0;
            const size_t bHi = std::min(p - d, i) + 1;
            double sum = fHi > fLo ? q[fHi] - q[fLo] : 0.0;
            if (bHi > bLo) sum += q[bHi] - q[bLo];
            if (j == m) sum += ridge;
            const double* other = &factor[offset[j]];
            const size_t os = start[j];
            const size_t c = std::max(rs, os);
            if (c < j) sum -= Dot(row + (c - rs), other + (c - os), j - c);
            work.multiplyAdds += j - c + 1;
            if (j < m) {
                row[j - rs] = sum / other[j - os];
            } else {
                if (!(sum > 0) || !std::isfinite(sum)) return false;
                row[m - rs] = std::sqrt(sum);
            }
        }
    }
    for (size_t m = 0; m < count; ++m) {
        const double* row = &factor[offset[m]];
        const double sum = rhs[m] - Dot(row, rhs.data() + start[m], m - start[m]);
        work.multiplyAdds += 2 * (m - start[m]) + 2;
        rhs[m] = sum / row[m - start[m]];
    }
    for (size_t m = count; m-- > 0;) {
        const double* row = &factor[offset[m]];
        const double x = rhs[m] / row[m - start[m]];
        rhs[m] = x;
        for (size_t c = start[m]; c < m; ++c) rhs[c] -= row[c - start[m]] * x;
    }
    for (size_t m = 0; m < count; ++m) {
        if (!std::isfinite(rhs[m])) return false;
        solution[m] = rhs[m];
    }
    return true;
}

}  // namespace

bool SolveFree(const double* model, size_t order, const double* z, size_t length, const size_t* free,
               size_t count, FrameWorkspace& work, double* solution) {
    if (count == 0) return true;
    if (length <= order) return false;
    PrepareLagPrefix(model, order, work);
    work.error.resize(length);
    work.backward.resize(length);
    const double* reversed = work.reversed.data();
    ErrorsAt(model, reversed, order, z, length, free, count, work.error.data(), work.backward.data(),
             work.multiplyAdds);
    return SolveSystem(model, reversed, order, length, free, count, work.error.data(), work.backward.data(), work,
                       solution);
}

namespace {

bool Outside(double value, double level, bool positive) { return positive ? value >= level : value <= level; }

size_t LongestRun(const std::vector<size_t>& clipped, const std::vector<size_t>& solvable) {
    size_t longest = 0;
    for (size_t j = 0; j < solvable.size();) {
        size_t end = j + 1;
        while (end < solvable.size() && clipped[solvable[end]] == clipped[solvable[end - 1]] + 1) ++end;
        longest = std::max(longest, end - j);
        j = end;
    }
    return longest;
}

// The multiply-adds of one factorisation of the system with every solvable
// sample free, at order p: row m reaches back to the first free sample within
// p of it.
uint64_t FactorCost(const std::vector<size_t>& clipped, const std::vector<size_t>& solvable, size_t p) {
    uint64_t cost = 0;
    for (size_t m = 0, first = 0; m < solvable.size(); ++m) {
        while (clipped[solvable[m]] - clipped[solvable[first]] > p) ++first;
        const uint64_t row = m - first + 1;
        cost += row * (row + 1) / 2 + 2 * p;
    }
    return cost;
}

// All rounds at one order; false when a model or a solve fails or diverges.
bool RunRounds(const double* segment, size_t length, const std::vector<size_t>& clipped,
               const std::vector<double>& level, const std::vector<char>& positive,
               const std::vector<size_t>& solvable, size_t order, size_t rounds, double limit, uint64_t budget,
               double whiteFloor, FrameWorkspace& work) {
    const uint64_t start = work.multiplyAdds;
    const auto spent = [&] { return work.multiplyAdds - start; };
    std::vector<double>& estimate = work.estimate;
    estimate.assign(segment, segment + length);
    for (size_t k = 0; k < clipped.size(); ++k)
        if (!Outside(estimate[clipped[k]], level[k], positive[k] != 0)) estimate[clipped[k]] = level[k];
    // Long runs are held at their level throughout.
    std::vector<char>& pinned = work.pinned;
    pinned.assign(clipped.size(), 1);
    for (size_t k : solvable) pinned[k] = 0;
    for (size_t k = 0; k < clipped.size(); ++k)
        if (pinned[k]) estimate[clipped[k]] = level[k];
    if (length <= order) return false;

    std::vector<double>& windowed = work.windowed;
    std::vector<double>& raw = work.autocorr;
    windowed.resize(length);
    raw.resize(order + 1);
    work.model.resize(order + 1);
    work.known.resize(length);
    work.solution.resize(solvable.size());
    work.floored.resize(order + 1);
    for (size_t n = 0; n < length; ++n) windowed[n] = work.window[n] * estimate[n];
    Autocorrelation(windowed.data(), length, order, raw.data());
    work.multiplyAdds += length * (order + 2);
    // Samples held at their level in one round start held in the next: the
    // longer model mostly agrees, and its passes start near their end.
    std::vector<char>& held = work.held;
    held.assign(clipped.size(), 0);
    for (size_t round = 0; round < rounds && spent() < budget; ++round) {
        if (round > 0) {
            // Only the solvable samples moved: update the sums by their change,
            // sum_n d[n] (u'[n+k] + u[n-k]), rather than summing the frame again.
            std::vector<double>& delta = work.change;
            delta.resize(solvable.size());
            for (size_t j = 0; j < solvable.size(); ++j) {
                const size_t n = clipped[solvable[j]];
                delta[j] = work.window[n] * estimate[n] - windowed[n];
                for (size_t k = 0; k <= order && k <= n; ++k) raw[k] += windowed[n - k] * delta[j];
            }
            for (size_t j = 0; j < solvable.size(); ++j) windowed[clipped[solvable[j]]] += delta[j];
            for (size_t j = 0; j < solvable.size(); ++j) {
                const size_t n = clipped[solvable[j]];
                for (size_t k = 0; k <= order && n + k < length; ++k) raw[k] += delta[j] * windowed[n + k];
            }
            work.multiplyAdds += 2 * (order + 1) * solvable.size();
        }
        std::copy(raw.begin(), raw.end(), work.floored.begin());
        work.floored[0] *= 1.0 + whiteFloor;
        // The order doubles from round to round up to `order`. A model longer
        // than the period of a clipped tone learns its flat tops as part of
        // the tone and keeps them; a short one carries the tone over them, and
        // the later, longer models start from that.
        size_t roundOrder = order;
        for (size_t r = round + 1; r < rounds; ++r) roundOrder /= 2;
        roundOrder = std::max(roundOrder, std::min(order, kLowestOrder));
        const size_t reached = EstimateModel(work.floored.data(), roundOrder, work.model.data(), work.previous);
        work.multiplyAdds += roundOrder * roundOrder;
        if (reached == 0) return false;

        // Solve with every clipped sample free; hold those that land on the
        // wrong side of their level at it and solve the rest again. Once all
        // free samples are consistent, free again each held sample whose
        // error gradient still pulls it beyond its level.
        //
        // The errors of the frame with every solvable sample at 0 come first;
        // a pass adds the held samples to them, and the free ones to test
        // the held.
        const size_t p = reached;
        const double* a = work.model.data();
        PrepareLagPrefix(a, p, work);
        work.multiplyAdds += (p + 1) * (p + 2) / 2;
        const double* reversed = work.reversed.data();
        std::copy(estimate.begin(), estimate.end(), work.known.begin());
        work.free.resize(solvable.size());
        for (size_t j = 0; j < solvable.size(); ++j) {
            work.free[j] = clipped[solvable[j]];
            work.known[work.free[j]] = 0.0;
        }
        work.baseForward.resize(length);
        work.baseBackward.resize(length);
        work.error.resize(length);
        work.backward.resize(length);
        ErrorsAt(a, reversed, p, work.known.data(), length, work.free.data(), solvable.size(), work.baseForward.data(),
                 work.baseBackward.data(), work.multiplyAdds);
        // Samples more than p apart share no row, so each block of solvable
        // samples closer than that goes through the passes on its own, and a
        // pass costs what its block does.
        for (size_t first = 0; first < solvable.size();) {
            size_t end = first + 1;
            while (end < solvable.size() && clipped[solvable[end]] - clipped[solvable[end - 1]] <= p) ++end;
            const size_t rowsLo = clipped[solvable[first]] > p ? clipped[solvable[first]] - p : 0;
            const size_t rowsEnd = std::min(clipped[solvable[end - 1]] + p + 1, length);
            const auto rowsFrom = static_cast<std::ptrdiff_t>(rowsLo), rowsTo = static_cast<std::ptrdiff_t>(rowsEnd);
            for (size_t pass = 0; pass < kActiveSetPasses && spent() < budget; ++pass) {
                std::copy(work.baseForward.begin() + rowsFrom, work.baseForward.begin() + rowsTo,
                          work.error.begin() + rowsFrom);
                std::copy(work.baseBackward.begin() + rowsFrom, work.baseBackward.begin() + rowsTo,
                          work.backward.begin() + rowsFrom);
                work.clippedIndex.clear();
                for (size_t j = first; j < end; ++j) {
                    const size_t k = solvable[j];
                    if (!held[k])
                        work.clippedIndex.push_back(k);
                    else
                        AddSample(a, p, length, clipped[k], level[k], work.error.data(), work.backward.data(),
                                  work.multiplyAdds);
                }
                const size_t count = work.clippedIndex.size();
                for (size_t j = 0; j < count; ++j) work.free[j] = clipped[work.clippedIndex[j]];
                bool changed = false;
                if (count > 0) {
                    if (!SolveSystem(a, reversed, p, length, work.free.data(), count, work.error.data(),
                                     work.backward.data(), work, work.solution.data()))
                        return false;
                    for (size_t j = 0; j < count; ++j) {
                        const size_t k = work.clippedIndex[j];
                        const double x = work.solution[j];
                        if (!(std::fabs(x) <= limit)) return false;
                        if (Outside(x, level[k], positive[k] != 0)) {
                            estimate[clipped[k]] = x;
                        } else {
                            estimate[clipped[k]] = level[k];
                            held[k] = 1;
                            changed = true;
                        }
                    }
                }
                if (changed) continue;
                if (count == end - first) break;
                for (size_t j = 0; j < count; ++j)
                    AddSample(a, p, length, work.free[j], work.solution[j], work.error.data(), work.backward.data(),
                              work.multiplyAdds);
                bool released = false;
                for (size_t j = first; j < end; ++j) {
                    const size_t k = solvable[j];
                    if (!held[k]) continue;
                    const double g = Gradient(a, reversed, p, length, clipped[k], work.error.data(),
                                              work.backward.data(), work.multiplyAdds);
                    if (positive[k] ? g < 0 : g > 0) {
                        held[k] = 0;
                        released = true;
                    }
                }
                if (!released) break;
            }
            first = end;
        }
    }
    return true;
}

}  // namespace

void ReserveWorkspace(FrameWorkspace& work, size_t frameLength, size_t order) {
    const size_t n = frameLength;
    // Long runs are solved at up to twice the wanted order.
    const size_t p = std::min(2 * order, frameLength / kFramePerOrder) + 1;
    for (std::vector<double>* v : {&work.estimate, &work.window, &work.windowed, &work.change, &work.known,
                                   &work.baseForward, &work.baseBackward, &work.error, &work.backward, &work.rhs,
                                   &work.solution})
        v->reserve(n);
    for (std::vector<double>* v : {&work.reversed, &work.autocorr, &work.floored, &work.model, &work.previous})
        v->reserve(p + 1);
    work.lagPrefix.reserve((p + 1) * (p + 4) / 2 + p + 1);
    // Each row of the banded factor reaches back at most `order` free samples.
    work.factor.reserve(n * (p + 1));
    for (std::vector<size_t>* v : {&work.rowStart, &work.rowOffset, &work.free, &work.clippedIndex, &work.solvable})
        v->reserve(n + 1);
    work.lagOffset.reserve(p + 2);
    work.pinned.reserve(n);
    work.held.reserve(n);
}

void SolveFrame(const double* segment, size_t length, const std::vector<size_t>& clipped,
                const std::vector<double>& level, const std::vector<char>& positive,
                const FrameSettings& settings, FrameWorkspace& work, double* out) {
    const size_t count = clipped.size();
    if (count == 0) return;
    if (work.windowLength != length) {
        work.window.resize(length);
        for (size_t n = 0; n < length; ++n)
            work.window[n] =
                0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(n) + 0.5) / static_cast<double>(length));
        work.windowLength = length;
    }
    std::vector<size_t>& solvable = work.solvable;
    solvable.clear();
    double limit = 0;
    for (size_t k = 0; k < count;) {
        size_t end = k + 1;
        while (end < count && clipped[end] == clipped[end - 1] + 1) ++end;
        if (end - k <= settings.longestRun)
            for (size_t j = k; j < end; ++j) solvable.push_back(j);
        k = end;
    }
    // A frame that is mostly clipped has too little to estimate a model from.
    if (length - count < length / 4) solvable.clear();
    for (size_t k = 0; k < count; ++k) limit = std::max(limit, std::fabs(level[k]));
    limit *= kPlausible;

    size_t solvedAt = 0;
    if (!solvable.empty()) {
        const uint64_t budget = static_cast<uint64_t>(settings.workPerSample) * length, start = work.multiplyAdds;
        size_t order = std::min(settings.order, length / kFramePerOrder);
        // A long run is rebuilt from far more of the frame than a short one
        // and gains from the finer spectrum of a longer model; short runs,
        // most of them, keep the wanted order and its cost. On mastered music
        // that gives most of what the doubled order everywhere gives (+0.3 to
        // +0.8 dB median) for a third of its extra cost.
        if (settings.longRun > 0 && LongestRun(clipped, solvable) >= settings.longRun) order = std::min(2 * settings.order, length / kFramePerOrder);
        while (order / 2 >= kLowestOrder && kPassesFitted * FactorCost(clipped, solvable, order) > budget) order /= 2;
        for (; order >= kLowestOrder; order /= 2) {
            const uint64_t used = work.multiplyAdds - start;
            if (used >= budget) break;
            if (RunRounds(segment, length, clipped, level, positive, solvable, order, settings.rounds, limit,
                          budget - used, settings.whiteFloor, work)) {
                solvedAt = order;
                break;
            }
        }
    }
    work.lastOrder = solvedAt;
    for (size_t k = 0; k < count; ++k) out[k] = solvedAt > 0 ? work.estimate[clipped[k]] : level[k];
}

}  // namespace restore
