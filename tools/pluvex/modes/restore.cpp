#include "modes/restore.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cancel.h"
#include "io/output_format.h"
#include "clip_tracker.h"
#include "lossy_level.h"
#include "peak_restore.h"
#include "plateau_ripple.h"
#include "report/restore_report.h"
#include "stages/gain_stage.h"
#include "stages/interleave.h"
#include "work_pool.h"

namespace pluvex {

namespace {

// How the samples of a format are read without loss: integers as
// libsndfile's left-aligned 32-bit ints, floats as themselves. Codecs that are
// not lossless cannot give unclipped samples back as they were.
bool DecodeOf(int format, Decode& decode) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32:
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DPCM_8:
        case SF_FORMAT_DPCM_16: decode = Decode::kInt; return true;
        case SF_FORMAT_FLOAT: decode = Decode::kFloat; return true;
        case SF_FORMAT_DOUBLE: decode = Decode::kDouble; return true;
        default: return false;
    }
}

// A clipped sample as restored. Heavy clipping restores many: a float holds
// the value, and they are kept in a deque, which grows without copying.
struct Change {
    uint32_t index;
    float value;
};

struct ChannelState {
    restore::ClipTracker tracker;
    // The amplitude histogram, for clipping a lossy codec smeared; only when
    // the levels are to be found.
    std::unique_ptr<restore::LossyLevel> lossy;
    restore::LossyVerdict positiveLossy, negativeLossy;
    // Ripple inside the plateaus, for clipping a filter smeared before the
    // rail clipped it again; likewise only when the levels are to be found.
    std::unique_ptr<restore::PlateauRipple> ripple;
    restore::ClipLevels levels = restore::kUnclipped;
    bool clipped = false;
    bool positive = false, negative = false;  // which sides
    uint64_t atLevels = 0;                    // samples at or beyond a clipped side's level
    std::deque<Change> changes;
    double highest = 0, lowest = 0;  // after restoration
    double recordedHigh = 0, recordedLow = 0;  // the extremes as recorded
    uint64_t nonFinite = 0;
    std::vector<double> delayed;     // the last Latency() samples pushed, to compare with what comes out
    size_t cursor = 0;               // the next change the write pass puts in
};

class RestoreProcessor final : public Processor<double> {
public:
    RestoreProcessor(const Job& job, const AudioFile& file, bool integerInput, int outputBits, SampleKind outputKind,
                     WorkPool& pool)
        : settings_(job.restore),
          channels_(static_cast<size_t>(file.info.channels)),
          rate_(file.info.samplerate),
          outputBits_(outputBits),
          outputKind_(outputKind),
          pool_(pool),
          state_(channels_) {
        const double step = integerInput ? std::ldexp(1.0, 1 - file.bitsPerSample) : 0.0;
        for (ChannelState& s : state_) {
            s.tracker = restore::ClipTracker(step);
            if (settings_.levelGiven) continue;
            s.lossy = std::make_unique<restore::LossyLevel>();
            s.ripple = std::make_unique<restore::PlateauRipple>(
                restore::LongestRippleGap(static_cast<double>(rate_)), step);
        }
        if (settings_.levelGiven) {
            for (ChannelState& s : state_) s.levels = {-settings_.level, settings_.level};
            StartRestorer();
        }
    }

    // With a level given, only the restoration; else the clip levels in one
    // sweep, then the restoration.
    size_t StudyPasses() const override { return settings_.levelGiven ? 1 : 2; }

    void Study(size_t pass, const double* const* block, uint64_t first, size_t frames) override {
        if (pass + 1 == StudyPasses()) return Restore(block, first, frames);
        Sweep sweep{this, block, frames};
        pool_.ForEach(channels_, SweepTask, &sweep);
    }

