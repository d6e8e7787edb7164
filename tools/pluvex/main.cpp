// pluvex: repairs the clipped peaks of an audio file with the plug-in's own
// XfmDo, standing in for the editor that would otherwise host it.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "audio_writer.h"
#include "platform_seam.h"
#include "report.h"
#include "sndfile_source.h"
#include "waveform_host.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// How many of the largest changes the plot shows.
constexpr size_t kPlotPanels = 6;

const char kUsage[] =
    "usage: pluvex [options] INPUT [OUTPUT]\n"
    "Repairs clipped peaks in a 16-bit audio file and writes the result to OUTPUT\n"
    "(which may be INPUT itself) in INPUT's format. Each channel is repaired on its own.\n"
    "\n"
    "  -n, --dry-run       write no audio (OUTPUT may be omitted); list the stretches that would change\n"
    "      --labels FILE   write the changed stretches as a label file (start, end in seconds, label)\n"
    "      --plot FILE     draw the largest changes, before and after, as an SVG\n"
    "  -q, --quiet         no summary and no progress bar\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage, 130 cancelled.\n";

struct Options {
    std::string input, output, labels, plot;
    bool dryRun = false, quiet = false;
};

static_assert(sizeof(sig_atomic_t) == sizeof(int32_t), "the cancel flag is written from a signal handler");

// The first interrupt asks every loop to stop at its next check; a second one
// ends pluvex at once. Either way nothing is renamed into place.
void OnSignal(int) {
    if (pluvex::gCancelFlag != 0) {
        pluvex::RemoveTemporaryFilesNow();
        _exit(kExitCancelled);
    }
    pluvex::gCancelFlag = 1;
    pluvex::StopReadingInput();
}

// A crash must not leave a temporary file behind either.
[[maybe_unused]] void OnFault(int signal) {
    pluvex::RemoveTemporaryFilesNow();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

bool Cancelled() { return pluvex::gCancelFlag != 0; }
bool NotCancelled() { return !Cancelled(); }

const char* gInputForMessages = "";

// The plug-in's message boxes read like the tool's own errors.
void ShowMessage(void*, HWND, const char* text, const char*, UINT) {
    std::fprintf(stderr, "pluvex: %s: %s\n", gInputForMessages, text);
}

int Fail(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "pluvex: %s: %s\n", path.c_str(), reason.c_str());
    return kExitFailed;
}

int UsageError(const std::string& reason) {
    std::fprintf(stderr, "pluvex: %s\n%s", reason.c_str(), kUsage);
    return kExitUsage;
}

// Returns -1 when the arguments are usable, else the exit status to leave with.
int Parse(int argc, char** argv, Options& options) {
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        auto value = [&](const char* name, std::string& into) {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) {
                into = arg.substr(prefix.size());
            } else if (k + 1 < argc) {
                into = argv[++k];
            } else {
                return false;
            }
            return !into.empty();
        };
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitDone;
        } else if (arg == "-V" || arg == "--version") {
            std::printf("pluvex %s (%s)\n", PLUVEX_VERSION, sf_version_string());
            return kExitDone;
        } else if (arg == "-n" || arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--labels" || arg.rfind("--labels=", 0) == 0) {
            if (!value("--labels", options.labels)) return UsageError("--labels needs a FILE");
        } else if (arg == "--plot" || arg.rfind("--plot=", 0) == 0) {
            if (!value("--plot", options.plot)) return UsageError("--plot needs a FILE");
        } else {
            return UsageError("unknown option " + arg);
        }
    }
    if (positional.empty()) return UsageError("no INPUT given");
    if (positional.size() > 2) return UsageError("too many files: at most INPUT and OUTPUT");
    options.input = positional[0];
    if (positional.size() == 2) options.output = positional[1];
    if (options.output.empty() && !options.dryRun) return UsageError("no OUTPUT given (use --dry-run to only look)");
    return -1;
}

// Every signal that would end the process by default is handled, so that none
// leaves a temporary file behind: the terminal closing (SIGHUP) as much as Ctrl-C.
void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int ending : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
        sigaddset(&action.sa_mask, ending);
    for (int ending : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU})
        sigaction(ending, &action, nullptr);
    // A file-size limit or a closed pipe is then a failed write, reported as such.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(PLUVEX_SANITIZE)
    // The sanitizers report faults themselves.
    struct sigaction fault {};
    fault.sa_handler = OnFault;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &fault, nullptr);
#endif
}

// The outputs named on the command line, where they really go.
struct Targets {
    std::string output, labels, plot;
};

// Refuses, before any work, an output that is not a regular file and outputs
// that would overwrite INPUT or each other. Only OUTPUT may be INPUT.
int CheckOutputs(const Options& options, Targets& targets) {
    std::string error;
    if (!options.dryRun && !pluvex::ResolveOutput(options.output, targets.output, error))
        return Fail(options.output, error);
    if (!options.labels.empty() && !pluvex::ResolveOutput(options.labels, targets.labels, error))
        return Fail(options.labels, error);
    if (!options.plot.empty() && !pluvex::ResolveOutput(options.plot, targets.plot, error))
        return Fail(options.plot, error);
    const struct {
        const std::string& path;
        const char* name;
    } files[] = {{options.input, "INPUT"}, {targets.output, "OUTPUT"}, {targets.labels, "the labels"},
                 {targets.plot, "the plot"}};
    // The labels and the plot, after INPUT and OUTPUT.
    for (size_t side = 2; side < std::size(files); ++side) {
        if (files[side].path.empty()) continue;
        for (size_t other = 0; other < side; ++other) {
            if (!files[other].path.empty() && pluvex::SameFile(files[side].path, files[other].path))
                return Fail(files[side].path, std::string(files[side].name) + " and " + files[other].name +
                                                  " are the same file: refusing to overwrite it");
        }
    }
    return -1;
}

