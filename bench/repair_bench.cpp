// Times the repair pass against a memcpy of the same buffer, in the same run,
// on three music-like signals that differ in how much of them is clipped.
//
// Each repair iteration must start from the unrepaired signal, so the signal is
// copied into the work buffer with the timer paused; the memcpy benchmark times
// exactly that copy. The last lines printed are `ratio SIGNAL VALUE`, the
// median repair time over the median memcpy time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clip_repair.h"
#include "music_signal.h"

namespace {

struct SignalRecipe {
    const char* name;
    uint32_t seed;
    double clippedFraction;
};

constexpr SignalRecipe kSignals[] = {
    {"clip0.03", 1, 0.0003},
    {"clip4", 2, 0.04},
    {"clip23", 3, 0.23},
};

const MusicSignal& SignalFor(const SignalRecipe& recipe) {
    static std::map<std::string, MusicSignal> made;
    auto found = made.find(recipe.name);
    if (found == made.end()) found = made.emplace(recipe.name, MakeMusicSignal(recipe.seed, recipe.clippedFraction)).first;
    return found->second;
}

// What the processing entry does when the host has no progress service: read
// the host's cancel flag afresh on every call.
volatile int gCancelFlag = 0;

bool ReadCancelFlag(void* context, uint32_t, uint32_t) { return *static_cast<volatile int*>(context) != 0; }

void BM_Memcpy(benchmark::State& state, const SignalRecipe* recipe) {
    const std::vector<int16_t>& source = SignalFor(*recipe).samples;
    std::vector<int16_t> work(source.size());
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), source.size() * sizeof(int16_t));
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size() * 2));
}

void BM_Repair(benchmark::State& state, const SignalRecipe* recipe) {
    const MusicSignal& signal = SignalFor(*recipe);
    const std::vector<int16_t>& source = signal.samples;
    std::vector<int16_t> work(source.size());
    const ProgressStep step{ReadCancelFlag, const_cast<int*>(&gCancelFlag)};
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), source.data(), source.size() * sizeof(int16_t));
        benchmark::ClobberMemory();
        state.ResumeTiming();
        RepairClippedPeaks(work.data(), static_cast<uint32_t>(work.size()), step);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size() * 2));
    state.counters["clipped%"] = signal.clippedFraction * 100.0;
}

// Keeps every repetition's time per iteration, by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // No colour codes: the ratio lines after the table must start at the line's start.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                               static_cast<double>(run.iterations));
        }
    }

    // Median seconds per iteration, or 0 when the benchmark did not run.
    double Median(const std::string& name) {
        std::vector<double>& times = seconds_[name];
        if (times.empty()) return 0.0;
        std::sort(times.begin(), times.end());
        const size_t half = times.size() / 2;
        return times.size() % 2 ? times[half] : (times[half - 1] + times[half]) / 2.0;
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const SignalRecipe& recipe : kSignals) {
        benchmark::RegisterBenchmark((std::string("memcpy/") + recipe.name).c_str(), BM_Memcpy, &recipe)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark((std::string("repair/") + recipe.name).c_str(), BM_Repair, &recipe)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // Signals are made up front so that no benchmark's first run pays for them.
    for (const SignalRecipe& recipe : kSignals) SignalFor(recipe);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const SignalRecipe& recipe : kSignals) {
        const double copy = reporter.Median(std::string("memcpy/") + recipe.name);
        const double pass = reporter.Median(std::string("repair/") + recipe.name);
        if (copy > 0.0 && pass > 0.0) std::printf("ratio %s %.3f\n", recipe.name, pass / copy);
    }
    return 0;
}
