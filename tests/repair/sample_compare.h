// Buffer comparison that names the case and the first index that differs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

inline ::testing::AssertionResult SamplesEqual(const std::string& name, const std::vector<int16_t>& expected,
                                               const std::vector<int16_t>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << name << ": sizes differ, " << expected.size() << " vs " << actual.size();
    for (size_t k = 0; k < expected.size(); ++k) {
        if (expected[k] != actual[k])
            return ::testing::AssertionFailure() << name << ": first difference at index " << k << ", expected "
                                                 << expected[k] << ", got " << actual[k];
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult PositionsEqual(const std::string& name, const std::vector<uint32_t>& expected,
                                                 const std::vector<uint32_t>& actual) {
    size_t common = expected.size() < actual.size() ? expected.size() : actual.size();
    for (size_t k = 0; k < common; ++k) {
        if (expected[k] != actual[k])
            return ::testing::AssertionFailure() << name << ": progress call " << k << " expected position "
                                                 << expected[k] << ", got " << actual[k];
    }
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << name << ": " << expected.size() << " progress calls expected, got "
                                             << actual.size();
    return ::testing::AssertionSuccess();
}