    Failure EndStudy(size_t pass) override {
        if (pass + 1 == StudyPasses()) return EndRestore();
        for (ChannelState& s : state_) {
            const double resolution = s.tracker.Resolution();
            s.positiveLossy = s.lossy->Positive(resolution);
            s.negativeLossy = s.lossy->Negative(resolution);
            s.lossy.reset();
            const restore::PlateauSides found{s.tracker.PositiveClipped(), s.tracker.NegativeClipped(),
                                              s.tracker.PositivePlateaus(), s.tracker.NegativePlateaus()};
            s.levels = restore::FoundLevels(s.tracker.FinalLevels(), found, s.positiveLossy, s.negativeLossy,
                                            s.tracker.Highest(), s.tracker.Lowest(), s.ripple->Positive(),
                                            s.ripple->Negative());
            s.ripple.reset();
            s.positive = std::isfinite(s.levels.positive);
            s.negative = std::isfinite(s.levels.negative);
            s.clipped = s.positive || s.negative;
        }
        StartRestorer();
        return Fine();
    }

    void Apply(double* const* block, uint64_t first, size_t frames) override {
        for (size_t c = 0; c < channels_; ++c) {
            ChannelState& s = state_[c];
            while (s.cursor < s.changes.size() && s.changes[s.cursor].index < first + frames) {
                block[c][s.changes[s.cursor].index - first] = s.changes[s.cursor].value;
                ++s.cursor;
            }
        }
    }

    Failure Emit(const double* const* block, size_t frames, AudioWriter* sink) override {
        if (sink == nullptr) return Fine();
        Interleave(block, channels_, frames, interleaved_);
        const auto n = static_cast<sf_count_t>(frames);
        switch (outputKind_) {
            case SampleKind::kInt:
                ints_.resize(interleaved_.size());
                gain_->ToInts(interleaved_.data(), interleaved_.size(), ints_.data());
                return sink->Write(ints_.data(), n);
            case SampleKind::kFloat:
                floats_.resize(interleaved_.size());
                gain_->ToFloats(interleaved_.data(), interleaved_.size(), floats_.data());
                return sink->Write(floats_.data(), n);
            default:
                gain_->ToDoubles(interleaved_.data(), interleaved_.size(), interleaved_.data());
                return sink->Write(interleaved_.data(), n);
        }
    }

    std::vector<PlotMark> Marks(size_t channel) const override {
        std::vector<PlotMark> marks{{1.0, "+FS", true}, {-1.0, "-FS", true}};
        const ChannelState& s = state_[channel];
        if (s.positive) marks.push_back({ReportedLevel(s, true), "clip", false});
        if (s.negative) marks.push_back({ReportedLevel(s, false), "clip", false});
        return marks;
    }

    PlotStyle Style(const std::string& input) const override {
        return {"pluvex: " + input, "clipped", "restored"};
    }

