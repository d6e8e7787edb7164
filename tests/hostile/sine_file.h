// A mono 16-bit file of a slow sine, for the hostile tests that need a real
// file of a given container to cut or to pipe.
#pragma once

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run_pluvex.h"

// Writes `frames` samples of amplitude `amplitude` (past 32767 it is driven
// into clipping, so that a repair would change it) to `path` in `format`, and
// returns the file's bytes.
inline std::string WrittenSine(const std::filesystem::path& path, int format, sf_count_t frames, double amplitude) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return {};
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<int16_t>(
            std::lround(std::clamp(amplitude * std::sin(static_cast<double>(k) / 23.0), -32768.0, 32767.0)));
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);
    return harness::Slurp(path);
}
