#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_seam.h"

namespace {

MessageBoxHook gMessageBoxHook = nullptr;
void* gMessageBoxContext = nullptr;
AllocationHook gAllocationHook = nullptr;
void* gAllocationContext = nullptr;
size_t gLiveAllocations = 0;

}  // namespace

HGLOBAL GlobalAlloc(UINT, size_t bytes) {
    if (gAllocationHook != nullptr && !gAllocationHook(gAllocationContext, bytes)) return nullptr;
    // A zero-byte block is still a distinct block that must be freed.
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory != nullptr) ++gLiveAllocations;
    return memory;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    if (memory != nullptr) {
        std::free(memory);
        --gLiveAllocations;
    }
    return nullptr;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    if (gMessageBoxHook != nullptr) {
        gMessageBoxHook(gMessageBoxContext, owner, text, caption, type);
    } else {
        std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    }
    return 1;  // IDOK: the only button
}

LPSTR lstrcpyA(LPSTR destination, LPCSTR source) { return std::strcpy(destination, source); }

void SetMessageBoxHook(MessageBoxHook hook, void* context) {
    gMessageBoxHook = hook;
    gMessageBoxContext = context;
}

void SetAllocationHook(AllocationHook hook, void* context) {
    gAllocationHook = hook;
    gAllocationContext = context;
}

size_t LiveGlobalAllocations() { return gLiveAllocations; }
