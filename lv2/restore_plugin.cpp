#include "restore_plugin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "controls.h"

namespace pluvex_lv2 {

namespace {

// Gain and bypass changes glide over this long: short enough to follow a
// host's automation, long enough that a toggle makes no click.
constexpr double kRampSeconds = 0.01;
constexpr double kFloatMax = std::numeric_limits<float>::max();

double Held(float value, Range range) {
    if (value != value) return range.fallback;
    return std::min<double>(range.maximum, std::max<double>(range.minimum, value));
}

double Amplitude(double db) { return db == 0 ? 1.0 : std::pow(10.0, db / 20.0); }

restore::RestoreOptions OptionsFor(double sampleRate, size_t chunk) {
    if (!(sampleRate >= RestorePlugin::kLowestRate && sampleRate <= RestorePlugin::kHighestRate))
        throw std::invalid_argument("sample rate outside 22050 .. 192000 Hz");
    if (chunk < 1) throw std::invalid_argument("a chunk holds at least one frame");
    // A host's block cannot wait for a heavily clipped frame: the fast
    // configuration's budget halves the order of such a frame.
    restore::RestoreOptions options = restore::RestoreOptions::ForRate(sampleRate, restore::Quality::kFast);
    options.blockLength = chunk;
    return options;
}

}  // namespace

RestorePlugin::RestorePlugin(size_t channels, double sampleRate, size_t chunk)
    : channels_(channels),
      chunk_(chunk),
      restorer_(channels, OptionsFor(sampleRate, chunk)),
      gain_(static_cast<size_t>(std::lround(sampleRate * kRampSeconds))),
      mix_(static_cast<size_t>(std::lround(sampleRate * kRampSeconds))),
      input_(channels, std::vector<double>(chunk)),
      restored_(channels, std::vector<double>(chunk)),
      dry_(channels, std::vector<float>(chunk)),
      from_(channels),
      to_(channels),
      inAt_(channels),
      outAt_(channels),
      delay_(channels, std::vector<float>(restorer_.Latency())) {
    Reset();
}

void RestorePlugin::Reset() {
    restorer_.Reset();
    tracker_.Reset();
    for (std::vector<float>& line : delay_) std::fill(line.begin(), line.end(), 0.0f);
    delayAt_ = 0;
    fresh_ = true;
}

void RestorePlugin::Apply(restore::ClipLevels levels) {
    if (levels.negative == applied_.negative && levels.positive == applied_.positive) return;
    for (size_t c = 0; c < channels_; ++c) restorer_.SetLevels(c, levels);
    applied_ = levels;
}

void RestorePlugin::Restore(size_t from, size_t to) {
    if (to <= from) return;
    for (size_t c = 0; c < channels_; ++c) {
        from_[c] = input_[c].data() + from;
        to_[c] = restored_[c].data() + from;
    }
    restorer_.Process(from_.data(), to_.data(), to - from);
}

void RestorePlugin::Process(const float* const* in, float* const* out, size_t count, const Controls& controls) {
    const bool automatic = controls.automatic > 0.5f;
    const double level = Amplitude(Held(controls.levelDb, kLevelDb));
    Apply(automatic ? tracker_.Levels() : restore::ClipLevels{-level, level});
    const double gain = Amplitude(Held(controls.gainDb, kGainDb));
    const double mix = controls.enabled > 0.5f ? 1.0 : 0.0;
    if (fresh_) {
        gain_.Snap(gain);
        mix_.Snap(mix);
        fresh_ = false;
    }
    gain_.Aim(gain);
    mix_.Aim(mix);
    for (size_t done = 0; done < count; done += chunk_) {
        const size_t n = std::min(chunk_, count - done);
        for (size_t c = 0; c < channels_; ++c) {
            inAt_[c] = in[c] + done;
            outAt_[c] = out[c] + done;
        }
        Chunk(inAt_.data(), outAt_.data(), n, automatic);
    }
}

void RestorePlugin::Chunk(const float* const* in, float* const* out, size_t count, bool automatic) {
    // Everything is read before anything is written: `out` may be `in`.
    const size_t latency = delay_[0].size();
    for (size_t c = 0; c < channels_; ++c) {
        double* x = input_[c].data();
        float* dry = dry_[c].data();
        float* line = delay_[c].data();
        size_t at = delayAt_;
        for (size_t k = 0; k < count; ++k) {
            const float v = in[c][k];
            x[k] = std::isfinite(v) ? v : 0.0;
            dry[k] = line[at];
            line[at] = v;
            if (++at == latency) at = 0;
        }
    }
    delayAt_ = (delayAt_ + count) % latency;

    // The levels change only between samples: the restorer takes the samples
    // up to a change with the old levels and the rest with the new.
    size_t from = 0;
    for (size_t k = 0; k < count; ++k) {
        double high = input_[0][k], low = high;
        for (size_t c = 1; c < channels_; ++c) {
            high = std::max(high, input_[c][k]);
            low = std::min(low, input_[c][k]);
        }
        if (tracker_.Take(high, low) && automatic) {
            Restore(from, k + 1);
            Apply(tracker_.Levels());
            from = k + 1;
        }
    }
    Restore(from, count);

    for (size_t k = 0; k < count; ++k) {
        const double g = gain_.Next(), w = mix_.Next();
        for (size_t c = 0; c < channels_; ++c) {
            const double wet = restored_[c][k] * g;
            const double dry = dry_[c][k];
            // Whole sides of the mix take no arithmetic: 0 times an infinite
            // input is not 0.
            const double v = w == 1.0 ? wet : w == 0.0 ? dry : w * wet + (1.0 - w) * dry;
            // A finite sample stays finite: a restored peak or a gain past
            // the range of a float is held at its edge.
            out[c][k] = static_cast<float>(std::isfinite(v) ? std::min(kFloatMax, std::max(-kFloatMax, v)) : v);
        }
    }
}

}  // namespace pluvex_lv2
