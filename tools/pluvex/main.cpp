// pluvex: repairs the clipped peaks of audio files. This file reads the
// options (one table drives the parsing, the ranges and --help), turns signals
// into a cancel, and prints what each file's job returns.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cancel.h"
#include "io/atomic_file.h"
#include "io/audio_writer.h"
#include "io/output_format.h"
#include "job.h"
#include "modes/exact.h"
#include "modes/restore.h"
#include "plan.h"
#include "io/standard_streams.h"
#include "report/json_report.h"
#include "report/printable.h"
#include "report/progress.h"
#include "report/report.h"
#include "report/restore_report.h"
#include "run_job.h"
#include "work_pool.h"

namespace {

using pluvex::kExitCancelled;
using pluvex::kExitDone;
using pluvex::kExitFailed;
using pluvex::kExitUsage;
using pluvex::Options;

const char kSynopsis[] =
    "usage: pluvex [options] INPUT [OUTPUT]\n"
    "       pluvex [options] --in-place FILE...\n"
    "       pluvex [options] --output-dir DIR FILE...\n"
    "Restores clipped audio: rebuilds the peaks that were flattened at full scale\n"
    "from the music around them, in any PCM or float file with any channel count.\n"
    "Writes the result to OUTPUT (- for standard output), over each FILE, or to\n"
    "DIR/NAME; INPUT - reads standard input. An existing OUTPUT is replaced only\n"
    "with -f, or when it is INPUT itself. --exact applies the plug-in's repair.\n";

// The headings of the option table, in the order of Section.
const char* const kSectionHeadings[] = {
    nullptr,
    "Modes:\n",
    "Restore mode (the default; not with --exact):\n",
};

const char kExitText[] = "Exit status: 0 done, 1 refused or failed (any file), 2 usage, 130 cancelled.\n";

// What an option's handler makes of its value: nothing (it was fine), or the
// reason it is refused.
using Apply = std::string (*)(Options& options, const char* value);

// Where --help lists an option: the options of every mode, the modes, or
// those of restore mode alone (refused with --exact).
enum class Section { kGeneral, kModes, kRestore };

struct OptionSpec {
    const char* name;   // long name
    char letter;        // short name, or 0
    const char* value;  // what it takes, or null for a flag
    const char* help;   // lines after the first are indented under it
    Section section;
    Apply apply;
};

// A number, with `suffix` (any case) allowed after it.
bool ParseNumber(const char* text, const char* suffix, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value)) return false;
    return *end == '\0' || (*suffix != '\0' && strcasecmp(end, suffix) == 0);
}

// "0.98" as a fraction of full scale, "-0.2dB" (or dBFS) in decibels; a
// number of 0 or below without a unit can only be dBFS ("-0.2").
bool ParseLevel(const char* text, double& level) {
    double value;
    const size_t length = std::strlen(text);
    const bool decibels = (length > 2 && strcasecmp(text + length - 2, "db") == 0) ||
                          (length > 4 && strcasecmp(text + length - 4, "dbfs") == 0) ||
                          (ParseNumber(text, "", value) && value <= 0);
    if (decibels) {
        if (!ParseNumber(text, length > 4 && strcasecmp(text + length - 4, "dbfs") == 0 ? "dBFS" : "dB", value) ||
            value > 0)
            return false;
        level = std::pow(10.0, value / 20.0);
    } else {
        if (!ParseNumber(text, "", value) || !(value > 0 && value <= 1)) return false;
        level = value;
    }
    return level > 0;
}

std::string NeedsValue(const char* option, const char* value) {
    return *value == '\0' ? std::string(option) + " needs a " + (std::strcmp(option, "--output-dir") == 0 ? "DIR" : "FILE")
                          : std::string();
}

