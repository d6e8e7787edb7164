/*
 * Estimates the clipped samples of a stereo recording by choosing values that best fit
 * autoregressive models of the signal while staying at or beyond the clip levels. RestoreStereo
 * cuts both channels into common frames, lists the clipped samples as unknowns and solves the
 * frames on several threads. A frame is solved either by Joint, which models two rotated mixtures
 * of the channels together, or by Apart, one channel at a time; a trial on artificially clipped
 * samples can decide between them. Joint relies on Fit for the models and Normal for the linear
 * system. The values are then split by channel and overlap-added.
 */
#include "stereo_prototype.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cmath>

#include "frame_solve.h"
#include "offline_restore.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kWhiteFloor = 1e-9;
// Bounds the hold and release passes on a block. Running out is not an error, as each pass leaves
// every value at or beyond its level.
constexpr size_t kPasses = 48;
constexpr size_t kValidationLeast = 8;

// One clipped sample, whose true value must lie at or beyond level: at least level when positive,
// at most level otherwise. Lists of these must be in ascending order of at, with both channels
// interleaved, because Normal and Joint stop at the first unknown too far away.
struct Unknown {
    int channel;
    size_t at;
    double level;
    bool positive;
};

// One mixture of the two channels, gain[0] * left + gain[1] * right, with its own prediction
// model. A small innovation variance gives a large weight, so errors count relative to how
// predictable the mixture is.
struct Component {
    double gain[2];
    std::vector<double> model;
    size_t order = 0;
    double weight = 0;  // inverse innovation variance
};

// The half-sample offset makes the window symmetric and keeps its ends above zero: length 4 gives
// about 0.15, 0.85, 0.85, 0.15.
double HannAt(size_t n, size_t length) {
    return 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(n) + 0.5) / static_cast<double>(length));
}

// The autoregressive model of x (Hann-windowed) and the variance of its
// prediction error over the unwindowed frame.
bool Fit(const std::vector<double>& x, size_t order, Component& c) {
    const size_t n = x.size();
    std::vector<double> w(n), r(order + 1), scratch;
    for (size_t i = 0; i < n; ++i) w[i] = HannAt(i, n) * x[i];
    for (size_t k = 0; k <= order; ++k) {
        double s = 0;
        for (size_t i = 0; i + k < n; ++i) s += w[i] * w[i + k];
        r[k] = s;
    }
    // Raising the zero-lag term slightly acts like a little white noise and keeps the model
    // equations from becoming singular on very predictable signals.
    r[0] *= 1.0 + kWhiteFloor;
    c.model.assign(order + 1, 0.0);
    c.order = restore::EstimateModel(r.data(), order, c.model.data(), scratch);
    if (c.order == 0) return false;
    double e2 = 0;
    // Starts at the model order so that every lag lies inside the frame. From here on c.order is
    // used, not the requested order, since EstimateModel decides it.
    for (size_t t = c.order; t < n; ++t) {
        double e = 0;
        for (size_t k = 0; k <= c.order; ++k) e += c.model[k] * x[t - k];
        e2 += e * e;
    }
    e2 /= static_cast<double>(n - c.order);
    // Written as a negation so that NaN is rejected along with zero; either would spoil the
    // weight.
    if (!(e2 > 0)) return false;
    c.weight = 1.0 / e2;
    return true;
}

