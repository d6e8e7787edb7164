#include "waveform_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio_writer.h"
#include "xfm_exports.h"

namespace pluvex {

volatile int32_t gCancelFlag = 0;

namespace {

// Samples shown either side of a stretch in the plot.
constexpr uint32_t kSnapshotContext = 48;
// Changed samples with at most this many unchanged ones between them belong to one stretch.
constexpr uint32_t kJoinGap = 4;
// A longer stretch is still plotted, but only this much of it is kept.
constexpr uint32_t kSnapshotLimit = 4096;

// Samples compared per read of the original when the waveform is streamed: small
// enough to stay in cache, large enough that the reads cost next to nothing.
constexpr uint32_t kCompareFrames = 1 << 16;

// The services carry no context argument, so they find the channel being
// repaired here; it is set only for the length of one XfmDo call. The waveform
// is either whole in memory (`frames`) or streamed from `input` to `output`.
struct Waveform {
    int16_t* frames;
    uint32_t frameCount;
    uint16_t channels;
    uint16_t channel;
    SNDFILE* input;
    AudioWriter* output;
    std::string* error;
    const HostOptions* options;
    ChannelReport* report;
    std::vector<Snapshot>* snapshots;
    const char* status;
    int lastPercent;
};
Waveform* gCurrent = nullptr;

bool InRange(uint32_t byteOffset, uint32_t byteCount) {
    if (byteOffset % 2 != 0 || byteCount % 2 != 0) return false;
    return static_cast<uint64_t>(byteOffset / 2) + byteCount / 2 <= gCurrent->frameCount;
}

// Samples [first, first + count) of the channel as they were before the repair.
using OriginalReader = bool (*)(uint32_t first, uint32_t count, int16_t* out);

bool ReadFromMemory(uint32_t first, uint32_t count, int16_t* out) {
    const size_t stride = gCurrent->channels;
    const int16_t* in = gCurrent->frames + static_cast<size_t>(first) * stride + gCurrent->channel;
    if (stride == 1) {
        std::memcpy(out, in, static_cast<size_t>(count) * 2);
    } else {
        for (uint32_t k = 0; k < count; ++k) out[k] = in[static_cast<size_t>(k) * stride];
    }
    return true;
}

bool ReadFromFile(uint32_t first, uint32_t count, int16_t* out) {
    SNDFILE* input = gCurrent->input;
    const sf_count_t got = sf_seek(input, first, SEEK_SET) == first ? sf_readf_short(input, out, count) : 0;
    if (got == count) return true;
    if (gCurrent->error->empty()) {
        *gCurrent->error = "truncated or corrupt at frame " + std::to_string(first + std::max<sf_count_t>(got, 0)) +
                           " of " + std::to_string(gCurrent->frameCount);
        if (sf_error(input) != SF_ERR_NO_ERROR) *gCurrent->error += std::string(" (") + sf_strerror(input) + ")";
    }
    return false;
}

// Follows the plug-in's result through one transfer, in index order, and turns
// the samples that differ from the original into stretches.
class ChangeTracker {
public:
    // `after` is the whole transfer: `count` samples from sample `first` on.
    ChangeTracker(const int16_t* after, uint32_t first, uint32_t count, OriginalReader original)
        : after_(after), first_(first), count_(count), original_(original) {}

    // Compares samples [from, from + n) with their originals, `before[k * stride]`.
    void Compare(const int16_t* before, size_t stride, uint32_t from, uint32_t n) {
        ChannelReport& report = *gCurrent->report;
        const int16_t* after = after_ + (from - first_);
        for (uint32_t k = 0; k < n; ++k) {
            // Nearly every sample is unchanged: pass over them eight at a time.
            if (stride == 1) {
                while (n - k >= 8 && std::memcmp(after + k, before + k, 16) == 0) k += 8;
                if (k == n) break;
            }
            const int32_t difference = int32_t{after[k]} - int32_t{before[static_cast<size_t>(k) * stride]};
            if (difference == 0) continue;
            const uint32_t index = from + k;
            // A rebuilt anchor often keeps its old value, so one repaired peak
            // shows as changed samples with a sample or two unchanged between
            // them; changes this close together are reported as one stretch.
            if (open_ && index - stretch_.last > kJoinGap + 1) Close();
            if (!open_) {
                stretch_ = Stretch{index, index, 0};
                open_ = true;
            }
            stretch_.last = index;
            stretch_.change += difference < 0 ? -difference : difference;
            ++report.changedSamples;
        }
    }

    void Finish() {
        if (open_) Close();
    }

private:
    void Close() {
        gCurrent->report->stretches.push_back(stretch_);
        KeepSnapshot();
        open_ = false;
    }

    void KeepSnapshot() {
        std::vector<Snapshot>& kept = *gCurrent->snapshots;
        const size_t limit = gCurrent->options->snapshotsKept;
        if (limit == 0) return;
        auto smaller = [](const Snapshot& a, const Snapshot& b) { return a.stretch.change < b.stretch.change; };
        auto weakest = std::min_element(kept.begin(), kept.end(), smaller);
        if (kept.size() >= limit && weakest->stretch.change >= stretch_.change) return;
        Snapshot snapshot{gCurrent->channel, stretch_, 0, {}, {}};
        const uint32_t lastKept = std::min(stretch_.last, stretch_.first + kSnapshotLimit - 1);
        snapshot.windowStart = stretch_.first > first_ + kSnapshotContext ? stretch_.first - kSnapshotContext : first_;
        const uint32_t windowEnd = std::min(lastKept + kSnapshotContext, first_ + count_ - 1);
        const uint32_t length = windowEnd - snapshot.windowStart + 1;
        snapshot.before.resize(length);
        if (!original_(snapshot.windowStart, length, snapshot.before.data())) return;
        const int16_t* after = after_ + (snapshot.windowStart - first_);
        snapshot.after.assign(after, after + length);
        if (kept.size() >= limit) kept.erase(weakest);
        kept.push_back(std::move(snapshot));
    }

