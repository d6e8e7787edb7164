// One file's work as the plan hands it to the driver, and what comes back: a
// leaf that everything in the tool may include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "failure.h"
#include "quality.h"

namespace pluvex {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// INPUT or OUTPUT that names standard input or output.
constexpr const char* kStandardStream = "-";

enum class ModeKind { kExact, kRestore };

// What OUTPUT is written in, beyond what its name says (io/output_format.h).
enum class Bits { kInput, k16, k24, k32, kFloat };
struct OutputRequest {
    std::string type;  // -t: a container by name; empty: from OUTPUT's name, else INPUT's
    Bits bits = Bits::kInput;
};

// What restore mode asks for beyond what every mode takes.
struct RestoreSettings {
    bool gainGiven = false;
    double gainDb = 0;
    bool levelGiven = false;   // a clip level for both signs, as a fraction of full scale
    double level = 1;
    bool dither = true;        // TPDF dither when an integer output is scaled
    restore::Quality quality = restore::Quality::kNormal;
};

// Where the outputs really go, each resolved once by the plan: links followed,
// never a device, FIFO or folder. Empty where the job writes no such file (and
// for standard output).
struct Targets {
    std::string output, labels, plot;
};

struct Job {
    std::string input;         // as named; "-": standard input
    std::string output;        // as named; "-": standard output; empty for a dry run
    std::string labels, plot;  // as named; empty: none; labels "-": standard output
    Targets targets;
    bool dryRun = false;
    // Only the passes that study INPUT: what the outcome says of the levels,
    // peaks and gain, with nothing written (for a gain shared by a batch).
    bool studyOnly = false;
    bool showProgress = false;  // a progress bar on standard error
    size_t plotPanels = 6;      // how many of the largest changes the plot shows
    ModeKind mode = ModeKind::kRestore;
    RestoreSettings restore;
    OutputRequest format;
    bool inPlace = false;  // OUTPUT is INPUT: its container stays
    // Refused by the plan before any work (an output that cannot be written,
    // say): the job is reported as failed with this reason, and not run.
    std::string refusal, refusalBlamed;
};

// Samples that changed, first to last (inclusive); changes at most four
// unchanged samples apart are one stretch, as one rebuilt peak often keeps an
// anchor or two at their old values.
struct Stretch {
    uint32_t first;
    uint32_t last;
    int64_t change;  // sum of |after - before| in 16-bit steps: ranks stretches for the plot
};

struct ChannelReport {
    std::vector<Stretch> stretches;
    uint64_t changedSamples = 0;
    // Restore mode: whether the channel was clipped, its clip levels (found or
    // given; infinite on a side that was not clipped) and its largest sample
    // once restored, before the gain, in full-scale units.
    bool clipped = false;
    bool lossy = false;  // found where a lossy codec smeared the clipping, not at plateaus
    double negativeLevel = -std::numeric_limits<double>::infinity();
    double positiveLevel = std::numeric_limits<double>::infinity();
    double peak = 0;
};

struct Outcome {
    int status = kExitDone;
    std::string blamed;  // the file the reason is about
    std::string reason;
    std::string hint;                   // a failure's second line: what would take the file instead
    std::vector<std::string> warnings;  // about OUTPUT (or INPUT for a dry run)
    std::vector<std::string> details;   // the mode's own lines for the summary
    int sampleRate = 0, channels = 0;   // INPUT's, once it was opened
    int64_t frames = 0;
    std::vector<ChannelReport> reports;
    bool gainApplied = false;  // restore mode: OUTPUT was scaled by gainDb
    double gainDb = 0;
    double seconds = 0;                // wall time of the job
    std::string labelsText;            // the labels, when they go to standard output
    std::vector<uint64_t> framesRead;  // by each pass over INPUT
};

inline Outcome Failed(const std::string& blamed, const std::string& reason) {
    Outcome outcome;
    outcome.status = kExitFailed;
    outcome.blamed = blamed;
    outcome.reason = reason;
    return outcome;
}

inline Outcome Cancelled() {
    Outcome outcome;
    outcome.status = kExitCancelled;
    return outcome;
}

}  // namespace pluvex
