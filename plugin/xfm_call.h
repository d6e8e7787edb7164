// Calling conventions of the host interface. On 32-bit Windows the host calls
// the plug-in, and the plug-in calls the host's services, with the Windows API
// convention (callee pops the arguments); `finish` alone is caller-cleaned.
// Elsewhere the distinction has no meaning and the macros are empty.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define XFM_CALL __stdcall
#define XFM_CDECL __cdecl
#else
#define XFM_CALL
#define XFM_CDECL
#endif
