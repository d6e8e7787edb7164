// What a run tells its user and the scripts around it: the JSON report parsed
// back and held against the files themselves, one gain for a batch, labels
// and the report on standard output, and what may not share it.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One decoded file. Samples are interleaved, info.frames times info.channels of them. As integers,
// two files can be compared for exact equality with no rounding in between.
struct Audio {
    SF_INFO info{};
    // A 16-bit value v arrives as v * 65536, so full scale is 2^31 whatever the file's own width.
    std::vector<int> samples;  // libsndfile's left-aligned ints
};

// A file that does not open is recorded as a failure and comes back with no samples. EXPECT is
// used because a gtest ASSERT cannot return from a function that yields a value, so the caller
// carries on.
Audio Read(const fs::path& path) {
    Audio audio;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &audio.info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return audio;
    audio.samples.resize(static_cast<size_t>(audio.info.frames * audio.info.channels));
    sf_readf_int(file, audio.samples.data(), audio.info.frames);
    sf_close(file);
    return audio;
}

// A mono 16-bit tone of `drive` times full scale, clipped there.
void WriteTone(const fs::path& path, double drive, size_t frames = 20000) {
    // The ASSERT below leaves only this helper, not the test that called it.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> samples(frames);
    for (size_t k = 0; k < frames; ++k) {
        // The second factor is a slow swell between 0.4 and 1.0, so the peaks vary along the file.
        // With drive 1.6 they run from about 0.64 to 1.6 of full scale, some clipped and some not;
        // with drive 0.3 nothing reaches the clamp.
        const double v = drive * 32768 * std::sin(static_cast<double>(k) / 13.7) * (0.7 + 0.3 * std::sin(static_cast<double>(k) / 997.0));
        // The clamp has to come before the cast: 1.6 * 32768 is about 52429, which a short cannot
        // hold.
        samples[k] = static_cast<short>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
}

// Parses one JSON value per line. A blank or malformed line makes json::parse throw, which fails
// the test, so this also proves that the text holds nothing but JSON. A final newline adds no
// extra entry.
std::vector<json> Lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The gain between two renderings of one recording, from the samples far
// from full scale (which the restoration leaves alone): out = in * 10^(g/20).
double MeasuredGainDb(const Audio& in, const Audio& out) {
    // Compares summed magnitudes: if every counted sample is halved, the result is 20 *
    // log10(0.5), or -6.02 dB. Summing over many samples averages out rounding and dither. `out`
    // must have at least as many samples as `in`.
    double sumIn = 0, sumOut = 0;
    for (size_t k = 0; k < in.samples.size(); ++k) {
        const double x = in.samples[k] / 2147483648.0;
        // Only the input decides what counts, so both sums cover the same positions. The lower
        // bound keeps rounding small: 0.05 is about 1638 steps of 16 bits, where half a step is
        // 0.03 percent.
        if (std::fabs(x) > 0.5 || std::fabs(x) < 0.05) continue;
        sumIn += std::fabs(x);
        sumOut += std::fabs(out.samples[k] / 2147483648.0);
    }
    return 20 * std::log10(sumOut / sumIn);
}

// The broken file sits between two good ones, so the run must get past a failure, still process
// what follows, and keep the report in argument order. One failure is enough to make the exit
// status 1.
TEST(Feedback, TheReportSaysWhatHappenedToEachFile) {
    harness::Folder dir, scratch;
    const fs::path in = dir.path() / "in", out = dir.path() / "out", report = dir.path() / "report.jsonl";
    fs::create_directories(in);
    fs::create_directories(out);
    WriteTone(in / "hot.wav", 1.6);
    WriteTone(in / "clean.wav", 0.3);
    std::ofstream(in / "broken.wav") << "not audio";
    const std::vector<std::string> names = {"hot.wav", "broken.wav", "clean.wav"};
    std::vector<std::string> args = {"--restore", "-q", "--report", report.string(), "-o", out.string()};
    for (const std::string& name : names) args.push_back((in / name).string());
    const harness::Result result = harness::RunPluvex(args, scratch.path());
    EXPECT_EQ(result.status, 1) << result.err;

    const std::vector<json> lines = Lines(harness::Slurp(report));
    // Fatal, because the loop indexes lines by position.
    ASSERT_EQ(lines.size(), 3u);
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        const json& line = lines[k];
        EXPECT_EQ(line["input"], (in / names[k]).string()) << "in the order given";
        EXPECT_EQ(line["output"], (out / names[k]).string());
        EXPECT_EQ(line["mode"], "restore");
        EXPECT_TRUE(line["wall_seconds"].is_number());
        // The input is not audio, so there is nothing to read back and compare.
        if (names[k] == "broken.wav") {
            EXPECT_EQ(line["status"], "failed");
            EXPECT_TRUE(line["reason"].is_string());
            continue;
        }
        const Audio before = Read(in / names[k]), after = Read(out / names[k]);
        EXPECT_EQ(line["rate"], before.info.samplerate);
        EXPECT_EQ(line["channels"], before.info.channels);
        EXPECT_EQ(line["frames"], before.info.frames);
        ASSERT_EQ(line["channel_reports"].size(), 1u);
        const json& channel = line["channel_reports"][0];
        if (names[k] == "clean.wav") {
            EXPECT_EQ(line["status"], "unchanged");
            // Left alone means exactly that: no gain, and no dither either, since the samples must
            // match to the last bit.
            EXPECT_EQ(channel["samples_changed"], 0);
            EXPECT_EQ(channel["clipped"], false);
            EXPECT_TRUE(channel["clip_level_dbfs"]["positive"].is_null());
            EXPECT_EQ(line["gain_db"], 0.0);
            EXPECT_TRUE(after.samples == before.samples);
        } else {
            EXPECT_EQ(line["status"], "written");
            EXPECT_EQ(channel["clipped"], true);
            EXPECT_EQ(channel["lossy"], false);
            EXPECT_GT(channel["samples_changed"].get<int>(), 100);
            // The tone was driven to about 1.6 times full scale, or +4.1 dBFS; the test asks only
            // for a clear rise above 0.
            EXPECT_GT(channel["restored_peak_dbfs"].get<double>(), 0.5) << "the peaks come back above full scale";
            const double gain = line["gain_db"].get<double>();
            // A peak restored above +0.5 dBFS fits a 16-bit file only if the whole is turned down
            // by more than that.
            EXPECT_LT(gain, -0.5);
            EXPECT_NEAR(MeasuredGainDb(before, after), gain, 0.05);
        }
    }
}

