// The solve of one frame: the parts of it the streaming layer and the tests use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace restore {

// Scratch reused from frame to frame on one thread, so that a solve allocates
// only when a frame needs more room than any before it.
struct FrameWorkspace {
    std::vector<double> reversed, estimate, window, windowed, autocorr, floored, change, model, previous;
    std::vector<double> lagPrefix, known, baseForward, baseBackward, error, backward, rhs, factor, solution;
    std::vector<size_t> lagOffset, rowStart, rowOffset, free, clippedIndex, solvable;
    std::vector<char> pinned, held;
    size_t windowLength = 0;
    // Multiply-adds done so far, all solves together: the measure of cost the
    // tests hold the rate scaling to, where a timer would measure the machine.
    uint64_t multiplyAdds = 0;
    size_t lastOrder = 0;  // the order the last frame was solved at (0: left at its levels)
};

// Sets aside room for every frame of up to `frameLength` samples at up to
// `order`, so that solving such frames allocates nothing.
void ReserveWorkspace(FrameWorkspace& work, size_t frameLength, size_t order);

struct FrameSettings {
    // Wanted model order; a frame with a solvable run of `longRun` samples or
    // more (0: none) is solved at twice it. Either way within an eighth of the
    // frame.
    size_t order;
    size_t rounds;      // model estimates, the order doubling from one to the next
    size_t longestRun;  // clipped runs longer than this stay at their level
    size_t longRun = 16;
    // The budget of a frame's solve in multiply-adds per sample of the frame,
    // whatever is clipped: the order is halved until eight factorisations of
    // the frame's system fit it, and the rounds and passes stop once it is
    // spent. A frame's solve never spends more than 9/8 of the budget plus the
    // setup of one round. The fallback is the lower order, and where the
    // budget runs out, the consistent estimate reached so far (at worst the
    // clipped samples at their level).
    size_t workPerSample = 65536;
    // The white floor added to the model's spectrum, as a fraction of the
    // frame's power: it keeps the recursion well conditioned, and a model of
    // a high order on a long frame converging; a higher one blurs the spectral
    // peaks the peaks are rebuilt from (at 1e-4 the rendered recordings lose
    // 1 to 4 dB, at 1e-7 0.3 to 0.7 dB, while mastered music gains 0.4 dB).
    double whiteFloor = 1e-9;
};

// Levinson-Durbin on autocorr[0..order]: writes model[0..order] (model[0] = 1,
// prediction error e[t] = sum model[k] x[t-k]) and returns the order reached
// before the recursion stopped being stable (0 when autocorr[0] is not > 0);
// the coefficients past it are 0.
size_t EstimateModel(const double* autocorr, size_t order, double* model, std::vector<double>& scratch);

// Chooses the samples at free[0..count) (increasing indices into z, where z
// holds 0) that minimise the energy of the forward prediction error,
// sum over t in [order, length) of (sum_k model[k] z[t-k])^2, plus that of the
// backward one, sum over t in [0, length - order) of (sum_k model[k] z[t+k])^2,
// with every other sample of z held at its value, through the banded system
// in the free samples alone. Writes them to solution[0..count); false when the system
// is not numerically positive definite or the result is not finite.
bool SolveFree(const double* model, size_t order, const double* z, size_t length, const size_t* free,
               size_t count, FrameWorkspace& work, double* solution);

// Restores the clipped samples of segment[0..length): clipped[k] is the index
// of the k-th clipped sample (increasing), level[k] the bound it must stay at
// or beyond (the clip level, or what was recorded where that lies beyond it)
// and positive[k] its side. Writes each restored value to out[k].
void SolveFrame(const double* segment, size_t length, const std::vector<size_t>& clipped,
                const std::vector<double>& level, const std::vector<char>& positive,
                const FrameSettings& settings, FrameWorkspace& work, double* out);

}  // namespace restore