    const int16_t* after_;
    uint32_t first_;
    uint32_t count_;
    OriginalReader original_;
    bool open_ = false;
    Stretch stretch_{0, 0, 0};
};

uint16_t XFM_CALL ReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount)) return 1;
    ReadFromMemory(byteOffset / 2, byteCount / 2, static_cast<int16_t*>(buffer));
    return 0;
}

// Compares the plug-in's result with the waveform it was read from, before the
// waveform is overwritten: both are whole in memory at this point only.
uint16_t XFM_CALL WriteData(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount)) return 1;
    const auto* in = static_cast<const int16_t*>(buffer);
    const uint32_t first = byteOffset / 2;
    const uint32_t count = byteCount / 2;
    const size_t stride = gCurrent->channels;
    int16_t* out = gCurrent->frames + static_cast<size_t>(first) * stride + gCurrent->channel;

    ChangeTracker tracker(in, first, count, ReadFromMemory);
    tracker.Compare(out, stride, first, count);
    tracker.Finish();

    if (stride == 1) {
        std::memcpy(out, in, byteCount);
    } else {
        for (uint32_t j = 0; j < count; ++j) out[static_cast<size_t>(j) * stride] = in[j];
    }
    return 0;
}

// The plug-in's one buffer is the only whole copy of a streamed waveform: the
// file's samples are read straight into it.
uint16_t XFM_CALL ReadStreamed(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount)) return 1;
    return ReadFromFile(byteOffset / 2, byteCount / 2, static_cast<int16_t*>(buffer)) ? 0 : 1;
}

// The result goes to the output file first, so that the disk is busy with it
// while the result is compared, piece by piece, with the original read afresh.
uint16_t XFM_CALL WriteStreamed(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount)) return 1;
    const auto* in = static_cast<const int16_t*>(buffer);
    const uint32_t first = byteOffset / 2;
    const uint32_t end = first + byteCount / 2;
    if (gCurrent->output != nullptr && !gCurrent->output->Write(in, byteCount / 2, *gCurrent->error)) return 1;
    ChangeTracker tracker(in, first, byteCount / 2, ReadFromFile);
    std::vector<int16_t> original(std::min(kCompareFrames, byteCount / 2));
    for (uint32_t from = first; from < end;) {
        const uint32_t n = std::min(kCompareFrames, end - from);
        if (!ReadFromFile(from, n, original.data())) return 1;
        tracker.Compare(original.data(), 1, from, n);
        from += n;
    }
    tracker.Finish();
    return gCurrent->error->empty() ? 0 : 1;
}

void DrawProgress(int percent) {
    std::fprintf(stderr, "\r%s, channel %u/%u: %3d%%", gCurrent->status, gCurrent->channel + 1u,
                 static_cast<unsigned>(gCurrent->channels), percent);
    std::fflush(stderr);
}

int32_t XFM_CALL Progress(uint32_t position, uint32_t total) {
    if (!gCurrent->options->showProgress || total == 0) return 0;
    const int percent = static_cast<int>(static_cast<uint64_t>(position) * 100 / total);
    if (percent != gCurrent->lastPercent) {
        gCurrent->lastPercent = percent;
        DrawProgress(percent);
    }
    return 0;
}

void XFM_CALL StatusText(const char* text, int32_t) {
    gCurrent->status = text;
    if (gCurrent->options->showProgress) DrawProgress(0);
}

void XFM_CDECL Finish(const XfmContext*) {
    if (gCurrent->options->showProgress && gCurrent->status != nullptr) std::fputs("\r\033[K", stderr);
}

int32_t Run(Waveform& waveform, int16_t bitsPerSample, XfmReadData readData, XfmWriteData writeData) {
    XfmContext context{};
    // Each channel goes to the plug-in on its own, as the mono selection it accepts.
    context.channels = 1;
    context.bitsPerSample = bitsPerSample;
    context.frameBytes = 2;
    context.selStart = 0;
    context.selEnd = waveform.frameCount - 1;
    context.readData = readData;
    context.writeData = writeData;
    context.cancelFlag = &gCancelFlag;
    context.progress = Progress;
    context.statusText = StatusText;
    context.finish = Finish;

    gCurrent = &waveform;
    const int32_t result = XfmDo(&context);
    gCurrent = nullptr;
    return result;
}

}  // namespace

int32_t RepairChannel(int16_t* frames, uint32_t frameCount, uint16_t channels, uint16_t channel,
                      int16_t bitsPerSample, const HostOptions& options, ChannelReport& report,
                      std::vector<Snapshot>& snapshots) {
    std::string unused;
    Waveform waveform{frames, frameCount, channels, channel, nullptr, nullptr, &unused,
                      &options, &report, &snapshots, nullptr, -1};
    return Run(waveform, bitsPerSample, ReadData, WriteData);
}

int32_t RepairMonoFile(SNDFILE* input, uint32_t frameCount, AudioWriter* output, const HostOptions& options,
                       ChannelReport& report, std::vector<Snapshot>& snapshots, std::string& error) {
    error.clear();
    Waveform waveform{nullptr, frameCount, 1, 0, input, output, &error, &options, &report, &snapshots, nullptr, -1};
    return Run(waveform, 16, ReadStreamed, WriteStreamed);
}

}  // namespace pluvex
