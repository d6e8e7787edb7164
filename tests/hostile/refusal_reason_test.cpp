// Refusals that must name what is really wrong, where libsndfile's own account
// would mislead: a container that cannot be read from a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;
using harness::Folder;

std::string Written(const fs::path& path, int format) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(8000);
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<int16_t>(std::lround(20000.0 * std::sin(static_cast<double>(k) / 23.0)));
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return harness::Slurp(path);
}

// Runs pluvex with `bytes` on its standard input, through a pipe. They fit in
// the pipe's buffer, so the child fills it and closes the writing end itself.
harness::Result RunOnPipe(const std::string& bytes, const std::vector<std::string>& args, const fs::path& scratch) {
    return harness::RunPluvex(args, scratch, {}, nullptr, [&] {
        int ends[2];
        if (pipe(ends) != 0 || write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            _exit(124);
        close(ends[1]);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
    });
}

TEST(RefusalReasons, ContainersThatNeedToSeekSaySoOnAPipe) {
    const struct {
        const char* name;
        int format;
        const char* refusal;  // nullptr: read from the pipe and repaired
    } cases[] = {
        {"W64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "W64 files cannot be read from a pipe: name the file instead"},
        {"RF64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "RF64 files cannot be read from a pipe: name the file instead"},
        {"CAF", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "CAF files cannot be read from a pipe: name the file instead"},
        {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC files cannot be read from a pipe: name the file instead"},
        {"WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, nullptr},
        {"AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, nullptr},
        {"AU", SF_FORMAT_AU | SF_FORMAT_PCM_16, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder scratch, folder;
        const std::string bytes = Written(folder.path() / "source", c.format);
        ASSERT_LT(bytes.size(), 65536u) << "must fit in the pipe";
        const fs::path output = folder.path() / "out";
        std::ofstream(output, std::ios::binary) << "old content";

        const harness::Result result = RunOnPipe(bytes, {"-q", "-", output.string()}, scratch.path());

        if (c.refusal == nullptr) {
            EXPECT_EQ(result.status, 0) << result.err;
            SF_INFO info{};
            SNDFILE* written = sf_open(output.c_str(), SFM_READ, &info);
            ASSERT_NE(written, nullptr) << sf_strerror(nullptr);
            EXPECT_EQ(info.frames, 8000);
            sf_close(written);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, std::string("pluvex: -: ") + c.refusal + "\n");
            EXPECT_EQ(harness::Slurp(output), "old content");
        }
    }
}

}  // namespace
