// The two modes and the overwrite rule through the built binary: restore by
// default, --restore as its spelling, --exact the plug-in's repair (checked
// against the tests' own reading of the pass), what --exact refuses and what it
// says then, the usage errors of the modes, options after the files; and no
// existing file replaced without -f, each refused by name before any work, in
// place excepted. Expected messages are written out by hand.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference_repair.h"
#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;
using harness::Folder;
using harness::Result;
using harness::Slurp;

const char kHint[] = "pluvex: (without --exact, pluvex restores any PCM or float file)\n";

std::string Exists(const fs::path& path) { return "pluvex: " + path.string() + ": exists (use -f to replace it)\n"; }

// Channel c of a frames-long tone at `amplitude` (past 32767: clipped), of
// 2 pi `slowness` samples a cycle, with a ripple over it, a different phase in
// each channel.
std::vector<int16_t> Channel(size_t frames, double amplitude, size_t c, double ripple = 700, double slowness = 19) {
    std::vector<int16_t> samples(frames);
    for (size_t k = 0; k < frames; ++k) {
        const double v = amplitude * std::sin(static_cast<double>(k) / slowness + 1.3 * static_cast<double>(c)) +
                         ripple * std::sin(static_cast<double>(k) / 2.9);
        samples[k] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return samples;
}

std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels) {
    std::vector<int16_t> frames;
    for (size_t k = 0; k < channels[0].size(); ++k)
        for (const auto& channel : channels) frames.push_back(channel[k]);
    return frames;
}

void Write(const fs::path& path, int format, const std::vector<std::vector<int16_t>>& channels) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = static_cast<int>(channels.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const std::vector<int16_t> frames = Interleave(channels);
    const auto count = static_cast<sf_count_t>(channels[0].size());
    ASSERT_EQ(sf_writef_short(file, frames.data(), count), count);
    sf_close(file);
}

// The samples of `path`, interleaved, as 16-bit values; empty if it does not read.
std::vector<int16_t> Samples(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Every entry under `root`, by relative name: a file's bytes, a link's target,
// or "folder".
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        const fs::file_status status = fs::symlink_status(entry.path());
        if (fs::is_symlink(status))
            tree[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            tree[name] = "folder";
        else
            tree[name] = Slurp(entry.path());
    }
    return tree;
}

// Runs the child in `folder`, where relative names then land.
std::function<void()> InFolder(const fs::path& folder) {
    return [folder] {
        if (chdir(folder.c_str()) != 0) _exit(125);
    };
}

std::multiset<std::string> LinesOf(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line + "\n");
    return lines;
}

