// pluvex killed (SIGKILL, so nothing of its own runs) while it writes a large
// file: OUTPUT is afterwards absent, its old self or complete, never a part,
// and whatever the killed run left behind is a hidden temporary file, not
// something that could be taken for OUTPUT.
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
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

bool Exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Kills `pid` once a file it creates in `folder` (one not in `known`) holds at
// least `bytes` bytes, or returns when it ends first. True if it was killed.
bool KillWhenWritten(pid_t pid, const fs::path& folder, const std::set<std::string>& known, uintmax_t bytes) {
    while (!Exited(pid)) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (known.count(entry.path().filename().string()) != 0) continue;
            const uintmax_t size = fs::file_size(entry.path(), error);
            if (!error && size >= bytes) {
                kill(pid, SIGKILL);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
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
    };
    // Mono 16-bit is written as it is repaired; other files after the repair.
    const Shape shapes[] = {{"mono", 1, 24'000'000}, {"stereo", 2, 12'000'000}};
    const double killPoints[] = {0.0, 0.3, 0.7, 1.0};  // of the complete file's size
    const std::string oldContent = "the previous take, which must survive a failed run\n";

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Folder scratch, folder;
        ASSERT_FALSE(folder.path().empty());
        const fs::path input = folder.path() / "in.wav", output = folder.path() / "out.wav";
        const fs::path complete = folder.path() / "complete.wav";
        WriteLargeInput(input, shape.channels, shape.frames);
        ASSERT_EQ(harness::RunPluvex({"-q", input.string(), complete.string()}, scratch.path()).status, 0);
        const std::string whole = harness::Slurp(complete);
        ASSERT_GT(whole.size(), 0u);

        int killed = 0;
        for (const bool hadOutput : {false, true}) {
            for (const double point : killPoints) {
                SCOPED_TRACE((hadOutput ? "OUTPUT existed, killed at " : "no OUTPUT, killed at ") +
                             std::to_string(point));
                if (hadOutput) std::ofstream(output, std::ios::binary) << oldContent;
                const std::set<std::string> before = Entries(folder.path());
                const auto bytes = static_cast<uintmax_t>(point * static_cast<double>(whole.size()));
                const harness::Result result =
                    harness::RunPluvex({"-q", input.string(), output.string()}, scratch.path(), {}, [&](pid_t pid) {
                        if (KillWhenWritten(pid, folder.path(), before, bytes)) ++killed;
                    });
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
                    EXPECT_EQ(name[0], '.') << "a leftover that could pass for a file: " << name;
                    fs::remove(folder.path() / name);
                }
                fs::remove(output);
            }
        }
        // How often the kill landed before the run ended; a fast disk may finish first.
        RecordProperty(std::string(shape.name) + "_killed", killed);
    }
}

}  // namespace