const OptionSpec kOptions[] = {
    {"dry-run", 'n', nullptr, "write no audio (OUTPUT may be omitted); list the\nstretches that would change",
     Section::kGeneral, [](Options& o, const char*) { return o.dryRun = true, std::string(); }},
    {"labels", 0, "FILE",
     "write the changed stretches as a label file (start,\n"
     "end in seconds, label); with several files, a folder\n"
     "that gets NAME.txt for each",
     Section::kGeneral, [](Options& o, const char* v) { return o.labels = v, NeedsValue("--labels", v); }},
    {"plot", 0, "FILE",
     "draw the largest changes, before and after, as SVG;\n"
     "with several files, a folder that gets NAME.svg each",
     Section::kGeneral, [](Options& o, const char* v) { return o.plot = v, NeedsValue("--plot", v); }},
    {"in-place", 'i', nullptr, "write each FILE's result over it", Section::kGeneral,
     [](Options& o, const char*) { return o.inPlace = true, std::string(); }},
    {"output-dir", 'o', "DIR", "write each FILE's result to DIR/NAME", Section::kGeneral,
     [](Options& o, const char* v) { return o.outputDir = v, NeedsValue("--output-dir", v); }},
    {"force", 'f', nullptr, "replace an existing OUTPUT, labels, plot or report\n(in place needs no -f)",
     Section::kGeneral, [](Options& o, const char*) { return o.force = true, std::string(); }},
    {"type", 't', "TYPE",
     "OUTPUT's container: wav, flac, aiff, caf, w64, rf64,\n"
     "au, ... (default: from OUTPUT's name, else INPUT's)",
     Section::kGeneral,
     [](Options& o, const char* v) {
         if (pluvex::ContainerNamed(v) <= 0)
             return std::string("-t needs a lossless container pluvex writes (") + pluvex::ContainerNames() + "), not " + v;
         o.format.type = v;
         return std::string();
     }},
    {"bits", 0, "16|24|32|float", "OUTPUT's samples (default: INPUT's)", Section::kGeneral,
     [](Options& o, const char* v) {
         const std::string bits = v;
         o.format.bits = bits == "16" ? pluvex::Bits::k16 : bits == "24" ? pluvex::Bits::k24
                         : bits == "32" ? pluvex::Bits::k32 : bits == "float" ? pluvex::Bits::kFloat : pluvex::Bits::kInput;
         return o.format.bits == pluvex::Bits::kInput ? "--bits needs 16, 24, 32 or float, not " + bits : std::string();
     }},
    {"float", 0, nullptr, "32-bit float samples, keeping peaks above full scale\n(--bits float)", Section::kGeneral,
     [](Options& o, const char*) { return o.format.bits = pluvex::Bits::kFloat, std::string(); }},
    {"jobs", 'j', "N", "work on N files or channels at once (default: the\nnumber of cores)", Section::kGeneral,
     [](Options& o, const char* v) {
         char* end = nullptr;
         const long n = std::strtol(v, &end, 10);
         if (end == v || *end != '\0' || n < 1 || n > 4096)
             return std::string("--jobs needs a count from 1 to 4096, not ") + v;
         o.jobs = static_cast<unsigned>(n);
         return std::string();
     }},
    {"report", 0, "FILE",
     "write a JSON object per file (JSON Lines, in the order\n"
     "given): what was found, changed and written; - for\n"
     "standard output",
     Section::kGeneral, [](Options& o, const char* v) { return o.report = v, NeedsValue("--report", v); }},
    {"quiet", 'q', nullptr, "no summary and no progress bar", Section::kGeneral,
     [](Options& o, const char*) { return o.quiet = true, std::string(); }},
    {"help", 'h', nullptr, "show this text", Section::kGeneral, nullptr},
    {"version", 'V', nullptr, "show the version", Section::kGeneral, nullptr},
    {"restore", 0, nullptr,
     "rebuild clipped peaks above full scale from the music\n"
     "around them (the default: this option only says so)",
     Section::kModes, [](Options& o, const char*) { return o.mode = pluvex::ModeKind::kRestore, std::string(); }},
    {"exact", 0, nullptr,
     "the plug-in's repair, bit for bit as the editor\n"
     "applies it: 16-bit files only; it may change samples\n"
     "of a file that was not clipped",
     Section::kModes, [](Options& o, const char*) { return o.mode = pluvex::ModeKind::kExact, std::string(); }},
    {"gain", 0, "DB",
     "the gain of the whole output (default: for integer\n"
     "output, what fits the largest restored peak; for\n"
     "float, 0)",
     Section::kRestore,
     [](Options& o, const char* v) {
         if (!ParseNumber(v, "", o.restore.gainDb) || std::fabs(o.restore.gainDb) > 96)
             return std::string("--gain needs decibels from -96 to 96, not ") + v;
         o.restore.gainGiven = true;
         return std::string();
     }},
    {"clip-level", 0, "LEVEL",
     "the clip level, both signs: a fraction of full scale\n"
     "(0.98) or dBFS (-0.2dB); default: found in each channel",
     Section::kRestore,
     [](Options& o, const char* v) {
         if (!ParseLevel(v, o.restore.level))
             return std::string("--clip-level needs a fraction of full scale above 0 and up to 1 "
                                "(0.98) or dBFS up to 0 (-0.2dB, or -0.2), not ") +
                    v;
         o.restore.levelGiven = true;
         return std::string();
     }},
    {"quality", 0, "QUALITY",
     "fast, normal (the default) or best: how closely to\n"
     "rebuild, for how much work. On music clipped hard,\n"
     "fast (as the LV2 plug-in runs) takes less than half\n"
     "normal's time, best 1.4 times it",
     Section::kRestore,
     [](Options& o, const char* v) {
         const std::string quality = v;
         if (quality == "fast") o.restore.quality = restore::Quality::kFast;
         else if (quality == "normal") o.restore.quality = restore::Quality::kNormal;
         else if (quality == "best") o.restore.quality = restore::Quality::kBest;
         else return "--quality needs fast, normal or best, not " + quality;
         return std::string();
     }},
    {"no-dither", 0, nullptr, "no TPDF dither when an integer output is scaled", Section::kRestore,
     [](Options& o, const char*) { return o.restore.dither = false, std::string(); }},
    {"same-gain", 0, nullptr,
     "give every file the gain that fits the largest\n"
     "restored peak among them (stems, album tracks),\n"
     "instead of each its own",
     Section::kRestore, [](Options& o, const char*) { return o.sameGain = true, std::string(); }},
};