    void Finish(Outcome& outcome) override {
        outcome.gainApplied = true;
        outcome.gainDb = gain_->GainDb();
        for (size_t c = 0; c < channels_ && c < outcome.reports.size(); ++c) {
            ChannelReport& report = outcome.reports[c];
            const ChannelState& s = state_[c];
            report.clipped = s.clipped;
            report.lossy = s.positiveLossy.clipped || s.negativeLossy.clipped;
            report.positiveLevel = s.positive ? ReportedLevel(s, true) : restore::kUnclipped.positive;
            report.negativeLevel = s.negative ? ReportedLevel(s, false) : restore::kUnclipped.negative;
            report.peak = std::max(s.highest, -s.lowest);
        }
        const uint64_t overs = gain_->Overs();
        if (overs > 0 && settings_.gainGiven)
            outcome.warnings.push_back(std::to_string(overs) + " sample" + (overs == 1 ? "" : "s") +
                                       " past full scale at --gain " + FormatDb(gain_->GainDb()) + " dB were limited");
        for (size_t c = 0; c < channels_; ++c) {
            const ChannelState& s = state_[c];
            ChannelRestoration what;
            what.levelGiven = settings_.levelGiven;
            what.lossy = s.positiveLossy.clipped || s.negativeLossy.clipped;
            what.positiveClipped = s.positive;
            what.negativeClipped = s.negative;
            what.positiveLevel = ReportedLevel(s, true);
            what.negativeLevel = ReportedLevel(s, false);
            what.atLevels = s.atLevels;
            // What the write pass found changed in OUTPUT.
            what.restored = outcome.reports[c].changedSamples;
            what.nonFinite = s.nonFinite;
            what.peak = std::max(s.highest, -s.lowest);
            outcome.details.push_back(RestoreDetail(c, what, gain_->GainDb()));
            const std::string share = LargeShareWarning(c, what, static_cast<uint64_t>(outcome.frames));
            if (!share.empty()) outcome.warnings.push_back(share);
        }
    }

private:
    // A level as the user is told it: as given, or a found one as the plateau
    // itself (the restorer's is a step inside it, so that the whole plateau
    // counts), or where a lossy codec's ripple piles up (the restorer's is the
    // band's inner edge).
    double ReportedLevel(const ChannelState& s, bool positive) const {
        if (settings_.levelGiven) return positive ? s.levels.positive : s.levels.negative;
        if (positive && s.positiveLossy.clipped) return s.positiveLossy.level;
        if (!positive && s.negativeLossy.clipped) return -s.negativeLossy.level;
        return positive ? s.tracker.Highest() : s.tracker.Lowest();
    }

    struct Sweep {
        RestoreProcessor* self;
        const double* const* block;
        size_t frames;
    };
    static void SweepTask(void* context, size_t c, size_t) {
        const Sweep& sweep = *static_cast<const Sweep*>(context);
        ChannelState& s = sweep.self->state_[c];
        s.tracker.TakeChannel(sweep.block[c], sweep.frames);
        s.lossy->Feed(sweep.block[c], sweep.frames, 1);
        s.ripple->Feed(sweep.block[c], sweep.frames, 1);
    }

    void StartRestorer() {
        restore::RestoreOptions options = restore::RestoreOptions::ForRate(static_cast<double>(rate_), settings_.quality);
        options.blockLength = 65536;
        options.pipelined = true;
        for (const ChannelState& s : state_)
            if (s.positiveLossy.clipped || s.negativeLossy.clipped) {
                options.frameBudget = std::max(options.frameBudget, restore::kLossyFrameBudget);
                options.workPerSample = std::max(options.workPerSample, restore::kLossyWorkPerSample);
            }
        restorer_ = std::make_unique<restore::Restorer>(channels_, options, &pool_);
        for (size_t c = 0; c < channels_; ++c) {
            restorer_->SetLevels(c, state_[c].levels);
            state_[c].delayed.assign(restorer_->Latency(), 0.0);
        }
        out_.resize(channels_);
        outPointers_.resize(channels_);
    }

    // What comes out for input frames [first, first + frames) is the restored
    // input Latency() frames earlier.
    void Restore(const double* const* block, uint64_t first, size_t frames) {
        for (size_t c = 0; c < channels_; ++c) {
            out_[c].resize(frames);
            outPointers_[c] = out_[c].data();
        }
        restorer_->Process(block, outPointers_.data(), frames);
        const uint64_t delay = restorer_->Latency();
        for (size_t c = 0; c < channels_; ++c) {
            ChannelState& s = state_[c];
            for (size_t k = 0; k < frames; ++k) {
                const uint64_t t = first + k;
                double& slot = s.delayed[t % delay];
                if (t >= delay) Compare(s, t - delay, slot, out_[c][k]);
                slot = block[c][k];
            }
        }
        pushed_ = first + frames;
    }

    // A sample is restored where its move survives into OUTPUT's samples (at
    // a gain of 0 dB): a move finer than a float's or an integer step's
    // precision is none, and is not written.
    double Written(double value) const {
        switch (outputKind_) {
            case SampleKind::kFloat: return static_cast<double>(static_cast<float>(value));
            case SampleKind::kInt: {
                const double step = std::ldexp(1.0, 1 - outputBits_);
                return std::nearbyint(value / step) * step;
            }
            default: return value;
        }
    }