// The same file in the three modes. Restore, said or not, is one result; the
// exact repair is the plug-in's, channel by channel, which the tests' plain
// reading of the pass gives too. A clean tone within 0.01 dB of full scale shows the
// difference on a file nobody clipped: restore leaves every sample, the exact
// repair rounds the tone's crests off.
TEST(Modes, RestoreByDefaultAndExactIsThePlugInsRepair) {
    const struct {
        const char* name;
        double amplitude, ripple, slowness;
        bool clipped;
    } cases[] = {
        {"clipped stereo", 46000, 700, 19, true},
        // 32745 of 32768: its crests are above 32700 for some 40 samples.
        {"a clean 147 Hz tone peaking at -0.006 dBFS", 32745, 0, 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir, scratch;
        const std::vector<std::vector<int16_t>> channels = {Channel(6000, c.amplitude, 0, c.ripple, c.slowness),
                                                            Channel(6000, c.amplitude, 1, c.ripple, c.slowness)};
        const fs::path in = dir.path() / "in.wav";
        Write(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels);
        std::vector<std::vector<int16_t>> repaired = channels;
        for (std::vector<int16_t>& channel : repaired) reference::Repair(channel);
        ASSERT_NE(repaired, channels) << "the plug-in's repair must change the fixture";

        std::map<std::string, std::string> written, modeField;
        for (const char* mode : {"", "--restore", "--exact"}) {
            SCOPED_TRACE(*mode ? mode : "no mode given");
            const fs::path out = dir.path() / (std::string("out") + mode + ".wav");
            const fs::path report = dir.path() / (std::string("report") + mode + ".json");
            std::vector<std::string> args = {"-q", "--report", report.string(), in.string(), out.string()};
            if (*mode) args.insert(args.begin(), mode);
            const Result result = harness::RunPluvex(args, scratch.path());
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            written[mode] = Slurp(out);
            modeField[mode] = nlohmann::json::parse(Slurp(report))["mode"];
        }
        EXPECT_TRUE(written[""] == written["--restore"]) << "the default is not --restore";
        EXPECT_EQ(modeField[""], "restore");
        EXPECT_EQ(modeField["--restore"], "restore");
        EXPECT_EQ(modeField["--exact"], "exact");
        EXPECT_TRUE(Samples(dir.path() / "out--exact.wav") == Interleave(repaired)) << "not the plug-in's repair";
        EXPECT_TRUE(written[""] != written["--exact"]);
        const std::vector<int16_t> restored = Samples(dir.path() / "out.wav");
        ASSERT_EQ(restored.size(), 12000u);
        if (c.clipped) {
            EXPECT_TRUE(restored != Interleave(channels)) << "nothing was restored";
        } else {
            EXPECT_TRUE(restored == Interleave(channels)) << "restore changed a file that was not clipped";
        }
    }
}

// What the plug-in cannot take: its message, then the way to repair the file
// all the same, and nothing written; the default mode takes each of them. In a
// batch the hint comes once.
TEST(Modes, ExactRefusesWhatThePlugInCannotTakeAndSaysWhatWould) {
    const struct {
        const char* name;
        int format;
    } cases[] = {
        {"8-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"24-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    };
    Folder dir, scratch;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    std::vector<std::string> batch = {"--exact", "-j", "1", "-o", out.string()};
    std::string lines, failed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir.path() / c.name;
        Write(in, c.format, {Channel(3000, 40000, 0)});
        const std::string refusal = "pluvex: " + in.string() + ": Can only handle 16-bit data.\n";
        const fs::path written = dir.path() / (std::string(c.name) + ".out");
        const Result refused = harness::RunPluvex({"--exact", in.string(), written.string()}, scratch.path());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, refusal + kHint);
        EXPECT_FALSE(fs::exists(written));

        const Result restored = harness::RunPluvex({"-q", in.string(), written.string()}, scratch.path());
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(Samples(written).size(), 3000u);
        batch.push_back(in.string());
        lines += refusal + (lines.empty() ? kHint : "");
        failed += "pluvex: failed: " + in.string() + ": Can only handle 16-bit data.\n";
    }
    const Result result = harness::RunPluvex(batch, scratch.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, lines + failed + "pluvex: 3 files: 0 written, 0 unchanged, 3 failed\n");
    EXPECT_TRUE(fs::is_empty(out));
}

