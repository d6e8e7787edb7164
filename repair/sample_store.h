// Turning computed doubles back into samples. Every conversion here is defined
// for every input: C++ leaves a double-to-integer conversion that does not fit
// undefined, and x86 hardware would return 0x80000000 for it.
#pragma once

#include <cstdint>

// 2^30: a value beyond it either way lies far outside the 16-bit range, so
// pinned here it still ends up where it would have after the saturating store,
// and the blend's 32-bit sums cannot overflow.
constexpr double kTruncationPin = 1073741824.0;

// Truncates toward zero, after pinning values beyond +/-kTruncationPin.
inline int32_t TruncateTowardZero(double v) {
    if (v > kTruncationPin) v = kTruncationPin;
    if (v < -kTruncationPin) v = -kTruncationPin;
    return static_cast<int32_t>(v);
}

// Stores a value outside the signed 16-bit range at the nearer end of it rather
// than by its low 16 bits, which would turn a slight overshoot into a full-scale
// click.
inline int16_t SaturateToSample(int32_t v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}
