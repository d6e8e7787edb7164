// XfmDo driven through the fake host: what it asks of the host, in which order,
// what it writes back, and how it refuses what it cannot process.
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "platform_seam.h"
#include "xfm_exports.h"

namespace {

using fake_host::Call;
using fake_host::Event;
using fake_host::FakeHost;
using Samples = std::vector<int16_t>;
using Sequence = std::vector<std::string>;

// A 14-sample selection whose repair is small enough to derive by hand:
// the run at 2..4 (length 3) gets margin 3, so its start is raised to 3, the
// left anchor is sample 0 and the right anchor sample 8. Both anchors already
// sit at 32766, so both arcs are flat at 32766 (a = 0, c = 32766) over 0..8.
// Sample 9 (20000) is beyond the blend level: (32766 + 2 * 20000 + 1) / 3 = 24255.
// The scan resumes at 10, so the anchor at 8 never starts a run of its own.
const Samples kSelection = {32766, 0, 32767, 32767, 32767, 0, 0, 0, 32766, 20000, 100, -5, 7, 0};
const Samples kRepaired = {32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 32766, 24255, 100, -5, 7, 0};

// The same, lengthened with quiet samples to 40 so that the scan reports the
// positions 16 and 32 (the run's jump ends at 9, below the first multiple).
Samples Lengthened(Samples samples) {
    for (int k = 0; samples.size() < 40; ++k) samples.push_back(static_cast<int16_t>((k * 37) % 2000 - 1000));
    return samples;
}

// Clipped samples around the selection: a read or write at the wrong place
// would pick them up or overwrite them.
const Samples kBefore = {32767, 32767, 32767, 32767, 32767};
const Samples kAfter = {-32768, -32768, -32768, -32768, -32768};
constexpr uint32_t kSelStart = 5;

Samples Concat(const Samples& a, const Samples& b, const Samples& c) {
    Samples all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    return all;
}

// Puts `selection` between kBefore and kAfter and selects it as mono 16-bit.
void HostSelection(FakeHost& host, const Samples& selection) {
    host.SetSamples(Concat(kBefore, selection, kAfter));
    host.SelectMono16(kSelStart, kSelStart + static_cast<uint32_t>(selection.size()) - 1);
}

// Runs XfmDo and checks what holds on every path: the context (and so the
// cancel flag, barring the host's own raise) is only read, every buffer is
// given back, and every message box is modal, ownerless and captioned alike.
int32_t CallXfmDo(FakeHost& host) {
    XfmContext before;
    std::memcpy(&before, &host.context, sizeof before);
    const size_t live = LiveGlobalAllocations();
    const int32_t result = XfmDo(&host.context);
    EXPECT_EQ(std::memcmp(&before, &host.context, sizeof before), 0) << "the context was written";
    EXPECT_EQ(LiveGlobalAllocations(), live) << "a buffer was not freed";
    for (const Call& box : host.CallsOf(Event::kMessageBox)) {
        EXPECT_EQ(box.caption, "Pluvexping");
        EXPECT_EQ(box.style, static_cast<unsigned>(MB_ICONERROR));
        EXPECT_EQ(box.owner, nullptr);
    }
    for (const Call& finish : host.CallsOf(Event::kFinish)) EXPECT_EQ(finish.context, &host.context);
    return result;
}

std::vector<uint32_t> ProgressPositions(const FakeHost& host, uint32_t expectedTotal) {
    std::vector<uint32_t> positions;
    for (const Call& call : host.CallsOf(Event::kProgress)) {
        EXPECT_EQ(call.total, expectedTotal) << "at position " << call.position;
        positions.push_back(call.position);
    }
    return positions;
}

static_assert(std::is_same_v<std::invoke_result_t<XfmReadData, void*, uint32_t, uint32_t>, uint16_t>,
              "the read status is 16 bits wide; wider garbage from the host must not count");

TEST(XfmDo, SuccessfulPassCallsTheHostInOrderAndRewritesOnlyTheSelection) {
    FakeHost host;
    const Samples selection = Lengthened(kSelection);
    HostSelection(host, selection);

    ASSERT_EQ(CallXfmDo(host), 1);

    EXPECT_EQ(host.Sequence(),
              (Sequence{"statusText", "readData", "progress", "progress", "writeData", "finish"}));
    const Call status = host.calls[0];
    EXPECT_EQ(status.text, "Pluvexping Selection");
    EXPECT_EQ(status.number, 0);
    const Call read = host.calls[1];
    EXPECT_EQ(read.byteOffset, 2 * kSelStart);
    EXPECT_EQ(read.byteCount, 2 * selection.size());
    EXPECT_TRUE(read.inRange);
    EXPECT_EQ(ProgressPositions(host, 40), (std::vector<uint32_t>{16, 32}));
    const Call write = host.calls[4];
    EXPECT_EQ(write.buffer, read.buffer);
    EXPECT_EQ(write.byteOffset, read.byteOffset);
    EXPECT_EQ(write.byteCount, read.byteCount);
    EXPECT_EQ(host.allocationRequests, (std::vector<size_t>{2 * selection.size()}));

    EXPECT_EQ(host.Samples(), Concat(kBefore, Lengthened(kRepaired), kAfter));
}

TEST(XfmDo, ProgressReportsTheScanPositionsAgainstTheSampleCount) {
    // Run at 9..11: margin 3, the jump lands on 16. Run at 44..47 reaches the
    // end: pulled back to nothing, the jump lands on 48 = n and is reported.
    // 32 is reached by the quiet samples in between.
    Samples selection(48, 0);
    for (size_t k : {9u, 10u, 11u, 44u, 45u, 46u, 47u}) selection[k] = 32767;
    FakeHost host;
    HostSelection(host, selection);

    ASSERT_EQ(CallXfmDo(host), 1);
    EXPECT_EQ(ProgressPositions(host, 48), (std::vector<uint32_t>{16, 32, 48}));
}

TEST(XfmDo, NullOptionalServicesAreSkipped) {
    const Sequence all = {"statusText", "readData", "progress", "progress", "writeData", "finish"};
    for (int present = 0; present < 8; ++present) {
        const bool progress = (present & 1) != 0, status = (present & 2) != 0, finish = (present & 4) != 0;
        SCOPED_TRACE("progress " + std::to_string(progress) + ", statusText " + std::to_string(status) +
                     ", finish " + std::to_string(finish));
        FakeHost host;
        HostSelection(host, Lengthened(kSelection));
        host.SetOptionalServices(progress, status, finish);

        ASSERT_EQ(CallXfmDo(host), 1);

        Sequence expected;
        for (const std::string& name : all)
            if ((name != "progress" || progress) && (name != "statusText" || status) && (name != "finish" || finish))
                expected.push_back(name);
        EXPECT_EQ(host.Sequence(), expected);
        EXPECT_EQ(host.Samples(), Concat(kBefore, Lengthened(kRepaired), kAfter));
    }
}

TEST(XfmDo, CancelWritesNothingButStillFinishes) {
    struct Case {
        const char* name;
        Samples selection;
        bool raisedBefore;
        uint32_t raisedAtProgressCall;
        bool optionalServices;
        Sequence sequence;
        std::vector<uint32_t> progress;
    };
    const std::vector<Case> cases = {
        {"before the call: the pass stops at 16", Lengthened(kSelection), true, 0, true,
         {"statusText", "readData", "progress", "finish"}, {16}},
        {"before the call, selection shorter than 16: the pass runs out", kSelection, true, 0, true,
         {"statusText", "readData", "finish"}, {}},
        {"before the call, no optional services", Lengthened(kSelection), true, 0, false, {"readData"}, {}},
        {"before the call, one sample", {32767}, true, 0, true, {"statusText", "readData", "finish"}, {}},
        {"at the first progress call", Lengthened(kSelection), false, 1, true,
         {"statusText", "readData", "progress", "finish"}, {16}},
        {"at the last progress call", Lengthened(kSelection), false, 2, true,
         {"statusText", "readData", "progress", "progress", "finish"}, {16, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        HostSelection(host, c.selection);
        host.SetOptionalServices(c.optionalServices, c.optionalServices, c.optionalServices);
        host.cancelFlag = c.raisedBefore ? 1 : 0;
        host.cancelAtProgressCall = c.raisedAtProgressCall;
        const Samples original = host.Samples();

        EXPECT_EQ(CallXfmDo(host), 1);
        EXPECT_EQ(host.Sequence(), c.sequence);
        EXPECT_EQ(ProgressPositions(host, static_cast<uint32_t>(c.selection.size())), c.progress);
        // The run at the start was rebuilt in the buffer; none of it reaches the host.
        EXPECT_EQ(host.Samples(), original);
    }
}

TEST(XfmDo, OneAndTwoSampleSelectionsAreWrittenBackUnchanged) {
    const std::vector<Samples> selections = {{32767}, {-32768}, {32767, 32767}, {-32768, 32700}, {0, 1}};
    for (const Samples& selection : selections) {
        SCOPED_TRACE(testing::PrintToString(selection));
        FakeHost host;
        HostSelection(host, selection);
        const Samples original = host.Samples();

        EXPECT_EQ(CallXfmDo(host), 1);
        EXPECT_EQ(host.Sequence(), (Sequence{"statusText", "readData", "writeData", "finish"}));
        const Call write = host.CallsOf(Event::kWriteData).at(0);
        EXPECT_EQ(write.byteOffset, 2 * kSelStart);
        EXPECT_EQ(write.byteCount, 2 * selection.size());
        EXPECT_EQ(host.Samples(), original);
    }
}

// Every way XfmDo refuses: one message, result 0, the host's waveform untouched.
TEST(XfmDo, FailuresShowOneMessageAndReturnZero) {
    const Sequence kNone = {"messageBox"};
    const Sequence kAfterRead = {"statusText", "readData", "messageBox", "finish"};
    constexpr const char* kWidth = "Can only handle 16-bit data.";
    constexpr const char* kRead = "Can't read data.";
    constexpr const char* kStereo = "Not yet implemented for stereo data.";
    constexpr const char* kBackwards = "Selection ends before it starts.";
    constexpr const char* kTooLarge = "Selection is too large.";
    constexpr const char* kFrame = "Can only handle 2-byte mono frames.";
    constexpr size_t kSelectionBytes = 2 * 14;

    struct Case {
        const char* name;
        void (*arrange)(FakeHost&);
        const char* message;
        Sequence sequence;
        std::vector<size_t> allocations;
        uint32_t readOffset = 0;  // checked when the sequence reads
        uint32_t readCount = 0;
    };
    const std::vector<Case> cases = {
        {"8-bit", [](FakeHost& h) { h.context.bitsPerSample = 8; h.context.frameBytes = 1; }, kWidth, kNone, {}},
        {"24-bit", [](FakeHost& h) { h.context.bitsPerSample = 24; h.context.frameBytes = 3; }, kWidth, kNone, {}},
        {"32-bit", [](FakeHost& h) { h.context.bitsPerSample = 32; h.context.frameBytes = 4; }, kWidth, kNone, {}},
        {"8-bit stereo: the width is refused first",
         [](FakeHost& h) { h.context.bitsPerSample = 8; h.context.channels = 2; }, kWidth, kNone, {}},
        {"no memory", [](FakeHost& h) { h.failAllocations = true; }, "No memory.", kNone, {kSelectionBytes}},
        {"largest byte count that fits is attempted",
         [](FakeHost& h) { h.SelectMono16(0, 0x7FFFFFFE); h.failAllocations = true; }, "No memory.", kNone,
         {0xFFFFFFFE}},
        {"read status 1", [](FakeHost& h) { h.readStatus = 1; }, kRead, kAfterRead, {kSelectionBytes}, 10, 28},
        {"read status 0x0100", [](FakeHost& h) { h.readStatus = 0x0100; }, kRead, kAfterRead, {kSelectionBytes}, 10,
         28},
        {"read status 0x8000", [](FakeHost& h) { h.readStatus = 0x8000; }, kRead, kAfterRead, {kSelectionBytes}, 10,
         28},
        {"read status 0xFFFF", [](FakeHost& h) { h.readStatus = 0xFFFF; }, kRead, kAfterRead, {kSelectionBytes}, 10,
         28},
        {"read failure on stereo data: only the read is reported",
         [](FakeHost& h) { h.readStatus = 7; h.context.channels = 2; h.context.frameBytes = 4; }, kRead, kAfterRead,
         {2 * kSelectionBytes}, 20, 56},
        {"largest byte offset that fits is read",
         [](FakeHost& h) { h.SelectMono16(0x7FFFFFFF, 0x7FFFFFFF); h.readStatus = 1; }, kRead, kAfterRead, {2},
         0xFFFFFFFE, 2},
        {"stereo 16-bit is read, then refused",
         [](FakeHost& h) { h.context.channels = 2; h.context.frameBytes = 4; h.context.selStart = 1; h.context.selEnd = 4; },
         kStereo, kAfterRead, {16}, 4, 16},
        {"selEnd before selStart", [](FakeHost& h) { h.SelectMono16(6, 5); }, kBackwards, kNone, {}},
        {"2^32 samples", [](FakeHost& h) { h.SelectMono16(0, 0xFFFFFFFF); }, kTooLarge, kNone, {}},
        {"mono byte count past 32 bits", [](FakeHost& h) { h.SelectMono16(0, 0x7FFFFFFF); }, kTooLarge, kNone, {}},
        {"stereo byte count past 32 bits",
         [](FakeHost& h) { h.SelectMono16(0, 0x3FFFFFFF); h.context.channels = 2; h.context.frameBytes = 4; },
         kTooLarge, kNone, {}},
        {"byte offset past 32 bits", [](FakeHost& h) { h.SelectMono16(0x80000000, 0x80000000); }, kTooLarge, kNone,
         {}},
        {"mono frameBytes 1", [](FakeHost& h) { h.context.frameBytes = 1; }, kFrame, kNone, {}},
        {"mono frameBytes 4", [](FakeHost& h) { h.context.frameBytes = 4; }, kFrame, kNone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        HostSelection(host, kSelection);
        c.arrange(host);
        const Samples original = host.Samples();

        EXPECT_EQ(CallXfmDo(host), 0);
        EXPECT_EQ(host.Sequence(), c.sequence);
        const std::vector<Call> boxes = host.CallsOf(Event::kMessageBox);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.message);
        EXPECT_EQ(host.allocationRequests, c.allocations);
        for (const Call& read : host.CallsOf(Event::kReadData)) {
            EXPECT_EQ(read.byteOffset, c.readOffset);
            EXPECT_EQ(read.byteCount, c.readCount);
        }
        for (const Call& status : host.CallsOf(Event::kStatusText)) EXPECT_EQ(status.text, "Pluvexping Selection");
        EXPECT_EQ(host.Samples(), original);
    }
}

TEST(XfmDo, RepeatedCallsAreIndependent) {
    // No state survives a call: a refused call leaves nothing behind for the next.
    FakeHost host;
    HostSelection(host, kSelection);
    host.context.bitsPerSample = 8;
    EXPECT_EQ(CallXfmDo(host), 0);
    host.context.bitsPerSample = 16;
    EXPECT_EQ(CallXfmDo(host), 1);
    EXPECT_EQ(host.Samples(), Concat(kBefore, kRepaired, kAfter));
}

}  // namespace