// The option table as --help lists it, a heading before each section.
std::string Usage() {
    std::string text = kSynopsis;
    text += "\n";
    for (const OptionSpec& spec : kOptions) {
        if (&spec != kOptions && spec.section != (&spec - 1)->section)
            text += std::string("\n") + kSectionHeadings[static_cast<size_t>(spec.section)];
        std::string head = spec.letter != 0 ? std::string("  -") + spec.letter + ", --" : std::string("      --");
        head += spec.name;
        if (spec.value != nullptr) head += std::string(" ") + spec.value;
        const std::string help = spec.help;
        size_t start = 0;
        for (bool first = true; start <= help.size(); first = false) {
            size_t end = help.find('\n', start);
            if (end == std::string::npos) end = help.size();
            std::string line = first ? head : "";
            if (line.size() < 25) line.resize(25, ' ');
            else line += ' ';
            text += line + help.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    return text + "\n" + kExitText;
}

// Every name and reason printed goes through Printable, so that none can
// forge a line.
int Fail(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "pluvex: %s: %s\n", pluvex::Printable(path).c_str(), pluvex::Printable(reason).c_str());
    return kExitFailed;
}

// A failure, and on a second line what would take the file instead.
int FailWithHint(const pluvex::Outcome& outcome) {
    Fail(outcome.blamed, outcome.reason);
    if (!outcome.hint.empty()) std::fprintf(stderr, "pluvex: (%s)\n", outcome.hint.c_str());
    return kExitFailed;
}

int UsageError(const std::string& reason) {
    std::fprintf(stderr, "pluvex: %s\n%s", reason.c_str(), Usage().c_str());
    return kExitUsage;
}

// Returns -1 when the arguments are usable, else the exit status to leave with.
int Parse(int argc, char** argv, Options& options) {
    std::vector<option> longOptions;
    // Options may follow the operands (pluvex in.wav out.wav -f); -- ends them.
    std::string letters;
    for (const OptionSpec& spec : kOptions) {
        const int id = static_cast<int>(&spec - kOptions) + 256;
        longOptions.push_back({spec.name, spec.value != nullptr ? required_argument : no_argument, nullptr, id});
        if (spec.letter != 0) letters += std::string(1, spec.letter) + (spec.value != nullptr ? ":" : "");
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    const OptionSpec* restoreOnly = nullptr;  // the first option given that only restore mode takes
    bool exactGiven = false, restoreGiven = false;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr);
        if (c == -1) break;
        if (c == '?') {
            // The operands before it may not be moved out of the way yet: the
            // option is named by getopt's optopt, or is the word just read.
            const OptionSpec* named = nullptr;
            for (const OptionSpec& candidate : kOptions)
                if (optopt != 0 && (candidate.letter == optopt || static_cast<int>(&candidate - kOptions) + 256 == optopt))
                    named = &candidate;
            if (named == nullptr)
                return UsageError("unknown option " + (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                                   : std::string(argv[optind - 1])));
            const std::string given = optopt < 256 ? std::string("-") + named->letter : std::string("--") + named->name;
            return UsageError(given + (named->value != nullptr ? " needs a value" : " takes no value"));
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& candidate : kOptions)
            if ((c >= 256 && &candidate - kOptions == c - 256) || (c < 256 && candidate.letter == c)) spec = &candidate;
        if (spec == nullptr) return UsageError(std::string("unknown option ") + argv[optind - 1]);
        if (std::strcmp(spec->name, "help") == 0) {
            std::fputs(Usage().c_str(), stdout);
            return kExitDone;
        }
        if (std::strcmp(spec->name, "version") == 0) {
            std::printf("pluvex %s (%s)\n", PLUVEX_VERSION, sf_version_string());
            return kExitDone;
        }
        if (spec->section == Section::kRestore && restoreOnly == nullptr) restoreOnly = spec;
        exactGiven = exactGiven || std::strcmp(spec->name, "exact") == 0;
        restoreGiven = restoreGiven || std::strcmp(spec->name, "restore") == 0;
        const std::string refused = spec->apply(options, optarg != nullptr ? optarg : "");
        if (!refused.empty()) return UsageError(refused);
    }
    for (int k = optind; k < argc; ++k) options.files.emplace_back(argv[k]);
    if (options.files.empty()) return UsageError("no INPUT given");
    if (exactGiven && restoreGiven) return UsageError("--exact and --restore exclude each other");
    if (exactGiven && restoreOnly != nullptr)
        return UsageError(std::string("--") + restoreOnly->name + " is an option of restore mode: it does not go with --exact");
    if (options.sameGain && options.restore.gainGiven) return UsageError("--same-gain and --gain exclude each other");
    if (options.inPlace && !options.outputDir.empty()) return UsageError("--in-place and --output-dir exclude each other");
    const bool many = options.inPlace || !options.outputDir.empty();
    if (!many) {
        if (options.files.size() > 2) return UsageError("too many files: at most INPUT and OUTPUT (or use --in-place)");
        if (options.files.size() == 1 && !options.dryRun)
            return UsageError("no OUTPUT given (use --dry-run to only look)");
    }
    return -1;
}