// Writes `text` to a temporary file beside `target` and flushes it; renamed
// with the audio once every output is complete.
bool PrepareText(std::unique_ptr<pluvex::AtomicFile>& file, const std::string& target, const std::string& text,
                 std::string& error) {
    file = std::make_unique<pluvex::AtomicFile>(target);
    if (!file->Opened()) return error = file->Error(), false;
    return file->WriteAll(text, error) && file->Flush(error);
}

int Run(const Options& options) {
    gInputForMessages = options.input.c_str();
    SetMessageBoxHook(ShowMessage, nullptr);

    Targets targets;
    const int refused = CheckOutputs(options, targets);
    if (refused >= 0) return refused;

    pluvex::AudioFile file;
    SNDFILE* handle = nullptr;
    std::string error;
    if (!pluvex::OpenAudio(options.input, file, &handle, NotCancelled, error)) {
        if (Cancelled()) return kExitCancelled;
        return Fail(options.input, error);
    }

    pluvex::HostOptions host;
    host.showProgress = !options.quiet && isatty(STDERR_FILENO);
    host.snapshotsKept = options.plot.empty() ? 0 : kPlotPanels;
    const auto channels = static_cast<uint16_t>(file.info.channels);
    std::vector<pluvex::ChannelReport> reports(channels);
    std::vector<pluvex::Snapshot> snapshots;

    if (file.bitsPerSample != 16) {
        // The plug-in refuses this with its own message before it touches any data.
        sf_close(handle);
        pluvex::RepairChannel(nullptr, 1, channels, 0, static_cast<int16_t>(file.bitsPerSample), host, reports[0],
                              snapshots);
        return kExitFailed;
    }
    // The plug-in's byte positions are 32-bit: two bytes a sample.
    if (file.info.frames > 0x7fffffff) {
        sf_close(handle);
        return Fail(options.input, "too long: " + std::to_string(file.info.frames) +
                                       " frames, at most 2147483647 can be repaired in one pass");
    }
    std::vector<std::string> warnings;
    const auto frameCount = static_cast<uint32_t>(file.info.frames);
    pluvex::AudioWriter writer;
    // A mono file of plain 16-bit samples that can be read again at will is
    // streamed. Anything else is read whole first: a pipe cannot be read twice,
    // and a compressed file would have to be decoded twice.
    if (pluvex::CanStream(file)) {
        // The plug-in's buffer is then the only copy of the samples in memory,
        // and the output is on its way to disk while the result is compared.
        if (!options.dryRun && !writer.Open(targets.output, file, warnings, error)) {
            sf_close(handle);
            return Fail(options.output, error);
        }
        const int32_t result = pluvex::RepairMonoFile(handle, frameCount, options.dryRun ? nullptr : &writer, host,
                                                      reports[0], snapshots, error);
        sf_close(handle);
        if (Cancelled()) return kExitCancelled;
        if (!error.empty()) return Fail(writer.Failed() ? options.output : options.input, error);
        if (result != 1) return kExitFailed;
        if (!options.dryRun && !writer.Finish(NotCancelled, error)) {
            if (Cancelled()) return kExitCancelled;
            return Fail(options.output, error);
        }
    } else {
        const bool read = pluvex::ReadSamples(handle, file, NotCancelled, error);
        sf_close(handle);
        if (Cancelled()) return kExitCancelled;
        if (!read) return Fail(options.input, error);

        for (uint16_t c = 0; c < channels && frameCount > 0 && !Cancelled(); ++c) {
            const int32_t result =
                pluvex::RepairChannel(file.frames.data(), frameCount, channels, c, 16, host, reports[c], snapshots);
            if (result != 1) return kExitFailed;
        }
        if (Cancelled()) return kExitCancelled;

        if (!options.dryRun && !pluvex::WriteAudio(writer, targets.output, file, NotCancelled, warnings, error)) {
            if (Cancelled()) return kExitCancelled;
            return Fail(options.output, error);
        }
    }

    // Every output is complete on disk before any of them replaces a file.
    std::unique_ptr<pluvex::AtomicFile> labels, plot;
    if (!options.labels.empty() &&
        !PrepareText(labels, targets.labels, pluvex::LabelFile(reports, file.info.samplerate), error))
        return Fail(options.labels, error);
    if (!options.plot.empty() &&
        !PrepareText(plot, targets.plot, pluvex::Plot(snapshots, file.info.samplerate, "pluvex: " + options.input),
                     error))
        return Fail(options.plot, error);
    if (Cancelled()) return kExitCancelled;
    std::string failed;
    if (!pluvex::RenameAll({labels.get(), plot.get(), options.dryRun ? nullptr : writer.File()}, failed, error))
        return Fail(failed, error);

    for (const std::string& warning : warnings)
        std::fprintf(stderr, "pluvex: %s: warning: %s\n", options.output.c_str(), warning.c_str());
    if (options.dryRun) std::fputs(pluvex::StretchList(reports, file.info.samplerate).c_str(), stdout);
    if (!options.quiet) {
        std::fprintf(stderr, "pluvex: %s: %d Hz, %u channel%s, %lld frames\n", options.input.c_str(),
                     file.info.samplerate, static_cast<unsigned>(channels), channels == 1 ? "" : "s",
                     static_cast<long long>(file.info.frames));
        std::fputs(pluvex::Summary(reports).c_str(), stderr);
        if (!options.dryRun) std::fprintf(stderr, "pluvex: wrote %s\n", options.output.c_str());
    }
    return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = Parse(argc, argv, options);
    if (parsed >= 0) return parsed;
    InstallSignalHandlers();
    return Run(options);
}
