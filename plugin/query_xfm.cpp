#include "identity.h"
#include "pluvex_platform.h"
#include "xfm_exports.h"

// The host's interface fixes these numbers and their order of writing; only the
// texts up to their NUL and the three values are written, so every other byte of
// the host's record keeps what the host put there.
uint16_t XFM_CALL QueryXfm(XfmQuery* query) {
    lstrcpyA(query->name, kDisplayName);
    lstrcpyA(query->copyright, kCopyright);
    query->hostValue1 = 4;
    query->hostValue2 = 17;
    query->hostValue3 = 0;
    lstrcpyA(query->hostText1, "");
    lstrcpyA(query->hostText2, "");
    lstrcpyA(query->description, kDescription);
    return 0x0480;
}

int32_t XFM_CALL XfmInit(uint32_t) { return 1; }

int32_t XFM_CALL XfmSetup(uint32_t, uint32_t, uint32_t) { return 1; }

int32_t XFM_CALL XfmDestroy(uint32_t) { return 1; }