// The normal equations of the weighted forward and backward prediction
// errors of both components in the unknowns, with every unknown at 0 and the
// rest of the frame as given.
void Normal(const std::vector<Component>& comps, const std::vector<double> (&frame)[2], const std::vector<Unknown>& unk,
            Eigen::MatrixXd& h, Eigen::VectorXd& b) {
    // With the unknowns at 0, the errors come from the known samples alone. Minimising the
    // weighted squared errors over the unknowns u then gives h * u = b, where b is minus the
    // correlation of those errors with each unknown's coefficients.
    const size_t n = frame[0].size(), m = unk.size();
    h.setZero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    b.setZero(static_cast<Eigen::Index>(m));
    std::vector<double> base[2] = {frame[0], frame[1]};
    for (const Unknown& u : unk) base[u.channel][u.at] = 0.0;
    for (const Component& c : comps) {
        const size_t p = c.order;
        const double* a = c.model.data();
        std::vector<double> x(n), forward(n, 0.0), backward(n, 0.0);
        for (size_t i = 0; i < n; ++i) x[i] = c.gain[0] * base[0][i] + c.gain[1] * base[1][i];
        for (size_t t = p; t < n; ++t) {
            double e = 0;
            for (size_t k = 0; k <= p; ++k) e += a[k] * x[t - k];
            forward[t] = e;
        }
        for (size_t t = 0; t + p < n; ++t) {
            double e = 0;
            for (size_t k = 0; k <= p; ++k) e += a[k] * x[t + k];
            backward[t] = e;
        }
        for (size_t i = 0; i < m; ++i) {
            const size_t ti = unk[i].at;
            const double gi = c.gain[unk[i].channel];
            double g = 0;
            for (size_t k = 0; k <= p; ++k) {
                // Sample ti enters the forward error at ti + k and the backward error at ti - k,
                // both times with coefficient a[k]. The conditions drop rows whose prediction
                // would reach outside the frame.
                if (ti + k >= p && ti + k < n) g += a[k] * forward[ti + k];
                if (ti >= k && ti - k + p < n) g += a[k] * backward[ti - k];
            }
            b[static_cast<Eigen::Index>(i)] -= c.weight * gi * g;
            // Samples more than p apart share no prediction row, so the sorted list lets the loop
            // stop early. Unknowns of different channels are coupled as well, through the product
            // of their gains.
            for (size_t j = i; j < m && unk[j].at <= ti + p; ++j) {
                const size_t tj = unk[j].at;
                double q = 0;
                // These are the forward rows containing both samples. With p = 2, ti = 10 and tj =
                // 11, rows 11 and 12 contribute a[1] * a[0] + a[2] * a[1].
                for (size_t t = std::max(tj, p); t <= std::min(ti + p, n - 1); ++t) q += a[t - ti] * a[t - tj];
                // Signed arithmetic is needed because tj - p goes below zero near the start of the
                // frame.
                const long lo = std::max(0L, static_cast<long>(tj) - static_cast<long>(p));
                const long hi = std::min(static_cast<long>(ti), static_cast<long>(n - 1 - p));
                for (long t = lo; t <= hi; ++t) q += a[ti - static_cast<size_t>(t)] * a[tj - static_cast<size_t>(t)];
                const double v = c.weight * gi * c.gain[unk[j].channel] * q;
                h(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) += v;
                // Both halves are filled because Joint reads whole rows of h.
                if (j != i) h(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) += v;
            }
        }
    }
}

bool Beyond(double x, const Unknown& u) { return u.positive ? x >= u.level : x <= u.level; }

