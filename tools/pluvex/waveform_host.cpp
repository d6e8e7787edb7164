#include "waveform_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// The services carry no context argument, so they find the channel being
// repaired here; it is set only for the length of one XfmDo call.
struct Waveform {
    int16_t* frames;
    uint32_t frameCount;
    uint16_t channels;
    uint16_t channel;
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

uint16_t XFM_CALL ReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount)) return 1;
    auto* out = static_cast<int16_t*>(buffer);
    const int16_t* in = gCurrent->frames + static_cast<size_t>(byteOffset / 2) * gCurrent->channels + gCurrent->channel;
    const uint32_t count = byteCount / 2;
    if (gCurrent->channels == 1) {
        std::memcpy(out, in, byteCount);
    } else {
        for (uint32_t k = 0; k < count; ++k) out[k] = in[static_cast<size_t>(k) * gCurrent->channels];
    }
    return 0;
}

void KeepSnapshot(const Stretch& stretch, const int16_t* before, size_t stride, const int16_t* after,
                  uint32_t first, uint32_t count) {
    std::vector<Snapshot>& kept = *gCurrent->snapshots;
    const size_t limit = gCurrent->options->snapshotsKept;
    if (limit == 0) return;
    auto smaller = [](const Snapshot& a, const Snapshot& b) { return a.stretch.change < b.stretch.change; };
    if (kept.size() >= limit) {
        auto weakest = std::min_element(kept.begin(), kept.end(), smaller);
        if (weakest->stretch.change >= stretch.change) return;
        kept.erase(weakest);
    }
    Snapshot snapshot{gCurrent->channel, stretch, 0, {}, {}};
    const uint32_t lastKept = std::min(stretch.last, stretch.first + kSnapshotLimit - 1);
    snapshot.windowStart = stretch.first > first + kSnapshotContext ? stretch.first - kSnapshotContext : first;
    const uint32_t windowEnd = std::min(lastKept + kSnapshotContext, first + count - 1);
    for (uint32_t k = snapshot.windowStart; k <= windowEnd; ++k) {
        snapshot.before.push_back(before[static_cast<size_t>(k - first) * stride]);
        snapshot.after.push_back(after[k - first]);
    }
    kept.push_back(std::move(snapshot));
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
    ChannelReport& report = *gCurrent->report;

    // A rebuilt anchor often keeps its old value, so one repaired peak shows as
    // changed samples with a sample or two unchanged between them; changes this
    // close together are reported as one stretch.
    bool open = false;
    Stretch stretch{0, 0, 0};
    auto close = [&] {
        report.stretches.push_back(stretch);
        KeepSnapshot(stretch, out, stride, in, first, count);
    };
    for (uint32_t k = 0; k < count; ++k) {
        const int32_t difference = int32_t{in[k]} - int32_t{out[static_cast<size_t>(k) * stride]};
        if (difference == 0) continue;
        const uint32_t index = first + k;
        if (open && index - stretch.last > kJoinGap + 1) {
            close();
            open = false;
        }
        if (!open) {
            stretch = Stretch{index, index, 0};
            open = true;
        }
        stretch.last = index;
        stretch.change += difference < 0 ? -difference : difference;
        ++report.changedSamples;
    }
    if (open) close();

    if (stride == 1) {
        std::memcpy(out, in, byteCount);
    } else {
        for (uint32_t j = 0; j < count; ++j) out[static_cast<size_t>(j) * stride] = in[j];
    }
    return 0;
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

}  // namespace

int32_t RepairChannel(int16_t* frames, uint32_t frameCount, uint16_t channels, uint16_t channel,
                      int16_t bitsPerSample, const HostOptions& options, ChannelReport& report,
                      std::vector<Snapshot>& snapshots) {
    Waveform waveform{frames, frameCount, channels, channel, &options, &report, &snapshots, nullptr, -1};
    XfmContext context{};
    // Each channel goes to the plug-in on its own, as the mono selection it accepts.
    context.channels = 1;
    context.bitsPerSample = bitsPerSample;
    context.frameBytes = 2;
    context.selStart = 0;
    context.selEnd = frameCount - 1;
    context.readData = ReadData;
    context.writeData = WriteData;
    context.cancelFlag = &gCancelFlag;
    context.progress = Progress;
    context.statusText = StatusText;
    context.finish = Finish;

    gCurrent = &waveform;
    const int32_t result = XfmDo(&context);
    gCurrent = nullptr;
    return result;
}

}  // namespace pluvex
