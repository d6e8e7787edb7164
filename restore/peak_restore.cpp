#include "peak_restore.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "frame_solve.h"

namespace restore {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The bounds on the rate scaling. A clipped sample costs about the square of
// the number of clipped samples within an order of it: at 44.1 kHz a clipped
// tone's runs are shorter than the order of 128 and fill about half of that
// span, at high rates a run fills all of it. So above 44.1 kHz the order no
// longer grows but comes down, to 96 at 352.8 kHz (8 times the rate), which
// keeps a clipped tone's cost per sample within 1.6 times that at 44.1 kHz up
// to 768 kHz. The frame stops at 46 ms of 352.8 kHz: longer ones bring longer
// runs into the solve, each costing more per sample.
constexpr double kHighScale = 8;
// The work per sample a frame may take where the frame budget lets heavily
// clipped frames keep their order: at 65,536 a tone with half its samples
// clipped restored at a fifth of real time on one core, at 32,768 at 4 to 5
// times, while music clipped by 10 dB loses 0.3 dB median.
constexpr size_t kLargeFrameWork = 32768;
// The budget halves a frame's order no further than this: below it a model
// holds too little of the music to rebuild a peak from.
constexpr size_t kLowestBudgetOrder = 8;
// A frame's order is capped at an eighth of its length, as the solve caps it.
constexpr size_t kFramePerOrder = 8;

// One frame of one channel to solve: where it lies and its clipped samples.
// The samples themselves are read in place from the channel's history, which
// nothing changes while frames are being solved.
struct FrameJob {
    size_t channel = 0;
    long long first = 0, end = 0;  // absolute indices of the frame's samples, cut to the stream
    long long start = 0;           // where the full frame would start: the window's origin
    std::vector<size_t> clipped;   // indices into the frame
    std::vector<double> recorded, bound, value;
    std::vector<char> positive;
    size_t order = 0;   // what the budget allows; 0: the clipped samples keep what was recorded
    bool solve = true;  // false: a sample that is not finite or over the budget; kept as recorded
};

// The history of one channel: the samples not yet handed out or still needed
// by a frame, with what the frames add to each clipped one. Index t of the
// stream lives at t % capacity; the samples are mirrored in a buffer twice that
// size, so that any window of up to `capacity` samples is contiguous.
struct Channel {
    ClipLevels levels = kUnclipped;
    std::vector<double> samples;    // 2 * capacity
    std::vector<signed char> side;  // +1, -1: clipped on that side; 0: not clipped
    std::vector<double> excess;     // weighted sum of (solved - recorded) over the frames so far
    std::vector<double> weight;     // sum of the frames' window weights
    std::vector<uint32_t> clippedInHop;  // clipped samples in each hop-long stretch, by hop index
};

// What a clipped sample x on `side` is kept at or beyond: x itself, or with a
// ripple, x less the ripple but never inside the level.
double Bound(const ClipLevels& levels, signed char side, double x) {
    if (side > 0) return levels.positiveRipple == 0 ? x : std::max(levels.positive, x - levels.positiveRipple);
    return levels.negativeRipple == 0 ? x : std::min(levels.negative, x + levels.negativeRipple);
}

}  // namespace

RestoreOptions RestoreOptions::ForRate(double sampleRate, Quality quality) {
    RestoreOptions options;
    const double scale = sampleRate / 44100.0;
    if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("sample rate must be positive");
    const double frame = std::max(64.0, std::round(2048.0 * std::min(scale, kHighScale) / 4.0) * 4.0);
    options.frameLength = static_cast<size_t>(frame);
    const double order =
        scale <= 1 ? 128.0 * scale : 128.0 - 32.0 * std::min(1.0, std::log2(scale) / std::log2(kHighScale));
    options.order = static_cast<size_t>(std::max(8.0, std::round(order)));
    // Above 352.8 kHz the frame stops growing and its runs grow long against
    // it: there the doubled order would cost more than the rate scaling allows.
    options.longRun = scale <= kHighScale ? static_cast<size_t>(std::max(2.0, std::round(16.0 * scale))) : 0;
    switch (quality) {
        case Quality::kFast:
            break;
        case Quality::kNormal:
            options.frameBudget *= 64;
            options.workPerSample = kLargeFrameWork;
            break;
        case Quality::kBest:
            options.frameLength *= 2;
            options.order *= 2;
            options.frameBudget *= 512;
            options.workPerSample = kLargeFrameWork;
            options.whiteFloor = 1e-7;
            break;
    }
    return options;
}

