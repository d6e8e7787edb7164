// pluvex --restore end to end: each test writes a clipped recording whose
// unclipped truth it knows, runs the built binary and reads back what it left.
// The restoration's own quality is the module's to prove; here it is the file
// handling around it: formats kept, unclipped samples kept, the levels found,
// the gain and the dither, and the same refusals as the default mode.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "lossy_signals.h"
#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;
using harness::Folder;
using harness::Result;

// Two tones past full scale: the truth, in [-1.4, 1.4].
std::vector<double> Truth(size_t frames, double amplitude, double phase) {
    std::vector<double> x(frames);
    for (size_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k);
        x[k] = amplitude * (0.6 * std::sin(t * 0.0627 + phase) + 0.4 * std::sin(t * 0.0941 + 2 * phase));
    }
    return x;
}

std::vector<double> Clip(std::vector<double> x, double low, double high) {
    for (double& v : x) v = std::min(high, std::max(low, v));
    return x;
}

struct Audio {
    SF_INFO info{};
    std::vector<double> samples;  // interleaved, as libsndfile's doubles read them
};

void Write(const fs::path& path, int format, int channels, const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Integers are written exactly: the truth's clipped values scaled to the
    // format's full 32-bit range, as libsndfile takes ints.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        ASSERT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    } else {
        std::vector<int> ints(samples.size());
        for (size_t k = 0; k < samples.size(); ++k)
            ints[k] = static_cast<int>(std::clamp(std::nearbyint(samples[k] * 2147483648.0), -2147483648.0, 2147483647.0));
        ASSERT_EQ(sf_writef_int(file, ints.data(), frames), frames);
    }
    ASSERT_EQ(sf_close(file), 0);
}

