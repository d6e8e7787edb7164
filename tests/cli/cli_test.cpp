// End-to-end tests of pluvex: each test writes a small file with libsndfile,
// runs the built binary on it and reads back what it left. Expected repairs
// come from the tests' own plain reading of the pass, run on the same channel,
// so a fault in the shipped pass cannot hide in its own expectation.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reference_repair.h"
#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;

using harness::Result;
using harness::Slurp;

// A clipped signal: a slow wave driven past full scale so that both signs are
// flattened for runs of several lengths, over a quiet ripple.
std::vector<int16_t> ClippedWave(size_t frames, double drive, double phase) {
    std::vector<int16_t> samples(frames);
    for (size_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k);
        double v = drive * 32768.0 * std::sin(t / 23.0 + phase) * (0.6 + 0.4 * std::sin(t / 311.0)) +
                   900.0 * std::sin(t / 3.1);
        v = std::round(v);
        samples[k] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return samples;
}

std::vector<int16_t> Repaired(std::vector<int16_t> channel) {
    reference::Repair(channel);
    return channel;
}

std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels) {
    std::vector<int16_t> frames;
    for (size_t k = 0; k < channels[0].size(); ++k)
        for (const auto& channel : channels) frames.push_back(channel[k]);
    return frames;
}

struct Audio {
    SF_INFO info{};
    std::vector<int16_t> frames;
};

void WriteAudio(const fs::path& path, int format, int channels, const std::vector<int16_t>& frames,
                const std::function<void(SNDFILE*)>& metadata = nullptr, int rate = 44100) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    if (metadata) metadata(file);
    ASSERT_EQ(sf_writef_short(file, frames.data(), static_cast<sf_count_t>(frames.size()) / channels),
              static_cast<sf_count_t>(frames.size()) / channels);
    ASSERT_EQ(sf_close(file), 0);
}

Audio ReadAudio(const fs::path& path, const std::function<void(SNDFILE*)>& inspect = nullptr) {
    Audio audio;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return audio;
    audio.frames.resize(static_cast<size_t>(audio.info.frames * audio.info.channels));
    sf_readf_short(file, audio.frames.data(), audio.info.frames);
    if (inspect) inspect(file);
    sf_close(file);
    return audio;
}

// First index where two sample arrays differ, for failure messages.
std::string FirstDifference(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    for (size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k])
            return "index " + std::to_string(k) + ": " + std::to_string(got[k]) + " vs " + std::to_string(want[k]);
    return "none";
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/pluvex-cli-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        scratch_ = dir_ / "scratch";
        fs::create_directory(scratch_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Path(const std::string& name) const { return dir_ / name; }
    Result Run(const std::vector<std::string>& args, const std::function<void(pid_t)>& whileRunning = nullptr,
               const std::function<void()>& inChild = nullptr) {
        return harness::RunPluvex(args, scratch_, {}, whileRunning, inChild);
    }
    // Everything in the test folder besides the scratch folder.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path() != scratch_) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_, scratch_;
};

TEST_F(Cli, RepairsEveryContainerAndKeepsItsFormat) {
    struct Case {
        const char* name;
        int format;
    } cases[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},    {"in-ext.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},  {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},    {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},    {"in-alac.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16},
    };
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.3);
    const std::vector<int16_t> expected = Repaired(input);
    ASSERT_NE(expected, input) << "the fixture must have peaks to repair";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAudio(Path(c.name), c.format, 1, input);
        const std::string output = Path(std::string("out-") + c.name).string();
        const Result result = Run({"--exact", "-q", Path(c.name).string(), output});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const Audio audio = ReadAudio(output);
        EXPECT_EQ(audio.info.format, c.format);
        EXPECT_EQ(audio.info.samplerate, 44100);
        EXPECT_TRUE(audio.frames == expected) << FirstDifference(audio.frames, expected);
        EXPECT_TRUE(ReadAudio(Path(c.name)).frames == input) << "INPUT changed";
    }
}

