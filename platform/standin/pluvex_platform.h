// The few Windows API calls the plug-in makes, provided by the project itself
// for builds off Windows (the command-line host, the native tests). They behave
// as the plug-in relies on: GlobalAlloc with GMEM_FIXED returns a plain pointer
// or null, GlobalFree returns null on success, and a message box writes its
// caption and text to standard error instead of waiting for a user.
#pragma once

#include <cstddef>

#define WINAPI

using UINT = unsigned int;
using HWND = void*;
using HGLOBAL = void*;
using LPCSTR = const char*;
using LPSTR = char*;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_ICONERROR = 0x0010;

HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
HGLOBAL GlobalFree(HGLOBAL memory);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
LPSTR lstrcpyA(LPSTR destination, LPCSTR source);