// The first interrupt asks every stage to stop at its next check; a second one
// ends pluvex at once. Either way nothing more is put in place: a commit under
// way is the point of no return, and is let finish.
void OnSignal(int) {
    if (pluvex::CancelRequested()) pluvex::EndNow(kExitCancelled);
    pluvex::RequestCancel();
}

// A crash must not leave a temporary file behind either.
[[maybe_unused]] void OnFault(int signal) {
    pluvex::RemoveTemporaryFilesNow();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Every signal that would end the process by default is handled, so that none
// leaves a temporary file behind: the terminal closing (SIGHUP) as much as Ctrl-C.
void InstallSignalHandlers() {
    const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : ending) sigaddset(&action.sa_mask, signal);
    for (int signal : ending) sigaction(signal, &action, nullptr);
    // A file-size limit or a closed pipe is then a failed write, reported as such.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers report faults themselves.
    struct sigaction fault {};
    fault.sa_handler = OnFault;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &fault, nullptr);
#endif
}

const pluvex::Mode& ModeOf(pluvex::ModeKind kind) {
    return kind == pluvex::ModeKind::kRestore ? pluvex::RestoreMode() : pluvex::ExactMode();
}

pluvex::Outcome RunFile(const pluvex::Job& job, pluvex::WorkPool& pool) {
    if (!job.refusal.empty()) return pluvex::Failed(job.refusalBlamed, job.refusal);
    return pluvex::RunJob(job, ModeOf(job.mode), pool);
}

