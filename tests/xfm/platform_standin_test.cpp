// The stand-in for the Windows calls the plug-in makes off Windows.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform_seam.h"
#include "xfm_exports.h"

namespace {

TEST(StandinMessageBox, WithoutAHookWritesCaptionAndTextToStandardError) {
    // Hooks are process-wide state, so any earlier one is cleared first; with a hook in place
    // nothing would be there to capture from standard error.
    SetMessageBoxHook(nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "Something went wrong.", "Pluvexping", MB_ICONERROR), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pluvexping: Something went wrong.\n");

    // The same through the plug-in's own refusal, which needs no host service.
    XfmContext context{};
    context.bitsPerSample = 8;
    testing::internal::CaptureStderr();
    EXPECT_EQ(XfmDo(&context), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pluvexping: Can only handle 16-bit data.\n");
}

// Passed by pointer as the hook's context, so the log must outlive the time the hook is set; the
// test clears the hook before its local log goes out of scope.
struct HookLog {
    size_t asked = 0;
    size_t lastBytes = 0;
    bool grant = true;
};

bool Decide(void* context, size_t bytes) {
    auto* log = static_cast<HookLog*>(context);
    ++log->asked;
    log->lastBytes = bytes;
    return log->grant;
}

TEST(StandinAllocation, HookDecidesAndLiveBlocksAreCounted) {
    // Later counts are compared with this baseline rather than with zero, so blocks still held
    // elsewhere in the process don't matter.
    const size_t live = LiveGlobalAllocations();
    HookLog log;
    SetAllocationHook(Decide, &log);

    // A refusal must reach the caller as null and leave the live count alone, though the hook was
    // asked and saw the full size.
    log.grant = false;
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 100), nullptr);
    EXPECT_EQ(log.asked, 1u);
    EXPECT_EQ(log.lastBytes, 100u);
    EXPECT_EQ(LiveGlobalAllocations(), live);

    log.grant = true;
    void* block = GlobalAlloc(GMEM_FIXED, 100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 100);
    // A zero-byte request still yields a distinct block that counts as live and must be freed,
    // hence live + 2 below.
    void* empty = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty, block);
    EXPECT_EQ(LiveGlobalAllocations(), live + 2);

    SetAllocationHook(nullptr, nullptr);
    void* unhooked = GlobalAlloc(GMEM_FIXED, 8);
    ASSERT_NE(unhooked, nullptr);
    // The three are the refusal, the 100-byte block and the empty one; the 8-byte request would
    // have made it four.
    EXPECT_EQ(log.asked, 3u) << "a cleared hook was still asked";

    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalFree(empty), nullptr);
    EXPECT_EQ(GlobalFree(unhooked), nullptr);
    // Freeing null must not lower the count: three blocks were granted and three freed, so one
    // decrement more would end at live - 1.
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(LiveGlobalAllocations(), live);
}

TEST(StandinCopy, CopiesUpToAndIncludingTheTerminatorOnly) {
    char field[8];
    // The filler makes any byte written past the terminator visible. The comparisons pass the
    // length 8 because the expected strings contain embedded zeros.
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(lstrcpyA(field, "abc"), field);
    EXPECT_EQ(std::string(field, sizeof field), std::string("abc\0####", 8));
    lstrcpyA(field, "");
    // Copying an empty string writes one byte, over the 'a'; "bc" and the old terminator stay.
    EXPECT_EQ(std::string(field, sizeof field), std::string("\0bc\0####", 8));
}

// Several threads allocating, freeing and showing messages while another swaps
// the hooks: each hook must see the context it was set with, hooks are never
// run two at once, and the live count ends where it began.
struct Witness {
    std::atomic<size_t> calls{0};
};
Witness gFirst, gSecond;
std::atomic<int> gInsideHooks{0};
std::atomic<bool> gHooksOverlapped{false};
std::atomic<bool> gContextTorn{false};

// The witness is fixed at compile time, so each instantiation knows which context belongs to it
// and can detect a function paired with the other's pointer.
template <Witness* Expected>
void Enter(void* context) {
    // fetch_add returns the count before the increment, so nonzero means another thread is inside.
    // Allocation and message hooks share this counter, so an overlap between the two kinds is
    // caught too.
    if (gInsideHooks.fetch_add(1) != 0) gHooksOverlapped = true;
    if (context != Expected) gContextTorn = true;
    ++Expected->calls;
    gInsideHooks.fetch_sub(1);
}

