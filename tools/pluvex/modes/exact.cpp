#include "modes/exact.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "cancel.h"
#include "io/output_format.h"
#include "platform_seam.h"
#include "stages/interleave.h"
#include "stages/release_pages.h"
#include "work_pool.h"
#include "xfm_exports.h"

namespace pluvex {

namespace {

// The plug-in's levels, drawn in the plot: where a run starts.
constexpr double kDetectLevel = 32700.0 / 32768.0;
// Frames claimed by a header that are set aside before any arrive.
constexpr size_t kTrustedFrames = size_t{1} << 24;

// One channel's XfmDo call. The editor's services carry no context argument,
// so they find the call here: one per thread, for the length of the call.
struct Call {
    // The channel as it was; the plug-in's result takes its place, since the
    // write pass reads the channel as it was from INPUT again.
    std::vector<int16_t>* samples;
    std::string* error;  // the plug-in's first message
    // Held while the channel is in memory twice, in the plug-in's buffer and
    // here: from XfmDo's start (the buffer is all in memory as soon as it is
    // made) until the plug-in has read its copy, and while its result is taken
    // back. One channel of the file at a time, so that only one is ever held
    // twice.
    std::unique_lock<std::mutex>* transfer;
    int32_t cancelFlag = 0;
    bool handedOver = false;  // read whole: the plug-in works on its own copy
    bool delivered = false;
};
thread_local Call* tCurrent = nullptr;

// The plug-in's message boxes become the channel's error, on whichever thread
// shows them. The hook is set once for the whole process.
void TakeMessage(void*, HWND, const char* text, const char*, UINT) {
    if (tCurrent != nullptr && tCurrent->error->empty()) *tCurrent->error = text;
}

bool InRange(uint32_t byteOffset, uint32_t byteCount) {
    if (byteOffset % 2 != 0 || byteCount % 2 != 0) return false;
    return static_cast<uint64_t>(byteOffset / 2) + byteCount / 2 <= tCurrent->samples->size();
}

// Once the plug-in has read its whole selection, the held channel's pages are
// given back until its result arrives, and the next channel may start.
uint16_t XFM_CALL ReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount) || tCurrent->handedOver) return 1;
    std::vector<int16_t>& samples = *tCurrent->samples;
    std::copy_n(samples.data() + byteOffset / 2, byteCount / 2, static_cast<int16_t*>(buffer));
    if (byteOffset == 0 && byteCount / 2 == samples.size()) {
        tCurrent->handedOver = true;
        ReleasePages(samples.data(), byteCount);
        tCurrent->transfer->unlock();
    }
    return 0;
}

// The plug-in writes its whole selection back at once.
uint16_t XFM_CALL WriteData(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    std::vector<int16_t>& samples = *tCurrent->samples;
    if (byteOffset != 0 || byteCount / 2 != samples.size() || tCurrent->delivered) return 1;
    tCurrent->delivered = true;
    std::unique_lock<std::mutex>& transfer = *tCurrent->transfer;
    if (!transfer.owns_lock()) transfer.lock();  // still held after a partial read
    std::copy_n(static_cast<const int16_t*>(buffer), samples.size(), samples.data());
    transfer.unlock();
    return 0;
}

// The plug-in reads its cancel flag right after each progress report.
int32_t XFM_CALL Progress(uint32_t, uint32_t) {
    tCurrent->cancelFlag = CancelRequested() ? 1 : 0;
    return 0;
}

void XFM_CALL StatusText(const char*, int32_t) {}

void XFM_CDECL Finish(const XfmContext*) {}

// Runs XfmDo over one channel of `bits`-bit samples, repairing them in place;
// its first message is the failure. Safe on several threads at once, one channel each.
Failure RepairChannel(std::vector<int16_t>& samples, uint32_t frames, int bits, std::mutex& oneTransfer) {
    static std::once_flag hooked;
    std::call_once(hooked, [] { SetMessageBoxHook(TakeMessage, nullptr); });
    std::unique_lock<std::mutex> transfer(oneTransfer);
    std::string error;
    Call call{&samples, &error, &transfer};
    XfmContext context{};
    context.channels = 1;
    context.bitsPerSample = static_cast<int16_t>(bits);
    context.frameBytes = 2;
    context.selStart = 0;
    context.selEnd = frames - 1;
    context.readData = ReadData;
    context.writeData = WriteData;
    context.cancelFlag = &call.cancelFlag;
    context.progress = Progress;
    context.statusText = StatusText;
    context.finish = Finish;
    tCurrent = &call;
    const int32_t result = XfmDo(&context);
    tCurrent = nullptr;
    if (result != 1 && error.empty()) error = "not repaired";
    if (result == 1 && !call.delivered && call.cancelFlag == 0 && error.empty())
        error = "not repaired: the plug-in handed nothing back";
    return Failure{error};
}

