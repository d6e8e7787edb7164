#include "peak_restore.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "frame_solve.h"

namespace restore {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs a batch of independent items on a fixed set of threads; the caller's
// thread is worker 0. Which worker takes an item never shows in the results.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads) {
        for (size_t w = 1; w < threads; ++w) workers_.emplace_back([this, w] { Serve(w); });
    }
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    size_t Size() const { return workers_.size() + 1; }

    void Run(size_t count, const std::function<void(size_t item, size_t worker)>& job) {
        if (workers_.empty() || count <= 1) {
            for (size_t i = 0; i < count; ++i) job(i, 0);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            count_ = count;
            next_.store(0);
            busy_ = workers_.size();
            ++generation_;
        }
        wake_.notify_all();
        Work(0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = nullptr;
    }

private:
    void Work(size_t worker) {
        for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*job_)(i, worker);
    }
    void Serve(size_t worker) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
            }
            Work(worker);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (--busy_ == 0) done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(size_t, size_t)>* job_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    size_t busy_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
};

struct FrameResult {
    std::vector<size_t> clipped;  // indices into the frame's segment
    std::vector<double> level, value;
    std::vector<char> positive;
};

}  // namespace

RestoreOptions RestoreOptions::ForRate(double sampleRate) {
    RestoreOptions options;
    const double scale = sampleRate / 44100.0;
    if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("sample rate must be positive");
    const double frame = std::max(64.0, std::round(2048.0 * scale / 4.0) * 4.0);
    options.frameLength = static_cast<size_t>(frame);
    options.order = static_cast<size_t>(std::max(8.0, std::round(128.0 * scale)));
    return options;
}

struct Restorer::State {
    ClipLevels levels;
    FrameSettings settings;
    size_t frame, hop, batch;
    std::vector<double> weight;  // the overlap-add window, by position in the frame
    WorkerPool pool;
    std::vector<FrameWorkspace> workspaces;
    std::vector<FrameResult> results;

    // Samples from absolute index `base` on, the first `head` of the vector dropped.
    std::vector<double> input;
    size_t head = 0;
    long long base = 0;
    // The clipped samples not yet handed out, in order, each with its
    // overlap-add sums; the first `clippedHead` entries dropped.
    std::vector<long long> clippedAt;
    std::vector<double> sum, weightSum;
    size_t clippedHead = 0;

    long long received = 0;
    long long emitted = 0;
    long long nextFrame = 0;  // frame f starts at f * hop - (frame - hop); earlier ones are done
    long long scanFrame = 0;  // frames before it are sorted into pending or skipped
    std::vector<long long> pending;  // frames holding a clipped sample, waiting for a batch
    std::vector<double> ready;
    size_t solved = 0;
    bool finished = false;

    State(ClipLevels l, const RestoreOptions& o, size_t threads)
        : levels(l),
          settings{o.order, o.rounds, o.frameLength / 4},
          frame(o.frameLength),
          hop(o.frameLength / 4),
          batch(threads > 1 ? 16 * threads : 1),
          pool(threads),
          workspaces(threads),
          results(batch) {
        weight.resize(frame);
        for (size_t n = 0; n < frame; ++n)
            weight[n] = 0.5 - 0.5 * std::cos(2.0 * kPi * (static_cast<double>(n) + 0.5) / static_cast<double>(frame));
    }

    long long FrameStart(long long f) const {
        return f * static_cast<long long>(hop) - static_cast<long long>(frame - hop);
    }
    bool Complete(long long f) const {
        const long long s = FrameStart(f);
        return finished ? s < received : s + static_cast<long long>(frame) <= received;
    }
    // The samples frame f reads: [lo, hi).
    void Segment(long long f, long long& lo, long long& hi) const {
        const long long s = FrameStart(f);
        lo = std::max(s, 0LL);
        hi = std::min(s + static_cast<long long>(frame), received);
    }
    // Index into clippedAt of the first clipped sample at or after `at`.
    size_t FirstClipped(long long at) const {
        return static_cast<size_t>(
            std::lower_bound(clippedAt.begin() + static_cast<std::ptrdiff_t>(clippedHead), clippedAt.end(), at) -
            clippedAt.begin());
    }
    bool HoldsClipped(long long f) const {
        long long lo, hi;
        Segment(f, lo, hi);
        const size_t q = FirstClipped(lo);
        return q < clippedAt.size() && clippedAt[q] < hi;
    }

    // Solves the pending frames and adds them into the sums in frame order.
    void SolveBatch() {
        const size_t count = pending.size();
        pool.Run(count, [&](size_t item, size_t worker) {
            long long lo, hi;
            Segment(pending[item], lo, hi);
            FrameResult& r = results[item];
            r.clipped.clear();
            r.level.clear();
            r.positive.clear();
            const double* segment = &input[head + static_cast<size_t>(lo - base)];
            for (size_t q = FirstClipped(lo); q < clippedAt.size() && clippedAt[q] < hi; ++q) {
                const auto n = static_cast<size_t>(clippedAt[q] - lo);
                const bool up = segment[n] >= levels.positive;
                r.clipped.push_back(n);
                r.level.push_back(up ? levels.positive : levels.negative);
                r.positive.push_back(up ? 1 : 0);
            }
            r.value.resize(r.clipped.size());
            SolveFrame(segment, static_cast<size_t>(hi - lo), r.clipped, r.level, r.positive, settings,
                       workspaces[worker], r.value.data());
        });
        for (size_t item = 0; item < count; ++item) {
            const long long s = FrameStart(pending[item]);
            long long lo, hi;
            Segment(pending[item], lo, hi);
            const FrameResult& r = results[item];
            size_t q = FirstClipped(lo);
            for (size_t k = 0; k < r.clipped.size(); ++k, ++q) {
                const double w = weight[static_cast<size_t>(lo + static_cast<long long>(r.clipped[k]) - s)];
                sum[q] += w * (r.value[k] - r.level[k]);
                weightSum[q] += w;
            }
        }
        solved += count;
        pending.clear();
    }