template <Witness* Expected>
bool Grant(void* context, size_t) {
    Enter<Expected>(context);
    return true;
}

template <Witness* Expected>
void Swallow(void* context, HWND, const char*, const char*, UINT) {
    Enter<Expected>(context);
}

TEST(StandinThreads, HooksAndLiveCountHoldWhileManyThreadsCallIn) {
    constexpr int kWorkers = 8;
    constexpr int kRounds = 20000;
    const size_t live = LiveGlobalAllocations();
    // Set before any worker starts and afterwards only swapped for another hook, so no message in
    // the run falls through to standard error.
    SetMessageBoxHook(Swallow<&gFirst>, &gFirst);

    std::atomic<bool> done{false};
    std::thread swapper([&done] {
        for (unsigned k = 0; !done; ++k) {
            if (k % 2 == 0) {
                SetAllocationHook(Grant<&gFirst>, &gFirst);
                SetMessageBoxHook(Swallow<&gSecond>, &gSecond);
            } else {
                // On odd k the witnesses trade places between the two hooks. When k is also a
                // multiple of 3 (3, 9, 15) the allocation hook is null, so unhooked allocations
                // are mixed in.
                SetAllocationHook(k % 3 == 0 ? nullptr : Grant<&gSecond>, &gSecond);
                SetMessageBoxHook(Swallow<&gFirst>, &gFirst);
            }
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> failedAllocations{0};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, &failedAllocations] {
            for (int k = 0; k < kRounds; ++k) {
                // Now and then a block large enough to get a mapping of its own.
                const size_t bytes = k % 2000 == 0 ? size_t{5} << 20 : static_cast<size_t>(1 + (k * 7 + w) % 300);
                void* block = GlobalAlloc(GMEM_FIXED, bytes);
                if (block == nullptr) {
                    ++failedAllocations;
                    continue;
                }
                // Sizes start at 1, so bytes - 1 cannot wrap; touching the last byte checks that
                // the block reaches its full length.
                static_cast<char*>(block)[bytes - 1] = 1;
                GlobalFree(block);
                if (k % 64 == 0) MessageBoxA(nullptr, "text", "caption", MB_OK);
            }
        });
    }
    // Workers are joined first so that swapping lasts as long as they run. The swapper must then
    // end before the hooks are cleared, or it could set one again afterwards.
    for (std::thread& worker : workers) worker.join();
    done = true;
    swapper.join();
    SetAllocationHook(nullptr, nullptr);
    SetMessageBoxHook(nullptr, nullptr);

    EXPECT_EQ(failedAllocations, 0);
    EXPECT_EQ(LiveGlobalAllocations(), live);
    EXPECT_FALSE(gContextTorn) << "a hook was called with the other hook's context";
    EXPECT_FALSE(gHooksOverlapped) << "two hooks ran at once";
    // Guards against an empty pass: without a single hook call, the two flags above would be false
    // whatever happened.
    EXPECT_GT(gFirst.calls + gSecond.calls, 0u);
}

// Clearing a hook waits for a call still inside it, so that its context may be
// freed as soon as the clear returns.
std::atomic<bool> gHookEntered{false};
std::atomic<bool> gHookLeft{false};

// The sleep holds the call open long enough for the main thread to begin clearing; gHookLeft is
// set only after it, so a clear that returned early would find it false.
bool SlowGrant(void*, size_t) {
    gHookEntered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gHookLeft = true;
    return true;
}

TEST(StandinThreads, ClearingAHookWaitsForACallInsideIt) {
    // Must come before the thread starts: an allocation made without the hook would never set
    // gHookEntered, and the wait below would not end.
    SetAllocationHook(SlowGrant, nullptr);
    std::thread caller([] { GlobalFree(GlobalAlloc(GMEM_FIXED, 16)); });
    while (!gHookEntered) std::this_thread::yield();
    SetAllocationHook(nullptr, nullptr);
    EXPECT_TRUE(gHookLeft) << "the hook was cleared while a call was still inside it";
    caller.join();
}

}  // namespace
