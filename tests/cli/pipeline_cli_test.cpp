// The one pipeline from outside: one interrupt ends every stalled input of a
// batch, and a run whose threads cannot start fails with one line or succeeds
// on fewer threads; never an abort.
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
#include <string>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;

// A clipped 16-bit tone of `channels` channels.
void WriteClipped(const fs::path& path, int channels, size_t frames) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<int16_t>(std::lround(
            std::clamp(1.5 * 32768 * std::sin(static_cast<double>(k / static_cast<size_t>(channels)) / 17.0 + static_cast<double>(k % static_cast<size_t>(channels))),
                       -32768.0, 32767.0)));
    ASSERT_EQ(sf_writef_short(file, samples.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
    sf_close(file);
}

// Waits for `pid` to end, for at most `ms` milliseconds, leaving it to be reaped.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(Pipeline, OneInterruptEndsEveryStalledInputOfABatch) {
    for (const char* mode : {"--exact", "--restore"}) {
        SCOPED_TRACE(mode);
        harness::Folder dir, scratch;
        const fs::path source = dir.path() / "source.wav", out = dir.path() / "out";
        WriteClipped(source, 2, 40000);
        const std::string bytes = harness::Slurp(source);
        fs::create_directory(out);
        const fs::path fifos[] = {dir.path() / "a.wav", dir.path() / "b.wav"};
        for (const fs::path& fifo : fifos) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {"-q", "-j", "4", "--output-dir", out.string(), fifos[0].string(), fifos[1].string()};
        args.insert(args.begin(), mode);
        bool ended = false;
        const harness::Result result = harness::RunPluvex(args, scratch.path(), {}, [&](pid_t pid) {
            int writers[2];
            for (int k = 0; k < 2; ++k) {
                writers[k] = harness::OpenFifoWriter(fifos[k]);
                ASSERT_GE(writers[k], 0) << "pluvex never opened " << fifos[k];
                // Half a file each, and the writers stay: both reads stall.
                ASSERT_EQ(write(writers[k], bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
            }
            usleep(100000);
            kill(pid, SIGINT);
            // However late a sanitizer delivers it: a second interrupt never comes.
            ended = harness::WaitForExit(pid, std::chrono::seconds(20));
            if (!ended) kill(pid, SIGKILL);
            for (int fd : writers) close(fd);
        });
        EXPECT_TRUE(ended) << "one interrupt did not end both stalled reads";
        EXPECT_EQ(result.status, 130) << result.err;
        EXPECT_TRUE(Names(out).empty()) << "something was written";
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.wav", "b.wav", "out", "source.wav"}));
    }
}

// Under an address-space limit that leaves room for few threads or none,
// pluvex either finishes on the threads it could start, writing a whole
// OUTPUT, or fails with one line and leaves nothing: never a crash or an abort.
TEST(Pipeline, ThreadsThatCannotStartAreNeverAnAbort) {
    if (!harness::AddressLimitsApply()) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    harness::Folder dir, scratch;
    const fs::path input = dir.path() / "in.wav";
    WriteClipped(input, 6, 30000);
    int succeeded = 0, refused = 0;
    for (const char* mode : {"--exact", "--restore"}) {
        for (const char* jobs : {"1", "64"}) {
            for (size_t limitMb : {24, 40, 64, 96, 160, 320}) {
                SCOPED_TRACE(std::string(mode) + " -j " + jobs + " at " + std::to_string(limitMb) + " MB");
                const fs::path output = dir.path() / "out.wav";
                std::vector<std::string> args = {"-q", "-j", jobs, input.string(), output.string()};
                args.insert(args.begin(), mode);
                harness::Limits limits;
                limits.addressSpaceMb = limitMb;
                const harness::Result result = harness::RunPluvex(args, scratch.path(), limits);
                ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << ": " << result.err;
                if (result.status == 0) {
                    ++succeeded;
                    SF_INFO info{};
                    SNDFILE* written = sf_open(output.c_str(), SFM_READ, &info);
                    ASSERT_NE(written, nullptr);
                    EXPECT_EQ(info.frames, 30000);
                    sf_close(written);
                    fs::remove(output);
                } else {
                    ++refused;
                    EXPECT_EQ(Lines(result.err), 1) << result.err;
                    EXPECT_EQ(result.err.rfind("pluvex: ", 0), 0u) << result.err;
                }
                EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"in.wav"});
            }
        }
    }
    // Both ends of the table are reached, or it shows nothing.
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
