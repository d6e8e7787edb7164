#include "report/restore_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/format.h"

namespace pluvex {

namespace {

std::string Dbfs(double level) {
    return level > 0 && std::isfinite(level) ? Signed(20 * std::log10(level), 2) : "-inf";
}

std::string Samples(uint64_t count) { return std::to_string(count) + (count == 1 ? " sample" : " samples"); }

// A given level with this share of a channel's samples at or beyond it is
// likely inside the recording's own peaks (a recording clipped that hard is
// rare; its plateaus, once found, are reported as they are).
constexpr double kLargeShare = 0.2;

}  // namespace

std::string FormatDb(double db) { return Signed(db, 1); }

std::string RestoreDetail(size_t channel, const ChannelRestoration& what, double gainDb) {
    std::string line = "channel " + std::to_string(channel + 1) + ": ";
    if (!what.positiveClipped && !what.negativeClipped) {
        line += "no clipping";
    } else {
        line += std::string(what.lossy ? "clipped before lossy encoding at " : "clipped at ") +
                (what.positiveClipped ? Dbfs(what.positiveLevel) : std::string("none")) + " and " +
                (what.negativeClipped ? Dbfs(-what.negativeLevel) : std::string("none")) +
                " dBFS (positive and negative), " + Samples(what.atLevels) +
                (what.lossy ? " near the clip levels, " : " at the clip levels, ") + std::to_string(what.restored) +
                " restored";
    }
    if (what.nonFinite > 0) line += ", " + Samples(what.nonFinite) + " not finite, not restored";
    line += ", peak " + Dbfs(what.peak) + " dBFS, gain " + FormatDb(gainDb) + " dB";
    return line;
}

std::string LargeShareWarning(size_t channel, const ChannelRestoration& what, uint64_t frames) {
    const double share = frames == 0 ? 0 : static_cast<double>(what.atLevels) / static_cast<double>(frames);
    if (!what.levelGiven || share < kLargeShare) return "";
    return "channel " + std::to_string(channel + 1) + ": " + Format("%.0f", 100 * share) + "% of the samples (" +
           std::to_string(what.atLevels) + " of " + std::to_string(frames) +
           ") lie at or beyond --clip-level, which may be inside the recording's own peaks";
}

}  // namespace pluvex
