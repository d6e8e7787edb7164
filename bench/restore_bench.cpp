// Quality and speed of peak restoration on recordings made hot and clipped.
//
//   pluvex_restore_bench quality FILE...
//       Each FILE is peak-normalised to 0 dBFS, scaled by +3, +6 and +10 dB
//       (the truth x) and limited to +/-1 (y); every channel is restored on its
//       own. Prints dSDR = SDR(x, restored) - SDR(x, y) per file and level,
//       then `restore LEVEL MEDIAN_DSDR WORST_DSDR` per level, and the same for
//       the default mode's fixed repair on the 16-bit clipped file
//       (`default-repair LEVEL MEDIAN_DSDR WORST_DSDR`).
//   pluvex_restore_bench make-long FILE SECONDS GAIN_DB X.wav Y.wav
//       A mono truth of SECONDS (FILE's channels averaged, peak-normalised,
//       repeated) scaled by GAIN_DB, and its clipped copy, as float WAVs.
//   pluvex_restore_bench speed X.wav Y.wav PEER.wav PEER_SECONDS
//       Restores Y with every core and with 1, 2, 4, ... threads, checks that
//       every thread count gives the same samples, and prints the times, the
//       frames solved per second, dSDR of the restored and of PEER.wav (the
//       peer's output), and `restore-speed RATIO` (the peer's time over ours,
//       all cores) and `restore-speed-1thread RATIO`.
//   pluvex_restore_bench dsdr X.wav Y.wav OUT.wav
//       dSDR of OUT.wav, restored from Y by any means (pluvex --restore).
// Measures only; nothing here fails on a figure.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clip_repair.h"
#include "peak_restore.h"
#include "work_pool.h"

namespace {

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<double> samples;  // interleaved
};

Audio Read(const char* path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, sf_strerror(nullptr));
        std::exit(1);
    }
    Audio a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    sf_readf_double(f, a.samples.data(), info.frames);
    sf_close(f);
    return a;
}