TEST_F(Cli, RepairsEachChannelOnItsOwn) {
    // Three channels with peaks in different places: a repair that mixed
    // channels or shifted the stride would not match.
    const std::vector<std::vector<int16_t>> channels = {ClippedWave(2000, 1.3, 0.0), ClippedWave(2000, 1.6, 1.9),
                                                        ClippedWave(2000, 0.5, 0.7)};
    std::vector<std::vector<int16_t>> repaired;
    for (const auto& channel : channels) repaired.push_back(Repaired(channel));
    ASSERT_EQ(repaired[2], channels[2]) << "the third channel is meant to stay unclipped";
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, Interleave(channels));

    const Result result = Run({"--exact", Path("in.wav").string(), Path("out.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<int16_t> expected = Interleave(repaired);
    const Audio audio = ReadAudio(Path("out.wav"));
    EXPECT_EQ(audio.info.channels, 3);
    EXPECT_TRUE(audio.frames == expected) << FirstDifference(audio.frames, expected);
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no progress bar when stderr is not a terminal";

    // The summary counts the changed samples of each channel.
    for (size_t c = 0; c < 3; ++c) {
        size_t changed = 0;
        for (size_t k = 0; k < channels[c].size(); ++k) changed += channels[c][k] != repaired[c][k];
        const std::string line = "channel " + std::to_string(c + 1) + ": " + std::to_string(changed) + " samples changed in ";
        EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
    }
}

TEST_F(Cli, RefusesSamplesThatAreNot16BitAndWritesNothing) {
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8,
                           SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
                           SF_FORMAT_WAV | SF_FORMAT_FLOAT};
    for (const int format : formats) {
        SCOPED_TRACE(format);
        const std::string input = Path("in.wav").string();
        WriteAudio(input, format, 1, ClippedWave(500, 1.4, 0.0));
        const Result result = Run({"--exact", input, Path("out.wav").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "pluvex: " + input + ": Can only handle 16-bit data.\n"
                              "pluvex: (without --exact, pluvex restores any PCM or float file)\n");
        EXPECT_EQ(Files(), std::vector<std::string>{"in.wav"});
    }
}

TEST_F(Cli, CorruptOrTruncatedInputIsAnErrorAndLeavesOutputAlone) {
    const std::vector<int16_t> input = ClippedWave(20000, 1.4, 0.0);
    WriteAudio(Path("good.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
    WriteAudio(Path("good.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, input);
    WriteAudio(Path("good.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, input);
    auto cut = [&](const char* from, const char* to, double keep) {
        std::string bytes = Slurp(Path(from));
        bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * keep));
        std::ofstream(Path(to), std::ios::binary) << bytes;
    };
    cut("good.wav", "cut.wav", 0.5);
    cut("good.flac", "cut.flac", 0.5);
    cut("good.aiff", "cut.aiff", 0.5);
    std::ofstream(Path("noise.wav"), std::ios::binary) << std::string(4000, '\x5a');
    std::ofstream(Path("empty.wav"), std::ios::binary) << "";

    for (const char* name : {"cut.wav", "cut.flac", "cut.aiff", "noise.wav", "empty.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        std::ofstream(Path("out.wav"), std::ios::binary) << "old content";
        const Result result = Run({"--exact", "-f", Path(name).string(), Path("out.wav").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("pluvex: " + Path(name).string() + ": ", 0), 0u) << result.err;
        EXPECT_EQ(Slurp(Path("out.wav")), "old content");
    }
    EXPECT_EQ(Files().size(), 9u) << "a temporary file was left behind";
}

TEST_F(Cli, CancelLeavesOutputAsItWas) {
    // INPUT is a pipe, so pluvex is certainly running, with its handler in
    // place, when the interrupt arrives. Half the data is there, and the pipe
    // stays open until pluvex has gone: only the cancel can end the run, however
    // late a sanitizer delivers the signal.
    const std::vector<int16_t> input = ClippedWave(50000, 1.4, 0.0);
    WriteAudio(Path("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
    const std::string bytes = Slurp(Path("source.wav"));
    ASSERT_EQ(mkfifo(Path("in.wav").c_str(), 0600), 0);
    std::ofstream(Path("out.wav"), std::ios::binary) << "old content";

    const Result result = Run({"--exact", "-f", Path("in.wav").string(), Path("out.wav").string()}, [&](pid_t pid) {
        const int fd = harness::OpenFifoWriter(Path("in.wav"));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
        kill(pid, SIGINT);
        EXPECT_TRUE(harness::WaitForExit(pid, std::chrono::seconds(120))) << "a cancel did not end a read of a pipe";
        close(fd);
    });
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_EQ(Slurp(Path("out.wav")), "old content");
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.wav", "out.wav", "source.wav"}));
}

TEST_F(Cli, CarriesMetadataOver) {
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    const std::pair<int, const char*> strings[] = {
        {SF_STR_TITLE, "Hot take"}, {SF_STR_ARTIST, "The Clippers"}, {SF_STR_COMMENT, "recorded too loud"}};
    auto setStrings = [&](SNDFILE* file) {
        for (const auto& [kind, text] : strings) sf_set_string(file, kind, text);
    };
    auto checkStrings = [&](SNDFILE* file) {
        for (const auto& [kind, text] : strings) {
            const char* got = sf_get_string(file, kind);
            EXPECT_STREQ(got ? got : "(none)", text) << "string " << kind;
        }
    };

    // WAV: strings, broadcast info, cue points and instrument.
    SF_BROADCAST_INFO bext{};
    std::strcpy(bext.description, "Session take 3");
    std::strcpy(bext.originator, "pluvex tests");
    std::strcpy(bext.origination_date, "2024-05-01");
    bext.time_reference_low = 123456;
    std::strcpy(bext.coding_history, "A=PCM,F=44100,W=16,M=mono\r\n");
    bext.coding_history_size = static_cast<uint32_t>(std::strlen(bext.coding_history));
    SF_CUES cues{};
    cues.cue_count = 2;
    for (uint32_t k = 0; k < 2; ++k) {
        cues.cue_points[k].indx = static_cast<int32_t>(k + 1);
        cues.cue_points[k].position = 0;
        cues.cue_points[k].fcc_chunk = 0x61746164;  // "data"
        cues.cue_points[k].sample_offset = 700 + 900 * k;
    }
    SF_INSTRUMENT instrument{};
    instrument.basenote = 60;
    instrument.velocity_lo = 1;
    instrument.velocity_hi = 127;
    instrument.key_lo = 10;
    instrument.key_hi = 100;
    instrument.loop_count = 1;
    instrument.loops[0] = {SF_LOOP_FORWARD, 100, 2000, 0};

    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input, [&](SNDFILE* file) {
        setStrings(file);
        ASSERT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
        ASSERT_EQ(sf_command(file, SFC_SET_CUE, &cues, sizeof cues), SF_TRUE);
        ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
    });
    Result result = Run({"--exact", "-q", Path("in.wav").string(), Path("out.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ReadAudio(Path("out.wav"), [&](SNDFILE* file) {
        checkStrings(file);
        SF_BROADCAST_INFO got{};
        ASSERT_EQ(sf_command(file, SFC_GET_BROADCAST_INFO, &got, sizeof got), SF_TRUE);
        EXPECT_STREQ(got.description, bext.description);
        EXPECT_STREQ(got.originator, bext.originator);
        EXPECT_EQ(std::string(got.origination_date, 10), "2024-05-01");
        EXPECT_EQ(got.time_reference_low, 123456u);
        EXPECT_NE(std::string(got.coding_history).find("A=PCM,F=44100,W=16,M=mono"), std::string::npos);
        SF_CUES gotCues{};
        ASSERT_EQ(sf_command(file, SFC_GET_CUE, &gotCues, sizeof gotCues), SF_TRUE);
        ASSERT_EQ(gotCues.cue_count, 2u);
        EXPECT_EQ(gotCues.cue_points[0].sample_offset, 700u);
        EXPECT_EQ(gotCues.cue_points[1].sample_offset, 1600u);
        SF_INSTRUMENT gotInstrument{};
        ASSERT_EQ(sf_command(file, SFC_GET_INSTRUMENT, &gotInstrument, sizeof gotInstrument), SF_TRUE);
        EXPECT_EQ(gotInstrument.basenote, 60);
        ASSERT_EQ(gotInstrument.loop_count, 1);
        EXPECT_EQ(gotInstrument.loops[0].start, 100u);
        EXPECT_EQ(gotInstrument.loops[0].end, 2000u);
    });

    // FLAC and AIFF carry the strings their own way.
    for (const auto& [name, format] : {std::pair{"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                       std::pair{"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}}) {
        SCOPED_TRACE(name);
        WriteAudio(Path(name), format, 1, input, setStrings);
        const std::string output = Path(std::string("out-") + name).string();
        result = Run({"--exact", "-q", Path(name).string(), output});
        ASSERT_EQ(result.status, 0) << result.err;
        ReadAudio(output, checkStrings);
    }
}

TEST_F(Cli, RepairsInPlaceKeepingPermissions) {
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    const std::string path = Path("take.flac").string();
    WriteAudio(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, input);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const Result result = Run({"--exact", "-q", path, path});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<int16_t> expected = Repaired(input);
    const Audio audio = ReadAudio(path);
    EXPECT_TRUE(audio.frames == expected) << FirstDifference(audio.frames, expected);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(Files(), std::vector<std::string>{"take.flac"});
}

// One clipped run at a known place in an 8 kHz file: the stretch that changed,
// found from the expected repair, gives the times the label must carry.
TEST_F(Cli, DryRunWritesNoAudioAndLabelsGiveTheChangedTimes) {
    std::vector<int16_t> input(16000);
    for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<int16_t>(std::lround(3000 * std::sin(static_cast<double>(k) / 9.0)));
    // Two peaks, one of each sign: a ramp up to the rail and back, 6 samples flat.
    auto peak = [&](size_t at, int sign) {
        const int16_t flank[] = {12000, 20000, 27000, 31000};
        for (size_t j = 0; j < 4; ++j) {
            input[at + j] = static_cast<int16_t>(sign * flank[j]);
            input[at + 13 - j] = static_cast<int16_t>(sign * flank[j]);
        }
        for (size_t j = 4; j < 10; ++j) input[at + j] = sign > 0 ? 32767 : -32768;
    };
    peak(4000, 1);
    peak(12000, -1);
    const std::vector<int16_t> expected = Repaired(input);
    std::vector<std::pair<size_t, size_t>> changed;  // first and last changed index of each peak
    for (size_t start : {size_t{4000}, size_t{12000}}) {
        size_t first = start + 20, last = 0;
        for (size_t k = start - 10; k < start + 24; ++k)
            if (expected[k] != input[k]) first = std::min(first, k), last = std::max(last, k);
        ASSERT_LT(first, last);
        changed.emplace_back(first, last);
    }

    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input, nullptr, 8000);
    const Result result =
        Run({"--exact", "--dry-run", "--labels", Path("labels.txt").string(), Path("in.wav").string(),
             Path("out.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.wav", "labels.txt"}));
    EXPECT_TRUE(ReadAudio(Path("in.wav")).frames == input);

    std::string labels;
    char line[128];
    for (const auto& [first, last] : changed) {
        std::snprintf(line, sizeof line, "%.6f\t%.6f\tchannel 1 repaired\n", static_cast<double>(first) / 8000.0,
                      static_cast<double>(last + 1) / 8000.0);
        labels += line;
    }
    EXPECT_EQ(Slurp(Path("labels.txt")), labels);
    // The listing names the same frames.
    for (const auto& [first, last] : changed) {
        const std::string frames = "frames " + std::to_string(first) + "-" + std::to_string(last);
        EXPECT_NE(result.out.find(frames), std::string::npos) << frames << "\n" << result.out;
    }
    EXPECT_NE(result.err.find("in 2 stretches"), std::string::npos) << result.err;
}

TEST_F(Cli, PlotIsAnSvgOfTheLargestChanges) {
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(3000, 1.4, 0.0));
    const Result result = Run({"--exact", "-q", "-n", "--plot", Path("plot.svg").string(), Path("in.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string svg = Slurp(Path("plot.svg"));
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
    EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos) << "the clip level is marked";
}

// A mono 16-bit file is streamed through the plug-in's buffer and compared piece
// by piece; anything else is read whole. Both must report the same: this one is
// long enough for many pieces, for writeback to start along the way and for the
// plug-in's buffer to be a large block, and has a peak across a piece boundary.
TEST_F(Cli, StreamedAndWholeFileRepairsAgree) {
    std::vector<int16_t> input = ClippedWave(4500000, 1.4, 0.2);
    for (size_t k = 65530; k < 65544; ++k) input[k] = 32767;
    for (size_t k = 65524; k < 65530; ++k) input[k] = static_cast<int16_t>(20000 + 2000 * (k - 65524));
    const std::vector<int16_t> expected = Repaired(input);
    ASSERT_NE(expected[65537], 32767) << "the fixture's peak across the boundary must be rebuilt";
    size_t changed = 0;
    for (size_t k = 0; k < input.size(); ++k) changed += input[k] != expected[k];
    const std::string summary = "channel 1: " + std::to_string(changed) + " samples changed in ";

    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
    WriteAudio(Path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, input);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* output;  // null: a dry run
    } cases[] = {
        {"wav, streamed", {Path("in.wav").string(), Path("out.wav").string()}, "out.wav"},
        {"wav, streamed, dry run", {"-n", Path("in.wav").string()}, nullptr},
        {"flac, whole", {Path("in.flac").string(), Path("out.flac").string()}, "out.flac"},
    };
    std::string firstLabels, firstPlot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--exact", "-f", "--labels", Path("labels.txt").string(), "--plot",
                                         Path("plot.svg").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = Run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(summary), std::string::npos) << summary << "\n" << result.err;
        if (c.output != nullptr) {
            const Audio audio = ReadAudio(Path(c.output));
            EXPECT_TRUE(audio.frames == expected) << FirstDifference(audio.frames, expected);
        }
        // The plot's title names INPUT; the rest must match line for line.
        std::string plot = Slurp(Path("plot.svg"));
        plot.erase(0, plot.find("</text>"));
        const std::string labels = Slurp(Path("labels.txt"));
        EXPECT_NE(plot.find("<polyline"), std::string::npos);
        if (firstLabels.empty()) {
            firstLabels = labels;
            firstPlot = plot;
        } else {
            EXPECT_EQ(labels, firstLabels);
            EXPECT_TRUE(plot == firstPlot) << "the plots differ";
        }
    }
    EXPECT_TRUE(ReadAudio(Path("in.wav")).frames == input) << "INPUT changed";
}

// The output is written while the result is compared, and the plug-in does not
// look at what its write service answers: a write that fails part-way must still
// end in an error that names OUTPUT, with OUTPUT untouched and nothing left over.
TEST_F(Cli, AWriteThatFailsPartWayIsAnErrorAndLeavesOutputAlone) {
    const std::vector<int16_t> mono = ClippedWave(600000, 1.4, 0.0);
    WriteAudio(Path("mono.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, mono);
    WriteAudio(Path("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, Interleave({mono, mono}));
    // Files the child writes may grow to 256 KiB; beyond that writes fail (EFBIG)
    // instead of raising the signal that would end it.
    auto limitFileSize = [] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    for (const char* name : {"mono.wav", "stereo.wav"}) {
        SCOPED_TRACE(name);
        std::ofstream(Path("out.wav"), std::ios::binary) << "old content";
        const Result result =
            Run({"--exact", "-f", "-q", Path(name).string(), Path("out.wav").string()}, nullptr, limitFileSize);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("pluvex: " + Path("out.wav").string() + ": can't write", 0), 0u) << result.err;
        EXPECT_EQ(Slurp(Path("out.wav")), "old content");
        EXPECT_EQ(Files(), (std::vector<std::string>{"mono.wav", "out.wav", "stereo.wav"}));
    }
}

// A flush that fails may be reported only once, to whichever call made it: a
// failure of the flushes made while writing, or of the last one before the
// rename, must each end in an error, with OUTPUT untouched and nothing left over.
TEST_F(Cli, AFailedFlushToDiskIsAnErrorAndLeavesOutputAlone) {
    // Long enough (about 5 MiB) for flushes to start while it is written.
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(2600000, 1.4, 0.0));
    for (const char* failing : {"fdatasync", "fsync"}) {
        SCOPED_TRACE(failing);
        std::ofstream(Path("out.wav"), std::ios::binary) << "old content";
        const Result result =
            Run({"--exact", "-f", "-q", Path("in.wav").string(), Path("out.wav").string()}, nullptr, [failing] {
                setenv("LD_PRELOAD", PLUVEX_FAILING_FLUSH, 1);
                setenv("PLUVEX_TEST_FAILING_FLUSH", failing, 1);
                // A sanitizer build would refuse a preloaded library ahead of its runtime.
                const char* asan = std::getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
            });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("pluvex: " + Path("out.wav").string() + ": can't flush", 0), 0u) << result.err;
        EXPECT_EQ(Slurp(Path("out.wav")), "old content");
        EXPECT_EQ(Files(), (std::vector<std::string>{"in.wav", "out.wav"}));
    }
}

TEST_F(Cli, UsageErrorsExitWith2) {
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(100, 1.4, 0.0));
    const std::string in = Path("in.wav").string();
    const std::vector<std::vector<std::string>> cases = {
        {}, {in}, {"--bogus", in, in}, {in, in, in}, {"--labels"}, {"--plot", in}, {"--labels=", in, in},
        {"-j", "0", in, in}, {"--jobs=many", in, in}, {"-j"}, {"--in-place", "--output-dir", dir_.string(), in},
        {"--output-dir"}, {"-nz", in}};
    for (const auto& args : cases) {
        const Result result = Run(args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(args) << result.err;
        EXPECT_NE(result.err.find("usage: pluvex"), std::string::npos);
    }
    Result result = Run({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("usage: pluvex", 0), 0u);
    result = Run({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("libsndfile"), std::string::npos);
    EXPECT_EQ(Files(), std::vector<std::string>{"in.wav"});
}

}  // namespace

// Some encoders (FLAC, ALAC, DWVW, SDS) lose a write that fails without a word.
// Whatever the point at which the disk stops taking data, pluvex must either
// finish the whole, correct file or fail and leave OUTPUT (here INPUT itself,
// repaired in place) as it was, with nothing left beside it.
TEST_F(Cli, AWriteTheEncoderLosesIsCaughtAtEveryCutPoint) {
    struct Codec {
        const char* name;
        int format;
    } codecs[] = {
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"in.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16},
        {"in.aifc", SF_FORMAT_AIFF | SF_FORMAT_DWVW_16},
        {"in.sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    };
    const std::vector<int16_t> input = ClippedWave(120000, 1.4, 0.0);
    const std::vector<int16_t> expected = Repaired(input);
    for (const Codec& codec : codecs) {
        SCOPED_TRACE(codec.name);
        const fs::path path = Path(codec.name), full = Path("full");
        WriteAudio(path, codec.format, 1, input);
        const std::string original = Slurp(path);
        ASSERT_EQ(Run({"--exact", "-q", path.string(), full.string()}).status, 0);
        const auto size = static_cast<rlim_t>(fs::file_size(full));
        fs::remove(full);
        for (const rlim_t cut : {rlim_t{100}, rlim_t{4096}, size / 4, size / 2, size - size / 10, size - 1000,
                                 size - 100, size - 1, size}) {
            SCOPED_TRACE("file size limit " + std::to_string(cut) + " of " + std::to_string(size));
            const Result result = Run({"--exact", "-q", path.string(), path.string()}, nullptr, [cut] {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{cut, cut};
                setrlimit(RLIMIT_FSIZE, &limit);
            });
            if (result.status == 0) {
                const Audio audio = ReadAudio(path);
                EXPECT_EQ(audio.info.format, codec.format);
                EXPECT_TRUE(audio.frames == expected) << FirstDifference(audio.frames, expected);
                std::ofstream(path, std::ios::binary) << original;
            } else {
                EXPECT_EQ(result.status, 1) << result.err;
                EXPECT_EQ(result.err.rfind("pluvex: " + path.string() + ": can't write", 0), 0u) << result.err;
                EXPECT_TRUE(Slurp(path) == original) << "INPUT changed";
            }
            EXPECT_EQ(Files(), std::vector<std::string>{codec.name});
        }
        EXPECT_EQ(Run({"--exact", "-q", path.string(), path.string()}, nullptr, [size] {
                      const rlimit limit{size, size};
                      setrlimit(RLIMIT_FSIZE, &limit);
                  }).status,
                  0)
            << "a limit that fits the whole file must let it through";
        fs::remove(path);
    }
}

// OUTPUT, the labels and the plot may each be a regular file or a new name;
// a link is followed to what it names. Anything else is refused before any
// work, and is still what it was afterwards.
TEST_F(Cli, AnOutputThatIsNotARegularFileIsRefusedBeforeAnyWork) {
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(3000, 1.4, 0.0));
    const std::string in = Path("in.wav").string();
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_directory(Path("folder"));
    fs::create_symlink("/dev/null", Path("to-null"));
    fs::create_symlink("/proc/self/fd/0", Path("to-stdin"));  // /dev/null in the child
    fs::create_symlink("folder", Path("to-folder"));
    fs::create_symlink("fifo", Path("to-fifo"));
    const std::vector<std::string> specials = {"fifo", "folder", "to-null", "to-stdin", "to-folder", "to-fifo"};
    for (const std::string& special : specials) {
        const std::string target = Path(special).string();
        const std::vector<std::vector<std::string>> calls = {
            {"-q", in, target},
            {"-q", "--labels", target, in, Path("out.wav").string()},
            {"-q", "--plot", target, in, Path("out.wav").string()},
        };
        for (const auto& args : calls) {
            SCOPED_TRACE(::testing::PrintToString(args));
            const Result result = Run(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err.rfind("pluvex: " + target + ": ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(fs::is_fifo(Path("fifo")));
            EXPECT_TRUE(fs::is_directory(Path("folder")));
            EXPECT_TRUE(fs::is_empty(Path("folder")));
            EXPECT_TRUE(fs::is_character_file("/dev/null"));
            for (const char* link : {"to-null", "to-stdin", "to-folder", "to-fifo"})
                EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
            EXPECT_FALSE(fs::exists(Path("out.wav")));
        }
    }
}

TEST_F(Cli, ALinkIsFollowedAndStaysALink) {
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    const std::vector<int16_t> expected = Repaired(input);
    fs::create_directory(Path("real"));
    WriteAudio(Path("real/take.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
    fs::create_symlink("real/take.wav", Path("take.wav"));
    fs::create_symlink("real/new.wav", Path("new.wav"));  // names a file not there yet
    fs::create_symlink("real/labels.txt", Path("labels.txt"));

    Result result = Run({"--exact", "-q", Path("take.wav").string(), Path("new.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(ReadAudio(Path("real/new.wav")).frames == expected);

    // In place through the link: the file it names is repaired.
    result = Run({"--exact", "-q", "--labels", Path("labels.txt").string(), Path("take.wav").string(),
                  Path("take.wav").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(ReadAudio(Path("real/take.wav")).frames == expected);
    EXPECT_NE(Slurp(Path("real/labels.txt")), "");
    for (const char* link : {"take.wav", "new.wav", "labels.txt"}) EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
    EXPECT_EQ(Files(), (std::vector<std::string>{"labels.txt", "new.wav", "real", "take.wav"}));
}

// The labels or the plot written over INPUT, OUTPUT or each other would
// destroy a recording or one of the two: refused before any work.
TEST_F(Cli, OutputsThatNameTheSameFileAreRefused) {
    WriteAudio(Path("song.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(3000, 1.4, 0.0));
    const std::string song = Path("song.wav").string(), out = Path("out.wav").string();
    std::ofstream(out, std::ios::binary) << "old content";
    fs::create_symlink("song.wav", Path("alias.wav"));
    fs::create_hard_link(Path("song.wav"), Path("hard.wav"));
    const std::string alias = Path("alias.wav").string(), hard = Path("hard.wav").string();
    const std::string sameByPath = (Path(".") / "song.wav").string();
    const struct {
        std::vector<std::string> args;
        std::string blamed;
    } cases[] = {
        {{"-n", "--labels", song, song}, song},
        {{"--plot", song, song, out}, song},
        {{"--labels", out, song, out}, out},
        {{"--plot", out, song, out}, out},
        {{"--labels", Path("x").string(), "--plot", Path("x").string(), song, out}, Path("x").string()},
        {{"-n", "--labels", alias, song}, alias},
        {{"-n", "--plot", hard, song}, hard},
        {{"-n", "--labels", sameByPath, song}, sameByPath},
    };
    const std::string songBytes = Slurp(Path("song.wav"));
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("pluvex: " + c.blamed + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("same file"), std::string::npos) << result.err;
        EXPECT_TRUE(Slurp(Path("song.wav")) == songBytes) << "INPUT changed";
        EXPECT_EQ(Slurp(out), "old content");
        EXPECT_EQ(Files(), (std::vector<std::string>{"alias.wav", "hard.wav", "out.wav", "song.wav"}));
    }
}

// Every output is complete before any replaces a file: a labels file that
// cannot be written leaves INPUT, repaired in place, as it was, so a second
// try does not repair it twice.
TEST_F(Cli, ALabelOrPlotFileThatFailsLeavesTheAudioAlone) {
    WriteAudio(Path("take.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(3000, 1.4, 0.0));
    const std::string take = Path("take.wav").string(), missing = Path("missing/side.txt").string();
    const std::string before = Slurp(take);
    for (const char* option : {"--labels", "--plot"}) {
        SCOPED_TRACE(option);
        const Result result = Run({"--exact", "-q", option, missing, take, take});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("pluvex: " + missing + ": can't create", 0), 0u) << result.err;
        EXPECT_TRUE(Slurp(take) == before) << "INPUT was replaced";
        EXPECT_EQ(Files(), std::vector<std::string>{"take.wav"});
    }
}

// The temporary name must not push a long OUTPUT name past the limit of 255.
TEST_F(Cli, AnOutputNameOfUpTo255BytesIsWritten) {
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
    for (const size_t length : {241u, 250u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".wav";
        SCOPED_TRACE(length);
        const Result result = Run({"--exact", "-q", Path("in.wav").string(), Path(name).string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(ReadAudio(Path(name)).frames == Repaired(input));
        fs::remove(Path(name));
    }
}

// Waits for `pid` to end, for at most `seconds`; true if it did.
// Any signal that would end pluvex, sent while it waits on a FIFO that has given
// only part of the data (the writer still holding it open), ends it with 130:
// OUTPUT as it was and nothing left behind.
TEST_F(Cli, EverySignalThatEndsPluvexLeavesOutputAsItWas) {
    WriteAudio(Path("source.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(50000, 1.4, 0.0));
    const std::string bytes = Slurp(Path("source.wav"));
    ASSERT_EQ(mkfifo(Path("in.wav").c_str(), 0600), 0);
    for (const int sent : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU}) {
        SCOPED_TRACE(strsignal(sent));
        std::ofstream(Path("out.wav"), std::ios::binary) << "old content";
        bool ended = false;
        const Result result = Run({"--exact", "-f", "-q", Path("in.wav").string(), Path("out.wav").string()}, [&](pid_t pid) {
            const int fd = harness::OpenFifoWriter(Path("in.wav"));
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
            usleep(20000);
            kill(pid, sent);
            ended = harness::WaitForExit(pid, std::chrono::seconds(30));
            if (!ended) kill(pid, SIGKILL);
            close(fd);
        });
        EXPECT_TRUE(ended) << "still waiting on the FIFO after the signal";
        EXPECT_EQ(result.status, 130) << result.err;
        EXPECT_EQ(Slurp(Path("out.wav")), "old content");
        EXPECT_EQ(Files(), (std::vector<std::string>{"in.wav", "out.wav", "source.wav"}));
    }
}

// A flush that never returns (a disk that stopped answering) outlasts the first
// interrupt; the second ends pluvex at once and removes its temporary file.
TEST_F(Cli, ASecondInterruptEndsPluvexAtOnce) {
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, ClippedWave(100000, 1.4, 0.0));
    std::ofstream(Path("out.wav"), std::ios::binary) << "old content";
    const std::string mark = (scratch_ / "hanging").string();
    bool ended = false;
    const Result result = Run(
        {"--exact", "-f", "-q", Path("in.wav").string(), Path("out.wav").string()},
        [&](pid_t pid) {
            for (int k = 0; k < 3000 && !fs::exists(mark); ++k) usleep(10000);
            ASSERT_TRUE(fs::exists(mark)) << "the flush was never reached";
            // Sent until pluvex ends: two signals that arrive before the first is
            // handled (a sanitizer defers them) are one.
            kill(pid, SIGINT);
            for (int k = 0; k < 600 && !ended; ++k) {
                usleep(50000);
                kill(pid, SIGINT);
                ended = harness::WaitForExit(pid, std::chrono::milliseconds(0));
            }
            if (!ended) kill(pid, SIGKILL);
        },
        [&] {
            setenv("LD_PRELOAD", PLUVEX_FAILING_FLUSH, 1);
            setenv("PLUVEX_TEST_HANGING_FLUSH", "fsync", 1);
            setenv("PLUVEX_TEST_HANG_MARK", mark.c_str(), 1);
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        });
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_EQ(Slurp(Path("out.wav")), "old content");
    EXPECT_EQ(Files(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// Repaired in place, a file keeps its owner and group, setuid and setgid bits
// included; where they cannot be kept (an ordinary user's file in a group that
// user is not in), it is not replaced at all.
TEST_F(Cli, RepairInPlaceKeepsTheOwnerAndGroupOrRefuses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    constexpr uid_t kNobody = 65534;
    fs::permissions(dir_, fs::perms::all, fs::perm_options::replace);
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool asNobody;
        bool refused;
    } cases[] = {
        {"others.wav", kNobody, kNobody, 0640, false, false},
        {"setuid.wav", 0, kNobody, 06755, false, false},
        {"foreign-group.wav", kNobody, 0, 06755, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name).string();
        WriteAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const std::string before = Slurp(path);
        const Result result = harness::RunPluvex({"--exact", "-q", path, path}, scratch_, harness::Limits{c.asNobody, 0});
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner);
        EXPECT_EQ(info.st_gid, c.group);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        if (c.refused) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("could not keep: refusing to replace it"), std::string::npos) << result.err;
            EXPECT_EQ(Slurp(path), before);
        } else {
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(ReadAudio(path).frames == Repaired(input));
        }
    }
}

// The usual conventions: combined short options, --opt=value, and -- before
// names that begin with a dash.
TEST_F(Cli, OptionsCombineAndEndAtTheDoubleDash) {
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    WriteAudio(Path("-in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);
    const std::string in = Path("-in.wav").string();
    Result result = Run({"--exact", "-nq", "--labels=" + Path("labels.txt").string(), in});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("channel 1: frames"), std::string::npos);
    EXPECT_NE(Slurp(Path("labels.txt")), "");

    fs::current_path(dir_);
    result = Run({"--exact", "-qj2", "--", "-in.wav", "-out.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(ReadAudio(Path("-out.wav")).frames == Repaired(input));
}

// OUTPUT "-" is standard output (pipes: tests/cli/output_format_test.cpp).
TEST_F(Cli, ADashAsOutputIsStandardOutput) {
    const std::vector<int16_t> input = ClippedWave(3000, 1.4, 0.0);
    WriteAudio(Path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, input);

    Result result = Run({"--exact", "-q", Path("in.wav").string(), "-"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ofstream(Path("piped.wav"), std::ios::binary) << result.out;
    EXPECT_TRUE(ReadAudio(Path("piped.wav")).frames == Repaired(input));
}

// Many files in one run: each repaired on its own, one line each; a file that
// fails does not stop the others, and the run then exits 1. The last lines
// name the failed files again and count what became of them all.
TEST_F(Cli, ManyFilesInPlaceOrIntoAFolder) {
    const std::vector<int16_t> a = ClippedWave(3000, 1.4, 0.0), b = ClippedWave(4000, 1.7, 0.5);
    fs::create_directory(Path("in"));
    fs::create_directory(Path("out"));
    fs::create_directory(Path("labels"));
    WriteAudio(Path("in/a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, a);
    WriteAudio(Path("in/b.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, Interleave({b, a.size() < b.size() ? b : a}));
    std::ofstream(Path("in/broken.wav"), std::ios::binary) << "not audio";
    const std::vector<std::string> inputs = {Path("in/a.wav").string(), Path("in/broken.wav").string(),
                                             Path("in/b.flac").string()};

    std::vector<std::string> args = {"--exact", "-j", "3", "--output-dir", Path("out").string(),
                                     "--labels", Path("labels").string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Result result = Run(args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 5) << result.err;
    EXPECT_NE(result.err.find("pluvex: " + inputs[1] + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("pluvex: " + inputs[0] + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("pluvex: failed: " + inputs[1] + ": "), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.size() > 1 && result.err.rfind("\npluvex: 3 files: 2 written, 0 unchanged, 1 failed\n") ==
                                               result.err.rfind('\n', result.err.size() - 2))
        << result.err;
    EXPECT_TRUE(ReadAudio(Path("out/a.wav")).frames == Repaired(a));
    EXPECT_TRUE(ReadAudio(Path("out/b.flac")).frames == Interleave({Repaired(b), Repaired(b)}));
    EXPECT_FALSE(fs::exists(Path("out/broken.wav")));
    EXPECT_NE(Slurp(Path("labels/a.txt")), "");
    EXPECT_NE(Slurp(Path("labels/b.txt")), "");

    result = Run({"--exact", "-q", "--in-place", inputs[0], inputs[2]});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(ReadAudio(inputs[0]).frames == Repaired(a));
}

// Refused before any work: two files that would write the same OUTPUT, and
// --labels or --plot naming a file when there are several inputs.
TEST_F(Cli, ManyFilesThatWouldCollideAreRefusedBeforeAnyWork) {
    fs::create_directory(Path("one"));
    fs::create_directory(Path("two"));
    fs::create_directory(Path("out"));
    WriteAudio(Path("one/take.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ClippedWave(3000, 1.4, 0.0));
    fs::copy_file(Path("one/take.wav"), Path("two/take.wav"));
    const std::string one = Path("one/take.wav").string(), two = Path("two/take.wav").string();
    const std::string before = Slurp(one);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--output-dir", Path("out").string(), one, two}, "would be written for both"},
        {{"--in-place", one, (Path("one") / "." / "take.wav").string()}, "would be written for both"},
        {{"--in-place", "--labels", Path("labels.txt").string(), one, two}, "must name an existing folder"},
        {{"--in-place", "--plot", Path("plot.svg").string(), one, two}, "must name an existing folder"},
        {{"--output-dir", Path("missing").string(), one}, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result result = Run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(Slurp(one) == before && Slurp(two) == before) << "a file was changed";
        EXPECT_TRUE(fs::is_empty(Path("out")));
    }
}
