// Hooks into the stand-in platform layer, for tests and for the command-line
// host. Production code never calls these; with no hook set, the stand-in
// behaves as its header says.
//
// Any thread may call these and the stand-in's functions. Hooks run one at a
// time, each with the context it was set with; a hook may call the stand-in
// itself but must not wait for another thread that does. Setting a hook waits
// for a call still running the previous one, so its context may go once the
// setter returns.
#pragma once

#include <cstddef>

#include "pluvex_platform.h"

// Receives every message box instead of standard error; null restores the default.
using MessageBoxHook = void (*)(void* context, HWND owner, const char* text, const char* caption, UINT type);
void SetMessageBoxHook(MessageBoxHook hook, void* context);

// Asked before every GlobalAlloc; returning false makes that allocation fail.
// Null restores the default (every allocation is attempted).
using AllocationHook = bool (*)(void* context, size_t bytes);
void SetAllocationHook(AllocationHook hook, void* context);

// Blocks handed out by GlobalAlloc and not yet given back to GlobalFree.
size_t LiveGlobalAllocations();
