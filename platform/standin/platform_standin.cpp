#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform_seam.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUVEX_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLUVEX_UNDER_ASAN 1
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// Held while a hook is read, set or run: each hook is paired with its own
// context, a cleared hook is no longer running, and hooks (which record into
// plain test state) run one at a time. Recursive, since a hook may call the
// stand-in itself.
std::recursive_mutex gHooksLock;
MessageBoxHook gMessageBoxHook = nullptr;
void* gMessageBoxContext = nullptr;
AllocationHook gAllocationHook = nullptr;
void* gAllocationContext = nullptr;

std::atomic<size_t> gLiveAllocations{0};

// Whether the allocation hook, if any, lets an allocation of `bytes` go ahead.
bool AllocationAllowed(size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(gHooksLock);
    return gAllocationHook == nullptr || gAllocationHook(gAllocationContext, bytes);
}

#ifndef PLUVEX_UNDER_ASAN
// A whole selection is one block, usually tens of megabytes, and the plug-in
// fills it at once. Faulting it in 4 KiB at a time costs more than reading the
// samples into it, so such a block gets its own mapping, aligned for huge pages
// and populated up front. (Under AddressSanitizer every block stays with malloc,
// whose guard zones catch a plug-in that overruns its buffer.)
constexpr size_t kMappedFrom = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

struct Mapping {
    void* block;   // what GlobalAlloc handed out
    void* start;   // what munmap takes back
    size_t length;
};
std::mutex gMappingsLock;
std::vector<Mapping> gMappings;

void* MapBlock(size_t bytes) {
    const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    const size_t length = rounded + kHugePage;  // room to align the start
    void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    void* block = reinterpret_cast<void*>(aligned);
    // Both are hints: without huge pages or populate the block is still
    // ordinary memory, only slower to fault in.
    madvise(block, rounded, MADV_HUGEPAGE);
    madvise(block, rounded, MADV_POPULATE_WRITE);
    try {
        std::lock_guard<std::mutex> lock(gMappingsLock);
        gMappings.push_back(Mapping{block, start, length});
    } catch (...) {
        munmap(start, length);
        return nullptr;
    }
    return block;
}

// Unmaps `memory` if it is a mapped block; false if it came from malloc.
bool UnmapBlock(void* memory) {
    std::lock_guard<std::mutex> lock(gMappingsLock);
    for (auto it = gMappings.begin(); it != gMappings.end(); ++it) {
        if (it->block != memory) continue;
        munmap(it->start, it->length);
        gMappings.erase(it);
        return true;
    }
    return false;
}
#endif

}  // namespace

HGLOBAL GlobalAlloc(UINT, size_t bytes) {
    if (!AllocationAllowed(bytes)) return nullptr;
    void* memory = nullptr;
#ifndef PLUVEX_UNDER_ASAN
    if (bytes >= kMappedFrom) memory = MapBlock(bytes);
#endif
    // A zero-byte block is still a distinct block that must be freed.
    if (memory == nullptr) memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory != nullptr) ++gLiveAllocations;
    return memory;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    if (memory != nullptr) {
#ifndef PLUVEX_UNDER_ASAN
        if (!UnmapBlock(memory)) std::free(memory);
#else
        std::free(memory);
#endif
        --gLiveAllocations;
    }
    return nullptr;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    std::lock_guard<std::recursive_mutex> lock(gHooksLock);
    if (gMessageBoxHook != nullptr) {
        gMessageBoxHook(gMessageBoxContext, owner, text, caption, type);
    } else {
        std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    }
    return 1;  // IDOK: the only button
}

LPSTR lstrcpyA(LPSTR destination, LPCSTR source) { return std::strcpy(destination, source); }

void SetMessageBoxHook(MessageBoxHook hook, void* context) {
    std::lock_guard<std::recursive_mutex> lock(gHooksLock);
    gMessageBoxHook = hook;
    gMessageBoxContext = context;
}

void SetAllocationHook(AllocationHook hook, void* context) {
    std::lock_guard<std::recursive_mutex> lock(gHooksLock);
    gAllocationHook = hook;
    gAllocationContext = context;
}

size_t LiveGlobalAllocations() { return gLiveAllocations.load(); }
