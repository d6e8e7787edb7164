// Runs millions of samples into a buffer, where the expanded form's rounding is
// visible. Expected values were evaluated step by step in IEEE double, in the
// written order, outside this code; the exact parabola is given beside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clip_repair.h"
#include "reference_repair.h"
#include "sample_compare.h"

namespace {

constexpr uint32_t kRunStart = 3000000;  // run of three: L = 2999997, R = 3000006, m = 3000001.5
constexpr uint32_t kN = kRunStart + 100;

std::vector<int16_t> DeepRun(int16_t sign, int16_t rightAnchor) {
    std::vector<int16_t> s(kN, 0);
    for (uint32_t k = kRunStart; k < kRunStart + 3; ++k) s[k] = static_cast<int16_t>(sign * 32750);
    s[kRunStart + 6] = rightAnchor;
    return s;
}

TEST(RepairLong, ExpandedFormRoundingThreeMillionIn) {
    std::vector<int16_t> s = DeepRun(1, 0);
    std::vector<int16_t> ref = s;
    RepairClippedPeaks(s.data(), kN, ProgressStep{nullptr, nullptr});
    reference::Repair(ref);
    EXPECT_TRUE(SamplesEqual("three million in", ref, s));

    // c is near 1.5e16 here, so every value is rounded to a multiple of 2 before
    // the truncation. Exact parabola in the comments: it would give 12944, 22653,
    // 29125, 32361 (the same shape as a run of three at index 6).
    const int16_t expected[] = {0,      // 2999997, exact 0
                                12944,  // exact 12944.59
                                22652,  // exact 22653.04
                                29126,  // exact 29125.33
                                32360,  // exact 32361.48
                                32360, 29126, 22652, 12944, 0};
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(s[kRunStart - 3 + k], expected[k]) << "index " << kRunStart - 3 + k;
}

TEST(RepairLong, OppositeFullScaleAnchorSaturates) {
    struct Case {
        const char* name;
        int16_t sign;
        int16_t anchor;
        int16_t saturated;  // the stored anchor
        int16_t wrapped;    // what keeping the low 16 bits would store
    } const cases[] = {
        // Evaluates to -32772.0: below the 16-bit range, whose low 16 bits read 32764.
        {"positive run, right anchor -32768", 1, -32768, -32768, 32764},
        // Evaluates to 32768.0, whose low 16 bits read -32768.
        {"negative run, right anchor 32767", -1, 32767, 32767, -32768},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> s = DeepRun(c.sign, c.anchor);
        std::vector<int16_t> ref = s;
        std::vector<int16_t> wrapped = s;
        RepairClippedPeaks(s.data(), kN, ProgressStep{nullptr, nullptr});
        reference::Repair(ref);
        reference::Options wrap;
        wrap.store = reference::Store::Wrap;
        reference::Repair(wrapped, wrap);

        EXPECT_TRUE(SamplesEqual(c.name, ref, s));
        EXPECT_EQ(s[kRunStart + 6], c.saturated) << c.name;
        EXPECT_EQ(wrapped[kRunStart + 6], c.wrapped) << c.name;
    }
}

}  // namespace
