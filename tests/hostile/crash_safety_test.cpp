// pluvex killed (SIGKILL, so nothing of its own runs) while it writes a large
// file: OUTPUT is afterwards absent, its old self or complete, never a part.
// Where the file system has unnamed files the killed run leaves nothing at all;
// elsewhere at most a hidden temporary file, not something that could be taken
// for OUTPUT.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;
using harness::Folder;

// A clipped wave, one period repeated: enough peaks that every block of the
// file is rewritten.
void WriteLargeInput(const fs::path& path, int channels, sf_count_t frames) {
    std::vector<int16_t> period(997 * static_cast<size_t>(channels));
    for (size_t k = 0; k < period.size(); ++k) {
        const double v = 45000.0 * std::sin(static_cast<double>(k) * 6.283185307179586 / 997.0);
        period[k] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const sf_count_t periodFrames = static_cast<sf_count_t>(period.size()) / channels;
    for (sf_count_t done = 0; done < frames;) {
        const sf_count_t n = std::min(periodFrames, frames - done);
        ASSERT_EQ(sf_writef_short(file, period.data(), n), n);
        done += n;
    }
    ASSERT_EQ(sf_close(file), 0);
}

// The size of the largest regular file `pid` has open on `folder`'s file
// system, other than those in `known`: the file it writes, named or not.
uintmax_t LargestOpenFile(pid_t pid, const fs::path& folder, const std::set<ino_t>& known) {
    struct stat where {};
    if (stat(folder.c_str(), &where) != 0) return 0;
    uintmax_t largest = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat file {};
        if (stat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_dev != where.st_dev ||
            known.count(file.st_ino) != 0)
            continue;
        largest = std::max(largest, static_cast<uintmax_t>(file.st_size));
    }
    return largest;
}

// Kills `pid` once a file it writes in `folder` (not one of the inodes in
// `known`) holds at least `bytes` bytes, or returns when it ends first. True if
// it was killed.
bool KillWhenWritten(pid_t pid, const fs::path& folder, const std::set<ino_t>& known, uintmax_t bytes) {
    while (!harness::Exited(pid)) {
        if (LargestOpenFile(pid, folder, known) >= std::max<uintmax_t>(bytes, 1)) {
            kill(pid, SIGKILL);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Whether the file system of `folder` has unnamed files (O_TMPFILE).
bool HasUnnamedFiles(const fs::path& folder) {
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(CrashSafety, KilledWhileWritingLeavesOutputWholeOrAsItWas) {
    struct Shape {
        const char* name;
        int channels;
        sf_count_t frames;
        bool named;  // the file system is made to lack unnamed files
    };
    // Mono 16-bit is written as it is repaired; other files after the repair.
    const Shape shapes[] = {
        {"mono", 1, 24'000'000, false}, {"stereo", 2, 12'000'000, false}, {"mono, named", 1, 24'000'000, true}};
    const double killPoints[] = {0.0, 0.3, 0.7, 1.0};  // of the complete file's size
    const std::string oldContent = "the previous take, which must survive a failed run\n";

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Folder scratch, folder;
        ASSERT_FALSE(folder.path().empty());
        const bool unnamed = !shape.named && HasUnnamedFiles(folder.path());
        const fs::path input = folder.path() / "in.wav", output = folder.path() / "out.wav";
        const fs::path complete = folder.path() / "complete.wav";
        WriteLargeInput(input, shape.channels, shape.frames);
        ASSERT_EQ(harness::RunPluvex({"--exact", "-q", input.string(), complete.string()}, scratch.path()).status, 0);
        const std::string whole = harness::Slurp(complete);
        ASSERT_GT(whole.size(), 0u);
        auto withoutUnnamedFiles = [&] {
            if (!shape.named) return;
            setenv("LD_PRELOAD", PLUVEX_UNNAMED_REFUSED, 1);
            const char* asan = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        };

        int killed = 0;
        for (const bool hadOutput : {false, true}) {
            for (const double point : killPoints) {
                SCOPED_TRACE((hadOutput ? "OUTPUT existed, killed at " : "no OUTPUT, killed at ") +
                             std::to_string(point));
                if (hadOutput) std::ofstream(output, std::ios::binary) << oldContent;
                const std::set<std::string> before = Entries(folder.path());
                std::set<ino_t> known;
                for (const std::string& name : before) {
                    struct stat file {};
                    if (stat((folder.path() / name).c_str(), &file) == 0) known.insert(file.st_ino);
                }
                const auto bytes = static_cast<uintmax_t>(point * static_cast<double>(whole.size()));
                const harness::Result result = harness::RunPluvex(
                    {"--exact", "-q", "-f", input.string(), output.string()}, scratch.path(), {},
                    [&](pid_t pid) {
                        if (KillWhenWritten(pid, folder.path(), known, bytes)) ++killed;
                    },
                    withoutUnnamedFiles);
                EXPECT_TRUE(result.status == 0 || result.status == 128 + SIGKILL) << result.err;

                if (!fs::exists(output)) {
                    EXPECT_FALSE(hadOutput) << "OUTPUT vanished";
                } else {
                    const std::string now = harness::Slurp(output);
                    const bool asBefore = hadOutput && now == oldContent;
                    EXPECT_TRUE(asBefore || now == whole)
                        << "OUTPUT is partial: " << now.size() << " of " << whole.size() << " bytes";
                }
                if (result.status == 0) {
                    EXPECT_EQ(harness::Slurp(output), whole);
                }

                for (const std::string& name : Entries(folder.path())) {
                    if (before.count(name) != 0 || name == output.filename()) continue;
                    EXPECT_FALSE(unnamed) << "an unnamed temporary file was left with a name: " << name;
                    EXPECT_EQ(name[0], '.') << "a leftover that could pass for a file: " << name;
                    fs::remove(folder.path() / name);
                }
                fs::remove(output);
            }
        }
        // How often the kill landed before the run ended; a fast disk may finish first.
        RecordProperty(std::string(shape.name) + "_killed", killed);
        EXPECT_GT(killed, 0) << "no kill landed while the file was written";
    }
}

}  // namespace