Audio Read(const fs::path& path) {
    Audio audio;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return audio;
    // No normalisation surprises: ints, scaled here.
    std::vector<int> ints(static_cast<size_t>(audio.info.frames * audio.info.channels));
    if ((audio.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        audio.samples.resize(ints.size());
        sf_readf_double(file, audio.samples.data(), audio.info.frames);
    } else {
        sf_readf_int(file, ints.data(), audio.info.frames);
        for (int v : ints) audio.samples.push_back(v / 2147483648.0);
    }
    sf_close(file);
    return audio;
}

double ErrorEnergy(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t k = 0; k < a.size(); ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
    return sum;
}

class Restore : public ::testing::Test {
protected:
    fs::path Path(const std::string& name) const { return folder_.path() / name; }
    Result Run(const std::vector<std::string>& args, const std::function<void(pid_t)>& whileRunning = nullptr) {
        return harness::RunPluvex(args, scratch_.path(), {}, whileRunning);
    }
    Folder folder_, scratch_;
};

// Every container and sample width: OUTPUT keeps INPUT's format; restored as
// float, every unclipped sample is what it was, every clipped one is at or
// beyond its level, and the whole is closer to the truth than the clipped file.
TEST_F(Restore, KeepsEachFormatAndEveryUnclippedSample) {
    const struct {
        const char* name;
        int format;
        bool holdsFloat;
    } cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},    {"in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
        {"inf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},    {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
        {"in8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, true}, {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
        {"in24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false}, {"in.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, true},
        {"in32.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_32, true},  {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true},
    };
    const std::vector<double> truth = Truth(12000, 1.4, 0.3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isFloat = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
        // Integers clip at their extremes; floats at 1.
        const int bits = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_S8   ? 8
                         : (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24 ? 24
                         : (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_32 ? 32
                                                                               : 16;
        const double high = isFloat ? 1.0 : 1.0 - std::ldexp(1.0, 1 - bits);
        const std::vector<double> clipped = Clip(truth, -1.0, high);
        Write(Path(c.name), c.format, 1, clipped);
        const Audio in = Read(Path(c.name));

        Result result = Run({"-q", "-f", "--restore", Path(c.name).string(), Path("out").string()});
        ASSERT_EQ(result.status, 0) << result.err;
        const Audio out = Read(Path("out"));
        EXPECT_EQ(out.info.format, c.format);
        EXPECT_EQ(out.info.frames, in.info.frames);

        const fs::path asFloat = Path("float");
        fs::remove(asFloat);
        result = Run({"-q", "--restore", "--float", Path(c.name).string(), asFloat.string()});
        if (!c.holdsFloat) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("cannot hold float samples: it holds --bits "), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(asFloat));
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const Audio restored = Read(asFloat);
        EXPECT_EQ(restored.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
        ASSERT_EQ(restored.samples.size(), in.samples.size());
        size_t restoredCount = 0;
        for (size_t k = 0; k < in.samples.size(); ++k) {
            const double x = in.samples[k], y = restored.samples[k];
            const double step = isFloat ? 0.0 : std::ldexp(1.0, 1 - bits);
            if (x < high - step && x > -1.0 + step) {
                // 32-bit integers are more than a float holds.
                if (bits == 32) {
                    EXPECT_NEAR(y, x, 1e-7) << k;
                } else {
                    EXPECT_EQ(y, x) << "unclipped sample " << k << " changed";
                }
            } else {
                // The level is one step inside the extreme.
                EXPECT_TRUE(x > 0 ? y >= high - step - 1e-7 : y <= -1.0 + step + 1e-7)
                    << "clipped sample " << k << " moved inside its level";
                restoredCount += y != x;
            }
        }
        EXPECT_GT(restoredCount, 100u);
        EXPECT_LT(ErrorEnergy(restored.samples, truth), ErrorEnergy(clipped, truth) / 4) << "not closer to the truth";
    }
}

// The levels found, per sign, in the per-channel line of the summary.
TEST_F(Restore, FindsWhereEachChannelWasClipped) {
    const std::vector<double> truth = Truth(12000, 1.4, 0.9);
    const double top16 = 32767.0 / 32768.0;
    const struct {
        const char* name;
        int format;
        std::vector<double> samples;
        const char* says;
    } cases[] = {
        {"full-scale 16-bit, +32767 and -32768", SF_FORMAT_WAV | SF_FORMAT_PCM_16, Clip(truth, -1.0, top16),
         "clipped at 0.00 and 0.00 dBFS"},
        {"clipped, then normalised to -1 dBFS", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] {
             std::vector<double> x = Clip(truth, -1.0, 1.0);
             for (double& v : x) v = std::nearbyint(v * 0.891251 * 32768.0) / 32768.0;
             return x;
         }(),
         "clipped at -1.00 and -1.00 dBFS"},
        {"float clipped at 1", SF_FORMAT_WAV | SF_FORMAT_FLOAT, Clip(truth, -1.0, 1.0), "clipped at 0.00 and 0.00 dBFS"},
        {"positive side only", SF_FORMAT_WAV | SF_FORMAT_PCM_16, Clip(Truth(12000, 0.9, 0.9), -2.0, 0.5),
         "clipped at -6.02 and none dBFS"},
        {"not clipped", SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] {
             std::vector<double> x = truth;
             for (double& v : x) v = std::nearbyint(v * 0.6 * 32768.0) / 32768.0;
             return x;
         }(),
         "no clipping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(Path("in.wav"), c.format, 1, c.samples);
        const Result result = Run({"-f", "--restore", Path("in.wav").string(), Path("out.wav").string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(std::string("channel 1: ") + c.says), std::string::npos) << result.err;
        if (std::string(c.says) == "no clipping") {
            EXPECT_NE(result.err.find("gain 0.0 dB"), std::string::npos) << result.err;
            EXPECT_TRUE(Read(Path("out.wav")).samples == Read(Path("in.wav")).samples) << "a clean file must stay as it was";
        }
    }
}

// A recording clipped at -0.92 dBFS and then band-limited as a lossy codec
// does: found with no flag where its ripple piles up, said so, and restored
// (as float, so that no gain moves it) closer to the band-limited truth.
TEST_F(Restore, FindsClippingALossyCodecSmeared) {
    const std::vector<double> hot = lossy_signals::Scaled(lossy_signals::Mix(88200, 5), 1.8);
    const std::vector<double> truth = lossy_signals::Fir(hot, 0.36, 63);
    const std::vector<double> decoded = lossy_signals::Fir(Clip(hot, -0.9, 0.9), 0.36, 63);
    Write(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, decoded);
    const Result result = Run({"-f", "--restore", "--float", "--report", Path("report.json").string(),
                               Path("in.wav").string(), Path("out.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(harness::Slurp(Path("report.json")).find("\"lossy\":true"), std::string::npos)
        << harness::Slurp(Path("report.json"));
    const std::string says = "channel 1: clipped before lossy encoding at ";
    const size_t at = result.err.find(says);
    ASSERT_NE(at, std::string::npos) << result.err;
    // Both levels within the histogram's three bins of 0.9 (a 400th of the
    // peak, about 0.93, each): 0.9 is -0.92 dBFS, give or take 0.07.
    size_t used = 0;
    const double positive = std::stod(result.err.substr(at + says.size()), &used);
    const double negative = std::stod(result.err.substr(at + says.size() + used + std::string(" and ").size()));
    EXPECT_NEAR(positive, -0.92, 0.07) << result.err;
    EXPECT_NEAR(negative, -0.92, 0.07) << result.err;
    EXPECT_NE(result.err.find("near the clip levels"), std::string::npos) << result.err;
    const Audio out = Read(Path("out.wav"));
    ASSERT_EQ(out.samples.size(), truth.size());
    EXPECT_LT(ErrorEnergy(out.samples, truth), ErrorEnergy(Read(Path("in.wav")).samples, truth) / 2)
        << "not closer to the truth";
}

// The same through a decoder that writes 16 bits: clipped at -0.18 dBFS, the
// ripple beyond it cut off again at the rails, where a few samples pile up.
// Still found as clipped before lossy encoding, not as plateaus at the rails,
// and restored past them.
TEST_F(Restore, FindsLossyClippingCutAgainAtTheRail) {
    const std::vector<double> hot = lossy_signals::Scaled(lossy_signals::Mix(88200, 5), 3.1);
    const std::vector<double> truth = lossy_signals::Fir(hot, 0.36, 63);
    std::vector<double> decoded = Clip(lossy_signals::Fir(Clip(hot, -0.98, 0.98), 0.36, 63), -1, 32767.0 / 32768);
    size_t atRail = 0;
    for (double& v : decoded) {
        v = std::nearbyint(v * 32768) / 32768;
        atRail += v == -1 || v == 32767.0 / 32768;
    }
    ASSERT_GT(atRail, 100u) << "the overshoot does not reach the rails: the case shows nothing";
    Write(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, decoded);
    const Result result = Run({"-f", "--restore", "--float", Path("in.wav").string(), Path("out.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("channel 1: clipped before lossy encoding at "), std::string::npos) << result.err;
    const Audio out = Read(Path("out.wav"));
    ASSERT_EQ(out.samples.size(), truth.size());
    double highest = 0, lowest = 0;
    for (double v : out.samples) highest = std::max(highest, v), lowest = std::min(lowest, v);
    EXPECT_GT(highest, 1.0) << result.err;
    EXPECT_LT(lowest, -1.0) << result.err;
    EXPECT_LT(ErrorEnergy(out.samples, truth), ErrorEnergy(Read(Path("in.wav")).samples, truth) / 2)
        << "not closer to the truth";
}

// A tone clipped by 6 dB, through a low-pass near the band edge (as a
// resampler's), clipped again at the 16-bit rails: the troughs of the ringing
// inside each plateau are not taken as the signal, and the peak comes back.
TEST_F(Restore, RestoresAPlateauClippedAgainAfterAFilter) {
    std::vector<double> tone(44100);
    for (size_t k = 0; k < tone.size(); ++k) tone[k] = 2 * std::sin(2 * M_PI * static_cast<double>(k) / 100.2 + 0.3);
    const std::vector<double> truth = lossy_signals::Fir(tone, 0.45, 63);
    std::vector<double> x = Clip(lossy_signals::Fir(Clip(tone, -1, 1), 0.45, 63), -1, 32767.0 / 32768);
    for (double& v : x) v = std::nearbyint(v * 32768) / 32768;
    Write(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, x);
    const Result result = Run({"-f", "--float", Path("in.wav").string(), Path("out.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("channel 1: clipped at 0.00 and 0.00 dBFS"), std::string::npos) << result.err;
    const Audio out = Read(Path("out.wav"));
    ASSERT_EQ(out.samples.size(), truth.size());
    double peak = 0, truthPeak = 0;
    for (size_t k = 0; k < truth.size(); ++k) {
        peak = std::max(peak, std::fabs(out.samples[k]));
        truthPeak = std::max(truthPeak, std::fabs(truth[k]));
    }
    EXPECT_NEAR(20 * std::log10(peak), 20 * std::log10(truthPeak), 1.0) << result.err;
    EXPECT_LT(ErrorEnergy(out.samples, truth), ErrorEnergy(x, truth) / 10) << "not much closer to the truth";
}

// Integer OUTPUT: by default the gain that just fits the largest restored peak,
// rounded down to 0.1 dB, with TPDF dither from a fixed seed; an explicit gain
// is honoured and the overs it leaves are limited, with a warning.
TEST_F(Restore, GainFitsThePeaksAndDitherIsTheSameEveryRun) {
    const std::vector<double> truth = Truth(20000, 1.4, 0.5), other = Truth(20000, 1.2, 1.7);
    std::vector<double> frames;
    for (size_t k = 0; k < truth.size(); ++k) {
        frames.push_back(std::min(32767.0 / 32768.0, std::max(-1.0, truth[k])));
        frames.push_back(std::min(32767.0 / 32768.0, std::max(-1.0, other[k])));
    }
    Write(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, frames);
    const std::string in = Path("in.wav").string();

    Result result = Run({"--restore", "-j", "1", in, Path("a.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const size_t at = result.err.find("gain ");
    ASSERT_NE(at, std::string::npos) << result.err;
    const double gainDb = std::stod(result.err.substr(at + 5));
    EXPECT_LT(gainDb, -0.5);
    EXPECT_NE(result.err.find("gain " + result.err.substr(at + 5, 4), at + 5), std::string::npos)
        << "both channels get the same gain";
    ASSERT_EQ(Run({"-q", "--restore", "-j", "8", in, Path("b.wav").string()}).status, 0);
    EXPECT_EQ(harness::Slurp(Path("a.wav")), harness::Slurp(Path("b.wav"))) << "the same for every -j and every run";
    for (const char* jobs : {"1", "8"})
        ASSERT_EQ(Run({"-q", "--restore", "--float", "-j", jobs, in, Path(std::string("f") + jobs + ".wav").string()}).status, 0);
    EXPECT_EQ(harness::Slurp(Path("f1.wav")), harness::Slurp(Path("f8.wav"))) << "float files too, to the byte";
    ASSERT_EQ(Run({"-q", "--restore", "--no-dither", in, Path("plain.wav").string()}).status, 0);
    EXPECT_NE(harness::Slurp(Path("a.wav")), harness::Slurp(Path("plain.wav")));

    // Undithered, each unclipped sample is the input scaled by the gain, to the
    // nearest step.
    const Audio plain = Read(Path("plain.wav")), input = Read(Path("in.wav"));
    const double gain = std::pow(10.0, gainDb / 20.0);
    for (size_t k = 0; k < input.samples.size(); ++k) {
        if (std::fabs(input.samples[k]) >= 32766.0 / 32768.0) continue;
        EXPECT_NEAR(plain.samples[k] * 32768.0, std::nearbyint(input.samples[k] * gain * 32768.0), 0.0) << k;
    }

    result = Run({"--restore", "--gain", "0", in, Path("loud.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("warning: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("past full scale at --gain 0.0 dB were limited"), std::string::npos) << result.err;
}

// What each channel's line says is what happened, read off the file: the
// level of each side that was cut (none for one that was not), the samples
// restored (as many as moved), the samples that are not finite; and no
// sample ends closer to zero than it was recorded, whatever the level.
TEST_F(Restore, EachReportLineSaysWhatHappened) {
    const double inf = std::numeric_limits<double>::infinity();
    auto tone = [](double amplitude, double offset, double high, double low) {
        std::vector<double> x(20000);
        for (size_t k = 0; k < x.size(); ++k)
            x[k] = std::fmin(high, std::fmax(low, offset + amplitude * std::sin(static_cast<double>(k) * 0.031)));
        return x;
    };
    auto rounded = [](std::vector<double> x) {
        for (double& v : x) v = std::fmin(32767.0, std::nearbyint(v * 32768.0)) / 32768.0;
        return x;
    };
    const int pcm = SF_FORMAT_WAV | SF_FORMAT_PCM_16, fl = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const struct {
        const char* name;
        int format;
        std::vector<double> samples;
        std::vector<std::string> options;
        const char* says;   // in the channel's line
        const char* warns;  // in a warning, or nothing
    } cases[] = {
        {"a float file clipped at 1.5", fl, tone(2.0, 0, 1.5, -1.5), {}, "clipped at +3.52 and +3.52 dBFS", ""},
        {"an infinity in a float file", fl,
         [&] {
             std::vector<double> x = tone(0.5, 0, 1, -1);
             x[5000] = inf;
             return x;
         }(),
         {}, "no clipping, 1 sample not finite, not restored, peak -6.02 dBFS", ""},
        // |sin| lies beyond 1/2.7 for 76% of the time: most frames are too
        // clipped to restore, and none of their samples may move inward.
        {"a 16-bit file 76% clipped", pcm, rounded(tone(2.7, 0, 1, -1)), {}, "clipped at 0.00 and 0.00 dBFS", ""},
        {"an offset tone clipped on top", pcm, rounded(tone(0.9, 0.3, 0.8, -1)), {}, "clipped at -1.94 and none dBFS",
         ""},
        {"--clip-level -20dB on a clean tone", pcm, rounded(tone(0.9, 0, 1, -1)), {"--clip-level", "-20dB"},
         "clipped at -20.00 and -20.00 dBFS", "of the samples"},
        {"--clip-level 1e-300 on a clean tone", pcm, rounded(tone(0.9, 0, 1, -1)), {"--clip-level", "1e-300"},
         "clipped at -6000.00 and -6000.00 dBFS", "lie at or beyond --clip-level"},
        {"--clip-level -750dB on a clean tone", pcm, rounded(tone(0.9, 0, 1, -1)), {"--clip-level", "-750dB"},
         "clipped at -750.00 and -750.00 dBFS", "lie at or beyond --clip-level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(Path("in.wav"), c.format, 1, c.samples);
        std::vector<std::string> args = {"-f", "--restore", "--float"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(Path("in.wav").string());
        args.push_back(Path("out.wav").string());
        const Result result = Run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        // The channel's line, not a warning about the channel.
        const size_t at = result.err.find("\nchannel 1: ");
        ASSERT_NE(at, std::string::npos) << result.err;
        const std::string line = result.err.substr(at + 1, result.err.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        if (*c.warns != '\0') {
            EXPECT_NE(result.err.find("warning: channel 1: "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(c.warns), std::string::npos) << result.err;
        }
        const Audio in = Read(Path("in.wav")), out = Read(Path("out.wav"));
        ASSERT_EQ(out.samples.size(), in.samples.size());
        size_t moved = 0;
        for (size_t k = 0; k < in.samples.size(); ++k) {
            const double x = in.samples[k], y = out.samples[k];
            if (!std::isfinite(x)) {
                EXPECT_EQ(y, x);
                continue;
            }
            ASSERT_TRUE(x >= 0 ? y >= x : y <= x) << "sample " << k << ": " << x << " became " << y;
            moved += y != x;
        }
        // "..., N restored" after the samples at the levels, where the line has them.
        const std::string levels = "at the clip levels, ";
        const size_t count = line.find(levels);
        const std::string restored =
            count == std::string::npos ? "0" : line.substr(count + levels.size(), line.find(' ', count + levels.size()) - count - levels.size());
        EXPECT_EQ(restored, std::to_string(moved)) << line;
    }
}

TEST_F(Restore, RefusesWhatItCannotDoBeforeAnyWork) {
    Write(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, Clip(Truth(3000, 1.4, 0.0), -1, 0.99));
    Write(Path("law.wav"), SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, Clip(Truth(3000, 1.4, 0.0), -1, 0.99));
    const std::string in = Path("in.wav").string(), out = Path("out.wav").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--exact", "--gain", "-3", in, out}, 2, "it does not go with --exact"},
        {{"--restore", "--clip-level", "1.5", in, out}, 2, "--clip-level"},
        {{"--restore", "--clip-level", "+1dB", in, out}, 2, "--clip-level"},
        {{"--restore", "--gain", "loud", in, out}, 2, "--gain"},
        {{"--restore", Path("law.wav").string(), out}, 1, "can't restore this encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // An explicit level: both signs, in dBFS or as a fraction.
    for (const char* level : {"-0.2dB", "0.97", "-1dBFS"}) {
        const Result result = Run({"-f", "--restore", "--clip-level", level, in, out});
        EXPECT_EQ(result.status, 0) << level << result.err;
    }
}

// Interrupted while it waits for INPUT, restore mode leaves OUTPUT as it was.
TEST_F(Restore, CancelLeavesOutputAsItWas) {
    Write(Path("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, Clip(Truth(50000, 1.4, 0.0), -1, 0.99));
    const std::string bytes = harness::Slurp(Path("source.wav"));
    ASSERT_EQ(mkfifo(Path("in.wav").c_str(), 0600), 0);
    std::ofstream(Path("out.wav"), std::ios::binary) << "old content";
    const Result result = Run({"-q", "-f", "--restore", Path("in.wav").string(), Path("out.wav").string()}, [&](pid_t pid) {
        const int fd = harness::OpenFifoWriter(Path("in.wav"));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
        usleep(20000);
        kill(pid, SIGINT);
        // Open until pluvex has gone, so that only the cancel ends the run.
        EXPECT_TRUE(harness::WaitForExit(pid, std::chrono::seconds(120))) << "a cancel did not end a read of a pipe";
        close(fd);
    });
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_EQ(harness::Slurp(Path("out.wav")), "old content");
}

}  // namespace
