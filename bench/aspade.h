// A-SPADE, the analysis-sparse declipper of Kitic, Bertin and Gribonval
// ("Sparsity and cosparsity for audio declipping: a flexible non-convex
// approach", 2015), written for this benchmark from the paper as an anchor
// to measure the restorer against; not part of the product.
//
// The channel is cut into Hann-windowed frames a quarter frame apart. In each
// frame that holds a clipped sample, ADMM alternates a hard thresholding that
// keeps the k largest coefficients of an oversampled DFT (a Parseval tight
// frame, so the other step is a projection) with the projection onto the
// signals that agree with the reliable samples and lie beyond the clip level
// where clipped; k grows by `step` every `every` iterations until the
// coefficients and the consistent signal are within `epsilon` of each other.
// The constraints are those of the windowed frame (window times level), and
// the frames are overlap-added.
#pragma once

#include <cstddef>
#include <vector>

struct AspadeOptions {
    size_t window = 1024;    // samples, a multiple of 4
    size_t redundancy = 2;   // DFT length over window
    size_t step = 1;         // s: the sparsity grows by this many bins (conjugate pairs)
    size_t every = 1;        // r: ... every this many iterations
    double epsilon = 0.1;    // stop when ||A x - z|| is this small
    size_t maxIterations = 0;  // 0: until k covers the whole spectrum
};

// Samples strictly between the levels come out unchanged; samples at or beyond
// a level come out at or beyond it.
std::vector<double> AspadeDeclip(const std::vector<double>& clipped, double negative, double positive,
                                 const AspadeOptions& options);