// "840 samples restored in 22 stretches" ("changed" by the exact repair), over
// every channel: the figures and the word of the file's own detail lines.
std::string Changed(const pluvex::Job& job, const pluvex::Outcome& outcome) {
    unsigned long long samples = 0;
    size_t stretches = 0;
    for (const pluvex::ChannelReport& report : outcome.reports) {
        samples += report.changedSamples;
        stretches += report.stretches.size();
    }
    const char* done = job.mode == pluvex::ModeKind::kRestore ? " restored in " : " changed in ";
    return std::to_string(samples) + (samples == 1 ? " sample" : " samples") + done + std::to_string(stretches) +
           (stretches == 1 ? " stretch" : " stretches");
}

void PrintWarnings(const pluvex::Job& job, const pluvex::Outcome& outcome) {
    const std::string& about = job.dryRun ? job.input : job.output;
    for (const std::string& warning : outcome.warnings)
        std::fprintf(stderr, "pluvex: %s: warning: %s\n", pluvex::Printable(about).c_str(),
                     pluvex::Printable(warning).c_str());
}

// What a run hands out at its end besides each file's lines: the report.
struct Run {
    const Options& options;
    const pluvex::Plan& plan;
    pluvex::WorkPool& pool;
    std::vector<pluvex::Outcome> outcomes;
};

// The report, in the order the files were given: written once every file is
// done, like every output, through a temporary file renamed into place.
int WriteReport(const Run& run) {
    if (run.options.report.empty()) return kExitDone;
    std::string text;
    for (size_t k = 0; k < run.plan.jobs.size(); ++k) text += pluvex::ReportLine(run.plan.jobs[k], run.outcomes[k]);
    if (run.options.report == pluvex::kStandardStream) {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? kExitDone : Fail("-", "can't write the report");
    }
    pluvex::AtomicFile file(run.plan.reportTarget);
    pluvex::Failure failed = file.Create();
    if (!failed) failed = file.WriteAll(text);
    if (!failed) failed = file.Flush();
    if (!failed) failed = file.Rename();
    return failed ? Fail(run.options.report, failed.reason) : kExitDone;
}

int RunOne(Run& run) {
    const Options& options = run.options;
    const pluvex::Job& job = run.plan.jobs[0];
    run.outcomes[0] = RunFile(job, run.pool);
    const pluvex::Outcome& outcome = run.outcomes[0];
    if (outcome.status == kExitCancelled) return kExitCancelled;
    const int reported = WriteReport(run);
    if (outcome.status != kExitDone) return FailWithHint(outcome);

    PrintWarnings(job, outcome);
    if (options.dryRun) std::fputs(pluvex::StretchList(outcome.reports, outcome.sampleRate).c_str(), stdout);
    if (!outcome.labelsText.empty()) std::fputs(outcome.labelsText.c_str(), stdout);
    if (!options.quiet) {
        const int channels = outcome.channels;
        std::fprintf(stderr, "pluvex: %s: %d Hz, %d channel%s, %lld frames\n", pluvex::Printable(job.input).c_str(),
                     outcome.sampleRate,
                     channels, channels == 1 ? "" : "s", static_cast<long long>(outcome.frames));
        if (options.mode == pluvex::ModeKind::kRestore) {
            for (const std::string& line : outcome.details) std::fprintf(stderr, "%s\n", line.c_str());
        } else {
            std::fputs(pluvex::Summary(outcome.reports).c_str(), stderr);
        }
        if (!options.dryRun) std::fprintf(stderr, "pluvex: wrote %s\n", pluvex::Printable(job.output).c_str());
    }
    return reported;
}