// The unknowns of both channels chosen together; `rotate` false keeps the
// channels apart (each its own model, equal weights: the restorer's problem).
bool Joint(const std::vector<double> (&frame)[2], const std::vector<Unknown>& unk, size_t order, size_t rounds,
           bool rotate, double varianceFloor, std::vector<double>& est) {
    // Returns false only if the first round fails. A failure in a later round returns true with
    // the estimates of the round before, which works because est is rewritten only once a round is
    // complete.
    const size_t n = frame[0].size(), m = unk.size();
    est.resize(m);
    for (size_t j = 0; j < m; ++j) est[j] = unk[j].level;
    // Kept across rounds, so each new round starts from the samples the last one left at their
    // levels.
    std::vector<char> held(m, 0);
    for (size_t round = 0; round < rounds; ++round) {
        size_t roundOrder = order;
        // Early rounds, whose signal is still rough, use shorter models: order 32 over three
        // rounds gives 8, 16 and 32.
        for (size_t r = round + 1; r < rounds; ++r) roundOrder /= 2;
        roundOrder = std::max<size_t>(roundOrder, 4);
        // The models are fitted to the frame with the current estimates filled in, whereas Normal
        // gets the original frame and zeroes the unknowns itself.
        std::vector<double> cur[2] = {frame[0], frame[1]};
        for (size_t j = 0; j < m; ++j) cur[unk[j].channel][unk[j].at] = est[j];
        double angle = 0;
        if (rotate) {
            double ll = 0, rr = 0, lr = 0;
            for (size_t i = 0; i < n; ++i) {
                const double w = HannAt(i, n);
                ll += w * cur[0][i] * cur[0][i];
                rr += w * cur[1][i] * cur[1][i];
                lr += w * cur[0][i] * cur[1][i];
            }
            // The angle that makes the two mixtures uncorrelated under the window, the first along
            // the stronger direction. Equal, positively correlated channels give 45 degrees: a
            // scaled sum and difference.
            angle = 0.5 * std::atan2(2.0 * lr, ll - rr);
        }
        std::vector<Component> comps(2);
        comps[0].gain[0] = std::cos(angle);
        comps[0].gain[1] = std::sin(angle);
        comps[1].gain[0] = -std::sin(angle);
        comps[1].gain[1] = std::cos(angle);
        for (Component& c : comps) {
            std::vector<double> x(n);
            for (size_t i = 0; i < n; ++i) x[i] = c.gain[0] * cur[0][i] + c.gain[1] * cur[1][i];
            if (!Fit(x, roundOrder, c)) return round > 0;
            if (!rotate) c.weight = 1.0;
        }
        if (rotate && varianceFloor > 0) {
            // The smaller weight belongs to the component with the larger error variance. The cap
            // stops a nearly silent one from dominating: variances 1e-2 and 1e-6 with a floor of
            // 0.01 turn weights 100 and 1e6 into 100 and 1e4.
            const double louder = std::min(comps[0].weight, comps[1].weight);
            for (Component& c : comps) c.weight = std::min(c.weight, louder / varianceFloor);
        }
        Eigen::MatrixXd h;
        Eigen::VectorXd b;
        Normal(comps, frame, unk, h, b);
        // Scaled to the largest diagonal entry, so the small push towards a positive definite
        // matrix does not depend on signal level.
        const double ridge = 1e-10 * h.diagonal().maxCoeff();
        Eigen::VectorXd value(static_cast<Eigen::Index>(m));
        for (size_t j = 0; j < m; ++j) value[static_cast<Eigen::Index>(j)] = est[j];
        // Unknowns further apart than both orders share no row: blocks of
        // their own, each through the passes alone.
        const size_t reach = std::max(comps[0].order, comps[1].order);
        for (size_t first = 0; first < m;) {
            // The gap is measured between neighbours, so a chain of close unknowns forms one block
            // even when its ends are far apart.
            size_t end = first + 1;
            while (end < m && unk[end].at - unk[end - 1].at <= reach) ++end;
            for (size_t pass = 0; pass < kPasses; ++pass) {
                std::vector<Eigen::Index> freeAt;
                for (size_t j = first; j < end; ++j)
                    if (held[j])
                        value[static_cast<Eigen::Index>(j)] = unk[j].level;
                    else
                        freeAt.push_back(static_cast<Eigen::Index>(j));
                bool changed = false;
                if (!freeAt.empty()) {
                    const auto f = static_cast<Eigen::Index>(freeAt.size());
                    Eigen::MatrixXd hf(f, f);
                    Eigen::VectorXd bf(f);
                    for (Eigen::Index i = 0; i < f; ++i) {
                        const Eigen::Index row = freeAt[static_cast<size_t>(i)];
                        // Held samples are constants here, so their share moves to the right-hand
                        // side: with b = 5, coefficient 2 and a held level of 1, the free sample
                        // sees 3.
                        double s = b[row];
                        for (size_t j = first; j < end; ++j)
                            if (held[j]) s -= h(row, static_cast<Eigen::Index>(j)) * unk[j].level;
                        bf[i] = s;
                        for (Eigen::Index j = 0; j < f; ++j) hf(i, j) = h(row, freeAt[static_cast<size_t>(j)]);
                        hf(i, i) += ridge;
                    }
                    Eigen::LLT<Eigen::MatrixXd> llt(hf);
                    if (llt.info() != Eigen::Success) return round > 0;
                    const Eigen::VectorXd x = llt.solve(bf);
                    for (Eigen::Index i = 0; i < f; ++i) {
                        const size_t j = static_cast<size_t>(freeAt[static_cast<size_t>(i)]);
                        // A wild or non-finite value abandons the whole solve, not just this
                        // block, leaving est as the previous round had it.
                        if (!std::isfinite(x[i]) || std::fabs(x[i]) > 16.0) return round > 0;
                        if (Beyond(x[i], unk[j])) {
                            value[freeAt[static_cast<size_t>(i)]] = x[i];
                        } else {
                            // A solution short of the clip level contradicts the clipping, so the
                            // sample is pinned to the level and the rest are solved again without
                            // it.
                            held[j] = 1;
                            value[freeAt[static_cast<size_t>(i)]] = unk[j].level;
                            changed = true;
                        }
                    }
                }
                // Releases are tested only once the free samples all satisfy their bounds, since
                // the gradient below means little before that.
                if (changed) continue;
                bool released = false;
                for (size_t j = first; j < end; ++j) {
                    if (!held[j]) continue;
                    double g = -b[static_cast<Eigen::Index>(j)];
                    for (size_t i = first; i < end; ++i)
                        g += h(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) * value[static_cast<Eigen::Index>(i)];
                    // g is the slope of the error at the held value. If moving further beyond the
                    // level would lower the error, upwards for positive and downwards for
                    // negative, the sample is freed.
                    if (unk[j].positive ? g < 0 : g > 0) {
                        held[j] = 0;
                        released = true;
                    }
                }
                // All bounds hold and no held sample gains by leaving its level, so this is the
                // constrained minimum for the block.
                if (!released) break;
            }
            first = end;
        }
        for (size_t j = 0; j < m; ++j) est[j] = value[static_cast<Eigen::Index>(j)];
    }
    return true;
}

