#include <gtest/gtest.h>

#include <cstdint>

#include "clip_repair.h"
#include "reference_repair.h"

namespace {

TEST(RunHitsLevel, InclusiveBoundsAndSign) {
    //                         0      1      2       3       4      5
    const int16_t s[] = {32730, 32729, 100, -32729, -32730, 32767};
    struct Case {
        const char* name;
        uint32_t first, last;
        int16_t level;
        bool hit;
    } const cases[] = {
        {"first sample is a hit", 0, 0, 32730, true},
        {"one below the level", 1, 1, 32730, false},
        {"hit on the last index", 1, 5, 32767, true},
        {"last excluded past the hit", 1, 4, 32730, false},
        {"first > last is false even over a hit", 5, 0, 32730, false},
        {"first > last by one", 1, 0, 32730, false},
        {"negative level hit", 2, 4, -32730, true},
        {"negative level missed", 0, 3, -32730, false},
        {"positive samples never hit a negative level", 5, 5, -32730, false},
        {"level 0 is negative: 100 misses", 2, 2, 0, false},
        {"level 0: a negative sample hits", 3, 3, 0, true},
        {"level 1: 100 hits", 2, 2, 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunHitsLevel(s, c.first, c.last, c.level), c.hit) << c.name;
        EXPECT_EQ(reference::HitsLevel(s, c.first, c.last, c.level), c.hit) << "reference: " << c.name;
    }
}

}  // namespace
