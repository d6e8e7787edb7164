// Writes the demo's clipped recording: a few bars of drums and bass, mixed too
// hot, so that the peaks are flattened at full scale for a varying number of
// samples, on both signs. Everything is computed from fixed numbers (the noise
// is a counter-based hash), so every run writes the same file.
//   pluvex_demo_signal OUTPUT.wav
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr double kTempo = 112.0;  // beats per minute
constexpr int kBars = 3;
constexpr double kPi = 3.14159265358979323846;

// A step of a sixteenth note, in samples.
constexpr double kStep = kRate * 60.0 / kTempo / 4.0;

double Noise(uint32_t k) {
    uint32_t h = k * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return static_cast<double>(h & 0xffff) / 32768.0 - 1.0;
}

// One kick: a sine falling from 120 to 45 Hz, with a click.
double Kick(double t) {
    if (t < 0 || t > 0.45) return 0;
    const double phase = 2 * kPi * (45 * t + (120 - 45) * 0.035 * (1 - std::exp(-t / 0.035)));
    return std::sin(phase) * std::exp(-t / 0.16) + 0.3 * std::exp(-t / 0.002);
}

double Snare(double t, uint32_t k) {
    if (t < 0 || t > 0.3) return 0;
    return 0.12 * Noise(k) * std::exp(-t / 0.06) + 0.25 * std::sin(2 * kPi * 190 * t) * std::exp(-t / 0.05);
}

double Hat(double t, uint32_t k) {
    if (t < 0 || t > 0.06) return 0;
    return 0.03 * (Noise(k) - Noise(k + 1)) * std::exp(-t / 0.015);
}

// A plucked bass note: a few harmonics of a sawtooth, decaying.
double Bass(double t, double frequency) {
    if (t < 0) return 0;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * kPi * frequency * h * t) / h;
    return 0.5 * v * std::exp(-t / 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pluvex_demo_signal OUTPUT.wav\n");
        return 2;
    }
    // Kick on the beats with accents (the louder ones clip longer), snare on 2 and 4.
    const double kicks[16] = {1.0, 0, 0, 0, 0, 0, 0, 0.8, 0.9, 0, 0.6, 0, 0, 0, 0, 0};
    const bool snares[16] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1};
    const double bassNotes[4] = {55.0, 55.0, 65.41, 49.0};  // A1 A1 C2 G1, one per beat

    const int steps = kBars * 16;
    const auto frames = static_cast<size_t>(steps * kStep) + kRate / 2;
    std::vector<int16_t> samples(frames * kChannels);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        double drums = 0, bass = 0;
        const int current = static_cast<int>(static_cast<double>(n) / kStep);
        for (int s = current - 30; s <= current; ++s) {
            if (s < 0 || s >= steps) continue;
            const double start = s * kStep / kRate;
            const int slot = s % 16;
            // The third bar hits harder: its accents clip the longest.
            const double bar = s / 16 == 2 ? 1.3 : 1.0;
            drums += bar * kicks[slot] * Kick(t - start);
            if (snares[slot]) drums += bar * Snare(t - start, static_cast<uint32_t>(n));
            drums += Hat(t - start, static_cast<uint32_t>(n) * 7u);
            if (slot % 4 == 0) bass += Bass(t - start, bassNotes[slot / 4]) * (t - start < 4 * kStep / kRate ? 1 : 0);
        }
        // Too hot by design: the mix is driven past full scale and flattened there.
        const double mix[kChannels] = {drums + 0.5 * bass, drums - 0.4 * bass};
        for (int c = 0; c < kChannels; ++c) {
            const double v = std::round(mix[c] * 36000.0);
            samples[n * kChannels + static_cast<size_t>(c)] =
                static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
    }

    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(argv[1], SFM_WRITE, &info);
    if (out == nullptr) {
        std::fprintf(stderr, "pluvex_demo_signal: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    sf_set_string(out, SF_STR_TITLE, "Pluvex demo: drums and bass, clipped");
    const auto count = static_cast<sf_count_t>(frames);
    const bool ok = sf_writef_short(out, samples.data(), count) == count;
    if (sf_close(out) != 0 || !ok) {
        std::fprintf(stderr, "pluvex_demo_signal: %s: can't write\n", argv[1]);
        return 1;
    }
    return 0;
}
