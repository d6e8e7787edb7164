// The stand-in for the Windows calls the plug-in makes off Windows.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform_seam.h"
#include "xfm_exports.h"

namespace {

TEST(StandinMessageBox, WithoutAHookWritesCaptionAndTextToStandardError) {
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
    const size_t live = LiveGlobalAllocations();
    HookLog log;
    SetAllocationHook(Decide, &log);

    log.grant = false;
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 100), nullptr);
    EXPECT_EQ(log.asked, 1u);
    EXPECT_EQ(log.lastBytes, 100u);
    EXPECT_EQ(LiveGlobalAllocations(), live);

    log.grant = true;
    void* block = GlobalAlloc(GMEM_FIXED, 100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 100);
    void* empty = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty, block);
    EXPECT_EQ(LiveGlobalAllocations(), live + 2);

    SetAllocationHook(nullptr, nullptr);
    void* unhooked = GlobalAlloc(GMEM_FIXED, 8);
    ASSERT_NE(unhooked, nullptr);
    EXPECT_EQ(log.asked, 3u) << "a cleared hook was still asked";

    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(GlobalFree(empty), nullptr);
    EXPECT_EQ(GlobalFree(unhooked), nullptr);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(LiveGlobalAllocations(), live);
}

TEST(StandinCopy, CopiesUpToAndIncludingTheTerminatorOnly) {
    char field[8];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(lstrcpyA(field, "abc"), field);
    EXPECT_EQ(std::string(field, sizeof field), std::string("abc\0####", 8));
    lstrcpyA(field, "");
    EXPECT_EQ(std::string(field, sizeof field), std::string("\0bc\0####", 8));
}

}  // namespace
