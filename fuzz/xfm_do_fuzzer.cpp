// XfmDo on arbitrary contexts, through the fake host. Whatever it is given it
// must return 0 or 1, give back every block it allocates, transfer only
// frameBytes x n bytes at frameBytes x selStart, keep the host's services in
// their order, and on success leave the host holding exactly the repaired
// selection (or, cancelled, its waveform untouched).
//
// Input layout (little-endian):
//   byte 0      services and hazards: bit 0 progress, 1 statusText, 2 finish
//               present; 3 cancel raised before the call; 4 the allocation
//               fails; 5 selection bounds raw rather than placed on the
//               waveform; 6 readData fails; 7 raw format fields
//   bytes 1-6   with bit 7: channels, bitsPerSample, frameBytes (else mono,
//               16-bit, 2-byte frames)
//   bytes 7-8   the host cancels while answering this progress call (1-based)
//   bytes 9-16  selStart and selEnd (raw, or reduced to the waveform)
//   bytes 17-18 readData's status with bit 6 (a zero becomes 1)
//   rest        the waveform, raw bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "fake_host.h"
#include "fuzz_input.h"
#include "platform_seam.h"
#include "reference_repair.h"
#include "xfm_exports.h"

namespace {

using fake_host::Call;
using fake_host::Event;

// Larger selections are refused by the fake allocator, as a host short of
// memory would; the run stays fast and the "No memory." path gets exercised.
constexpr uint64_t kMaxBufferBytes = 16u << 20;

[[noreturn]] void Fault(const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "XfmDo: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

void Expect(bool holds, const char* what, long a = 0, long b = 0) {
    if (!holds) Fault(what, a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const uint32_t flags = in.Take(1);
    const bool hasProgress = flags & 1, hasStatus = flags & 2, hasFinish = flags & 4;
    const bool cancelBefore = flags & 8, failAllocation = flags & 16, rawSelection = flags & 32;
    const bool readFails = flags & 64, rawFormat = flags & 128;

    const auto channels = static_cast<int16_t>(in.Take(2));
    const auto bits = static_cast<int16_t>(in.Take(2));
    const auto frameBytes = static_cast<uint16_t>(in.Take(2));
    const uint32_t cancelAtCall = in.Take(2);
    uint32_t selStart = in.Take(4);
    uint32_t selEnd = in.Take(4);
    uint16_t readStatus = static_cast<uint16_t>(in.Take(2));
    if (readStatus == 0) readStatus = 1;

    fake_host::FakeHost host;
    host.waveform.assign(data + std::min(in.at, size), data + size);
    const uint32_t samples = static_cast<uint32_t>(host.waveform.size() / 2);
    if (!rawSelection) {
        // Mostly inside the waveform, sometimes a sample or two past either end.
        selStart %= samples + 2;
        selEnd = selStart + selEnd % (samples + 2) - 1;
        if (selEnd == UINT32_MAX) selEnd = selStart;
    }
    host.SelectMono16(selStart, selEnd);
    if (rawFormat) {
        host.context.channels = channels;
        host.context.bitsPerSample = bits;
        host.context.frameBytes = frameBytes;
    }
    host.SetOptionalServices(hasProgress, hasStatus, hasFinish);
    host.cancelFlag = cancelBefore ? 1 : 0;
    host.cancelAtProgressCall = cancelAtCall;
    if (readFails) host.readStatus = readStatus;

    const XfmContext& context = host.context;
    const bool selectionOrdered = selEnd >= selStart;
    const uint64_t n = static_cast<uint64_t>(selEnd) - selStart + 1;
    const uint64_t byteCount = context.frameBytes * n;
    const uint64_t byteOffset = static_cast<uint64_t>(context.frameBytes) * selStart;
    host.failAllocations = failAllocation || (selectionOrdered && byteCount > kMaxBufferBytes);

    const std::vector<uint8_t> before = host.waveform;
    const size_t liveBefore = LiveGlobalAllocations();
    const int32_t result = XfmDo(&context);

    Expect(result == 0 || result == 1, "result is neither 0 nor 1", result);
    Expect(LiveGlobalAllocations() == liveBefore, "a block was not given back",
           static_cast<long>(LiveGlobalAllocations()), static_cast<long>(liveBefore));
    Expect(host.allocationRequests.size() <= 1, "more than one allocation",
           static_cast<long>(host.allocationRequests.size()));
    for (size_t bytes : host.allocationRequests)
        Expect(selectionOrdered && bytes == byteCount, "allocation is not frameBytes x n", static_cast<long>(bytes));

    // The services in their order: statusText, readData, progress..., then a
    // message box or writeData, then finish.
    size_t reads = 0, writes = 0, boxes = 0, finishes = 0, statuses = 0;
    int stage = 0;
    for (const Call& call : host.calls) {
        switch (call.event) {
            case Event::kStatusText:
                Expect(stage == 0 && statuses++ == 0, "statusText out of order");
                Expect(call.text == "Pluvexping Selection" && call.number == 0, "statusText arguments");
                break;
            case Event::kReadData:
                Expect(stage == 0 && reads++ == 0, "readData out of order");
                stage = 1;
                break;
            case Event::kProgress:
                Expect(stage == 1, "progress outside the pass");
                Expect(call.total == n, "progress total is not n", static_cast<long>(call.total));
                break;
            case Event::kWriteData:
                Expect(stage == 1 && writes++ == 0, "writeData out of order");
                stage = 2;
                break;
            case Event::kMessageBox:
                Expect(stage != 2 && boxes++ == 0, "more than one message box, or one after writing");
                Expect(call.owner == nullptr && call.caption == "Pluvexping" && call.style == MB_ICONERROR,
                       "message box form");
                break;
            case Event::kFinish:
                Expect(finishes++ == 0 && reads == 1, "finish without a read, or twice");
                Expect(call.context == &context, "finish got another context");
                stage = 3;
                break;
        }
        if (call.event == Event::kReadData || call.event == Event::kWriteData) {
            Expect(call.byteOffset == byteOffset, "transfer offset is not frameBytes x selStart",
                   static_cast<long>(call.byteOffset), static_cast<long>(byteOffset));
            Expect(call.byteCount == byteCount, "transfer size is not frameBytes x n",
                   static_cast<long>(call.byteCount), static_cast<long>(byteCount));
        }
    }
    Expect(finishes == (reads == 1 && hasFinish ? 1u : 0u), "finish missing", static_cast<long>(finishes));
    Expect(statuses == (reads == 1 && hasStatus ? 1u : 0u), "statusText missing", static_cast<long>(statuses));
    if (bits != 16 && rawFormat) Expect(host.calls.size() == 1, "a service was called for non-16-bit data");

    if (result == 0) {
        Expect(boxes == 1, "a failure without its message", static_cast<long>(boxes));
        Expect(writes == 0 && host.waveform == before, "a failure wrote data");
        return 0;
    }
    Expect(boxes == 0, "success with a message box");
    Expect(reads == 1 && context.channels == 1 && context.bitsPerSample == 16 && context.frameBytes == 2,
           "success on a context that should be refused");
    if (host.cancelFlag != 0) {
        Expect(writes == 0 && host.waveform == before, "cancelled yet written back");
    } else {
        Expect(writes == 1, "finished but not written back");
    }

    // What the selection should have become, from the plain reading of the pass.
    std::vector<int16_t> expected(n);
    std::memcpy(expected.data(), before.data() + byteOffset, byteCount);
    reference::Options options;
    if (cancelBefore) {
        options.cancelAtCall = 1;
    } else if (hasProgress) {
        options.cancelAtCall = cancelAtCall;
    }
    const reference::Result repaired = reference::Repair(expected, options);
    if (hasProgress) {
        const std::vector<Call> progress = host.CallsOf(Event::kProgress);
        Expect(progress.size() == repaired.positions.size(), "number of progress calls",
               static_cast<long>(progress.size()), static_cast<long>(repaired.positions.size()));
        for (size_t k = 0; k < progress.size(); ++k)
            Expect(progress[k].position == repaired.positions[k], "progress position", static_cast<long>(k),
                   static_cast<long>(progress[k].position));
    }
    Expect((host.cancelFlag != 0) == (cancelBefore || repaired.cancelled),
           "cancel seen differently from the reference");
    if (host.cancelFlag == 0) {
        std::vector<uint8_t> want = before;
        std::memcpy(want.data() + byteOffset, expected.data(), byteCount);
        for (size_t k = 0; k < want.size(); ++k)
            Expect(host.waveform[k] == want[k], "written waveform differs at byte", static_cast<long>(k),
                   static_cast<long>(host.waveform[k]));
    }
    return 0;
}