    // Solves the frames that the input so far completes (all of them at the
    // end), in batches, and hands out the samples no later frame touches.
    void Advance() {
        for (;;) {
            while (pending.size() < batch && Complete(scanFrame)) {
                if (HoldsClipped(scanFrame)) pending.push_back(scanFrame);
                ++scanFrame;
            }
            if (pending.empty()) {
                nextFrame = scanFrame;
                break;
            }
            // A part batch waits for more frames, but never for more than a
            // batch's worth of hops, so that the latency stays bounded.
            const bool full = pending.size() == batch || scanFrame - pending.front() >= static_cast<long long>(batch);
            if (!full && !finished) {
                nextFrame = pending.front();
                break;
            }
            SolveBatch();
            nextFrame = scanFrame;
        }
        const long long final = finished ? received : std::min(FrameStart(nextFrame), received);
        if (final > emitted) {
            const size_t from = ready.size();
            const size_t at = head + static_cast<size_t>(emitted - base);
            ready.insert(ready.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(final - emitted)));
            for (; clippedHead < clippedAt.size() && clippedAt[clippedHead] < final; ++clippedHead) {
                // The sums hold the excess over the level, so a sample that
                // every frame left at its level comes out exactly there.
                double& out = ready[from + static_cast<size_t>(clippedAt[clippedHead] - emitted)];
                const double w = weightSum[clippedHead];
                const double excess = w > 0 ? sum[clippedHead] / w : 0.0;
                if (out >= levels.positive) {
                    const double v = levels.positive + excess;
                    out = v >= levels.positive ? v : levels.positive;
                } else {
                    const double v = levels.negative + excess;
                    out = v <= levels.negative ? v : levels.negative;
                }
            }
            emitted = final;
        }
        // Keep what the next frame needs; drop the rest now and then, not on every push.
        const long long keep = std::max(0LL, std::min(FrameStart(nextFrame), emitted));
        if (keep > base) {
            head += static_cast<size_t>(keep - base);
            base = keep;
        }
        if (head > 0 && head >= input.size() / 2) {
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        if (clippedHead > 0 && clippedHead >= clippedAt.size() / 2) {
            const auto drop = static_cast<std::ptrdiff_t>(clippedHead);
            clippedAt.erase(clippedAt.begin(), clippedAt.begin() + drop);
            sum.erase(sum.begin(), sum.begin() + drop);
            weightSum.erase(weightSum.begin(), weightSum.begin() + drop);
            clippedHead = 0;
        }
    }
};

namespace {

size_t ThreadCount(const RestoreOptions& options) {
    if (options.threads != 0) return options.threads;
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

}  // namespace

Restorer::Restorer(ClipLevels levels, const RestoreOptions& options) {
    if (!std::isfinite(levels.negative) || !std::isfinite(levels.positive) || !(levels.negative < levels.positive))
        throw std::invalid_argument("clip levels must be finite, negative below positive");
    if (options.frameLength < 64 || options.frameLength % 4 != 0)
        throw std::invalid_argument("frame length must be a multiple of 4, at least 64");
    if (options.order < 1 || options.rounds < 1) throw std::invalid_argument("order and rounds must be at least 1");
    state_ = std::make_unique<State>(levels, options, ThreadCount(options));
}

Restorer::~Restorer() = default;

void Restorer::Push(const double* block, size_t count) {
    State& s = *state_;
    if (s.finished) throw std::logic_error("Push after Finish");
    s.input.insert(s.input.end(), block, block + count);
    for (size_t k = 0; k < count; ++k)
        if (block[k] >= s.levels.positive || block[k] <= s.levels.negative)
            s.clippedAt.push_back(s.received + static_cast<long long>(k));
    s.sum.resize(s.clippedAt.size(), 0.0);
    s.weightSum.resize(s.clippedAt.size(), 0.0);
    s.received += static_cast<long long>(count);
    s.Advance();
}

void Restorer::Finish() {
    if (state_->finished) return;
    state_->finished = true;
    state_->Advance();
}

size_t Restorer::Pull(std::vector<double>& out) {
    std::vector<double>& ready = state_->ready;
    out.insert(out.end(), ready.begin(), ready.end());
    const size_t n = ready.size();
    ready.clear();
    return n;
}

size_t Restorer::Latency() const { return state_->frame + state_->batch * state_->hop; }

size_t Restorer::FramesSolved() const { return state_->solved; }

std::vector<double> RestoreChannel(const double* samples, size_t count, ClipLevels levels,
                                   const RestoreOptions& options) {
    Restorer restorer(levels, options);
    std::vector<double> out;
    out.reserve(count);
    restorer.Push(samples, count);
    restorer.Finish();
    restorer.Pull(out);
    return out;
}

}  // namespace restore
