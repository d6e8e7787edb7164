// Restoration on mastered music, side by side with the anchors.
//
//   pluvex_music_bench prepare DIR NAME...
//       DIR/NAME.wav is a stereo excerpt. Writes DIR/NAME.LEVEL.y.wav for LEVEL
//       3, 6 and 10: the excerpt peak-normalised, made LEVEL dB hot and
//       clipped at +/-1 (float), for the outside tools (adeclip, the codecs).
//   pluvex_music_bench quality DIR METHODS NAME...
//       For each excerpt and level, every method of the comma-separated
//       METHODS restores the clipped excerpt; prints dSDR = SDR(x, restored)
//       - SDR(x, clipped) per channel, then per method and level the median
//       and the worst over all channels: `restore-music LEVEL MEDIAN WORST`
//       for the product's method (the first), `anchor-music METHOD LEVEL
//       MEDIAN WORST` for the others, and each method's speed.
//   pluvex_music_bench lossy DIR CODEC METHODS NAME...
//       The same on DIR/NAME.LEVEL.CODEC.wav, the clipped excerpt through a
//       lossy codec and decoded, against that decoded file as the baseline:
//       `restore-lossy CODEC LEVEL MEDIAN WORST`.
//   pluvex_music_bench heavy DIR METHOD MINUTES NAME...
//       METHOD's speed on one thread (seconds of audio a second) on a stereo
//       tone of MINUTES with half its samples clipped and on a full-scale
//       square wave, over its speed on the excerpts at +6 dB:
//       `restore-heavy RATIO`, the lower of the two.
// A method is NAME or NAME:KEY=VALUE/KEY=VALUE (see methods.h); `adeclip`
// reads DIR/NAME.LEVEL.adeclip.wav (DIR/NAME.LEVEL.CODEC.adeclip.wav), made
// by ffmpeg beforehand. Threads: PLUVEX_BENCH_THREADS, default every core.
// Measures only; nothing here fails on a figure.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "methods.h"

