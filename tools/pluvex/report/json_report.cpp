#include "report/json_report.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace pluvex {

namespace {

// Keys in the order a reader looks for them, input first.
using json = nlohmann::ordered_json;

// A level in dBFS, or null where there is none (a side that was not clipped,
// silence).
json Dbfs(double level) {
    const double magnitude = std::fabs(level);
    if (!(magnitude > 0) || !std::isfinite(magnitude)) return nullptr;
    return std::round(2000.0 * std::log10(magnitude)) / 100.0 + 0.0;
}

}  // namespace

FileStatus StatusOf(const Job& job, const Outcome& outcome) {
    if (outcome.status == kExitCancelled) return FileStatus::kCancelled;
    if (outcome.status != kExitDone) return FileStatus::kFailed;
    uint64_t changed = 0;
    for (const ChannelReport& report : outcome.reports) changed += report.changedSamples;
    if (changed == 0) return FileStatus::kUnchanged;
    return job.dryRun ? FileStatus::kWouldChange : FileStatus::kWritten;
}

const char* StatusName(FileStatus status) {
    switch (status) {
        case FileStatus::kWritten: return "written";
        case FileStatus::kUnchanged: return "unchanged";
        case FileStatus::kWouldChange: return "would change";
        case FileStatus::kFailed: return "failed";
        case FileStatus::kCancelled: return "cancelled";
    }
    return "failed";
}

std::string ReportLine(const Job& job, const Outcome& outcome) {
    json line;
    line["input"] = job.input;
    line["output"] = job.dryRun ? json(nullptr) : json(job.output);
    line["status"] = StatusName(StatusOf(job, outcome));
    line["reason"] = outcome.reason.empty() ? json(nullptr) : json(outcome.reason);
    line["mode"] = job.mode == ModeKind::kRestore ? "restore" : "exact";
    line["rate"] = outcome.sampleRate;
    line["channels"] = outcome.channels;
    line["frames"] = outcome.frames;
    json channels = json::array();
    for (const ChannelReport& report : outcome.reports) {
        json channel;
        channel["samples_changed"] = report.changedSamples;
        channel["stretches_changed"] = report.stretches.size();
        if (job.mode == ModeKind::kRestore) {
            channel["clipped"] = report.clipped;
            channel["lossy"] = report.lossy;
            channel["clip_level_dbfs"] = {{"positive", Dbfs(report.positiveLevel)},
                                          {"negative", Dbfs(report.negativeLevel)}};
            channel["restored_peak_dbfs"] = Dbfs(report.peak);
        }
        channels.push_back(std::move(channel));
    }
    line["channel_reports"] = std::move(channels);
    line["gain_db"] = outcome.gainApplied ? json(std::round(outcome.gainDb * 10) / 10 + 0.0) : json(nullptr);
    line["wall_seconds"] = std::round(outcome.seconds * 1000) / 1000;
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace pluvex
