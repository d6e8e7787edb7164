// Writes the General MIDI pieces the restoration benchmark renders with a
// soundfont: drums, bass, guitar, piano, strings, and all of them as a mix.
//   pluvex_restore_midi DIR    writes DIR/{drums,bass,guitar,piano,strings,mix}.mid
// Each piece is 24 s at 120 beats per minute over one chord progression; the
// velocities vary by a fixed pseudo-random sequence, so every run writes the
// same files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Ticks are also stored in the file header as two bytes, so the value must stay below 32768. It
// should divide by 4 as well: the drum parts step in kTicks / 4, here 120.
constexpr uint32_t kTicks = 480;  // per beat
// 12 bars of 4 beats at half a second each give the 24 s. The chord, crash and fill cycles repeat
// every 4 bars.
constexpr uint32_t kBars = 12;

// Times are absolute ticks from the start of the piece; Write turns them into the deltas the file
// needs. Notes may be added in any order of time.
struct Note {
    uint32_t at, length;
    uint8_t channel, key, velocity;
};

struct Piece {
    std::vector<std::pair<uint8_t, uint8_t>> programs;  // channel, program
    std::vector<Note> notes;
};

// One sequence runs through all the pieces and is never reset, so adding, removing or reordering a
// Velocity call changes the velocities of everything generated after it.
uint32_t state = 12345;
uint8_t Velocity(int base, int spread) {
    state = state * 1103515245u + 12345u;
    // The remainder covers 0 to 2 * spread, so the result lies within spread of base: base 110 and
    // spread 10 give 100 to 120.
    const int v = base + static_cast<int>((state >> 16) % static_cast<uint32_t>(2 * spread + 1)) - spread;
    // The lower bound is 1 because a note-on with velocity 0 counts as a note-off in MIDI.
    return static_cast<uint8_t>(v < 1 ? 1 : v > 127 ? 127 : v);
}

// C, A minor, F, G, one bar each: root and triad.
const int kRoots[4] = {48, 45, 41, 43};
const int kTriads[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};

// Writes to channel 9, counted from 0, which General MIDI reserves for percussion: the key picks
// the instrument, so no program is added to the piece.
void Drums(Piece& p) {
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        const uint32_t b = bar * 4 * kTicks;
        if (bar % 4 == 0) p.notes.push_back({b, kTicks, 9, 49, Velocity(110, 10)});
        for (uint32_t e = 0; e < 8; ++e) p.notes.push_back({b + e * kTicks / 2, kTicks / 4, 9, 42, Velocity(80, 25)});
        for (uint32_t beat : {0u, 2u}) p.notes.push_back({b + beat * kTicks, kTicks / 2, 9, 36, Velocity(115, 10)});
        // An extra hit three sixteenths after the third beat: 960 + 360 = tick 1320 of the bar.
        p.notes.push_back({b + 2 * kTicks + 3 * kTicks / 4, kTicks / 4, 9, 36, Velocity(90, 10)});
        for (uint32_t beat : {1u, 3u}) p.notes.push_back({b + beat * kTicks, kTicks / 2, 9, 38, Velocity(110, 12)});
        // The last bar of each four ends in a fill of four sixteenths on keys 50, 48, 46 and 44.
        if (bar % 4 == 3)
            for (uint32_t s = 0; s < 4; ++s)
                p.notes.push_back({b + 3 * kTicks + s * kTicks / 4, kTicks / 4, 9, static_cast<uint8_t>(50 - 2 * s),
                                   Velocity(100, 15)});
    }
}

void Bass(Piece& p, uint8_t channel) {
    p.programs.push_back({channel, 33});
    for (uint32_t bar = 0; bar < kBars; ++bar)
        for (uint32_t e = 0; e < 8; ++e) {
            // The fourth and eighth eighths jump an octave and the seventh a fifth. Over the first
            // root, 48, the bar runs 36 36 36 48 36 36 43 48.
            const int root = kRoots[bar % 4] - 12 + (e % 4 == 3 ? 12 : 0) + (e == 6 ? 7 : 0);
            // Ending 20 ticks early leaves a gap before the next eighth, so repeated keys are
            // struck afresh.
            p.notes.push_back({(bar * 8 + e) * kTicks / 2, kTicks / 2 - 20, channel, static_cast<uint8_t>(root),
                               Velocity(100, 15)});
        }
}

void Guitar(Piece& p, uint8_t channel) {
    p.programs.push_back({channel, 25});
    const uint32_t pattern[6] = {0, 2, 3, 5, 6, 7};  // strums on these eighths
    for (uint32_t bar = 0; bar < kBars; ++bar)
        for (uint32_t s = 0; s < 6; ++s) {
            const uint32_t at = (bar * 8 + pattern[s]) * kTicks / 2;
            const int keys[5] = {kRoots[bar % 4], kRoots[bar % 4] + 7, kTriads[bar % 4][0], kTriads[bar % 4][1],
                                 kTriads[bar % 4][2]};
            // Drawn once per strum, so its five notes share one velocity.
            const uint8_t v = Velocity(95, 20);
            // Notes enter 12 ticks apart. Even strums run from the lowest key up, odd ones from
            // the highest down, where the lowest key starts 48 ticks late.
            for (uint32_t k = 0; k < 5; ++k)
                p.notes.push_back({at + (s % 2 ? 4 - k : k) * 12, kTicks / 2, channel, static_cast<uint8_t>(keys[k]), v});
        }
}

