// Many files in one run: each is a job of its own, run by a pool of workers.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "job.h"

namespace pluvex {

// Runs every job on up to `workers` threads at once, in order of the list, and
// hands each outcome to `done` as it comes (one call at a time). Jobs not yet
// started when `keepGoing` says no are not started at all.
void RunJobs(const std::vector<Job>& jobs, unsigned workers, bool (*keepGoing)(),
             const std::function<void(size_t index, const Outcome& outcome)>& done);

}  // namespace pluvex
