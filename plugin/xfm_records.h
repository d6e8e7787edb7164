// The two records exchanged with the host, laid out exactly where the host keeps
// its fields. Little-endian; on the 32-bit Windows target pointers are four bytes
// and every offset below is checked. On a 64-bit build the pointer fields are
// naturally wider, so only the offsets before them can hold there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xfm_call.h"

struct XfmContext;

// Host services. All are called on the thread that called XfmDo, before it returns.
// readData: fill buffer with byteCount bytes of the waveform from byteOffset; 0 = success.
using XfmReadData = uint16_t(XFM_CALL*)(void* buffer, uint32_t byteOffset, uint32_t byteCount);
// writeData: store byteCount bytes from buffer at byteOffset; result ignored.
using XfmWriteData = uint16_t(XFM_CALL*)(const void* buffer, uint32_t byteOffset, uint32_t byteCount);
// progress: scan position and the number of samples in the selection; result ignored.
using XfmProgress = int32_t(XFM_CALL*)(uint32_t position, uint32_t total);
// statusText: NUL-terminated text for the host's status line; number is always 0.
using XfmStatusText = void(XFM_CALL*)(const char* text, int32_t number);
// finish: end-of-operation notice with the same context; caller-cleaned.
using XfmFinish = void(XFM_CDECL*)(const XfmContext* context);

// Owned by the host and valid for one XfmDo call; the plug-in only reads it.
// readData, writeData and cancelFlag must always be set; the rest may be null.
struct XfmContext {
    int16_t channels;           // 0: number of channels; processing requires 1
    int16_t bitsPerSample;      // 2: processing requires 16
    uint16_t frameBytes;        // 4: bytes per sample frame
    uint8_t hostReserved1[10];  // 6: host fields not read by the plug-in
    uint32_t selStart;          // 16: first sample of the selection in the host's waveform
    uint32_t selEnd;            // 20: last sample of the selection (inclusive)
    uint8_t hostReserved2[12];  // 24: host fields not read by the plug-in
    XfmReadData readData;       // 36: always present
    XfmWriteData writeData;     // 40: always present
    volatile int32_t* cancelFlag;  // 44: nonzero once the user cancels; always present
    XfmProgress progress;       // 48: may be null
    XfmStatusText statusText;   // 52: may be null
    XfmFinish finish;           // 56: may be null
};

static_assert(offsetof(XfmContext, channels) == 0);
static_assert(offsetof(XfmContext, bitsPerSample) == 2);
static_assert(offsetof(XfmContext, frameBytes) == 4);
static_assert(offsetof(XfmContext, selStart) == 16);
static_assert(offsetof(XfmContext, selEnd) == 20);
static_assert(offsetof(XfmContext, readData) == 36 || sizeof(void*) != 4);
static_assert(offsetof(XfmContext, writeData) == 40 || sizeof(void*) != 4);
static_assert(offsetof(XfmContext, cancelFlag) == 44 || sizeof(void*) != 4);
static_assert(offsetof(XfmContext, progress) == 48 || sizeof(void*) != 4);
static_assert(offsetof(XfmContext, statusText) == 52 || sizeof(void*) != 4);
static_assert(offsetof(XfmContext, finish) == 56 || sizeof(void*) != 4);
static_assert(sizeof(XfmContext) == 60 || sizeof(void*) != 4);

// Owned by the host, filled by QueryXfm. Texts are copied up to and including
// their NUL; bytes after each terminator keep whatever the host put there. The
// record has no padding, so the 32-bit values sit at the host's unaligned offsets.
#pragma pack(push, 1)
struct XfmQuery {
    char name[40];          // 0: display name
    char copyright[80];     // 40: one-line copyright notice
    char description[70];   // 120: description
    int16_t hostValue1;     // 190
    int32_t hostValue2;     // 192
    int32_t hostValue3;     // 196
    char hostText1[48];     // 200: empty text
    char hostText2[1];      // 248: empty text; the host's field runs on beyond this byte
};
#pragma pack(pop)

static_assert(offsetof(XfmQuery, name) == 0);
static_assert(offsetof(XfmQuery, copyright) == 40);
static_assert(offsetof(XfmQuery, description) == 120);
static_assert(offsetof(XfmQuery, hostValue1) == 190);
static_assert(offsetof(XfmQuery, hostValue2) == 192);
static_assert(offsetof(XfmQuery, hostValue3) == 196);
static_assert(offsetof(XfmQuery, hostText1) == 200);
static_assert(offsetof(XfmQuery, hostText2) == 248);
