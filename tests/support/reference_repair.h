// A second, deliberately plain reading of the clipped-peak repair, for tests and
// fuzzers to compare against. One sample at a time, every double operation in the
// written order, nothing vectorised or shared with the shipped pass.
#pragma once

#include <cstdint>
#include <vector>

namespace reference {

// How a computed value outside the 16-bit range becomes a sample. The shipped
// pass saturates; Wrap keeps only the low 16 bits, to show what saturation fixes.
enum class Store { Saturate, Wrap };

struct Options {
    // Cancel on the k-th progress call (1-based); 0 never cancels.
    uint32_t cancelAtCall = 0;
    // Cancel on the first reported position >= this; 0 never cancels.
    uint32_t cancelFromPosition = 0;
    Store store = Store::Saturate;
};

struct Result {
    std::vector<uint32_t> positions;  // every position reported, the cancelling one included
    bool cancelled = false;
};

// Repairs samples[0 .. n-1] in place and returns what the progress step saw.
Result Repair(int16_t* samples, uint32_t n, const Options& options = {});
Result Repair(std::vector<int16_t>& samples, const Options& options = {});

// The plain answer to "does samples[first .. last] reach level" (inclusive).
bool HitsLevel(const int16_t* samples, uint32_t first, uint32_t last, int16_t level);

}  // namespace reference
