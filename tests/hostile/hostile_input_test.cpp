// pluvex on inputs and outputs it must refuse: each gets one error line naming
// the file at fault, exit status 1, no OUTPUT, nothing left beside it, and an
// INPUT exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sndfile.h>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;
using harness::Folder;
using harness::Limits;

std::string Le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A 16-bit PCM WAV written field by field, so that any field can lie.
// `dataBytes` is what the data chunk claims; 0 claims what it holds.
std::string Wav(uint32_t channels, uint32_t rate, uint32_t frames, uint32_t dataBytes = 0) {
    std::string data;
    for (uint32_t k = 0; k < frames * std::max(channels, 1u); ++k) {
        // Driven past full scale, so a file that got through would be changed.
        const double v = 40000.0 * std::sin(k / 9.0);
        data += Le16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0))));
    }
    if (dataBytes == 0) dataBytes = static_cast<uint32_t>(data.size());
    const std::string fmt = Le16(1) + Le16(channels) + Le32(rate) + Le32(rate * channels * 2) + Le16(channels * 2) +
                            Le16(16);
    const std::string body = "WAVE" + std::string("fmt ") + Le32(16) + fmt + "data" + Le32(dataBytes) + data;
    return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

void Put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string FromCorpus(const char* name) { return harness::Slurp(fs::path(PLUVEX_FUZZ_CORPUS) / name); }

enum class Blame { kInput, kOutput };

struct Paths {
    fs::path input, output;
};

struct Case {
    const char* name;
    // Makes INPUT (and whatever OUTPUT needs) in `dir`.
    std::function<Paths(const fs::path& dir)> make;
    Blame blame = Blame::kInput;
    Limits limits{};
    const char* reason = nullptr;  // a word the error must contain, where one matters
};

Paths InputOnly(const fs::path& dir, const std::string& bytes) {
    Put(dir / "in.wav", bytes);
    return {dir / "in.wav", dir / "out.wav"};
}

// What a path holds, to see that it is untouched: kind, mode and content.
struct Snapshot {
    bool exists = false;
    fs::file_type type = fs::file_type::none;
    fs::perms perms = fs::perms::none;
    std::string bytes;
    bool operator==(const Snapshot& other) const {
        return exists == other.exists && type == other.type && perms == other.perms && bytes == other.bytes;
    }
};

Snapshot Take(const fs::path& path) {
    Snapshot s;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    s.exists = fs::exists(status);
    if (!s.exists) return s;
    s.type = status.type();
    s.perms = status.permissions();
    if (s.type == fs::file_type::regular) {
        // Read as the owner: an unreadable INPUT is made so on purpose.
        fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
        s.bytes = harness::Slurp(path);
        fs::permissions(path, s.perms, fs::perm_options::replace);
    }
    return s;
}

std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

