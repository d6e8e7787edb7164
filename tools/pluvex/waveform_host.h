// The host side of XfmDo: one channel of the file's interleaved samples stands
// in for the editor's waveform while the plug-in runs over it.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pluvex {

class AudioWriter;

// Samples that the repair changed, first to last (inclusive); changes at most
// four unchanged samples apart are one stretch, as one rebuilt peak often keeps
// an anchor or two at their old values.
struct Stretch {
    uint32_t first;
    uint32_t last;
    int64_t change;  // sum of |after - before| over the stretch: ranks stretches for the plot
};

// Before and after around one stretch, for the plot.
struct Snapshot {
    uint16_t channel;
    Stretch stretch;
    uint32_t windowStart;
    std::vector<int16_t> before;
    std::vector<int16_t> after;
};

struct ChannelReport {
    std::vector<Stretch> stretches;
    uint64_t changedSamples = 0;
};

struct HostOptions {
    bool showProgress = false;   // draw a progress bar on standard error
    size_t snapshotsKept = 0;    // how many of the largest changes to keep for the plot
};

// The cancel flag the plug-in polls; set from the SIGINT and SIGTERM handlers.
extern volatile int32_t gCancelFlag;

// Hands channel `channel` of `frames` (interleaved, `channels` per frame,
// `frameCount` frames) to XfmDo as a mono selection and takes back its result,
// recording what changed in `report` and keeping the largest changes in
// `snapshots`. Returns XfmDo's result.
int32_t RepairChannel(int16_t* frames, uint32_t frameCount, uint16_t channels, uint16_t channel,
                      int16_t bitsPerSample, const HostOptions& options, ChannelReport& report,
                      std::vector<Snapshot>& snapshots);

// The same for a mono file, without holding its samples a second time: the
// plug-in's read comes straight from `input` (which must be seekable), and its
// result is handed to `output` (null: only compared) and then compared, piece
// by piece, with a fresh read of `input`. A failure of the host's
// own reading or writing, which the plug-in cannot see in its result, is
// described in `error`; the caller must check it even when XfmDo returns 1.
int32_t RepairMonoFile(SNDFILE* input, uint32_t frameCount, AudioWriter* output, const HostOptions& options,
                       ChannelReport& report, std::vector<Snapshot>& snapshots, std::string& error);

}  // namespace pluvex