void WriteMono(const char* path, const std::vector<double>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path);
        std::exit(1);
    }
    // Normalised float I/O would clip at +/-1; the truth goes beyond it.
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_writef_double(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

std::vector<double> Channel(const Audio& a, int c) {
    const auto n = a.samples.size() / static_cast<size_t>(a.channels);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = a.samples[i * static_cast<size_t>(a.channels) + static_cast<size_t>(c)];
    return out;
}

double Peak(const std::vector<double>& v) {
    double p = 0;
    for (double s : v) p = std::max(p, std::fabs(s));
    return p;
}

std::vector<double> Clip(const std::vector<double>& x) {
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = std::min(1.0, std::max(-1.0, x[i]));
    return y;
}

struct Energy {
    double signal = 0, error = 0;
    void Add(const std::vector<double>& truth, const std::vector<double>& other) {
        for (size_t i = 0; i < truth.size() && i < other.size(); ++i) {
            signal += truth[i] * truth[i];
            error += (truth[i] - other[i]) * (truth[i] - other[i]);
        }
    }
    double Sdr() const { return 10.0 * std::log10(signal / error); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

const restore::ClipLevels kUnit{-1.0, 1.0};

// Overrides for trying other settings: PLUVEX_RESTORE_FRAME, _ORDER, _ROUNDS, _BUDGET, _LONG_RUN.
void Override(restore::RestoreOptions& options) {
    if (const char* v = std::getenv("PLUVEX_RESTORE_BUDGET")) options.frameBudget = std::strtoull(v, nullptr, 10);
    if (const char* v = std::getenv("PLUVEX_RESTORE_FRAME")) options.frameLength = std::strtoul(v, nullptr, 10);
    if (const char* v = std::getenv("PLUVEX_RESTORE_ORDER")) options.order = std::strtoul(v, nullptr, 10);
    if (const char* v = std::getenv("PLUVEX_RESTORE_ROUNDS")) options.rounds = std::strtoul(v, nullptr, 10);
    if (const char* v = std::getenv("PLUVEX_RESTORE_LONG_RUN")) options.longRun = std::strtoul(v, nullptr, 10);
}

std::string BaseName(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find_last_of('.'));
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The default mode's repair on the same clipped channel, as a 16-bit file
// holds it: for "Which mode?", what the fixed repair does to the distance from
// the truth.
std::vector<double> Repaired(const std::vector<double>& y) {
    std::vector<int16_t> samples(y.size());
    for (size_t i = 0; i < y.size(); ++i)
        samples[i] = static_cast<int16_t>(std::clamp(std::nearbyint(y[i] * 32768.0), -32768.0, 32767.0));
    RepairClippedPeaks(samples.data(), static_cast<uint32_t>(samples.size()), ProgressStep{nullptr, nullptr});
    std::vector<double> out(y.size());
    for (size_t i = 0; i < y.size(); ++i) out[i] = samples[i] / 32768.0;
    return out;
}

int Quality(int count, char** paths) {
    const double gains[] = {3.0, 6.0, 10.0};
    std::vector<std::vector<double>> delta(3), repairDelta(3);
    std::printf("%-12s %6s %9s %9s %9s %8s %12s\n", "signal", "level", "SDR(y)", "SDR(rest)", "dSDR", "clipped",
                "dSDR(repair)");
    for (int f = 0; f < count; ++f) {
        const Audio a = Read(paths[f]);
        double peak = 0;
        for (double s : a.samples) peak = std::max(peak, std::fabs(s));
        restore::RestoreOptions options = restore::RestoreOptions::ForRate(a.rate);
        options.blockLength = 65536;
        Override(options);
        pluvex::WorkPool pool(std::max(1u, std::thread::hardware_concurrency()));
        for (int g = 0; g < 3; ++g) {
            const double scale = std::pow(10.0, gains[g] / 20.0) / peak;
            Energy clipped, restored, repaired;
            size_t hits = 0, total = 0;
            for (int c = 0; c < a.channels; ++c) {
                std::vector<double> x = Channel(a, c);
                for (double& s : x) s *= scale;
                const std::vector<double> y = Clip(x);
                for (double s : y) hits += std::fabs(s) >= 1.0;
                total += y.size();
                const std::vector<double> r = restore::RestoreChannel(y.data(), y.size(), kUnit, options, &pool);
                clipped.Add(x, y);
                restored.Add(x, r);
                repaired.Add(x, Repaired(y));
            }
            const double d = restored.Sdr() - clipped.Sdr();
            delta[static_cast<size_t>(g)].push_back(d);
            repairDelta[static_cast<size_t>(g)].push_back(repaired.Sdr() - clipped.Sdr());
            std::printf("%-12s %+5.0fdB %9.2f %9.2f %+9.2f %7.2f%% %+12.2f\n", BaseName(paths[f]).c_str(), gains[g],
                        clipped.Sdr(), restored.Sdr(), d, 100.0 * static_cast<double>(hits) / static_cast<double>(total),
                        repaired.Sdr() - clipped.Sdr());
            std::fflush(stdout);
        }
    }
    for (int g = 0; g < 3; ++g) {
        const auto& d = delta[static_cast<size_t>(g)];
        std::printf("restore +%.0fdB %.2f %.2f\n", gains[g], Median(d), *std::min_element(d.begin(), d.end()));
    }
    for (int g = 0; g < 3; ++g) {
        const auto& d = repairDelta[static_cast<size_t>(g)];
        std::printf("default-repair +%.0fdB %.2f %.2f\n", gains[g], Median(d), *std::min_element(d.begin(), d.end()));
    }
    return 0;
}

int MakeLong(const char* path, double seconds, double gainDb, const char* xPath, const char* yPath) {
    const Audio a = Read(path);
    const size_t frames = a.samples.size() / static_cast<size_t>(a.channels);
    std::vector<double> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        double s = 0;
        for (int c = 0; c < a.channels; ++c) s += a.samples[i * static_cast<size_t>(a.channels) + static_cast<size_t>(c)];
        mono[i] = s / a.channels;
    }
    const double scale = std::pow(10.0, gainDb / 20.0) / Peak(mono);
    const auto n = static_cast<size_t>(seconds * a.rate);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = mono[i % frames] * scale;
    WriteMono(xPath, x, a.rate);
    WriteMono(yPath, Clip(x), a.rate);
    return 0;
}

// ΔSDR of a restored file against the truth and the clipped file it came from.
int DeltaSdr(const char* xPath, const char* yPath, const char* outPath) {
    const Audio xa = Read(xPath), ya = Read(yPath), oa = Read(outPath);
    Energy clipped, restored;
    clipped.Add(xa.samples, ya.samples);
    restored.Add(xa.samples, Channel(oa, 0));
    std::printf("dSDR %+.2f dB\n", restored.Sdr() - clipped.Sdr());
    return 0;
}

int Speed(const char* xPath, const char* yPath, const char* peerPath, double peerSeconds) {
    const Audio xa = Read(xPath), ya = Read(yPath), pa = Read(peerPath);
    const std::vector<double>& x = xa.samples;
    const std::vector<double>& y = ya.samples;
    Energy clipped, peer;
    clipped.Add(x, y);
    peer.Add(x, Channel(pa, 0));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> counts = {cores};
    for (unsigned t = 1; t < cores; t *= 2) counts.push_back(t);
    std::vector<double> first;
    double all = 0, one = 0;
    std::printf("%8s %9s %12s\n", "threads", "seconds", "frames/s");
    std::vector<double> times;
    for (unsigned t : counts) {
        restore::RestoreOptions options = restore::RestoreOptions::ForRate(ya.rate);
        Override(options);
        options.blockLength = 65536;
        pluvex::WorkPool pool(t);
        // The best of three runs, so that a burst of other load on the machine
        // does not land on one thread count alone.
        std::vector<double> out;
        double took = 0;
        size_t frames = 0;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            restore::Restorer restorer(1, options, &pool);
            restorer.SetLevels(0, kUnit);
            out.assign(y.size() + restorer.Latency(), 0.0);
            // In the blocks a file reader would hand over.
            for (size_t at = 0; at < y.size(); at += 65536) {
                const double* from = &y[at];
                double* to = &out[at];
                restorer.Process(&from, &to, std::min<size_t>(65536, y.size() - at));
            }
            double* to = &out[y.size()];
            restorer.Finish(&to);
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(y.size(), restorer.Latency())));
            out.resize(y.size());
            const double seconds = Seconds(start);
            if (run == 0 || seconds < took) took = seconds;
            frames = restorer.FramesSolved();
        }
        if (t == cores) {
            all = took;
            first = out;
            Energy ours;
            ours.Add(x, out);
            std::printf("dSDR restore %+.2f dB, peer %+.2f dB (SDR of the clipped file %.2f dB)\n",
                        ours.Sdr() - clipped.Sdr(), peer.Sdr() - clipped.Sdr(), clipped.Sdr());
        } else if (out != first) {
            std::printf("threads %u: output differs from %u threads\n", t, cores);
        }
        if (t == 1) one = took;
        std::printf("%8u %9.3f %12.0f\n", t, took, static_cast<double>(frames) / took);
        times.push_back(took);
    }
    std::printf("thread scaling (one thread's time over n threads'):");
    for (size_t k = 0; k < counts.size(); ++k) std::printf(" %u: %.2f", counts[k], one / times[k]);
    std::printf("\n");
    std::printf("peer %.3f s, restore %.3f s all cores, %.3f s one thread\n", peerSeconds, all, one);
    std::printf("restore-speed %.2f\n", peerSeconds / all);
    std::printf("restore-speed-1thread %.2f\n", peerSeconds / one);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "quality") == 0) return Quality(argc - 2, argv + 2);
    if (argc == 7 && std::strcmp(argv[1], "make-long") == 0)
        return MakeLong(argv[2], std::atof(argv[3]), std::atof(argv[4]), argv[5], argv[6]);
    if (argc == 5 && std::strcmp(argv[1], "dsdr") == 0) return DeltaSdr(argv[2], argv[3], argv[4]);
    if (argc == 6 && std::strcmp(argv[1], "speed") == 0) return Speed(argv[2], argv[3], argv[4], std::atof(argv[5]));
    std::fprintf(stderr,
                 "usage: %s quality FILE... | make-long FILE SECONDS GAIN_DB X.wav Y.wav | dsdr X.wav Y.wav OUT.wav | speed X.wav Y.wav PEER.wav "
                 "PEER_SECONDS\n",
                 argv[0]);
    return 2;
}
