/*
 * Builds a 16-bit mix from one seeded generator and drives it into clipping by a chosen amount.
 * Section lengths and loudness are drawn first, then the mix is synthesised sample by sample, and
 * last a gain taken from the finished mix's magnitudes is applied before rounding and clamping.
 * Both random stages share the generator, so adding, dropping or moving a draw shifts the ones
 * after it and changes the signal.
 */
#include "music_signal.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kRate = 44100.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr uint32_t kBeat = 22050;  // 120 beats a minute
constexpr uint32_t kBar = 4 * kBeat;

// SplitMix64: the state steps by an odd constant and the output is a scrambled copy of it, so any
// seed works, 0 included.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    double Between(double lo, double hi) { return lo + (hi - lo) * Uniform(); }

private:
    uint64_t state_;
};

// A sine by the two-term recurrence: one multiply-add a sample instead of a
// library call, accurate enough over one bar.
struct Oscillator {
    // The last two outputs. Start sets them one and two steps before the phase, so the first Next
    // gives 2cos(w)sin(phase - w) - sin(phase - 2w) = sin(phase).
    double k = 0, y1 = 0, y2 = 0;
    void Start(double hz, double phase) {
        const double w = kTwoPi * hz / kRate;
        k = 2.0 * std::cos(w);
        y1 = std::sin(phase - w);
        y2 = std::sin(phase - 2.0 * w);
    }
    double Next() {
        const double y = k * y1 - y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct Section {
    uint32_t end;
    double loudness;
    bool limited;  // a limiter holds the peaks just below the rail
};

std::vector<Section> MakeSections(Random& random, uint32_t length) {
    std::vector<Section> sections;
    uint32_t at = 0;
    while (at < length) {
        const auto bars = static_cast<uint32_t>(random.Between(4.0, 12.0));
        // Summed in 64 bits so it can't wrap, then cut to length: the last section ends exactly
        // there, which keeps the section index in range in the loops over samples.
        at = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{at} + uint64_t{bars} * kBar));
        sections.push_back({at, random.Between(0.55, 1.0), random.Uniform() < 0.15});
    }
    return sections;
}

// The mix before any gain, roughly within +/-1.
std::vector<float> MakeMix(Random& random, const std::vector<Section>& sections, uint32_t length) {
    static const double kScale[] = {110.0, 123.47, 130.81, 146.83, 164.81, 174.61, 196.0, 220.0};
    std::vector<float> mix(length);
    size_t section = 0;

    Oscillator partials[6];
    double partialLevel[6] = {};
    double kickPhase = 0.0, kickLevel = 0.0, snareLevel = 0.0, hatLevel = 0.0;
    double chordLevel = 0.0;

    for (uint32_t t = 0; t < length; ++t) {
        if (t >= sections[section].end) ++section;
        // True at t = 0 too, so the oscillators are started before their first Next.
        if (t % kBar == 0) {
            for (int note = 0; note < 3; ++note) {
                const double root = kScale[random.Next() % 8] * (note == 0 ? 1.0 : 2.0);
                partials[2 * note].Start(root, random.Between(0.0, kTwoPi));
                partials[2 * note + 1].Start(root * 3.0, random.Between(0.0, kTwoPi));
                partialLevel[2 * note] = random.Between(0.10, 0.16);
                partialLevel[2 * note + 1] = partialLevel[2 * note] * 0.3;
            }
            chordLevel = 1.0;
        }
        const uint32_t inBeat = t % kBeat;
        const uint32_t beat = (t / kBeat) % 4;
        if (inBeat == 0) {
            kickPhase = 0.0;
            kickLevel = random.Between(0.45, 0.6);
            if (beat == 1 || beat == 3) snareLevel = random.Between(0.25, 0.35);
        }
        if (t % (kBeat / 2) == 0) hatLevel = random.Between(0.03, 0.06);

        // The kick sweeps down from 150 Hz to 50 Hz as it decays.
        const double sinceBeat = inBeat / kRate;
        const double kickHz = 50.0 + 100.0 * std::exp(-sinceBeat * 30.0);
        // Adding up phase steps keeps the sine continuous while its frequency falls.
        kickPhase += kTwoPi * kickHz / kRate;
        double v = kickLevel * std::sin(kickPhase);
        kickLevel *= 0.99985;

        const double noise = random.Between(-1.0, 1.0);
        v += snareLevel * noise;
        snareLevel *= 0.9996;
        v += hatLevel * random.Between(-1.0, 1.0);
        hatLevel *= 0.999;

        double chord = 0.0;
        for (int p = 0; p < 6; ++p) chord += partialLevel[p] * partials[p].Next();
        v += chordLevel * chord;
        chordLevel *= 0.99999;

        v += 0.004 * random.Between(-1.0, 1.0);
        mix[t] = static_cast<float>(v * sections[section].loudness);
    }
    return mix;
}

}  // namespace

MusicSignal MakeMusicSignal(uint32_t seed, double clippedFraction, uint32_t length) {
    Random random(seed);
    const std::vector<Section> sections = MakeSections(random, length);
    std::vector<float> mix = MakeMix(random, sections, length);

    // Gain from the magnitude quantile, so the clipped share is what was asked for.
    std::vector<float> magnitude(mix.size());
    std::transform(mix.begin(), mix.end(), magnitude.begin(), [](float v) { return std::fabs(v); });
    // With a fraction of 0.04 and 1000 samples the rank is 960, leaving 40 magnitudes from there
    // up; the gain puts the one at that rank on 32700. The rank must stay below length, so the
    // fraction has to be above 0.
    const size_t rank = static_cast<size_t>((1.0 - clippedFraction) * static_cast<double>(length));
    std::nth_element(magnitude.begin(), magnitude.begin() + static_cast<std::ptrdiff_t>(rank), magnitude.end());
    const double gain = 32700.0 / magnitude[rank];
    magnitude = {};

    MusicSignal signal;
    signal.samples.resize(length);
    size_t section = 0;
    uint32_t clipped = 0;
    for (uint32_t t = 0; t < length; ++t) {
        if (t >= sections[section].end) ++section;
        // A limited section stops at 32715: past the 32700 that counts as clipped, but short of
        // the rail.
        const double ceiling = sections[section].limited ? 32715.0 : 32767.0;
        const double floor = sections[section].limited ? -32715.0 : -32768.0;
        // Clamped while still a double, since converting an out-of-range value to int16_t is
        // undefined.
        const double v = std::clamp(std::round(mix[t] * gain), floor, ceiling);
        const auto s = static_cast<int16_t>(v);
        signal.samples[t] = s;
        // Counted after rounding, so the reported share can differ slightly from the one asked
        // for.
        if (s >= 32700 || s <= -32700) ++clipped;
    }
    signal.clippedFraction = static_cast<double>(clipped) / length;
    return signal;
}