TEST(HostileFiles, EachIsRefusedWithOneLineAndTouchesNothing) {
    const Limits unprivileged{true, 0};
    const std::vector<Case> cases = {
        {"zero-byte file", [](const fs::path& d) { return InputOnly(d, ""); }},
        {"header cut short", [](const fs::path& d) { return InputOnly(d, Wav(1, 44100, 100).substr(0, 30)); }},
        {"data chunk claims more than the file holds",
         [](const fs::path& d) { return InputOnly(d, Wav(1, 44100, 100, 200000)); }},
        {"zero channels", [](const fs::path& d) { return InputOnly(d, Wav(0, 44100, 100)); }},
        {"absurd channel count", [](const fs::path& d) { return InputOnly(d, Wav(65535, 44100, 1)); }},
        {"sample rate of zero", [](const fs::path& d) { return InputOnly(d, Wav(1, 0, 100)); }},
        {"sample rate past 2^31", [](const fs::path& d) { return InputOnly(d, Wav(1, 0xFFFFFFFFu, 100)); }},
        {"non-audio file",
         [](const fs::path& d) { return InputOnly(d, "Dear diary, today nothing was clipped.\n"); }},
        // Found by fuzzing: a few bytes that claim 779 million frames must not
        // cost memory for them; under the limit the claim itself would fail.
        {"stream header claims 779 million frames",
         [](const fs::path& d) { return InputOnly(d, FromCorpus("audio_read/flac_claims_779m_frames")); },
         Blame::kInput, Limits{false, 1024}, "truncated"},
        {"a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "in.wav");
             return Paths{d / "in.wav", d / "out.wav"};
         }},
        {"INPUT that does not exist", [](const fs::path& d) { return Paths{d / "in.wav", d / "out.wav"}; }},
        {"unreadable file",
         [](const fs::path& d) {
             Paths p = InputOnly(d, Wav(1, 44100, 100));
             fs::permissions(p.input, fs::perms::none, fs::perm_options::replace);
             return p;
         },
         Blame::kInput, unprivileged},
        {"OUTPUT in a folder that does not exist",
         [](const fs::path& d) {
             Put(d / "in.wav", Wav(1, 44100, 100));
             return Paths{d / "in.wav", d / "missing" / "out.wav"};
         },
         Blame::kOutput},
        {"OUTPUT in a folder that cannot be written",
         [](const fs::path& d) {
             Put(d / "in.wav", Wav(1, 44100, 100));
             fs::create_directory(d / "locked");
             fs::permissions(d / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec,
                             fs::perm_options::replace);
             return Paths{d / "in.wav", d / "locked" / "out.wav"};
         },
         Blame::kOutput, unprivileged},
        {"OUTPUT is a folder",
         [](const fs::path& d) {
             Put(d / "in.wav", Wav(1, 44100, 100));
             fs::create_directory(d / "out.wav");
             return Paths{d / "in.wav", d / "out.wav"};
         },
         Blame::kOutput},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder scratch, folder;
        ASSERT_FALSE(folder.path().empty());
        // Open to everyone, so that a case run as nobody reaches its files.
        fs::permissions(folder.path(), fs::perms::all, fs::perm_options::replace);
        fs::permissions(scratch.path(), fs::perms::all, fs::perm_options::replace);
        const Paths paths = c.make(folder.path());
        const fs::path outputFolder = paths.output.parent_path();
        const Snapshot inputBefore = Take(paths.input), outputBefore = Take(paths.output);
        const std::set<std::string> besideOutput = Entries(outputFolder);
        const std::set<std::string> besideInput = Entries(paths.input.parent_path());

        const harness::Result result =
            harness::RunPluvex({"-q", paths.input.string(), paths.output.string()}, scratch.path(), c.limits);

        EXPECT_EQ(result.status, 1) << result.err;
        const fs::path& blamed = c.blame == Blame::kInput ? paths.input : paths.output;
        const std::string prefix = "pluvex: " + blamed.string() + ": ";
        EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
        EXPECT_GT(result.err.size(), prefix.size() + 1) << "no reason given: " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.back(), '\n') << result.err;
        if (c.reason != nullptr) {
            EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        }

        EXPECT_TRUE(Take(paths.input) == inputBefore) << "INPUT changed";
        EXPECT_TRUE(Take(paths.output) == outputBefore) << "OUTPUT created or changed";
        EXPECT_EQ(Entries(outputFolder), besideOutput) << "something was left beside OUTPUT";
        EXPECT_EQ(Entries(paths.input.parent_path()), besideInput) << "something was left beside INPUT";
    }
}

// Found by fuzzing: a FLAC comment holding bytes that are not UTF-8 crashed the
// FLAC encoder when it was carried over. Such a field is left behind with a
// warning; the audio is still repaired and written.
TEST(HostileInput, AFlacCommentThatIsNotUtf8IsLeftBehindWithAWarning) {
    Folder scratch, folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path input = folder.path() / "in.flac", output = folder.path() / "out.flac";
    Put(input, FromCorpus("audio_read/flac_comment_not_utf8"));

    const harness::Result result = harness::RunPluvex({"-q", input.string(), output.string()}, scratch.path());

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "pluvex: " + output.string() +
                              ": warning: a text field that is not valid UTF-8 could not be carried over\n"
                              "pluvex: " + output.string() + ": warning: the seek table cannot be carried over\n");
    SF_INFO info{};
    SNDFILE* written = sf_open(output.c_str(), SFM_READ, &info);
    ASSERT_NE(written, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 300);
    EXPECT_EQ(sf_get_string(written, SF_STR_COMMENT), nullptr);
    sf_close(written);
}

}  // namespace