TEST(Feedback, SameGainGivesEveryFileOneGain) {
    harness::Folder dir, scratch;
    const fs::path out = dir.path() / "out", report = dir.path() / "report.jsonl";
    fs::create_directories(out);
    WriteTone(dir.path() / "loud.wav", 2.2);
    WriteTone(dir.path() / "mild.wav", 1.2);
    // Indexed by pass, then by file in argument order: gains[0] without --same-gain, gains[1] with
    // it; loud.wav is 0 and mild.wav is 1.
    std::vector<double> gains[2];
    for (int same = 0; same < 2; ++same) {
        SCOPED_TRACE(same ? "--same-gain" : "each its own");
        std::vector<std::string> args = {"--restore", "-q", "--report", report.string(), "-o", out.string(),
                                         (dir.path() / "loud.wav").string(), (dir.path() / "mild.wav").string()};
        if (same) args.insert(args.begin(), "--same-gain");
        // Each pass starts without the other's files, so what is read back below was written by
        // this run.
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove(report);
        const harness::Result result = harness::RunPluvex(args, scratch.path());
        ASSERT_EQ(result.status, 0) << result.err;
        for (const json& line : Lines(harness::Slurp(report))) gains[same].push_back(line["gain_db"].get<double>());
        ASSERT_EQ(gains[same].size(), 2u);
        for (const char* name : {"loud.wav", "mild.wav"}) {
            SCOPED_TRACE(name);
            const size_t k = name[0] == 'l' ? 0 : 1;
            EXPECT_NEAR(MeasuredGainDb(Read(dir.path() / name), Read(out / name)), gains[same][k], 0.05);
        }
    }
    EXPECT_LT(gains[0][0], gains[0][1]) << "the louder file needs more headroom of its own";
    EXPECT_EQ(gains[1][0], gains[1][1]);
    // Gains are negative here, so the minimum is the strongest reduction. The match is exact: the
    // shared gain is the very value the more demanding file got alone.
    EXPECT_EQ(gains[1][0], std::min(gains[0][0], gains[0][1])) << "the gain that fits the largest peak of all";
}

