// The five entry points the host resolves in the library (names and ordinals in
// pluvex.def). None keeps state; each may be called any number of times in any order.
#pragma once

#include <cstdint>

#include "xfm_records.h"

extern "C" {
// Fills the host's record with the plug-in's identity; returns the interface code 0x0480.
uint16_t XFM_CALL QueryXfm(XfmQuery* query);
// No per-load state and no settings: these do nothing and return 1.
int32_t XFM_CALL XfmInit(uint32_t reserved);
int32_t XFM_CALL XfmSetup(uint32_t reserved1, uint32_t reserved2, uint32_t reserved3);
int32_t XFM_CALL XfmDestroy(uint32_t reserved);
// Repairs the clipped peaks of the host's mono 16-bit selection in place.
// 1 when the pass ran (finished or cancelled), 0 on any failure (after a message box).
int32_t XFM_CALL XfmDo(const XfmContext* context);
}