struct Batch {
    Run& run;
    std::mutex printing;
    size_t done = 0;
    pluvex::ProgressBar bar;
    bool hinted = false;
};

void RunBatchJob(void* context, size_t index, size_t) {
    Batch& batch = *static_cast<Batch*>(context);
    if (pluvex::CancelRequested()) return;
    const Options& options = batch.run.options;
    const pluvex::Job& job = batch.run.plan.jobs[index];
    pluvex::Outcome outcome = RunFile(job, batch.run.pool);
    std::lock_guard<std::mutex> guard(batch.printing);
    ++batch.done;
    batch.bar.Clear();
    if (outcome.status == kExitDone) {
        PrintWarnings(job, outcome);
        if (options.dryRun) std::fputs(pluvex::StretchList(outcome.reports, outcome.sampleRate).c_str(), stdout);
        if (!options.quiet) {
            const std::string gain =
                outcome.gainApplied ? ", gain " + pluvex::FormatDb(outcome.gainDb) + " dB" : std::string();
            std::fprintf(stderr, "pluvex: %s: %s%s%s\n", pluvex::Printable(job.input).c_str(), Changed(job, outcome).c_str(),
                         gain.c_str(), options.dryRun ? "" : (", wrote " + pluvex::Printable(job.output)).c_str());
        }
    } else if (outcome.status != kExitCancelled) {
        // The hint once: it is the same for every file it is about.
        if (batch.hinted) outcome.hint.clear();
        batch.hinted = batch.hinted || !outcome.hint.empty();
        FailWithHint(outcome);
    }
    batch.run.outcomes[index] = std::move(outcome);
    batch.bar.Set(static_cast<double>(batch.done) / static_cast<double>(batch.run.plan.jobs.size()));
}

// The files that failed, again, and the tally, as the last lines.
void PrintTally(const Run& run) {
    size_t count[5] = {};
    for (size_t k = 0; k < run.plan.jobs.size(); ++k)
        ++count[static_cast<size_t>(pluvex::StatusOf(run.plan.jobs[k], run.outcomes[k]))];
    for (size_t k = 0; k < run.plan.jobs.size(); ++k)
        if (pluvex::StatusOf(run.plan.jobs[k], run.outcomes[k]) == pluvex::FileStatus::kFailed)
            std::fprintf(stderr, "pluvex: failed: %s: %s\n", pluvex::Printable(run.outcomes[k].blamed).c_str(),
                         pluvex::Printable(run.outcomes[k].reason).c_str());
    using pluvex::FileStatus;
    const size_t changed = count[static_cast<size_t>(run.options.dryRun ? FileStatus::kWouldChange : FileStatus::kWritten)];
    std::fprintf(stderr, "pluvex: %zu file%s: %zu %s, %zu unchanged, %zu failed\n", run.plan.jobs.size(),
                 run.plan.jobs.size() == 1 ? "" : "s", changed, run.options.dryRun ? "would change" : "written",
                 count[static_cast<size_t>(FileStatus::kUnchanged)], count[static_cast<size_t>(FileStatus::kFailed)]);
}