namespace {

const int kLevels[] = {3, 6, 10};

std::vector<std::string> Split(const std::string& s, char by) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(by, from);
        out.push_back(s.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// The excerpt peak-normalised (over both channels) and made `db` hot.
std::vector<std::vector<double>> Hot(const Audio& a, int db) {
    double peak = 0;
    for (double s : a.samples) peak = std::max(peak, std::fabs(s));
    const double scale = std::pow(10.0, db / 20.0) / peak;
    std::vector<std::vector<double>> x;
    for (int c = 0; c < a.channels; ++c) {
        x.push_back(ChannelOf(a, c));
        for (double& s : x.back()) s *= scale;
    }
    return x;
}

std::vector<double> Clip(std::vector<double> x) {
    for (double& s : x) s = std::min(1.0, std::max(-1.0, s));
    return x;
}

double Sdr(const std::vector<double>& truth, const std::vector<double>& other) {
    double signal = 0, error = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        signal += truth[i] * truth[i];
        error += (truth[i] - other[i]) * (truth[i] - other[i]);
    }
    return 10.0 * std::log10(signal / error);
}

// How many samples `decoded` lags `reference` by (within a codec's delay),
// from their correlation over a second in the middle.
long Lag(const std::vector<double>& reference, const std::vector<double>& decoded) {
    const long reach = 3000, from = static_cast<long>(reference.size() / 2), span = 44100;
    long best = 0;
    double bestSum = -HUGE_VAL;
    for (long lag = -reach; lag <= reach; ++lag) {
        double sum = 0;
        for (long i = from; i < from + span; ++i) {
            const long at = i + lag;
            if (at >= 0 && at < static_cast<long>(decoded.size()))
                sum += reference[static_cast<size_t>(i)] * decoded[static_cast<size_t>(at)];
        }
        if (sum > bestSum) bestSum = sum, best = lag;
    }
    return best;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

unsigned Threads() {
    if (const char* v = std::getenv("PLUVEX_BENCH_THREADS")) return std::max(1u, static_cast<unsigned>(std::atoi(v)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs task(0 .. count) on Threads() threads.
template <class Task>
void ForEach(size_t count, Task task) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::min<size_t>(Threads(), count); ++t)
        pool.emplace_back([&] {
            for (size_t j; (j = next++) < count;) task(j);
        });
    for (std::thread& t : pool) t.join();
}

struct Case {
    std::string name;
    int level;
    std::vector<std::vector<double>> truth, input;  // input: what the methods get
    double clippedShare = 0;
};

struct Result {
    std::vector<double> delta;  // per channel
    double seconds = 0;         // CPU
    double work = 0;            // multiply-adds of the frame solves (`solve` methods; others 0)
};

int Compare(const std::string& dir, const std::string& codec, const std::vector<std::string>& methods,
            const std::vector<std::string>& names) {
    std::vector<Case> cases;
    for (const std::string& name : names) {
        const Audio a = ReadAudio(dir + "/" + name + ".wav");
        for (int level : kLevels) {
            Case c;
            c.name = name;
            c.level = level;
            c.truth = Hot(a, level);
            if (codec.empty()) {
                for (const auto& x : c.truth) c.input.push_back(Clip(x));
            } else {
                const Audio decoded = ReadAudio(dir + "/" + name + "." + std::to_string(level) + "." + codec + ".wav");
                const long lag = Lag(Clip(c.truth[0]), ChannelOf(decoded, 0));
                if (lag != 0) std::printf("%s +%ddB %s: decoded %ld samples late, moved back\n", name.c_str(), level, codec.c_str(), lag);
                for (int ch = 0; ch < decoded.channels; ++ch) {
                    const std::vector<double> d = ChannelOf(decoded, ch);
                    std::vector<double> aligned(c.truth[0].size(), 0.0);
                    for (size_t i = 0; i < aligned.size(); ++i) {
                        const long at = static_cast<long>(i) + lag;
                        if (at >= 0 && at < static_cast<long>(d.size())) aligned[i] = d[static_cast<size_t>(at)];
                    }
                    c.input.push_back(aligned);
                }
            }
            size_t hits = 0, total = 0;
            for (const auto& x : c.truth)
                for (double s : x) hits += std::fabs(s) >= 1.0, ++total;
            c.clippedShare = static_cast<double>(hits) / static_cast<double>(total);
            cases.push_back(std::move(c));
        }
    }
    const std::string suffix = codec.empty() ? "" : "." + codec;
    std::vector<Result> results(cases.size() * methods.size());
    ForEach(results.size(), [&](size_t j) {
        const Case& c = cases[j / methods.size()];
        const std::string& method = methods[j % methods.size()];
        const std::string external = dir + "/" + c.name + "." + std::to_string(c.level) + suffix;
        const double start = ThreadSeconds();
        const unsigned long long workBefore = SolveWork();
        const std::vector<std::vector<double>> out = RunMethod(method, c.input, external);
        Result& r = results[j];
        r.seconds = ThreadSeconds() - start;
        r.work = static_cast<double>(SolveWork() - workBefore);
        for (size_t ch = 0; ch < c.truth.size(); ++ch)
            r.delta.push_back(Sdr(c.truth[ch], out[ch]) - Sdr(c.truth[ch], c.input[ch]));
    });

    std::printf("%-14s %5s %8s %8s", "excerpt", "level", "clipped", "SDR(in)");
    for (const std::string& m : methods) std::printf(" %18s", m.substr(0, 18).c_str());
    std::printf("\n");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        double sdrIn = 0;
        for (size_t ch = 0; ch < c.truth.size(); ++ch) sdrIn += Sdr(c.truth[ch], c.input[ch]) / static_cast<double>(c.truth.size());
        std::printf("%-14s %+4ddB %7.2f%% %8.2f", c.name.c_str(), c.level, 100 * c.clippedShare, sdrIn);
        for (size_t m = 0; m < methods.size(); ++m) {
            const Result& r = results[i * methods.size() + m];
            std::printf("     ");
            for (double d : r.delta) std::printf(" %+6.2f", d);
        }
        std::printf("\n");
    }
    double audioSeconds = 0;
    for (const Case& c : cases) audioSeconds += static_cast<double>(c.truth.size() * c.truth[0].size()) / 44100.0;
    for (size_t m = 0; m < methods.size(); ++m) {
        double cpu = 0, work = 0;
        for (int level : kLevels) {
            std::vector<double> all;
            for (size_t i = 0; i < cases.size(); ++i) {
                if (cases[i].level != level) continue;
                const Result& r = results[i * methods.size() + m];
                all.insert(all.end(), r.delta.begin(), r.delta.end());
                cpu += r.seconds;
                work += r.work;
            }
            const double median = Median(all), worst = *std::min_element(all.begin(), all.end());
            if (m == 0 && codec.empty())
                std::printf("restore-music +%ddB %.2f %.2f\n", level, median, worst);
            else if (m == 0)
                std::printf("restore-lossy %s +%ddB %.2f %.2f\n", codec.c_str(), level, median, worst);
            else
                std::printf("anchor-%s %s +%ddB %.2f %.2f\n", codec.empty() ? "music" : ("lossy " + codec).c_str(),
                            methods[m].c_str(), level, median, worst);
        }
        // An outside tool's output is only read here: no speed of its own.
        if (methods[m] == "adeclip") continue;
        std::printf("speed %s %.1f x real time on one thread (channel-seconds over CPU seconds)", methods[m].c_str(),
                    audioSeconds / cpu);
        if (work > 0) std::printf(", %.0f M multiply-adds a channel-second", work / audioSeconds / 1e6);
        std::printf("\n");
    }
    return 0;
}

// Seconds of audio restored a second, on one thread, over the channels given.
double Speed(const std::string& method, const std::vector<std::vector<double>>& clipped) {
    const double start = ThreadSeconds();
    RunMethod(method, clipped, "");
    const double seconds = ThreadSeconds() - start;
    return static_cast<double>(clipped.size() * clipped[0].size()) / 44100.0 / seconds;
}

int Heavy(const std::string& dir, const std::string& method, double minutes, const std::vector<std::string>& names) {
    std::vector<std::vector<double>> music;
    for (const std::string& name : names)
        for (const auto& x : Hot(ReadAudio(dir + "/" + name + ".wav"), 6)) music.push_back(Clip(x));
    const double musicSpeed = Speed(method, music);
    music.clear();
    const auto n = static_cast<size_t>(minutes * 60.0 * 44100.0);
    // |sin| >= 1/sqrt(2) half the time; the channels a little apart in phase.
    std::vector<std::vector<double>> tone(2, std::vector<double>(n)), square(2, std::vector<double>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 2; ++c) {
            const double t = static_cast<double>(i) / 44100.0;
            tone[c][i] = std::min(1.0, std::max(-1.0, std::sqrt(2.0) * std::sin(2.0 * 3.14159265358979323846 * 997.0 * t + 0.3 * static_cast<double>(c))));
            square[c][i] = ((i + 17 * c) / 50) % 2 ? -1.0 : 1.0;
        }
    const double toneSpeed = Speed(method, tone), squareSpeed = Speed(method, square);
    std::printf("%s on one thread: +6 dB music %.1f x real time, tone with half its samples clipped %.1f x, "
                "full-scale square wave %.1f x\n",
                method.c_str(), musicSpeed, toneSpeed, squareSpeed);
    std::printf("restore-heavy-tone %.3f\nrestore-heavy-square %.3f\n", toneSpeed / musicSpeed, squareSpeed / musicSpeed);
    std::printf("restore-heavy %.3f\n", std::min(toneSpeed, squareSpeed) / musicSpeed);
    return 0;
}

int Prepare(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const Audio a = ReadAudio(dir + "/" + name + ".wav");
        for (int level : kLevels) {
            std::vector<std::vector<double>> x = Hot(a, level);
            for (auto& ch : x) ch = Clip(ch);
            WriteFloat(dir + "/" + name + "." + std::to_string(level) + ".y.wav", Interleave(x, a.rate));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "prepare") return Prepare(args[1], {args.begin() + 2, args.end()});
    if (args.size() >= 4 && args[0] == "quality")
        return Compare(args[1], "", Split(args[2], ','), {args.begin() + 3, args.end()});
    if (args.size() >= 5 && args[0] == "lossy")
        return Compare(args[1], args[2], Split(args[3], ','), {args.begin() + 4, args.end()});
    if (args.size() >= 5 && args[0] == "heavy")
        return Heavy(args[1], args[2], std::atof(args[3].c_str()), {args.begin() + 4, args.end()});
    std::fprintf(stderr,
                 "usage: %s prepare DIR NAME... | quality DIR METHODS NAME... | lossy DIR CODEC METHODS NAME... | "
                 "heavy DIR METHOD MINUTES NAME...\n",
                 argv[0]);
    return 2;
}