// Each channel by the restorer's own frame solve.
void Apart(const std::vector<double> (&frame)[2], const std::vector<Unknown>& unk, const StereoOptions& options,
           restore::FrameWorkspace& work, std::vector<double>& est) {
    est.resize(unk.size());
    const restore::FrameSettings settings{options.order, options.rounds, options.frameLength / 4};
    for (int ch = 0; ch < 2; ++ch) {
        // index remembers where each of this channel's samples sits in unk, so the results return
        // in the caller's order.
        std::vector<size_t> at, index;
        std::vector<double> level, value;
        std::vector<char> positive;
        for (size_t j = 0; j < unk.size(); ++j)
            if (unk[j].channel == ch) {
                at.push_back(unk[j].at);
                level.push_back(unk[j].level);
                positive.push_back(unk[j].positive ? 1 : 0);
                index.push_back(j);
            }
        if (at.empty()) continue;
        // Works on a copy, with the unknowns set to their clip levels before the solve.
        std::vector<double> segment = frame[ch];
        for (size_t k = 0; k < at.size(); ++k) segment[at[k]] = level[k];
        value.resize(at.size());
        restore::SolveFrame(segment.data(), segment.size(), at, level, positive, settings, work, value.data());
        for (size_t k = 0; k < at.size(); ++k) est[index[k]] = value[k];
    }
}

}  // namespace

