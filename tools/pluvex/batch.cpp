#include "batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace pluvex {

void RunJobs(const std::vector<Job>& jobs, unsigned workers, bool (*keepGoing)(),
             const std::function<void(size_t index, const Outcome& outcome)>& done) {
    std::atomic<size_t> next{0};
    std::mutex reporting;
    auto work = [&] {
        for (size_t k = next++; k < jobs.size() && keepGoing(); k = next++) {
            const Outcome outcome = RepairFile(jobs[k]);
            std::lock_guard<std::mutex> lock(reporting);
            done(k, outcome);
        }
    };
    const size_t count = std::min<size_t>(std::max(1u, workers), jobs.size());
    std::vector<std::thread> threads;
    for (size_t k = 1; k < count; ++k) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace pluvex
