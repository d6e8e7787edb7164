// Writes the native build's results for the shared parity inputs, for the Wine
// test to compare Pluvex.xfm against: per case NAME.out (the repaired samples,
// 16-bit little-endian) and NAME.progress (each reported position, 32-bit).
//   pluvex_parity_expected OUTDIR
#include <cstdio>
#include <string>
#include <vector>

#include "clip_repair.h"
#include "parity_inputs.h"

namespace {

struct Recorder {
    std::vector<uint32_t> positions;
    uint32_t cancelAt;
};

bool Record(void* context, uint32_t position, uint32_t) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->positions.push_back(position);
    return recorder->cancelAt != 0 && position >= recorder->cancelAt;
}

bool WriteFile(const std::string& path, const void* data, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pluvex_parity_expected OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const parity::Case& c : parity::kCases) {
        std::vector<int16_t> samples = parity::MakeInput(c);
        Recorder recorder{{}, c.cancelAt};
        RepairClippedPeaks(samples.data(), c.n, ProgressStep{Record, &recorder});
        const std::string stem = dir + "/" + c.name;
        if (!WriteFile(stem + ".out", samples.data(), samples.size() * sizeof(int16_t)) ||
            !WriteFile(stem + ".progress", recorder.positions.data(), recorder.positions.size() * sizeof(uint32_t))) {
            std::fprintf(stderr, "pluvex_parity_expected: cannot write %s.*\n", stem.c_str());
            return 1;
        }
    }
    return 0;
}