struct Restorer::State {
    const size_t frame, hop, block;
    const bool pipelined;
    const size_t capacity, hops;
    const FrameSettings settings;
    const uint64_t budget;
    Executor* executor;
    std::vector<double> weight;  // the overlap-add window, by position in the frame
    std::vector<Channel> channels;
    // One per worker, made when the worker first solves a frame: a pool of
    // many threads need not cost each stream a workspace for every one.
    std::vector<std::unique_ptr<FrameWorkspace>> workspaces;
    // The frames of one block, reused; pipelined, those of the block before
    // are still being solved in the other.
    struct Batch {
        std::vector<FrameJob> jobs;
        size_t count = 0;
        Executor::Ticket ticket = nullptr;
        bool started = false;
    };
    Batch batches[2];
    size_t current = 0;  // the batch the next block's frames go into
    long long received = 0;
    long long scanFrame = 0;  // frame f starts at f * hop - (frame - hop); earlier ones are done
    bool finished = false;
    uint64_t framesSolved = 0, work = 0;

    State(size_t channelCount, const RestoreOptions& o, Executor* e)
        : frame(o.frameLength),
          hop(o.frameLength / 4),
          block(o.blockLength),
          pipelined(o.pipelined),
          // What the frames being solved read, and the block coming in: one
          // block more when the frames of the block before are still solved.
          capacity((o.pipelined ? 2 : 1) * o.blockLength + o.frameLength + o.frameLength / 4),
          hops(capacity / (o.frameLength / 4) + 2),
          settings{o.order, o.rounds, o.frameLength / 4, o.longRun, o.workPerSample, o.whiteFloor},
          budget(o.frameBudget),
          executor(e),
          channels(channelCount) {
        weight.resize(frame);
        for (size_t n = 0; n < frame; ++n)
            weight[n] = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(n) + 0.5) / static_cast<double>(frame));
        for (Channel& c : channels) {
            c.samples.assign(2 * capacity, 0.0);
            c.side.assign(capacity, 0);
            c.excess.assign(capacity, 0.0);
            c.weight.assign(capacity, 0.0);
            c.clippedInHop.assign(hops, 0);
        }
        workspaces.resize(executor != nullptr ? std::max<size_t>(1, executor->Workers()) : 1);
        // Without an executor, the only one is made now: nothing is allocated later.
        if (executor == nullptr) Workspace(0);
        // Without an executor nothing may be allocated later: room for every
        // frame a block can complete, each with room for a whole frame clipped.
        if (executor == nullptr) {
            for (Batch& batch : batches) {
                if (&batch != batches && !pipelined) break;
                batch.jobs.resize(channelCount * (block / hop + 2));
                for (FrameJob& job : batch.jobs) {
                    job.clipped.reserve(frame);
                    job.recorded.reserve(frame);
                    job.bound.reserve(frame);
                    job.value.reserve(frame);
                    job.positive.reserve(frame);
                }
            }
        }
    }

    // Tasks still under way read this state: they end before it does.
    ~State() {
        for (Batch& batch : batches) {
            try {
                Await(batch);
            } catch (...) {
                // A failure no one asks about any more.
            }
        }
    }

    size_t Latency() const { return frame + (pipelined ? block : 0); }

    size_t At(long long t) const { return static_cast<size_t>(t % static_cast<long long>(capacity)); }
    size_t HopAt(long long t) const {
        return static_cast<size_t>((t / static_cast<long long>(hop)) % static_cast<long long>(hops));
    }
    long long FrameStart(long long f) const {
        return f * static_cast<long long>(hop) - static_cast<long long>(frame - hop);
    }
    bool Complete(long long f) const {
        const long long s = FrameStart(f);
        return finished ? s < received : s + static_cast<long long>(frame) <= received;
    }

    void Push(Channel& c, const double* in, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const long long t = received + static_cast<long long>(k);
            const size_t at = At(t);
            const double x = in[k];
            c.samples[at] = x;
            c.samples[at + capacity] = x;
            // A sample that is not finite is not a peak to rebuild, and a side
            // without a level never clips.
            const signed char side = !std::isfinite(x) ? 0 : x >= c.levels.positive ? 1 : x <= c.levels.negative ? -1 : 0;
            c.side[at] = side;
            c.excess[at] = 0.0;
            c.weight[at] = 0.0;
            if (t % static_cast<long long>(hop) == 0) c.clippedInHop[HopAt(t)] = 0;
            if (side != 0) ++c.clippedInHop[HopAt(t)];
        }
    }

    static uint64_t Cost(size_t clipped, size_t order) {
        return static_cast<uint64_t>(clipped) * static_cast<uint64_t>(order) * static_cast<uint64_t>(order);
    }

    // The order a frame of `length` samples with `clipped` of them clipped is
    // solved at within the budget; 0 when even the lowest one exceeds it.
    size_t OrderWithinBudget(size_t clipped, size_t length) const {
        size_t order = std::min(settings.order, length / kFramePerOrder);
        while (Cost(clipped, order) > budget && order / 2 >= kLowestBudgetOrder) order /= 2;
        return Cost(clipped, order) <= budget ? order : 0;
    }

    // Frame f of channel c as a job, if it holds a clipped sample.
    void Prepare(size_t channelIndex, long long f) {
        const Channel& c = channels[channelIndex];
        const long long s = FrameStart(f);
        const long long lo = std::max(s, 0LL);
        const long long hi = std::min(s + static_cast<long long>(frame), received);
        uint32_t clipped = 0;
        for (long long h = lo; h < hi; h += static_cast<long long>(hop)) clipped += c.clippedInHop[HopAt(h)];
        if (clipped == 0) return;
        Batch& batch = batches[current];
        if (batch.count == batch.jobs.size()) batch.jobs.emplace_back();
        FrameJob& job = batch.jobs[batch.count++];
        job.channel = channelIndex;
        job.first = lo;
        job.end = hi;
        job.start = s;
    }

    // The frame's clipped samples, found where it is solved: on the thread
    // that solves it, the history being read only while frames are solved.
    void Gather(FrameJob& job) const {
        const Channel& c = channels[job.channel];
        job.clipped.clear();
        job.recorded.clear();
        job.bound.clear();
        job.positive.clear();
        job.solve = true;
        const double* x = &c.samples[At(job.first)];
        for (long long t = job.first; t < job.end; ++t) {
            const size_t n = static_cast<size_t>(t - job.first);
            if (!std::isfinite(x[n])) job.solve = false;
            const signed char side = c.side[At(t)];
            if (side == 0) continue;
            job.clipped.push_back(n);
            job.recorded.push_back(x[n]);
            job.bound.push_back(Bound(c.levels, side, x[n]));
            job.positive.push_back(side > 0 ? 1 : 0);
        }
        job.value.resize(job.clipped.size());
        job.order = OrderWithinBudget(job.clipped.size(), static_cast<size_t>(job.end - job.first));
        if (job.order == 0) job.solve = false;
    }

    FrameWorkspace& Workspace(size_t worker) {
        std::unique_ptr<FrameWorkspace>& w = workspaces[worker];
        if (w == nullptr) {
            w = std::make_unique<FrameWorkspace>();
            ReserveWorkspace(*w, frame, settings.order);
        }
        return *w;
    }

    void Solve(FrameJob& job, size_t worker) {
        Gather(job);
        if (!job.solve) {
            std::copy(job.recorded.begin(), job.recorded.end(), job.value.begin());
            return;
        }
        const double* x = &channels[job.channel].samples[At(job.first)];
        FrameSettings within = settings;
        within.order = job.order;
        // The doubled order only where the budget covers it.
        if (Cost(job.clipped.size(), 2 * job.order) > budget) within.longRun = 0;
        SolveFrame(x, static_cast<size_t>(job.end - job.first), job.clipped, job.bound, job.positive, within,
                   Workspace(worker), job.value.data());
    }

    struct BatchTask {
        State* state;
        Batch* batch;
    };
    BatchTask tasks[2];

    static void SolveTask(void* context, size_t index, size_t worker) {
        const BatchTask& task = *static_cast<const BatchTask*>(context);
        task.state->Solve(task.batch->jobs[index], worker);
    }

    // Starts solving the frames of `batch`, all channels at once.
    void Launch(size_t which) {
        Batch& batch = batches[which];
        batch.started = true;
        batch.ticket = nullptr;
        if (batch.count == 0) return;
        tasks[which] = {this, &batch};
        if (executor != nullptr && batch.count > 1) {
            batch.ticket = executor->Start(batch.count, SolveTask, &tasks[which]);
        } else {
            for (size_t k = 0; k < batch.count; ++k) Solve(batch.jobs[k], 0);
        }
    }

    void Await(Batch& batch) {
        if (!batch.started) return;
        batch.started = false;
        if (batch.ticket != nullptr) executor->Wait(std::exchange(batch.ticket, nullptr));
    }

    // Solves every frame the stream so far completes and adds it in. Frames
    // are added in frame order, so that the sums never depend on which thread
    // solved what. Pipelined, the frames the last call completed are added now,
    // and this call's are left being solved, unless the stream has ended.
    void SolveCompleteFrames() {
        Batch& batch = batches[current];
        batch.count = 0;
        for (; Complete(scanFrame); ++scanFrame)
            for (size_t c = 0; c < channels.size(); ++c) Prepare(c, scanFrame);
        Launch(current);
        if (pipelined) {
            Batch& before = batches[current ^ 1];
            Accumulate(before);
            current ^= 1;
            if (finished) Accumulate(batches[current ^ 1]);
        } else {
            Accumulate(batch);
        }
    }

    // Waits for `batch` and adds its frames in.
    void Accumulate(Batch& batch) {
        if (!batch.started) return;
        Await(batch);
        for (size_t k = 0; k < batch.count; ++k) {
            const FrameJob& job = batch.jobs[k];
            Channel& c = channels[job.channel];
            for (size_t j = 0; j < job.clipped.size(); ++j) {
                const long long t = job.first + static_cast<long long>(job.clipped[j]);
                const double w = weight[static_cast<size_t>(t - job.start)];
                c.excess[At(t)] += w * (job.value[j] - job.recorded[j]);
                c.weight[At(t)] += w;
            }
            if (!job.solve) continue;
            ++framesSolved;
            work += Cost(job.clipped.size(), job.order);
        }
    }

    // The restored sample t of channel c, once no frame is left to add to it.
    double Restored(const Channel& c, long long t) const {
        const size_t at = At(t);
        const double x = c.samples[at];
        const signed char side = c.side[at];
        if (side == 0) return x;
        // The sums hold the excess over what was recorded, so a sample that
        // every frame left as recorded comes out exactly as it was.
        const double w = c.weight[at];
        const double v = x + (w > 0 ? c.excess[at] / w : 0.0);
        const double bound = Bound(c.levels, side, x);
        return side > 0 ? (v >= bound ? v : bound) : (v <= bound ? v : bound);
    }
};