void Piano(Piece& p, uint8_t channel) {
    p.programs.push_back({channel, 0});
    const int melody[16] = {72, 74, 76, 79, 76, 74, 72, 69, 72, 77, 76, 74, 71, 74, 79, 77};
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        const uint32_t b = bar * 4 * kTicks;
        for (uint32_t half = 0; half < 2; ++half)
            for (int key : kTriads[bar % 4])
                p.notes.push_back({b + half * 2 * kTicks, 2 * kTicks - 30, channel, static_cast<uint8_t>(key - 12),
                                   Velocity(70, 10)});
        // The melody has one note per beat and wraps after 16, so bar 5, beat index 2 takes entry
        // 22 % 16 = 6. The chords sit an octave down, clear of its keys.
        for (uint32_t q = 0; q < 4; ++q)
            p.notes.push_back({b + q * kTicks, kTicks - 40, channel,
                               static_cast<uint8_t>(melody[(bar * 4 + q) % 16]), Velocity(100, 20)});
    }
}

void Strings(Piece& p, uint8_t channel) {
    p.programs.push_back({channel, 48});
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        const uint32_t b = bar * 4 * kTicks;
        // These fill the whole bar with no gap, so a key shared by two chords, such as 60 in the
        // first two bars, ends on the tick it restarts. Write's ordering keeps the new note alive.
        for (int key : kTriads[bar % 4]) p.notes.push_back({b, 4 * kTicks, channel, static_cast<uint8_t>(key), Velocity(95, 10)});
        p.notes.push_back({b, 4 * kTicks, channel, static_cast<uint8_t>(kRoots[bar % 4]), Velocity(90, 10)});
        p.notes.push_back({b + 2 * kTicks, 2 * kTicks, channel, static_cast<uint8_t>(kTriads[bar % 4][2] + 12),
                           Velocity(85, 15)});
    }
}

// Appends a MIDI variable-length number: 7 bits a byte, highest group first, with the top bit set
// on all but the last. 480 becomes 0x83 0x60. Five bytes hold any 32-bit value.
void Put(std::vector<uint8_t>& out, uint32_t delta) {
    uint8_t bytes[5];
    int n = 0;
    bytes[n++] = static_cast<uint8_t>(delta & 0x7f);
    while (delta >>= 7) bytes[n++] = static_cast<uint8_t>(0x80 | (delta & 0x7f));
    while (n > 0) out.push_back(bytes[--n]);
}

bool Write(const std::string& path, const Piece& piece) {
    struct Event {
        uint32_t at;
        uint8_t status, a, b;
    };
    std::vector<Event> events;
    for (const Note& n : piece.notes) {
        // The channel is merged into the low four bits of the status byte, so it must be below 16.
        events.push_back({n.at, static_cast<uint8_t>(0x90 | n.channel), n.key, n.velocity});
        events.push_back({n.at + n.length, static_cast<uint8_t>(0x80 | n.channel), n.key, 0});
    }
    // Note-offs before note-ons at the same tick; otherwise the order they were made in.
    std::vector<size_t> order(events.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A note-off has status 0x80 and a note-on 0x90, so comparing the high halves puts the off
    // first. Reversed, a note starting where the same key ends would be cut at once.
    std::stable_sort(order.begin(), order.end(), [&](size_t l, size_t r) {
        if (events[l].at != events[r].at) return events[l].at < events[r].at;
        return (events[l].status & 0xf0) < (events[r].status & 0xf0);
    });
    // The last three bytes are 500000, the microseconds per beat.
    std::vector<uint8_t> track = {0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20};  // 120 beats per minute
    for (const auto& [channel, program] : piece.programs) {
        track.insert(track.end(), {0x00, static_cast<uint8_t>(0xc0 | channel), program});
    }
    uint32_t now = 0;
    for (size_t i : order) {
        // The subtraction is unsigned, so it relies on the events being in time order.
        Put(track, events[i].at - now);
        now = events[i].at;
        track.insert(track.end(), {events[i].status, events[i].a, events[i].b});
    }
    Put(track, 2 * kTicks);  // let the last notes ring
    track.insert(track.end(), {0xff, 0x2f, 0x00});
    // A format 0 file with a single track. The track's length follows its tag, high byte first, so
    // the track must be complete before it is written.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, kTicks >> 8, kTicks & 0xff,
                                 'M', 'T', 'r', 'k'};
    const auto size = static_cast<uint32_t>(track.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(size >> shift));
    file.insert(file.end(), track.begin(), track.end());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and a failed flush is reported too.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    Piece drums, bass, guitar, piano, strings, mix;
    // The order of these calls fixes the velocities. The mix is generated afresh at the end, so
    // its parts differ in velocity from the solo pieces.
    Drums(drums);
    Bass(bass, 0);
    Guitar(guitar, 0);
    Piano(piano, 0);
    Strings(strings, 0);
    Drums(mix);
    // In the mix each pitched part needs a channel of its own, since a program change applies to a
    // whole channel.
    Bass(mix, 1);
    Guitar(mix, 2);
    Piano(mix, 3);
    Strings(mix, 4);
    bool ok = true;
    for (const auto& [name, piece] : {std::pair<const char*, const Piece*>{"drums", &drums}, {"bass", &bass},
                                      {"guitar", &guitar}, {"piano", &piano}, {"strings", &strings}, {"mix", &mix}})
        ok = Write(dir + "/" + name + ".mid", *piece) && ok;
    if (!ok) std::fprintf(stderr, "pluvex_restore_midi: cannot write to %s\n", dir.c_str());
    return ok ? 0 : 1;
}