    void Compare(ChannelState& s, uint64_t index, double before, double value) {
        if (Written(value) != before && !(value != value && before != before))
            s.changes.push_back({static_cast<uint32_t>(index), static_cast<float>(value)});
        if (std::isfinite(before)) {
            s.atLevels += before >= s.levels.positive || before <= s.levels.negative;
            s.recordedHigh = std::max(s.recordedHigh, before);
            s.recordedLow = std::min(s.recordedLow, before);
        } else {
            ++s.nonFinite;
        }
        if (std::isfinite(value)) {
            s.highest = std::max(s.highest, value);
            s.lowest = std::min(s.lowest, value);
        }
    }

    Failure EndRestore() {
        for (size_t c = 0; c < channels_; ++c) {
            out_[c].resize(std::max(out_[c].size(), restorer_->Latency()));
            outPointers_[c] = out_[c].data();
        }
        const size_t left = restorer_->Finish(outPointers_.data());
        const uint64_t delay = restorer_->Latency();
        const uint64_t from = pushed_ - left;
        for (size_t c = 0; c < channels_; ++c) {
            ChannelState& s = state_[c];
            for (size_t k = 0; k < left; ++k) Compare(s, from + k, s.delayed[(from + k) % delay], out_[c][k]);
        }
        double highest = 0, lowest = 0;
        for (ChannelState& s : state_) {
            if (settings_.levelGiven) {
                s.positive = s.recordedHigh >= settings_.level;
                s.negative = s.recordedLow <= -settings_.level;
                s.clipped = s.positive || s.negative;
            }
            highest = std::max(highest, s.highest);
            lowest = std::min(lowest, s.lowest);
        }
        const double gainDb = settings_.gainGiven ? settings_.gainDb : GainToFit(highest, lowest, outputBits_);
        gain_ = std::make_unique<GainStage>(outputBits_, gainDb, settings_.dither);
        restorer_.reset();
        return Fine();
    }

    const RestoreSettings settings_;
    size_t channels_;
    int rate_;
    int outputBits_;
    SampleKind outputKind_;
    WorkPool& pool_;
    std::vector<ChannelState> state_;
    std::unique_ptr<restore::Restorer> restorer_;
    std::vector<std::vector<double>> out_;
    std::vector<double*> outPointers_;
    uint64_t pushed_ = 0;
    std::unique_ptr<GainStage> gain_;
    std::vector<double> interleaved_;
    std::vector<int32_t> ints_;
    std::vector<float> floats_;
};

class Restore final : public Mode {
public:
    Outcome Run(JobInput& input) const override {
        const Job& job = input.job;
        const AudioFile& file = input.file;
        Decode decode;
        if (!DecodeOf(file.info.format, decode))
            return Failed(job.input, "can't restore this encoding: it needs PCM, float or lossless samples");
        if (file.info.frames > 0xffffffffll) return Failed(job.input, "too long: at most 4294967295 frames");
        int format = 0;
        if (Failure refused = ChooseOutputFormat(file.info.format, file.info.channels, file.info.samplerate,
                                                 job.output, job.inPlace, job.format, format))
            return Failed(job.output.empty() ? job.input : job.output, refused.reason);
        OutputFormat output{file, SampleKind::kInt};
        output.file.info.format = format;
        const int width = WidthOf(format);
        output.kind = width == 0 ? SampleKind::kFloat : width < 0 ? SampleKind::kDouble : SampleKind::kInt;
        const int bits = output.kind == SampleKind::kInt ? width : 0;
        RestoreProcessor processor(job, file, decode == Decode::kInt, bits, output.kind, input.pool);
        return RunPasses<double>(input, processor, decode, output);
    }
};

}  // namespace

const Mode& RestoreMode() {
    static const Restore kMode;
    return kMode;
}

}  // namespace pluvex
