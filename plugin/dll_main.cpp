// The library's load hook. The plug-in keeps no state, so there is nothing to
// set up or tear down for any reason the loader calls with.
#include "pluvex_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
