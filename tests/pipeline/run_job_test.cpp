// The driver reads INPUT once per pass, whatever the channel count and mode:
// the block source's own count of frames handed out per pass, and the bytes
// the process read (the kernel's count), against the file's size.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "modes/exact.h"
#include "modes/restore.h"
#include "run_job.h"

namespace {

// Bytes this process has read through read(2) and its kin so far.
uint64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

std::string Clipped(int channels, sf_count_t frames) {
    char name[] = "/tmp/pluvex-run-job-XXXXXX.wav";
    const int fd = mkstemps(name, 4);
    EXPECT_GE(fd, 0);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    std::vector<short> samples(static_cast<size_t>(frames * channels));
    for (size_t k = 0; k < samples.size(); ++k) {
        const double t = static_cast<double>(k / static_cast<size_t>(channels));
        const double v = 1.5 * 32768 * std::sin(t / (9.0 + static_cast<double>(k % static_cast<size_t>(channels))));
        samples[k] = static_cast<short>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);
    return name;
}

TEST(RunJob, EveryPassReadsEveryFrameOnce) {
    constexpr sf_count_t kFrames = 200'000;
    pluvex::WorkPool pool(4);
    const struct {
        const char* name;
        pluvex::ModeKind mode;
        bool levelGiven;
        size_t passes;  // the study passes and the write pass
    } modes[] = {{"exact", pluvex::ModeKind::kExact, false, 2},
                 {"restore", pluvex::ModeKind::kRestore, false, 3},
                 {"restore, level given", pluvex::ModeKind::kRestore, true, 2}};
    for (int channels : {1, 2, 6, 9}) {
        const std::string path = Clipped(channels, kFrames);
        std::ifstream sized(path, std::ios::binary | std::ios::ate);
        const auto size = static_cast<uint64_t>(sized.tellg());
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(channels) + " channels");
            pluvex::Job job;
            job.input = path;
            job.dryRun = true;
            job.mode = m.mode;
            job.restore.levelGiven = m.levelGiven;
            job.restore.level = 0.99;
            // Reads do not depend on how closely frames are solved: the
            // quickest configuration keeps this half-clipped file cheap.
            job.restore.quality = restore::Quality::kFast;
            const uint64_t before = BytesRead();
            const pluvex::Outcome outcome = pluvex::RunJob(
                job, m.mode == pluvex::ModeKind::kExact ? pluvex::ExactMode() : pluvex::RestoreMode(), pool);
            const uint64_t read = BytesRead() - before;
            ASSERT_EQ(outcome.status, pluvex::kExitDone) << outcome.reason;
            EXPECT_EQ(outcome.framesRead, std::vector<uint64_t>(m.passes, kFrames));
            EXPECT_GE(read, m.passes * size);
            // Beyond the passes only the header, scanned beside libsndfile
            // (and this test's own look at /proc): some tens of KiB, where one
            // pass more would be the whole file again.
            EXPECT_LE(read, m.passes * size + 131072) << read << " bytes read of " << size;
        }
        std::remove(path.c_str());
    }
}

}  // namespace