std::vector<std::vector<double>> RestoreStereo(const std::vector<std::vector<double>>& clipped, double negative,
                                               double positive, const StereoOptions& options, size_t threads) {
    const restore::ClipLevels levels{negative, positive};
    // Frames of both channels at once: the union of the frames either holds a
    // clipped sample in.
    std::vector<double> either(clipped[0].size());
    for (size_t i = 0; i < either.size(); ++i)
        either[i] = std::fabs(clipped[0][i]) >= std::fabs(clipped[1][i]) ? clipped[0][i] : clipped[1][i];
    const std::vector<OfflineFrame> frames = ClippedFrames(either, levels, options.frameLength);
    // Sized before the threads start and indexed by frame, so each thread writes only the slots of
    // the frames it took and no lock is needed.
    std::vector<std::vector<double>> values[2];
    std::vector<OfflineFrame> perChannel[2];
    for (int ch = 0; ch < 2; ++ch) {
        values[ch].resize(frames.size());
        perChannel[ch].resize(frames.size());
    }
    std::vector<size_t> joint(frames.size(), 0);
    const auto solve = [&](size_t f) {
        // One workspace per thread, reused from frame to frame and never shared.
        thread_local restore::FrameWorkspace work;
        const OfflineFrame& frame = frames[f];
        std::vector<double> seg[2];
        std::vector<Unknown> unk;
        for (int ch = 0; ch < 2; ++ch) {
            seg[ch].assign(clipped[ch].begin() + static_cast<std::ptrdiff_t>(frame.first),
                           clipped[ch].begin() + static_cast<std::ptrdiff_t>(frame.first + frame.length));
            OfflineFrame& own = perChannel[ch][f];
            own = OfflineFrame{&clipped[ch][frame.first], frame.length, frame.first, frame.offset, {}, {}, {}};
        }
        // Going through time first and channels second yields the sorted order Normal and Joint
        // need, and keeps each channel's list in step with its entries in unk.
        for (size_t i = 0; i < frame.length; ++i)
            for (int ch = 0; ch < 2; ++ch) {
                const double v = seg[ch][i];
                if (v >= positive || v <= negative) {
                    const bool up = v >= positive;
                    unk.push_back({ch, i, up ? positive : negative, up});
                    perChannel[ch][f].clipped.push_back(i);
                    perChannel[ch][f].level.push_back(up ? positive : negative);
                    perChannel[ch][f].positive.push_back(up ? 1 : 0);
                }
            }
        // Frames that are mostly clipped, or too big for a dense system, go apart.
        size_t most = 0;
        for (int ch = 0; ch < 2; ++ch) most = std::max(most, perChannel[ch][f].clipped.size());
        std::vector<double> est;
        // The more clipped channel must keep at least a quarter of the frame: of 1024 samples, at
        // most 768 may be clipped.
        bool together = unk.size() <= options.largestSystem && frame.length - most >= frame.length / 4;
        if (together && options.choose) {
            // The loudest reliable samples of each channel, clipped in play.
            std::vector<Unknown> trial = unk;
            std::vector<double> truth;
            // The trial clips this copy; seg keeps the true values to measure against.
            std::vector<double> played[2] = {seg[0], seg[1]};
            for (int ch = 0; ch < 2; ++ch) {
                std::vector<double> loud;
                for (size_t i = 0; i < frame.length; ++i)
                    if (seg[ch][i] < positive && seg[ch][i] > negative) loud.push_back(std::fabs(seg[ch][i]));
                // The trial clips about as many samples as are really clipped, but no fewer than
                // 8. A channel with under four times that many reliable samples is left out: 10
                // clipped samples need 40 reliable ones.
                const size_t want = std::max(kValidationLeast, perChannel[ch][f].clipped.size());
                if (loud.size() < 4 * want) continue;
                // Leaves the want-th largest magnitude at want - 1: from 0.9, 0.2, 0.7, 0.5 with
                // want 2, edge is 0.7. Ties at the edge can clip a few more.
                std::nth_element(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(want - 1), loud.end(), std::greater<double>());
                const double edge = loud[want - 1];
                for (size_t i = 0; i < frame.length; ++i) {
                    const double v = seg[ch][i];
                    if (v < positive && v > negative && std::fabs(v) >= edge) {
                        trial.push_back({ch, i, v > 0 ? edge : -edge, v > 0});
                        played[ch][i] = v > 0 ? edge : -edge;
                    }
                }
            }
            std::vector<size_t> order(trial.size());
            for (size_t j = 0; j < order.size(); ++j) order[j] = j;
            // The trial samples were appended after the real ones, so time order has to be
            // restored before solving.
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return trial[a].at != trial[b].at ? trial[a].at < trial[b].at : trial[a].channel < trial[b].channel;
            });
            std::vector<Unknown> sorted;
            for (size_t j : order) sorted.push_back(trial[j]);
            if (sorted.size() > unk.size() && sorted.size() <= options.largestSystem) {
                std::vector<double> a, b;
                Apart(played, sorted, options, work, a);
                const bool ok = Joint(played, sorted, options.order, options.rounds, true, options.varianceFloor, b);
                double errorApart = 0, errorJoint = 0;
                for (size_t j = 0; j < sorted.size(); ++j) {
                    const double known = seg[sorted[j].channel][sorted[j].at];
                    // Samples that were really clipped have no known truth and are left out of the
                    // score.
                    if (known >= positive || known <= negative) continue;
                    errorApart += (a[j] - known) * (a[j] - known);
                    errorJoint += (b[j] - known) * (b[j] - known);
                }
                // Joint must be strictly better; a tie or a failed solve goes to Apart.
                together = ok && errorJoint < errorApart;
            }
        }
        // The restorer's rule: a run of 16 or more doubles the order.
        size_t longest = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<size_t>& at = perChannel[ch][f].clipped;
            // Counts consecutive positions: 5, 6, 7, 20 give runs of 1, 2, 3 and 1. The longest
            // run in either channel sets the order for both.
            for (size_t k = 0, run = 0; k < at.size(); ++k) {
                run = k > 0 && at[k] == at[k - 1] + 1 ? run + 1 : 1;
                longest = std::max(longest, run);
            }
        }
        const size_t order = longest >= 16 ? std::min(2 * options.order, frame.length / 8) : options.order;
        // A failed Joint falls through to Apart, which overwrites est completely.
        if (!together || !Joint(seg, unk, order, options.rounds, options.rotate, options.varianceFloor, est)) {
            Apart(seg, unk, options, work, est);
        } else {
            joint[f] = 1;
        }
        for (int ch = 0; ch < 2; ++ch) values[ch][f].clear();
        for (size_t j = 0; j < unk.size(); ++j) values[unk[j].channel][f].push_back(est[j]);
    };
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    const auto serve = [&] {
        // Threads take the next frame as they become free. A frame's result depends only on the
        // input, so the order in which they are taken does not matter.
        for (size_t f; (f = next++) < frames.size();) solve(f);
    };
    // Starts at 1 because the calling thread serves too; with 0 or 1 threads it does all the work.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(serve);
    serve();
    for (std::thread& t : pool) t.join();
    std::vector<std::vector<double>> out;
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<OfflineFrame> own;
        std::vector<std::vector<double>> vals;
        for (size_t f = 0; f < frames.size(); ++f)
            if (!perChannel[ch][f].clipped.empty()) {
                // Frames kept only for the other channel's clipping are skipped here. own and vals
                // grow together so that their entries stay paired.
                own.push_back(perChannel[ch][f]);
                vals.push_back(values[ch][f]);
            }
        out.push_back(OverlapAdd(clipped[ch], levels, options.frameLength, own, vals));
    }
    return out;
}
