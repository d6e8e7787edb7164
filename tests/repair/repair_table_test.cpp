// Small buffers whose results are worked out by hand. Unless a case says
// otherwise the background is silence, so both anchors are 0 and each half is
// 32766 * (1 - (x - m)^2 / h^2) with h = m - L, truncated toward zero; the
// fractional parts are far from integers, so at these indices the expanded
// form's rounding cannot move a result, and only the anchors (exact 0 or an
// integer) need the rounding checked, noted where it matters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clip_repair.h"
#include "progress_recorder.h"
#include "reference_repair.h"
#include "sample_compare.h"

namespace {

struct Span {
    uint32_t first;
    uint32_t count;
    int16_t value;
};

struct Sample {
    uint32_t index;
    int16_t value;
};

struct Case {
    const char* name;
    uint32_t n;
    std::vector<Span> input;        // over a silent background
    std::vector<Sample> rewritten;  // every sample whose value changes
    std::vector<uint32_t> positions;
};

// The shape of a run of three at 6..8 with silent anchors at 3 and 12
// (m = 7.5, h = 4.5): 32766 * (1 - {12.25, 6.25, 2.25, 0.25} / 20.25).
const std::vector<Sample> kRunOfThreeAt6 = {{4, 12944}, {5, 22653}, {6, 29125},  {7, 32361},
                                            {8, 32361}, {9, 29125}, {10, 22653}, {11, 12944}};

std::vector<Sample> With(std::vector<Sample> base, const std::vector<Sample>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

const Case kCases[] = {
    // Nothing is examined below three samples, however clipped.
    {"empty", 0, {}, {}, {}},
    {"one clipped sample", 1, {{0, 1, 32767}}, {}, {}},
    {"two clipped samples", 2, {{0, 2, -32768}}, {}, {}},

    // Margins: the run length picks g before any clamp.
    // r=1: L=4, R=9, m=6.5, h=2.5: 32766 * (1 - {2.25, 0.25} / 6.25).
    {"run of 1, margin 2", 17, {{6, 1, 32767}}, {{5, 20970}, {6, 31455}, {7, 31455}, {8, 20970}}, {16}},
    // r=2: L=4, R=10, m=7, h=3: i+f even, so the centre sample reaches the peak exactly.
    {"run of 2, margin 2", 20, {{6, 2, 32767}}, {{5, 18203}, {6, 29125}, {7, 32766}, {8, 29125}, {9, 18203}}, {16}},
    {"run of 3, margin 3", 20, {{6, 3, 32750}}, kRunOfThreeAt6, {16}},
    // r=5: L=3, R=14, m=8.5, h=5.5.
    {"run of 5, margin 3",
     24,
     {{6, 5, 32750}},
     {{4, 10831}, {5, 19497}, {6, 25996}, {7, 30328}, {8, 32495}, {9, 32495}, {10, 30328}, {11, 25996}, {12, 19497},
      {13, 10831}},
     {16}},
    // r=6: L=4, R=18, m=11, h=7. The jump goes from 8 to 19, past 16.
    {"run of 6, margin 4",
     24,
     {{8, 6, 32740}},
     {{5, 8693},   {6, 16048},  {7, 22066},  {8, 26747},  {9, 30091},  {10, 32097}, {11, 32766},
      {12, 32097}, {13, 30091}, {14, 26747}, {15, 22066}, {16, 16048}, {17, 8693}},
     {}},

    // The start of the buffer.
    {"clipped only at 0 and 1: never found", 12, {{0, 2, 32767}}, {}, {}},
    // Found at 2 with r=1, g=2: L=0, R=5, m=2.5; sample 1 is part of the left half.
    {"run 1..2 found from index 2", 12, {{1, 2, 32767}}, {{1, 20970}, {2, 31455}, {3, 31455}, {4, 20970}}, {}},
    // Found at 2 with r=4, g=3: i raised to 3, L=0, R=9, m=4.5 (the run-of-three shape shifted by 3).
    {"run 1..5 found from index 2, raised to margin 3",
     16,
     {{1, 5, 32740}},
     {{1, 12944}, {2, 22653}, {3, 29125}, {4, 32361}, {5, 32361}, {6, 29125}, {7, 22653}, {8, 12944}},
     {}},
    // Same run, but only sample 2 confirms: the test starts at the raised i=3.
    {"confirmation tested from the raised start", 16, {{2, 1, 32740}, {3, 3, 32710}}, {}, {}},
    // r=6 from 2, g=4: i raised to 4, L=0, R=12, m=6, h=6: 32766 * (1 - {25, 16, 9, 4, 1, 0} / 36).
    {"start 2, margin 4",
     20,
     {{2, 6, 32767}},
     {{1, 10011},
      {2, 18203},
      {3, 24574},
      {4, 29125},
      {5, 31855},
      {6, 32766},
      {7, 31855},
      {8, 29125},
      {9, 24574},
      {10, 18203},
      {11, 10011}},
     {16}},
    // r=6 from 3, g=4: i raised to 4, L=0, R=13, m=6.5, h=6.5.
    {"start 3, margin 4",
     20,
     {{3, 6, 32767}},
     {{1, 9306}, {2, 17061}, {3, 23265}, {4, 27918}, {5, 31021}, {6, 32572}, {7, 32572}, {8, 31021}, {9, 27918},
      {10, 23265}, {11, 17061}, {12, 9306}},
     {16}},
    {"start 3, margin 3",
     16,
     {{3, 3, 32767}},
     {{1, 12944}, {2, 22653}, {3, 29125}, {4, 32361}, {5, 32361}, {6, 29125}, {7, 22653}, {8, 12944}},
     {}},
    // g=2 at 3: L=1, so sample 0 is a blend sample. Arc at 0: 32766 * (1 - 12.25 / 6.25),
    // truncated -31455; (-31455 + 2 * 20000 + 1) / 3 = 2848.
    {"start 3, margin 2, blend at 0",
     12,
     {{0, 1, 20000}, {3, 1, 32767}},
     {{0, 2848}, {2, 20970}, {3, 31455}, {4, 31455}, {5, 20970}},
     {}},

    // The end of the buffer: r=5, g=3 at 27..31 of 32; f clamped from 32 to 28, R=31, m=27.5,
    // and only 27..28 is tested. Right arc from 32710 (it evaluates to 32710.000000000004):
    // 32766 - 56 * {0.25, 2.25, 6.25} / 12.25. The position is n.
    {"end clamp, confirming sample inside",
     32,
     {{27, 1, 32740}, {28, 4, 32710}},
     {{25, 16048}, {26, 26747}, {27, 32097}, {28, 32764}, {29, 32755}, {30, 32737}},
     {16, 32}},
    // The clamped f itself (28) is inside the tested range.
    {"end clamp, confirming sample on the clamped f",
     32,
     {{27, 1, 32710}, {28, 1, 32740}, {29, 3, 32710}},
     {{25, 16048}, {26, 26747}, {27, 32097}, {28, 32764}, {29, 32755}, {30, 32737}},
     {16, 32}},
    {"end clamp, confirming sample after the clamped f", 32, {{27, 3, 32710}, {30, 1, 32740}, {31, 1, 32710}}, {}, {16, 32}},
    {"run starting at n-g-1: f clamped below i", 32, {{28, 4, 32767}}, {}, {16, 32}},

    // Unconfirmed runs still jump: the lone peak at 9 is the previous R+1 and never examined ...
    {"unconfirmed run hides R+1", 20, {{4, 2, 32720}, {9, 1, 32767}}, {}, {16}},
    // ... while one at R+2 is found (L=8, R=13, m=10.5).
    {"unconfirmed run, next run at R+2",
     20,
     {{4, 2, 32720}, {10, 1, 32767}},
     {{9, 20970}, {10, 31455}, {11, 31455}, {12, 20970}},
     {16}},
    // 12..13 unconfirmed: the jump lands on 17, so 16 is never reported.
    {"unconfirmed run skips a position", 40, {{12, 2, 32710}}, {}, {32}},

    // Blend level. Arc value at L-1 and R+1: 32766 * (1 - 30.25 / 20.25), truncated -16180;
    // (-16180 + 21802 + 1) / 3 = 1874, and for the negative run (16180 - 21802 + 1) / 3 = -1873
    // (the +1 makes the two signs differ).
    {"10900 not blended, 10901 blended",
     20,
     {{2, 1, 10900}, {6, 3, 32750}, {13, 1, 10901}},
     With(kRunOfThreeAt6, {{13, 1874}}),
     {16}},
    {"-10901 blended, -10900 not blended",
     20,
     {{2, 1, -10901}, {6, 3, -32750}, {13, 1, -10900}},
     {{2, -1873},
      {4, -12944},
      {5, -22653},
      {6, -29125},
      {7, -32361},
      {8, -32361},
      {9, -29125},
      {10, -22653},
      {11, -12944}},
     {16}},

    // Anchors at and beyond the peak (L=1 lies before the scan, R=10 after the jump).
    // a = 0 on the left gives a flat 32766; a > 0 on the right is limited to 32766.
    // Blends: (32766 + 40001) / 3 = 24255 and (32766 + 60001) / 3 = 30922.
    {"anchors 32766 and 32767",
     16,
     {{0, 1, 20000}, {1, 1, 32766}, {4, 3, 32750}, {10, 1, 32767}, {11, 1, 30000}},
     {{0, 24255}, {2, 32766}, {3, 32766}, {4, 32766}, {5, 32766}, {6, 32766}, {7, 32766}, {8, 32766}, {9, 32766},
      {10, 32766}, {11, 30922}},
     {}},
    // (-32766 - 40000 + 1) / 3 = -24255.
    {"anchors -32767 and -32768",
     16,
     {{0, 1, -20000}, {1, 1, -32767}, {4, 3, -32750}, {10, 1, -32768}},
     {{0, -24255}, {1, -32766}, {2, -32766}, {3, -32766}, {4, -32766}, {5, -32766}, {6, -32766}, {7, -32766},
      {8, -32766}, {9, -32766}, {10, -32766}},
     {}},
    {"anchors at -32766",
     16,
     {{1, 1, -32766}, {4, 3, -32750}, {10, 1, -32766}},
     {{2, -32766}, {3, -32766}, {4, -32766}, {5, -32766}, {6, -32766}, {7, -32766}, {8, -32766}, {9, -32766}},
     {}},
    // Right anchor 20003 evaluates to 20002.999999999993 and is stored one step nearer zero.
    // Right half: 32766 - 12763 * {0.25, 2.25, 6.25, 12.25} / 20.25.
    {"anchor one step nearer zero",
     20,
     {{6, 3, 32750}, {12, 1, 20003}},
     {{4, 12944}, {5, 22653}, {6, 29125}, {7, 32361}, {8, 32608}, {9, 31347}, {10, 28826}, {11, 25045}, {12, 20002}},
     {16}},

    // Runs that meet. First run 6..8 (L=3, R=12, anchor 20000 stays 20000); the second, at
    // 14..15 (L=12, R=18, m=15, h=3), starts from that 20000 and blends sample 11, which the
    // first run set to 25043 (silent in the input, so it would not have been blended):
    // arc at 11 is 32766 - 12766 * 16 / 9, truncated 10070; (10070 + 50086 + 1) / 3 = 20052.
    {"second run sees the first's output",
     40,
     {{6, 3, 32750}, {12, 1, 20000}, {14, 2, 32767}},
     {{4, 12944},
      {5, 22653},
      {6, 29125},
      {7, 32361},
      {8, 32608},
      {9, 31347},
      {10, 28825},
      {11, 20052},
      {13, 27092},
      {14, 31347},
      {15, 32766},
      {16, 29125},
      {17, 18203}},
     {32}},
    // Positive 5..6 (L=3, R=9, m=6) takes its right anchor from the negative run: -32750,
    // which evaluates to -32749.99999999999 and is stored as -32749. The scan resumes at 11
    // and finds the negative run there (L=9 from -32749, R=15, m=12).
    {"positive run then negative run",
     24,
     {{5, 2, 32750}, {7, 6, -32750}},
     {{4, 18203},
      {5, 29125},
      {6, 32766},
      {7, 25486},
      {8, 3647},
      {9, -32749},
      {10, -32758},
      {11, -32764},
      {12, -32766},
      {13, -29125},
      {14, -18203}},
     {16}},
    // The negative run ends before 11 and is never found; its samples are the positive run's.
    {"negative run ending before R+2",
     24,
     {{5, 2, 32750}, {7, 3, -32750}},
     {{4, 18203}, {5, 29125}, {6, 32766}, {7, 25486}, {8, 3647}, {9, -32749}},
     {16}},
};

std::vector<int16_t> Build(uint32_t n, const std::vector<Span>& spans) {
    std::vector<int16_t> s(n, 0);
    for (const Span& span : spans)
        for (uint32_t k = 0; k < span.count; ++k) s[span.first + k] = span.value;
    return s;
}

TEST(RepairTable, HandDerivedCases) {
    for (const Case& c : kCases) {
        std::vector<int16_t> input = Build(c.n, c.input);
        std::vector<int16_t> expected = input;
        for (const Sample& s : c.rewritten) expected[s.index] = s.value;

        std::vector<int16_t> got = input;
        ProgressRecorder recorder;
        RepairClippedPeaks(got.data(), c.n, recorder.Step());
        EXPECT_TRUE(SamplesEqual(c.name, expected, got));
        EXPECT_TRUE(PositionsEqual(c.name, c.positions, recorder.positions));

        // The reference is held to the same hand values, since fuzzers trust it.
        std::vector<int16_t> ref = input;
        reference::Result refResult = reference::Repair(ref);
        EXPECT_TRUE(SamplesEqual(std::string("reference: ") + c.name, expected, ref));
        EXPECT_TRUE(PositionsEqual(std::string("reference: ") + c.name, c.positions, refResult.positions));
    }
}

}  // namespace