TEST(Feedback, LabelsAndTheReportGoToStandardOutputOrAreRefusedThere) {
    harness::Folder dir, scratch;
    const fs::path tone = dir.path() / "tone.wav", out = dir.path() / "out.wav";
    WriteTone(tone, 1.5);
    harness::Result result = harness::RunPluvex({"-q", "--labels", "-", tone.string(), out.string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\tchannel 1 repaired\n"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(dir.path() / "-")) << "no file named -";
    fs::remove(out);
    result = harness::RunPluvex({"--restore", "-q", "--report", "-", tone.string(), out.string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    // Parsing all of standard output shows that nothing else was printed among the JSON.
    ASSERT_EQ(Lines(result.out).size(), 1u);
    EXPECT_EQ(Lines(result.out)[0]["status"], "written");
    // Must go before the refusals below, which check that no OUTPUT appears.
    fs::remove(out);

    // Standard output can take one of them only.
    const struct {
        const char* name;
        std::vector<std::string> args;
    } refused[] = {
        {"labels and OUTPUT", {"--labels", "-", tone.string(), "-"}},
        {"report and OUTPUT", {"--report", "-", tone.string(), "-"}},
        {"report and labels", {"--report", "-", "--labels", "-", tone.string(), out.string()}},
        {"report and a dry run's list", {"--report", "-", "-n", tone.string()}},
        {"labels of several files", {"--labels", "-", "-o", dir.path().string(), tone.string()}},
    };
    // A refusal leaves standard output empty and prints a single line of error, so a script
    // reading the pipe never gets partial data.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        result = harness::RunPluvex(c.args, scratch.path());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace

namespace {

// A clip level without a unit is a fraction of full scale above 0, and dBFS at
// 0 and below: the same level, the same file.
TEST(Feedback, ALevelWithoutAUnitIsDbfsAtZeroAndBelow) {
    harness::Folder dir, scratch;
    const fs::path tone = dir.path() / "tone.wav";
    WriteTone(tone, 1.5);
    const struct {
        const char* given;
        const char* same;
    } cases[] = {{"-0.2", "-0.2dB"}, {"-3", "-3dBFS"}, {"0", "1"}, {"0", "0dB"}, {"0.5", "-6.0206dB"}};
    // A bare 0 has to mean 0 dBFS, hence equal to the fraction 1, and not a level of zero. For
    // 0.5, 20 * log10(0.5) is -6.0206 to four decimals; the rounding shifts the level by about
    // 5e-9, far below a 16-bit step of 3e-5, so the files still agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " against " + c.same);
        std::string written[2];
        for (int k = 0; k < 2; ++k) {
            const fs::path out = dir.path() / ("out" + std::to_string(k) + ".wav");
            const harness::Result result = harness::RunPluvex(
                {"--restore", "-q", "--clip-level", k == 0 ? c.given : c.same, tone.string(), out.string()}, scratch.path());
            ASSERT_EQ(result.status, 0) << result.err;
            written[k] = harness::Slurp(out);
            fs::remove(out);
        }
        // Whole files are compared, which works with dither on because its seed is fixed.
        // EXPECT_TRUE keeps a mismatch from printing both binary files.
        EXPECT_TRUE(written[0] == written[1]);
    }
}

}  // namespace
