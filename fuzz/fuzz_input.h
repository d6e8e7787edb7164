// Reading a fuzzer's input as little-endian fields: past its end every byte
// reads as zero, so any input, however short, describes a complete case.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    // The next `bytes` bytes (at most 4) as an unsigned little-endian value.
    uint32_t Take(size_t bytes) {
        uint32_t value = 0;
        for (size_t k = 0; k < bytes; ++k, ++at)
            if (at < size) value |= static_cast<uint32_t>(data[at]) << (8 * k);
        return value;
    }
};
