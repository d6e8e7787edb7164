// Restoring the peaks of clipped audio: the clipped samples are rebuilt beyond
// their clip level so that each channel follows an autoregressive model of its
// own unclipped neighbourhood.
//
// Arrays in, arrays out: no I/O, no host, no operating system, no global state,
// no threads of its own. A stream of any number of channels is read in frames of
// `frameLength` samples, a quarter frame apart, each windowed and overlap-added.
// Only frames that hold a clipped sample are solved, each from the clipped input
// alone, so frames are independent: with an executor they are solved side by
// side, and the output is the same for every executor, every thread count and
// every way the stream is cut into blocks.
//
// Samples strictly between a channel's two levels come out bit-identical. A
// finite sample at or beyond the positive level (at or beyond the negative one)
// is clipped: it comes out at or above its recorded value (at or below it), so
// that a restored peak never ends closer to zero than what was recorded; on a
// side with a ripple, at or beyond its recorded value less the ripple, and
// never inside the level.
// Samples that are not finite are never clipped: they pass through unchanged,
// and a frame that holds one keeps its clipped samples as recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "executor.h"
#include "quality.h"

namespace restore {

// A channel's clip levels, negative < positive. Either may be infinite: that
// side is never clipped. 16-bit material scaled to [-1, 1) clips at -1 and
// 32767/32768.
//
// A side's ripple (finite, at least 0) is how far its recorded samples may lie
// beyond what was there before they were cut: 0 where clipping left a
// plateau; where a lossy codec smeared the plateau into ripples around the
// level, the samples near it are unreliable, and each is kept beyond its own
// magnitude less the ripple instead.
struct ClipLevels {
    double negative;
    double positive;
    double negativeRipple = 0;
    double positiveRipple = 0;
};

// No clipping on either side.
constexpr ClipLevels kUnclipped{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};

struct RestoreOptions {
    size_t frameLength = 2048;  // a multiple of 4, at least 64; the hop is a quarter of it
    size_t order = 128;         // model order; capped at frameLength / 8 in each frame
    size_t rounds = 3;          // model estimates per frame, at least 1
    // A frame with a clipped run this long (0: none) is solved at twice the
    // order, when the budget below covers that; 0.36 ms, scaled with the rate.
    size_t longRun = 16;
    double whiteFloor = 1e-9;  // as FrameSettings::whiteFloor
    size_t workPerSample = 65536;  // as FrameSettings::workPerSample
    // The most frames one Process call takes at once; longer calls are cut
    // into pieces of this size. Memory grows with it, and so does the number of
    // frames an executor gets to solve side by side.
    size_t blockLength = 4096;
    // The frames a block completes are solved while the next block comes in,
    // instead of before Process returns, so that an executor's workers are
    // never idle while its caller reads and writes. The latency grows by
    // blockLength; the output stays the same, delayed.
    bool pipelined = false;
    // The most one frame may cost, in the units of WorkDone(): a frame whose
    // clipped samples times the square of its order exceed it is solved at
    // half the order, halved again until it fits but not below 8; one that does
    // not fit even then keeps its clipped samples as recorded. Bounds what one
    // Process call costs: at most budget times the frames it completes. The
    // default never binds on music clipped by up to 10 dB at 44.1 kHz and
    // keeps a frame that is half clipped to a few milliseconds of work.
    uint64_t frameBudget = kDefaultFrameBudget;
    static constexpr uint64_t kDefaultFrameBudget = 4'194'304;

    // Fast: frames of about 46 ms, scaled from 2048 at 44.1 kHz up to 16384
    // at 352.8 kHz; an order of 128 at 44.1 kHz, scaled below it and coming
    // down to 96 at 352.8 kHz above it; 3 rounds; the default frame budget,
    // which keeps every block of a real-time stream short. So restoring costs
    // about as much per sample at any rate (a clipped tone, 8 kHz to 768 kHz:
    // within twice the cost at 44.1 kHz).
    // Normal: the same with 64 times the frame budget, so that frames of
    // heavily clipped music keep their order (on mastered music clipped by
    // 10 dB, +1.4 dB median for 2.6 times the work), and half the work per
    // sample (32,768), which keeps heavily clipped tones within a few times
    // real time.
    // Best: frames and order twice normal's (4096 and 256 at 44.1 kHz), 512
    // times the frame budget, 32,768 a sample, and a white floor of 1e-7,
    // which a model of that order on a frame that long needs to converge.
    // Throws std::invalid_argument for a rate not positive and finite.
    static RestoreOptions ForRate(double sampleRate, Quality quality = Quality::kNormal);
};

// Restores one stream of `channels` channels fed in blocks of any size.
//
// Everything the restorer needs is allocated by its constructor: without an
// executor, Process, Finish, SetLevels and Reset allocate nothing, take no lock
// and make no system call, so a real-time host may call them from its audio
// thread. One thread at a time may call a Restorer. Throws std::invalid_argument
// for options outside their ranges, std::bad_alloc when memory runs out.
class Restorer {
public:
    Restorer(size_t channels, const RestoreOptions& options, Executor* executor = nullptr);
    ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    size_t Channels() const;
    // The fixed delay of Process, in frames: frameLength, and blockLength more
    // when pipelined.
    size_t Latency() const;

    // The levels of `channel` for the samples pushed from now on; until set, the
    // channel is not clipped. Throws std::invalid_argument unless negative <
    // positive and both ripples are finite and not negative.
    void SetLevels(size_t channel, ClipLevels levels);

    // Pushes in[c][0..count) for every channel c and writes out[c][0..count):
    // the restored stream delayed by Latency() frames, 0 before its start. `out`
    // may be `in`.
    void Process(const double* const* in, double* const* out, size_t count);
    // Ends the stream: frames that reach past its end are solved on what there
    // is, and the last min(Latency(), frames pushed) restored frames are written
    // to out[c][0..). Returns how many. Reset starts a new stream.
    size_t Finish(double* const* out);
    // Forgets the stream, keeping the levels: the next Process starts afresh.
    void Reset();

    // Frames solved since construction (frames with no clipped sample, and
    // frames held as recorded, are not solved), and what they cost: for each,
    // its clipped samples times the square of the order it was solved at,
    // which the banded solve's work grows with. Never more than frameBudget a
    // frame. For the tests and benchmarks of what restoration may cost.
    uint64_t FramesSolved() const;
    uint64_t WorkDone() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A whole channel at once: Process and Finish with the delay taken out.
std::vector<double> RestoreChannel(const double* samples, size_t count, ClipLevels levels,
                                   const RestoreOptions& options, Executor* executor = nullptr);

}  // namespace restore
