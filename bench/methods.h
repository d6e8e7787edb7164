// The restoration methods the music benchmark compares, by name:
//   restore   the product's restorer, each channel on its own; keys quality
//             (0 fast, 1 normal, 2 best), frame, order, rounds
//             (RestoreOptions), band (the clip level taken
//             this far inside full scale, for lossy-decoded clipping)
//   solve     the restorer's framing offline (offline_restore.h) around the
//             frame solve of frame_solve.h; keys frame, order, rounds, work
//             (FrameSettings::workPerSample), band, floor (what the band's
//             samples are kept beyond; default its inner edge), ripple (each
//             band sample kept beyond its own magnitude less this)
//   cluster   runs of `run` samples or more (16) from frames of `long` (4096)
//             at `longorder` (512), the rest as `solve` (frame, order); work
//   stereo    the stereo prototype (stereo_prototype.h); keys frame, order,
//             rounds, choose (0: always together), system (largestSystem),
//             floor (varianceFloor), rotate (0: no rotation, equal weights)
//   detect    the restorer at the levels found by lossy_detection.h; key
//             widen (the band below the bump's mode, in multiples of the
//             found one)
//   aspade    the A-SPADE anchor (aspade.h); keys window, redundancy, step,
//             every, epsilon
//   adeclip   ffmpeg's output, read from EXTERNAL.adeclip.wav
// Keys follow the name: `restore:frame=4096/order=512`.
#pragma once

#include <string>
#include <vector>

using Channels = std::vector<std::vector<double>>;

// Multiply-adds spent by the frame solves of `solve` methods on this thread
// so far (every method runs on the thread that calls it).
unsigned long long& SolveWork();

// Restores `clipped` (clipped at +/-1) by `method`; `external` names the files
// an outside tool wrote for this input.
Channels RunMethod(const std::string& method, const Channels& clipped, const std::string& external);