Restorer::Restorer(size_t channels, const RestoreOptions& options, Executor* executor) {
    if (channels < 1) throw std::invalid_argument("a stream has at least one channel");
    if (options.frameLength < 64 || options.frameLength % 4 != 0)
        throw std::invalid_argument("frame length must be a multiple of 4, at least 64");
    if (options.order < 1 || options.rounds < 1) throw std::invalid_argument("order and rounds must be at least 1");
    if (options.blockLength < 1) throw std::invalid_argument("block length must be at least 1");
    if (!(options.whiteFloor >= 0 && options.whiteFloor < 1)) throw std::invalid_argument("white floor must lie in [0, 1)");
    state_ = std::make_unique<State>(channels, options, executor);
}

Restorer::~Restorer() = default;

size_t Restorer::Channels() const { return state_->channels.size(); }

size_t Restorer::Latency() const { return state_->Latency(); }

void Restorer::SetLevels(size_t channel, ClipLevels levels) {
    if (channel >= state_->channels.size()) throw std::invalid_argument("no such channel");
    if (!(levels.negative < levels.positive)) throw std::invalid_argument("the negative level must lie below the positive one");
    if (!(levels.negativeRipple >= 0 && levels.positiveRipple >= 0) || !std::isfinite(levels.negativeRipple) ||
        !std::isfinite(levels.positiveRipple))
        throw std::invalid_argument("a ripple must be finite and not negative");
    state_->channels[channel].levels = levels;
}