TEST(Modes, UsageErrorsAndOptionsAfterTheFiles) {
    Folder dir, scratch;
    const fs::path in = dir.path() / "in.wav", out = dir.path() / "out.wav";
    const std::vector<std::vector<int16_t>> channels = {Channel(3000, 40000, 0)};
    Write(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"--exact", "--restore", in, out}, "pluvex: --exact and --restore exclude each other\n"},
        {{"--restore", in, out, "--exact"}, "pluvex: --exact and --restore exclude each other\n"},
        {{"--exact", "--gain", "-3", in, out}, "pluvex: --gain is an option of restore mode: it does not go with --exact\n"},
        {{"--clip-level", "0.9", "--exact", in, out},
         "pluvex: --clip-level is an option of restore mode: it does not go with --exact\n"},
        {{in, out, "--exact", "--no-dither"}, "pluvex: --no-dither is an option of restore mode: it does not go with --exact\n"},
        {{"--exact", "--same-gain", "-i", in}, "pluvex: --same-gain is an option of restore mode: it does not go with --exact\n"},
        {{in, out, "--quality", "best", "--exact"},
         "pluvex: --quality is an option of restore mode: it does not go with --exact\n"},
        {{"--quality", "good", in, out}, "pluvex: --quality needs fast, normal or best, not good\n"},
        {{"--quality=", in, out}, "pluvex: --quality needs fast, normal or best, not \n"},
        // Past the files, the option is still the one named.
        {{in, out, "--bogus"}, "pluvex: unknown option --bogus\n"},
        {{in, out, "-qz"}, "pluvex: unknown option -z\n"},
        {{in, "-j"}, "pluvex: -j needs a value\n"},
        {{in, out, "--labels"}, "pluvex: --labels needs a value\n"},
        {{in, out, "--quiet=yes"}, "pluvex: --quiet takes no value\n"},
    };
    // In the test's folder: a regression that took "-j" for OUTPUT writes it there.
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result result = harness::RunPluvex(c.args, scratch.path(), {}, nullptr, InFolder(dir.path()));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.says);
        EXPECT_NE(result.err.find("usage: pluvex"), std::string::npos);
        EXPECT_FALSE(fs::exists(out));
    }

    // Each quality is taken, and is not the same configuration as another.
    std::vector<std::vector<int16_t>> byQuality;
    for (const char* quality : {"fast", "best"}) {
        const Result result = harness::RunPluvex({"-q", "-f", "--quality", quality, in.string(), out.string()}, scratch.path());
        ASSERT_EQ(result.status, 0) << quality << ": " << result.err;
        byQuality.push_back(Samples(out));
    }
    EXPECT_FALSE(byQuality[0] == byQuality[1]) << "--quality changed nothing";
    fs::remove(out);

    // Options anywhere, as GNU tools take them; after --, every word is a file.
    std::vector<int16_t> repaired = channels[0];
    reference::Repair(repaired);
    EXPECT_EQ(Tree(dir.path()).size(), 1u) << "a file was written";
    Result result = harness::RunPluvex({in.string(), out.string(), "-q", "--exact"}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(Samples(out) == repaired);
    result = harness::RunPluvex({in.string(), out.string(), "-f", "--exact"}, scratch.path());
    EXPECT_EQ(result.status, 0) << result.err;
    result = harness::RunPluvex({"-q", "--exact", "--", "in.wav", "-f"}, scratch.path(), {}, nullptr,
                                InFolder(dir.path()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Samples(dir.path() / "-f") == repaired) << "-- did not end the options";
}

// Each kind of file a run would replace, there already: refused without -f,
// every one named on its own line, with nothing written and every old file as
// it was; replaced with -f. In place and standard output are not replacing
// anything the user did not name as its own result.
TEST(Force, AnExistingFileIsReplacedOnlyWithForce) {
    struct Case {
        const char* name;
        // Makes the files in `d`; returns the arguments and the files it must name.
        std::function<std::vector<std::string>(const fs::path& d, std::vector<fs::path>& named)> make;
    };
    auto old = [](const fs::path& path) { std::ofstream(path, std::ios::binary) << "old content of " << path.filename(); };
    auto take = [](const fs::path& path) { Write(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {Channel(3000, 40000, 0)}); };
    const Case cases[] = {
        {"OUTPUT (a glob that matched two files: a.wav b.wav)",
         [&](const fs::path& d, std::vector<fs::path>& named) {
             take(d / "a.wav");
             take(d / "b.wav");
             named = {d / "b.wav"};
             return std::vector<std::string>{d / "a.wav", d / "b.wav"};
         }},
        {"a link to an existing file as OUTPUT",
         [&](const fs::path& d, std::vector<fs::path>& named) {
             take(d / "in.wav");
             old(d / "real.wav");
             fs::create_symlink("real.wav", d / "link.wav");
             named = {d / "link.wav"};
             return std::vector<std::string>{d / "in.wav", d / "link.wav"};
         }},
        {"--labels, --plot and --report",
         [&](const fs::path& d, std::vector<fs::path>& named) {
             take(d / "in.wav");
             for (const char* name : {"labels.txt", "plot.svg", "report.json"}) old(d / name);
             named = {d / "labels.txt", d / "plot.svg", d / "report.json"};
             return std::vector<std::string>{"--labels", d / "labels.txt", "--plot",    d / "plot.svg",
                                             "--report", d / "report.json", d / "in.wav", d / "out.wav"};
         }},
        {"--output-dir with a glob of two files, both there",
         [&](const fs::path& d, std::vector<fs::path>& named) {
             fs::create_directory(d / "out");
             for (const char* name : {"a.wav", "b.wav"}) {
                 take(d / name);
                 old(d / "out" / name);
                 named.push_back(d / "out" / name);
             }
             return std::vector<std::string>{"-o", d / "out", d / "a.wav", d / "b.wav"};
         }},
        {"--output-dir, each file's labels and plot in folders",
         [&](const fs::path& d, std::vector<fs::path>& named) {
             for (const char* folder : {"out", "labels", "plots"}) fs::create_directory(d / folder);
             take(d / "a.wav");
             take(d / "b.wav");
             old(d / "out" / "b.wav");
             old(d / "labels" / "a.txt");
             old(d / "plots" / "b.svg");
             named = {d / "out" / "b.wav", d / "labels" / "a.txt", d / "plots" / "b.svg"};
             return std::vector<std::string>{"-o",     d / "out",   "--labels", d / "labels",
                                             "--plot", d / "plots", d / "a.wav", d / "b.wav"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir, scratch;
        std::vector<fs::path> named;
        std::vector<std::string> args = c.make(dir.path(), named);
        const std::map<std::string, std::string> before = Tree(dir.path());

        Result result = harness::RunPluvex(args, scratch.path());
        EXPECT_EQ(result.status, 1);
        std::multiset<std::string> expected;
        for (const fs::path& path : named) expected.insert(Exists(path));
        EXPECT_EQ(LinesOf(result.err), expected) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(Tree(dir.path()) == before) << "a file was written, changed or left behind";

        args.insert(args.begin(), "-f");
        result = harness::RunPluvex(args, scratch.path());
        EXPECT_EQ(result.status, 0) << result.err;
        const std::map<std::string, std::string> after = Tree(dir.path());
        for (const fs::path& path : named) {
            const std::string name = path.lexically_relative(dir.path()).string();
            if (fs::is_symlink(path)) {
                EXPECT_EQ(after.at(name), before.at(name)) << "the link stays a link";
                EXPECT_EQ(Samples(path).size(), 3000u) << "the file it names was not replaced";
            } else {
                EXPECT_NE(after.at(name), before.at(name)) << name << " was not replaced";
            }
        }
    }
}

// Where the rule does not bite: the file repaired in place, by -i or named as
// INPUT and OUTPUT (through another name too), a dry run's OUTPUT, which it
// does not write, and standard output, even beside a file named "-".
TEST(Force, InPlaceDryRunAndStandardOutputNeedNoForce) {
    Folder dir, scratch;
    const fs::path in = dir.path() / "in.wav", out = dir.path() / "out.wav";
    // A run in place gives INPUT a new file: the hard link is made again.
    auto fresh = [&] {
        fs::remove(in);
        fs::remove(dir.path() / "hard.wav");
        Write(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {Channel(3000, 40000, 0)});
        fs::create_hard_link(in, dir.path() / "hard.wav");
        std::ofstream(out, std::ios::binary) << "old content";
    };
    fresh();
    std::ofstream(dir.path() / "-") << "a file named -";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool replacesInput;
    } cases[] = {
        {"-i", {"-i", in}, true},
        {"INPUT as OUTPUT", {in, in}, true},
        {"INPUT by another path", {in, dir.path() / "." / "in.wav"}, true},
        {"INPUT by a hard link", {in, dir.path() / "hard.wav"}, false},
        {"a dry run naming OUTPUT", {"-n", in, out}, false},
        {"standard output", {in, "-"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = Slurp(in);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-q");
        const Result result = harness::RunPluvex(args, scratch.path(), {}, nullptr, InFolder(dir.path()));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("exists"), std::string::npos) << result.err;
        EXPECT_EQ(Slurp(out), "old content");
        EXPECT_EQ(Slurp(dir.path() / "-"), "a file named -");
        if (c.replacesInput) {
            EXPECT_TRUE(Slurp(in) != input) << "INPUT was not restored in place";
        }
        fresh();
    }
}

}  // namespace