class ExactProcessor final : public Processor<int16_t> {
public:
    ExactProcessor(size_t channels, uint64_t frames, WorkPool& pool)
        : frames_(frames), pool_(pool), samples_(channels), errors_(channels) {
        for (std::vector<int16_t>& channel : samples_)
            channel.reserve(static_cast<size_t>(std::min<uint64_t>(frames, kTrustedFrames)));
    }

    size_t StudyPasses() const override { return 1; }

    void Study(size_t, const int16_t* const* block, uint64_t, size_t frames) override {
        for (size_t c = 0; c < samples_.size(); ++c) samples_[c].insert(samples_[c].end(), block[c], block[c] + frames);
    }

    Failure EndStudy(size_t) override {
        if (frames_ > 0) pool_.ForEach(samples_.size(), RepairTask, this);
        if (CancelRequested()) return Failure{"cancelled"};
        for (const Failure& failed : errors_)
            if (failed) return failed;
        return Fine();
    }

    void Apply(int16_t* const* block, uint64_t first, size_t frames) override {
        for (size_t c = 0; c < samples_.size(); ++c)
            std::copy_n(samples_[c].data() + first, frames, block[c]);
    }

    Failure Emit(const int16_t* const* block, size_t frames, AudioWriter* sink) override {
        if (sink == nullptr) return Fine();
        Interleave(block, samples_.size(), frames, interleaved_);
        return sink->Write(interleaved_.data(), static_cast<sf_count_t>(frames));
    }

    std::vector<PlotMark> Marks(size_t) const override {
        return {{1.0, "+FS", true}, {-1.0, "-FS", true}, {kDetectLevel, "clip level", false}, {-kDetectLevel, "clip level", false}};
    }

    PlotStyle Style(const std::string& input) const override { return {"pluvex --exact: " + input, "before", "after"}; }

    void Finish(Outcome&) override {}

private:
    static void RepairTask(void* context, size_t channel, size_t) {
        auto& self = *static_cast<ExactProcessor*>(context);
        self.errors_[channel] =
            RepairChannel(self.samples_[channel], static_cast<uint32_t>(self.frames_), 16, self.oneTransfer_);
    }

    uint64_t frames_;
    WorkPool& pool_;
    std::vector<std::vector<int16_t>> samples_;
    std::vector<Failure> errors_;
    std::mutex oneTransfer_;
    std::vector<int16_t> interleaved_;
};

// A file the plug-in cannot take, which restore mode can: its own reason, and
// the way to repair the file all the same.
Outcome BeyondThePlugIn(const Job& job, const std::string& reason) {
    Outcome refused = Failed(job.input, reason);
    refused.hint = "without --exact, pluvex restores any PCM or float file";
    return refused;
}

class Exact final : public Mode {
public:
    Outcome Run(JobInput& input) const override {
        const AudioFile& file = input.file;
        // The plug-in refuses other sample widths before it reads anything.
        if (file.bitsPerSample != 16) {
            std::vector<int16_t> none;
            std::mutex unshared;
            return BeyondThePlugIn(input.job, RepairChannel(none, 1, file.bitsPerSample, unshared).reason);
        }
        // The plug-in's byte positions are 32-bit: two bytes a sample.
        if (file.info.frames > 0x7fffffff)
            return BeyondThePlugIn(input.job, "too long: " + std::to_string(file.info.frames) +
                                                  " frames, at most 2147483647 can be repaired in one pass");
        const Job& job = input.job;
        int format = 0;
        if (Failure refused = ChooseOutputFormat(file.info.format, file.info.channels, file.info.samplerate,
                                                 job.output, job.inPlace, job.format, format))
            return Failed(job.output.empty() ? job.input : job.output, refused.reason);
        // The plug-in's 16-bit result, widened as OUTPUT's format asks.
        OutputFormat output{file, SampleKind::kShort};
        output.file.info.format = format;
        ExactProcessor processor(static_cast<size_t>(file.info.channels), static_cast<uint64_t>(file.info.frames),
                                 input.pool);
        return RunPasses<int16_t>(input, processor, Decode::kShort, output);
    }
};

}  // namespace

const Mode& ExactMode() {
    static const Exact kMode;
    return kMode;
}

}  // namespace pluvex
