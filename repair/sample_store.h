// Turning computed doubles back into samples. Every conversion here is defined
// for every input: C++ leaves a double-to-integer conversion that does not fit
// undefined, and x86 hardware would return 0x80000000 for it.
#pragma once

#include <cstdint>

// Truncates toward zero. Values beyond +/-2^30 are pinned there first; such a
// value lies far outside the 16-bit range, so after the saturating store it ends
// up where it would have anyway, and the blend's 32-bit sums cannot overflow.
inline int32_t TruncateTowardZero(double v) {
    constexpr double kPin = 1073741824.0;
    if (v > kPin) v = kPin;
    if (v < -kPin) v = -kPin;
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