void Restorer::Process(const double* const* in, double* const* out, size_t count) {
    State& s = *state_;
    if (s.finished) throw std::logic_error("Process after Finish");
    const auto latency = static_cast<long long>(s.Latency());
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(s.block, count - done);
        for (size_t c = 0; c < s.channels.size(); ++c) s.Push(s.channels[c], in[c] + done, n);
        const long long from = s.received;
        s.received += static_cast<long long>(n);
        s.SolveCompleteFrames();
        // Written after every sample of the piece was pushed: `out` may be `in`.
        for (size_t c = 0; c < s.channels.size(); ++c) {
            const Channel& channel = s.channels[c];
            double* o = out[c] + done;
            for (size_t k = 0; k < n; ++k) {
                const long long t = from + static_cast<long long>(k) - latency;
                o[k] = t < 0 ? 0.0 : s.Restored(channel, t);
            }
        }
        done += n;
    }
}

size_t Restorer::Finish(double* const* out) {
    State& s = *state_;
    if (s.finished) return 0;
    s.finished = true;
    s.SolveCompleteFrames();
    const long long first = std::max(0LL, s.received - static_cast<long long>(s.Latency()));
    for (size_t c = 0; c < s.channels.size(); ++c)
        for (long long t = first; t < s.received; ++t) out[c][t - first] = s.Restored(s.channels[c], t);
    return static_cast<size_t>(s.received - first);
}

void Restorer::Reset() {
    State& s = *state_;
    // The frames of a stream cut off are solved still, and dropped.
    for (State::Batch& batch : s.batches) s.Await(batch);
    s.received = 0;
    s.scanFrame = 0;
    s.finished = false;
    for (Channel& c : s.channels) std::fill(c.clippedInHop.begin(), c.clippedInHop.end(), 0u);
}

uint64_t Restorer::FramesSolved() const { return state_->framesSolved; }

uint64_t Restorer::WorkDone() const { return state_->work; }

std::vector<double> RestoreChannel(const double* samples, size_t count, ClipLevels levels,
                                   const RestoreOptions& options, Executor* executor) {
    Restorer restorer(1, options, executor);
    restorer.SetLevels(0, levels);
    std::vector<double> out(count + restorer.Latency());
    double* to = out.data();
    restorer.Process(&samples, &to, count);
    to = out.data() + count;
    restorer.Finish(&to);
    // The first Latency() frames out were the delay, before the stream began.
    const size_t delay = std::min(count, restorer.Latency());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(delay));
    out.resize(count);
    return out;
}

}  // namespace restore
