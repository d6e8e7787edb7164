// The fixed levels and counts of the repair. Nothing here is configurable: the
// output of the pass is defined to the bit by these values.
#pragma once

#include <cstdint>

// A sample at or beyond this magnitude starts or continues a run: a peak flattened
// within about 0.2% of full scale.
constexpr int16_t kDetectLevel = 32700;
// A run is rebuilt only if it reaches this far: keeps loud but unclipped
// plateaus that never touched the rail.
constexpr int16_t kConfirmLevel = 32730;
// The arcs meet here, one step short of full scale, so the rebuilt peak never
// sits on the rail itself.
constexpr double kPeakLevel = 32766.0;
// Samples just outside the rewritten stretch are blended only when they are this
// loud; quieter neighbours already belong to the waveform's flank.
constexpr int32_t kBlendLevel = 10900;
// Positions at which the progress step is called are multiples of this.
constexpr uint32_t kProgressInterval = 16;
// Samples 0 and 1 are never examined as the start of a run.
constexpr uint32_t kFirstScanIndex = 2;

// Margin of rewritten samples on either side of a run of length r.
constexpr uint32_t MarginForRunLength(uint32_t r) { return r < 3 ? 2u : (r < 6 ? 3u : 4u); }

// A sample that starts a run of either sign, and one that continues a run of the given sign.
constexpr bool IsClipped(int16_t s) { return s >= kDetectLevel || s <= -kDetectLevel; }
template <bool Positive>
constexpr bool ContinuesRun(int16_t s) { return Positive ? s >= kDetectLevel : s <= -kDetectLevel; }