int RunMany(Run& run) {
    Batch batch{run, {}, 0, pluvex::ProgressBar(!run.options.quiet && isatty(STDERR_FILENO), "files"), false};
    run.pool.ForEach(run.plan.jobs.size(), RunBatchJob, &batch);
    batch.bar.Clear();
    // A file whose commit was under way when the interrupt came is written and
    // reported so; the exit status says cancelled only if some file was.
    bool unfinished = false;
    for (const pluvex::Outcome& outcome : run.outcomes)
        unfinished = unfinished || outcome.status == kExitCancelled;
    if (pluvex::CancelRequested() && unfinished) return kExitCancelled;
    const int reported = WriteReport(run);
    // One file given as --in-place or --output-dir has its line already.
    if (!run.options.quiet && run.plan.jobs.size() > 1) PrintTally(run);
    bool failed = false;
    for (const pluvex::Outcome& outcome : run.outcomes) failed = failed || outcome.status != kExitDone;
    return failed ? kExitFailed : reported;
}

// --same-gain: every file studied first, for the gain that fits the largest
// restored peak among them; the files are then written with it.
void ShareGain(pluvex::Plan& plan, pluvex::WorkPool& pool) {
    struct Study {
        pluvex::Plan* plan;
        pluvex::WorkPool* pool;
        std::vector<pluvex::Outcome> outcomes;
    } study{&plan, &pool, std::vector<pluvex::Outcome>(plan.jobs.size())};
    pool.ForEach(
        plan.jobs.size(),
        [](void* context, size_t index, size_t) {
            auto& s = *static_cast<Study*>(context);
            pluvex::Job job = s.plan->jobs[index];
            job.studyOnly = true;
            job.showProgress = false;
            if (!pluvex::CancelRequested()) s.outcomes[index] = RunFile(job, *s.pool);
        },
        &study);
    double gain = 0;
    for (const pluvex::Outcome& outcome : study.outcomes)
        if (outcome.status == kExitDone && outcome.gainApplied) gain = std::min(gain, outcome.gainDb);
    for (pluvex::Job& job : plan.jobs) {
        job.restore.gainGiven = true;
        job.restore.gainDb = gain;
    }
}

// A list that did not reach standard output (a full disk, a file-size limit)
// is a failure like any other; a reader that stopped reading (head) has all it
// wanted.
int FlushStandardOutput(int status) {
    errno = 0;
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int why = errno;
    if (!lost || why == EPIPE) return status;
    const int failed =
        Fail("standard output", std::string("can't write: ") + (why != 0 ? std::strerror(why) : "part of it was lost"));
    return status == kExitDone ? failed : status;
}

}  // namespace

int main(int argc, char** argv) {
    if (pluvex::StartedAsEncoder(argc, argv)) return pluvex::AudioWriter::ServeEncoder();
    // Before anything opens a file, which would take a closed 0, 1 or 2.
    if (!pluvex::OpenClosedStandardStreams()) return kExitFailed;
    // Files are written while other threads work: an encoder's child is a
    // fresh pluvex, never a fork of this process.
    pluvex::StartEncodersAs("/proc/self/exe");
    Options options;
    const int parsed = Parse(argc, argv, options);
    if (parsed >= 0) return parsed;
    pluvex::PrepareCancel();
    InstallSignalHandlers();
    pluvex::Plan plan;
    const std::vector<pluvex::Outcome> refused = pluvex::MakePlan(options, !options.quiet && isatty(STDERR_FILENO), plan);
    for (const pluvex::Outcome& refusal : refused) Fail(refusal.blamed, refusal.reason);
    if (!refused.empty()) return kExitFailed;
    const unsigned cores = std::thread::hardware_concurrency();
    pluvex::WorkPool pool(options.jobs != 0 ? options.jobs : cores != 0 ? cores : 1);
    if (options.sameGain) ShareGain(plan, pool);
    if (pluvex::CancelRequested()) return kExitCancelled;
    // A file is cancelled until its job says otherwise: one never started, too.
    Run run{options, plan, pool, std::vector<pluvex::Outcome>(plan.jobs.size(), pluvex::Cancelled())};
    return FlushStandardOutput(plan.many ? RunMany(run) : RunOne(run));
}
