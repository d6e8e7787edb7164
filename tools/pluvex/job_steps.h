// The steps every mode's job takes alike: checking the outputs before any
// work, and committing them once the audio is written.
#pragma once

#include <functional>
#include <string>

#include "audio_writer.h"
#include "job.h"

namespace pluvex {

bool NeverCancelled();
Outcome Failed(const std::string& blamed, const std::string& reason);
Outcome Cancelled();

// The outputs named by the job, where they really go.
struct Targets {
    std::string output, labels, plot;
};

// Refuses, before any work, an output that is not a regular file and outputs
// that would overwrite INPUT or each other. Only OUTPUT may be INPUT.
bool CheckOutputs(const Job& job, Targets& targets, Outcome& outcome);

// Finishes the audio (`writer`, null for a dry run: proved and flushed), writes
// the labels and the plot the job asks for beside their targets, and renames
// them all into place, the audio last. Returns the failure, or a done outcome.
Outcome CommitOutputs(const Job& job, const Targets& targets, AudioWriter* writer,
                      const std::function<std::string()>& labels, const std::function<std::string()>& plot);

// Runs a job in restore mode.
Outcome RestoreFile(const Job& job);

}  // namespace pluvex
