// The resolution a sample shows: the finest bit its value uses. A stream's
// resolution is the coarser of its format's step and the finest bit any of its
// samples uses, so 16-bit material in a float file is judged in 16-bit steps.
#pragma once

#include <cstdint>
#include <cstring>

namespace restore {

// The exponent of the lowest set bit of a finite, nonzero x: x is a multiple
// of 2^result.
inline int LowestBit(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (biased != 0) mantissa |= uint64_t{1} << 52;
    return (biased == 0 ? -1074 : biased - 1075) + __builtin_ctzll(mantissa);
}

}  // namespace restore
