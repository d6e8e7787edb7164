// An interrupt at any moment of a run, the commit included: afterwards each
// file is either untouched and not reported, or replaced, with its labels, and
// reported written; the exit status is 130 exactly when some file was left
// untouched. Once the commit has begun it is finished.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_pluvex.h"
#include "sine_file.h"

namespace {

namespace fs = std::filesystem;

unsigned HuntScale() {
    const char* scale = std::getenv("PLUVEX_HUNT_SCALE");
    const long value = scale != nullptr ? std::strtol(scale, nullptr, 10) : 1;
    return value > 0 ? static_cast<unsigned>(value) : 1;
}

void Preload(const char* library) {
    setenv("LD_PRELOAD", library, 1);
    // A sanitizer build would refuse a preloaded library ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
}

struct Take {
    fs::path audio, labels;
    std::string before, repaired, repairedLabels;
};

// Files of a batch, each with what a clean run makes of it.
class Takes {
public:
    void Make() {
        ASSERT_FALSE(folder_.path().empty());
        for (int k = 0; k < 2; ++k) {
            Take take;
            take.audio = folder_.path() / ("take" + std::to_string(k) + ".wav");
            take.labels = folder_.path() / ("take" + std::to_string(k) + ".txt");
            take.before = WrittenSine(take.audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 400000 + 1000 * k, 40000);
            const fs::path clean = folder_.path() / "clean.wav", cleanLabels = folder_.path() / "clean.txt";
            const harness::Result run = harness::RunPluvex(
                {"-q", "--quality", "fast", "--labels", cleanLabels.string(), take.audio.string(), clean.string()},
                scratch_.path());
            ASSERT_EQ(run.status, 0) << run.err;
            take.repaired = harness::Slurp(clean);
            take.repairedLabels = harness::Slurp(cleanLabels);
            fs::remove(clean);
            fs::remove(cleanLabels);
            takes_.push_back(take);
        }
    }

    // Puts every take back as it was.
    void Reset() {
        for (const Take& take : takes_) {
            std::ofstream(take.audio, std::ios::binary) << take.before;
            fs::remove(take.labels);
        }
    }

    // The invariant, for a run of `takes` (the first `count`) that ended with
    // `result`.
    void Check(const harness::Result& result, size_t count) {
        bool anyUntouched = false;
        for (size_t k = 0; k < count; ++k) {
            const Take& take = takes_[k];
            SCOPED_TRACE(take.audio.filename().string());
            const std::string now = harness::Slurp(take.audio);
            const bool reported = result.err.find("wrote " + take.audio.string()) != std::string::npos;
            if (now == take.before) {
                anyUntouched = true;
                EXPECT_FALSE(reported) << "reported written, yet untouched: " << result.err;
                EXPECT_FALSE(fs::exists(take.labels)) << "labels without their audio";
            } else {
                EXPECT_TRUE(now == take.repaired) << "neither the old file nor the repaired one";
                EXPECT_TRUE(reported) << "replaced, yet not reported written: " << result.err;
                EXPECT_EQ(harness::Slurp(take.labels), take.repairedLabels);
            }
        }
        EXPECT_EQ(result.status, anyUntouched ? 130 : 0) << result.err;
        for (const auto& entry : fs::directory_iterator(folder_.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.rfind(".pluvex-", 0), std::string::npos) << "left behind: " << name;
        }
    }

    // In place: one file named as INPUT and OUTPUT, or `count` files with -i.
    std::vector<std::string> Arguments(size_t count, bool option = true) const {
        // The quickest restoration: what is tested is the commit, not the solve.
        if (count == 1 && !option) {
            return {"--quality", "fast", "--labels", takes_[0].labels.string(), takes_[0].audio.string(),
                    takes_[0].audio.string()};
        }
        std::vector<std::string> args{"-j", "1", "--quality", "fast", "--labels", folder_.path().string(), "-i"};
        for (size_t k = 0; k < count; ++k) args.push_back(takes_[k].audio.string());
        return args;
    }

    const fs::path& Scratch() const { return scratch_.path(); }
    const Take& operator[](size_t k) const { return takes_[k]; }

private:
    harness::Folder folder_, scratch_;
    std::vector<Take> takes_;
};

// The interrupt arrives while the commit is under way (held there by a slow
// rename): the file is put in place and reported written. One file alone ends
// with 0; in a batch, the files not yet begun are left and the status is 130.
TEST(Interrupt, DuringTheCommitTheFileIsWrittenAndReported) {
    Takes takes;
    takes.Make();
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path mark = takes.Scratch() / "committing";
    const struct {
        const char* name;
        size_t count;
        bool option;
    } cases[] = {{"IN IN", 1, false}, {"-i IN", 1, true}, {"-i IN1 IN2", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t count = c.count;
        takes.Reset();
        fs::remove(mark);
        const harness::Result result = harness::RunPluvex(
            takes.Arguments(count, c.option), takes.Scratch(), {},
            [&](pid_t pid) {
                while (!fs::exists(mark) && !harness::Exited(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                kill(pid, SIGINT);
            },
            [&] {
                Preload(PLUVEX_SLOW_COMMIT);
                setenv("PLUVEX_TEST_COMMIT_MARK", mark.c_str(), 1);
                setenv("PLUVEX_TEST_COMMIT_DELAY_MS", "100", 1);
            });
        takes.Check(result, count);
        EXPECT_NE(harness::Slurp(takes[0].audio), takes[0].before) << "the first file's commit was undone";
        if (count == 2) {
            EXPECT_EQ(result.status, 130);
        }
    }
}

// Interrupts at random moments from the start to past the end of a run.
TEST(Interrupt, AtAnyMomentEachFileIsWholeOrUntouchedAndSaysWhich) {
    Takes takes;
    takes.Make();
    if (::testing::Test::HasFatalFailure()) return;
    // The clean run's length sets the range.
    const auto start = std::chrono::steady_clock::now();
    takes.Reset();
    ASSERT_EQ(harness::RunPluvex(takes.Arguments(2), takes.Scratch()).status, 0);
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 random(77);
    const int cases = 12 * static_cast<int>(HuntScale());
    for (int k = 0; k < cases; ++k) {
        const size_t count = 1 + static_cast<size_t>(random() % 2);
        const bool option = random() % 2 == 0;
        const auto range = static_cast<unsigned>(length.count() * 12 / 10 + 1);
        const auto delay = std::chrono::microseconds(random() % range);
        SCOPED_TRACE(std::to_string(count) + " file(s)" + (option ? " with -i" : "") + ", interrupted after " +
                     std::to_string(delay.count()) + " us");
        takes.Reset();
        const harness::Result result =
            harness::RunPluvex(takes.Arguments(count, option), takes.Scratch(), {}, [&](pid_t pid) {
                std::this_thread::sleep_for(delay);
                kill(pid, SIGINT);
            });
        takes.Check(result, count);
    }
    ::testing::Test::RecordProperty("cases", cases);
}

}  // namespace
