// A file cut short, in every container pluvex reads: it must be refused as
// truncated and left exactly as it was, even when it is repaired in place.
// libsndfile itself reads such a file as a shorter one and would write it back
// with a header to match, so nothing would show that audio had been lost.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_pluvex.h"
#include "sine_file.h"

namespace {

namespace fs = std::filesystem;
using harness::Folder;

constexpr sf_count_t kFrames = 20000;

// A mono 16-bit file of `format`, driven past full scale so that a repair would
// change it.
std::string Written(const fs::path& path, int format) { return WrittenSine(path, format, kFrames, 40000.0); }

TEST(Truncation, AFileCutShortIsRefusedAndLeftAsItWas) {
    const struct {
        const char* name;
        int format;
        // Whether the samples are the file's last bytes, so that cutting one
        // cuts them. FLAC's frames are compressed: only its decoder can tell
        // where they stop.
        bool dataAtEnd;
    } containers[] = {
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"in.wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, true},
        {"in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true},
        {"in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, true},
        {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
        {"in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, true},
        {"in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, true},
        {"in.svx", SF_FORMAT_SVX | SF_FORMAT_PCM_16, true},
        {"in.nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16, true},
        // A VOC file ends with a terminator byte after its samples.
        {"in.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, false},
        {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
    };
    for (const auto& container : containers) {
        Folder scratch, folder;
        const fs::path input = folder.path() / container.name;
        const std::string whole = Written(input, container.format);
        ASSERT_FALSE(whole.empty()) << container.name;

        // The file as written is repaired, so a refusal below is the cut's doing.
        const fs::path output = folder.path() / "out";
        const harness::Result intact = harness::RunPluvex({"-q", input.string(), output.string()}, scratch.path());
        EXPECT_EQ(intact.status, 0) << container.name << ": " << intact.err;
        fs::remove(output);

        std::vector<std::pair<const char*, size_t>> cuts = {{"half", whole.size() / 2}};
        // The data chunk is the last thing libsndfile writes in these.
        if (container.dataAtEnd) cuts.emplace_back("all but the last byte", whole.size() - 1);
        for (const auto& [cut, keep] : cuts) {
            SCOPED_TRACE(std::string(container.name) + ", " + cut);
            const std::string bytes = whole.substr(0, keep);
            std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;

            const harness::Result result =
                harness::RunPluvex({"-q", input.string(), input.string()}, scratch.path());

            EXPECT_EQ(result.status, 1) << result.err;
            const std::string prefix = "pluvex: " + input.string() + ": truncated";
            EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
            EXPECT_TRUE(harness::Slurp(input) == bytes) << "INPUT was rewritten";
            EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
                << "something was left beside INPUT";
        }
    }
}

// The message gives the header's promise and what is there, in bytes.
TEST(Truncation, TheReasonSaysHowMuchIsMissing) {
    Folder scratch, folder;
    const fs::path input = folder.path() / "in.w64";
    const std::string whole = Written(input, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    // 40000 bytes of samples follow a 104-byte header (riff, wave, fmt and the
    // data chunk's own 24 bytes); 10000 of them are cut away.
    ASSERT_EQ(whole.size(), 104u + 2 * kFrames);
    std::ofstream(input, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 10000);

    const harness::Result result = harness::RunPluvex({"-q", input.string(), input.string()}, scratch.path());

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "pluvex: " + input.string() + ": truncated: its header promises 40000 bytes of audio, the file holds 30000\n");
}

}  // namespace
