// pluvex in the surroundings users run it in: standard descriptors closed,
// small resource limits, a TMPDIR that is missing, full or shut, standard
// output a regular file (INPUT itself, opened for appending, not at its start),
// a user who may not replace the file, a file with an ACL, an extended
// attribute or a second name, a file system without unnamed files. Each
// condition runs alone in both modes on every destination it applies to, and
// conditions of different kinds are combined at random (seeded; more of them
// with PLUVEX_HUNT_SCALE). Every case holds one invariant: a refusal with one
// line that says why, exit 1, INPUT byte-identical and nothing left beside it
// or in TMPDIR; or exit 0, and OUTPUT and the labels exactly what a run in a
// clean environment writes. No descriptor may be closed twice on the way.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sndfile.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_pluvex.h"
#include "sine_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// A case whose surroundings the child could not set up (it exits with this
// before pluvex runs): it proves nothing and is counted as skipped.
constexpr int kNotSetUp = 124;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

unsigned HuntScale() {
    const char* scale = std::getenv("PLUVEX_HUNT_SCALE");
    const long value = scale != nullptr ? std::strtol(scale, nullptr, 10) : 1;
    return value > 0 ? static_cast<unsigned>(value) : 1;
}

enum class Mode { kExact, kRestore, kRestoreFloat };
enum class Destination { kInPlace, kNewFile, kStandardOutput, kDryRun, kBatch };
enum class Container { kWav, kAlacCaf };
enum class Expect { kWritten, kRefused, kEither };

constexpr unsigned Bit(Destination d) { return 1u << static_cast<unsigned>(d); }
constexpr unsigned kEveryDestination = 0x1f;

const char* Name(Mode mode) {
    switch (mode) {
        case Mode::kExact: return "--exact";
        case Mode::kRestore: return "--restore";
        case Mode::kRestoreFloat: return "--restore --float";
    }
    return "";
}
const char* Name(Destination destination) {
    switch (destination) {
        case Destination::kInPlace: return "in place";
        case Destination::kNewFile: return "to a new file";
        case Destination::kStandardOutput: return "to standard output";
        case Destination::kDryRun: return "dry run";
        case Destination::kBatch: return "two files in place at once";
    }
    return "";
}
const char* Extension(Container container) { return container == Container::kWav ? ".wav" : ".caf"; }

struct Shape {
    Mode mode;
    Destination destination;
    Container container;
};

// Where one case runs: a folder with INPUT (and what pluvex writes there), its
// own TMPDIR, and the log of double closes. A batch has a second INPUT, whose
// labels go to a folder with INPUT's.
struct Place {
    fs::path folder, tmpdir, input, output, labels, closeLog, forkLog;
    fs::path second, labelFolder;
};

// What the conditions of a case ask of the child that becomes pluvex.
struct Setup {
    bool asNobody = false;
    bool ownerSet = false;  // a condition gave INPUT its owner: leave it
    std::vector<int> closed;
    std::vector<std::pair<int, rlim_t>> limits;
    std::map<std::string, std::string> environment;
    std::vector<std::string> preloads;
    // Standard output: the capture file, unless a condition names another.
    fs::path stdoutPath;
    int stdoutFlags = 0;
    off_t stdoutOffset = 0;
};

struct Result {
    harness::Result run;
    bool hung = false;
    std::string stdoutBytes;  // what standard output received, wherever it went
};

struct Condition {
    std::string name;
    const char* kind;  // conditions of one kind are never combined
    unsigned destinations = kEveryDestination;
    std::function<Expect(const Shape&)> expect;
    // Prepares the folder (as root). False: the case cannot be built here.
    std::function<bool(const Shape&, Place&, Setup&)> prepare;
    // What else must hold once the run is over; `written` when it exited 0.
    std::function<void(const Place&, const Result&, bool written)> check = nullptr;
    // Thread and memory exhaustion still end pluvex with an abort or a hang in
    // the code that starts threads; counted, not failed, while INPUT and the
    // folders must hold all the same.
    bool mayAbort = false;
};

std::function<Expect(const Shape&)> Constant(Expect e) {
    return [e](const Shape&) { return e; };
}

bool Chown(const fs::path& path, uid_t owner, gid_t group) { return chown(path.c_str(), owner, group) == 0; }

// The ALAC encoder is the one that keeps files in TMPDIR.
bool NeedsTmpdir(const Shape& shape) {
    return shape.container == Container::kAlacCaf && shape.mode != Mode::kRestoreFloat &&
           shape.destination != Destination::kDryRun;
}

std::string AclText(const fs::path& path) {
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return "";
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    const std::string copy = text != nullptr ? text : "";
    acl_free(text);
    acl_free(acl);
    return copy;
}

std::string Xattr(const fs::path& path, const char* name) {
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "" : std::string(value, static_cast<size_t>(n));
}

struct stat StatOf(const fs::path& path) {
    struct stat found {};
    stat(path.c_str(), &found);
    return found;
}

// What a file carries besides its bytes: kept by a repair in place.
struct Attributes {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string acl;
    std::map<std::string, std::string> xattrs;
    bool operator==(const Attributes& o) const {
        return owner == o.owner && group == o.group && mode == o.mode && acl == o.acl && xattrs == o.xattrs;
    }
};

std::string Describe(const Attributes& a) {
    std::string text = "uid " + std::to_string(a.owner) + ", gid " + std::to_string(a.group) + ", mode " +
                       std::to_string(a.mode) + ", acl " + a.acl + ", xattrs";
    for (const auto& [name, value] : a.xattrs) text += " " + name + "=" + value;
    return text;
}

Attributes AttributesOf(const fs::path& path) {
    Attributes a;
    const struct stat found = StatOf(path);
    a.owner = found.st_uid;
    a.group = found.st_gid;
    a.mode = found.st_mode & 07777;
    a.acl = AclText(path);
    char names[4096];
    const ssize_t n = listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (std::strncmp(names + at, "system.posix_acl", 16) != 0) a.xattrs[names + at] = Xattr(path, names + at);
    return a;
}

// Standard output as a file in the folder, opened with `flags` at `offset`;
// `old` bytes in it beforehand.
bool StdoutFile(Place& place, Setup& setup, int flags, off_t offset, const std::string& old) {
    setup.stdoutPath = place.folder / "existing.out";
    setup.stdoutFlags = flags;
    setup.stdoutOffset = offset;
    std::ofstream(setup.stdoutPath, std::ios::binary) << old;
    return true;
}

// What a clean run writes for a shape: the audio (or the dry run's list) and
// the labels.
struct Reference {
    std::string written, labels;
};
const Reference& ReferenceFor(const Shape& shape);

std::vector<Condition> Conditions() {
    std::vector<Condition> all;
    const std::string old(5000, 'x');
    const unsigned streams = Bit(Destination::kStandardOutput);
    const unsigned inPlace = Bit(Destination::kInPlace) | Bit(Destination::kBatch);

    // Closed standard descriptors: their numbers must not go to pluvex's files.
    all.push_back({"stdin closed", "stdin", kEveryDestination, Constant(Expect::kWritten),
                   [](const Shape&, Place&, Setup& s) { return s.closed.push_back(0), true; }});
    all.push_back({"stdout closed", "stdout", kEveryDestination,
                   [](const Shape& shape) {
                       return shape.destination == Destination::kStandardOutput ? Expect::kRefused : Expect::kWritten;
                   },
                   [](const Shape&, Place&, Setup& s) { return s.closed.push_back(1), true; }});
    all.push_back({"stderr closed", "stderr", kEveryDestination, Constant(Expect::kWritten),
                   [](const Shape&, Place&, Setup& s) { return s.closed.push_back(2), true; }});

    // Standard output a regular file that the audio must not go to.
    all.push_back({"stdout is INPUT (1<>INPUT)", "stdout", streams | Bit(Destination::kDryRun),
                   Constant(Expect::kRefused), [](const Shape&, Place& p, Setup& s) {
                       s.stdoutPath = p.input;
                       s.stdoutFlags = O_RDWR;
                       return true;
                   }});
    all.push_back({"stdout appends (>>)", "stdout", streams, Constant(Expect::kRefused),
                   [old](const Shape&, Place& p, Setup& s) { return StdoutFile(p, s, O_WRONLY | O_APPEND, 0, old); },
                   [old](const Place& p, const Result&, bool) {
                       EXPECT_EQ(harness::Slurp(p.folder / "existing.out"), old);
                   }});
    all.push_back({"stdout not at its start", "stdout", streams, Constant(Expect::kRefused),
                   [old](const Shape&, Place& p, Setup& s) { return StdoutFile(p, s, O_WRONLY, 100, old); },
                   [old](const Place& p, const Result&, bool) {
                       EXPECT_EQ(harness::Slurp(p.folder / "existing.out"), old);
                   }});
    all.push_back({"stdout a longer file at its start (1<>)", "stdout", streams, Constant(Expect::kWritten),
                   [](const Shape&, Place& p, Setup& s) {
                       return StdoutFile(p, s, O_RDWR, 0, std::string(1 << 20, 'x'));
                   }});

    // Who may replace the file.
    all.push_back({"as nobody, a root file of mode 0644", "user", inPlace, Constant(Expect::kRefused),
                   [](const Shape&, Place& p, Setup& s) {
                       s.asNobody = s.ownerSet = true;
                       return Chown(p.input, 0, 0) && chmod(p.input.c_str(), 0644) == 0;
                   }});
    all.push_back({"as nobody, a root file of mode 0666", "user", inPlace, Constant(Expect::kRefused),
                   [](const Shape&, Place& p, Setup& s) {
                       s.asNobody = s.ownerSet = true;
                       return Chown(p.input, 0, 0) && chmod(p.input.c_str(), 0666) == 0;
                   }});
    all.push_back({"as nobody, your file in a group you are not in", "user", inPlace, Constant(Expect::kRefused),
                   [](const Shape&, Place& p, Setup& s) {
                       s.asNobody = s.ownerSet = true;
                       return Chown(p.input, kNobody, 0) && chmod(p.input.c_str(), 0664) == 0;
                   }});
    all.push_back({"as nobody, your own file of mode 0640", "user", inPlace, Constant(Expect::kWritten),
                   [](const Shape&, Place& p, Setup& s) {
                       s.asNobody = s.ownerSet = true;
                       return Chown(p.input, kNobody, kNogroup) && chmod(p.input.c_str(), 0640) == 0;
                   }});
    all.push_back({"as nobody, in a folder you cannot write", "user",
                   inPlace | Bit(Destination::kNewFile), Constant(Expect::kRefused),
                   [](const Shape&, Place& p, Setup& s) {
                       s.asNobody = s.ownerSet = true;
                       return Chown(p.input, kNobody, kNogroup) && chmod(p.folder.c_str(), 0755) == 0;
                   }});
    all.push_back({"as root, a file of others with setgid", "user", inPlace, Constant(Expect::kWritten),
                   [](const Shape&, Place& p, Setup& s) {
                       s.ownerSet = true;
                       return Chown(p.input, kNobody, kNogroup) && chmod(p.input.c_str(), 02640) == 0;
                   }});

    // What the file carries besides its bytes.
    all.push_back({"an ACL with a mask wider than the group", "acl", inPlace, Constant(Expect::kWritten),
                   [](const Shape&, Place& p, Setup&) {
                       acl_t acl = acl_from_text("u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---");
                       const bool set = acl != nullptr && acl_set_file(p.input.c_str(), ACL_TYPE_ACCESS, acl) == 0;
                       acl_free(acl);
                       return set;
                   },
                   [](const Place& p, const Result&, bool) {
                       // Kept as a whole (see RunCase); the group bits are the mask.
                       EXPECT_NE(AclText(p.input).find("user:nobody:rw-"), std::string::npos);
                   }});
    all.push_back({"an extended attribute", "xattr", inPlace, Constant(Expect::kWritten),
                   [](const Shape&, Place& p, Setup&) {
                       return setxattr(p.input.c_str(), "user.pluvex-test.take", "third, after the break", 22, 0) == 0;
                   },
                   [](const Place& p, const Result&, bool) {
                       EXPECT_EQ(Xattr(p.input, "user.pluvex-test.take"), "third, after the break");
                   }});
    all.push_back({"a second name (hard link)", "link", inPlace, Constant(Expect::kWritten),
                   [](const Shape&, Place& p, Setup&) {
                       return link(p.input.c_str(), (p.folder / "second-name").c_str()) == 0;
                   },
                   [](const Place& p, const Result& r, bool written) {
                       if (!written) return;
                       EXPECT_NE(r.run.err.find("(a hard link) keeps the old content"), std::string::npos)
                           << r.run.err;
                       EXPECT_NE(harness::Slurp(p.folder / "second-name"), harness::Slurp(p.input));
                   }});
    all.push_back({"no unnamed temporary files (O_TMPFILE)", "unnamed", kEveryDestination, Constant(Expect::kWritten),
                   [](const Shape&, Place&, Setup& s) { return s.preloads.push_back(PLUVEX_UNNAMED_REFUSED), true; }});

    // TMPDIR, which only the ALAC encoder uses.
    auto tmpdirExpect = [](const Shape& shape) { return NeedsTmpdir(shape) ? Expect::kRefused : Expect::kWritten; };
    all.push_back({"TMPDIR missing", "tmpdir", kEveryDestination, tmpdirExpect, [](const Shape&, Place& p, Setup& s) {
                       s.environment["TMPDIR"] = (p.tmpdir / "missing").string();
                       return true;
                   }});
    all.push_back({"TMPDIR full, no room for a folder", "tmpdir", kEveryDestination, tmpdirExpect,
                   [](const Shape&, Place& p, Setup& s) {
                       s.preloads.push_back(PLUVEX_FULL_FOLDER);
                       s.environment["PLUVEX_TEST_FULL_FOLDER"] = p.tmpdir.string();
                       s.environment["PLUVEX_TEST_FULL_FOLDER_NO_ROOM"] = "1";
                       return true;
                   }});
    all.push_back({"TMPDIR full, room for a folder only", "tmpdir", kEveryDestination, tmpdirExpect,
                   [](const Shape&, Place& p, Setup& s) {
                       s.preloads.push_back(PLUVEX_FULL_FOLDER);
                       s.environment["PLUVEX_TEST_FULL_FOLDER"] = p.tmpdir.string();
                       return true;
                   }});
    all.push_back({"as nobody, TMPDIR you cannot write", "tmpdir", kEveryDestination, tmpdirExpect,
                   [](const Shape&, Place& p, Setup& s) {
                       s.asNobody = true;
                       return chmod(p.tmpdir.c_str(), 0755) == 0;
                   }});

    // Resource limits.
    // Each at a few sizes; more of them in a longer hunt.
    const unsigned scale = HuntScale();
    const bool longer = scale > 1;
    for (rlim_t files : longer ? std::vector<rlim_t>{4, 5, 6, 7, 8, 10, 12, 16} : std::vector<rlim_t>{4, 8}) {
        const std::string name = "ulimit -n " + std::to_string(files);
        all.push_back({name, "files", kEveryDestination, Constant(Expect::kEither),
                       [files](const Shape&, Place&, Setup& s) {
                           // The sanitizers' runtime needs descriptors of its own to look at memory.
                           if (kSanitized) return false;
                           s.limits.emplace_back(RLIMIT_NOFILE, files);
                           return true;
                       }});
    }
    // File-size limits from the first block to past the whole file, as fractions
    // of what the clean run writes; each pluvex file, its own or the encoder's,
    // is cut there.
    const unsigned cuts = 2 * scale;
    for (unsigned k = 0; k <= cuts + 1; ++k) {
        const double fraction = static_cast<double>(k) / static_cast<double>(cuts);
        const std::string name = "ulimit -f at " + std::to_string(static_cast<int>(100 * fraction)) + "% of OUTPUT";
        all.push_back({name, "size", kEveryDestination,
                       [fraction](const Shape&) { return fraction > 1 ? Expect::kWritten : Expect::kEither; },
                       [fraction](const Shape& shape, Place&, Setup& s) {
                           // The labels and the status lines are small: at least 4 KiB.
                           const Reference& clean = ReferenceFor(shape);
                           const auto whole = static_cast<double>(std::max(clean.written.size(), clean.labels.size()));
                           s.limits.emplace_back(RLIMIT_FSIZE,
                                                 std::max<rlim_t>(4096, static_cast<rlim_t>(fraction * whole)));
                           return true;
                       }});
    }
    for (rlim_t processes : longer ? std::vector<rlim_t>{1, 2, 3, 5, 8, 16} : std::vector<rlim_t>{3}) {
        const std::string name = "as nobody, ulimit -u " + std::to_string(processes);
        Condition c{name, "threads", kEveryDestination, Constant(Expect::kEither),
                    [processes](const Shape&, Place&, Setup& s) {
                        if (geteuid() != 0) return false;  // a limit root would not feel
                        // The leak check at exit needs a thread of its own.
                        if (kSanitized) return false;
                        s.asNobody = true;
                        s.limits.emplace_back(RLIMIT_NPROC, processes);
                        return true;
                    }};
        all.push_back(c);
    }
    for (rlim_t megabytes : longer ? std::vector<rlim_t>{100, 200, 400, 800, 1600} : std::vector<rlim_t>{200, 1600}) {
        const std::string name = "ulimit -v " + std::to_string(megabytes * 1000);
        Condition c{name, "memory", kEveryDestination, Constant(Expect::kEither),
                    [megabytes](const Shape&, Place&, Setup& s) {
                        // The sanitizers reserve terabytes of address space.
                        if (kSanitized) return false;
                        s.limits.emplace_back(RLIMIT_AS, megabytes * 1000 * 1024);
                        return true;
                    }};
        all.push_back(c);
    }
    return all;
}

void WriteInput(const fs::path& path, Container container) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = container == Container::kWav ? 1 : 2;
    info.format = container == Container::kWav ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_CAF | SF_FORMAT_ALAC_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> samples(static_cast<size_t>(3000 * info.channels));
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<int16_t>(std::lround(std::clamp(
            42000.0 * std::sin(static_cast<double>(k) / 17.0) + 900.0 * std::sin(static_cast<double>(k) / 2.3),
            -32768.0, 32767.0)));
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// Not quiet: the status lines are what a closed standard error would send
// into a file that took its number.
std::vector<std::string> Arguments(const Shape& shape, const Place& place) {
    std::vector<std::string> args;
    args.push_back(shape.mode == Mode::kExact ? "--exact" : "--restore");
    // What is tested is the environment, not the solve: the quickest one
    // keeps each run within the hang guard's wait under the sanitizers.
    if (shape.mode != Mode::kExact) args.insert(args.end(), {"--quality", "fast"});
    if (shape.mode == Mode::kRestoreFloat) args.push_back("--float");
    args.push_back("--labels");
    args.push_back(place.labels.string());
    switch (shape.destination) {
        case Destination::kInPlace: args.insert(args.end(), {"-i", place.input.string()}); break;
        case Destination::kNewFile: args.insert(args.end(), {place.input.string(), place.output.string()}); break;
        case Destination::kStandardOutput: args.insert(args.end(), {place.input.string(), "-"}); break;
        case Destination::kDryRun: args.insert(args.end(), {"-n", place.input.string()}); break;
        case Destination::kBatch:
            args.back() = place.labelFolder.string();
            args.insert(args.end(), {"-j", "2", "-i", place.input.string(), place.second.string()});
            break;
    }
    return args;
}

std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// Runs pluvex on `shape` with `setup` in place, killing it if it hangs:
// after `patience` seconds, long past what any case takes.
Result Run(const Shape& shape, const Place& place, const Setup& setup, const fs::path& scratch, int patience) {
    Result result;
    std::string preload;
    for (const std::string& library : setup.preloads)
        preload += (preload.empty() ? "" : ":") + harness::ReachableByAnyone(library);
    auto inChild = [&] {
        for (const auto& [name, value] : setup.environment) setenv(name.c_str(), value.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // A sanitizer build would refuse a preloaded library ahead of its runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        // A file-size limit is then a failed write, for the capture files too.
        signal(SIGXFSZ, SIG_IGN);
        if (!setup.stdoutPath.empty()) {
            const int fd = open(setup.stdoutPath.c_str(), setup.stdoutFlags);
            if (fd < 0 || dup2(fd, 1) != 1 || lseek(1, setup.stdoutOffset, SEEK_SET) != setup.stdoutOffset)
                _exit(kNotSetUp);
            close(fd);
        }
        // What the test runner left open goes at exec: pluvex starts with 0, 1
        // and 2 alone, as from a shell, and a descriptor limit means what it says.
        close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        for (int fd : setup.closed) close(fd);
        for (const auto& [resource, value] : setup.limits) {
            const rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(kNotSetUp);
        }
    };
    auto watch = [&](pid_t pid) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSanitized ? 3 * patience : patience);
        while (std::chrono::steady_clock::now() < end) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        result.hung = true;
        kill(pid, SIGKILL);
    };
    result.run = harness::RunPluvex(Arguments(shape, place), scratch, harness::Limits{setup.asNobody, 0}, watch, inChild);
    result.stdoutBytes = setup.stdoutPath.empty() ? result.run.out : harness::Slurp(setup.stdoutPath);
    return result;
}

const Reference& ReferenceFor(const Shape& shape) {
    static std::map<std::tuple<int, int, int>, Reference> cache;
    // In place and to a new file write the same bytes.
    const bool replaces = shape.destination == Destination::kInPlace || shape.destination == Destination::kBatch;
    const Destination destination = replaces ? Destination::kNewFile : shape.destination;
    const auto key = std::make_tuple(static_cast<int>(shape.mode), static_cast<int>(destination),
                                     static_cast<int>(shape.container));
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    harness::Folder folder, scratch;
    Place place;
    place.input = folder.path() / (std::string("in") + Extension(shape.container));
    place.output = folder.path() / (std::string("out") + Extension(shape.container));
    place.labels = folder.path() / "labels.txt";
    WriteInput(place.input, shape.container);
    const Shape clean{shape.mode, destination, shape.container};
    const harness::Result run = harness::RunPluvex(Arguments(clean, place), scratch.path());
    EXPECT_EQ(run.status, 0) << "the clean run failed: " << run.err;
    Reference reference;
    reference.written = destination == Destination::kNewFile ? harness::Slurp(place.output) : run.out;
    reference.labels = harness::Slurp(place.labels);
    EXPECT_FALSE(reference.written.empty());
    EXPECT_FALSE(reference.labels.empty());
    return cache[key] = reference;
}

struct Tally {
    int ran = 0, skipped = 0, aborted = 0;
};

// Runs one case: `conditions` together on `shape`, and checks the invariant.
void RunCase(const Shape& shape, const std::vector<const Condition*>& conditions, Tally& tally) {
    std::string title = std::string(Name(shape.mode)) + ", " + Name(shape.destination) + ", " +
                        (shape.container == Container::kWav ? "WAV" : "ALAC CAF") + ":";
    for (const Condition* c : conditions) title += " [" + c->name + "]";
    SCOPED_TRACE(title);
    const Reference& reference = ReferenceFor(shape);

    harness::Folder root, scratch;
    ASSERT_FALSE(root.path().empty());
    Place place;
    place.folder = root.path() / "case";
    place.tmpdir = root.path() / "tmp";
    place.closeLog = root.path() / "double-closes.log";
    place.forkLog = root.path() / "forks.log";
    fs::create_directories(place.folder);
    fs::create_directories(place.tmpdir);
    for (const fs::path& folder : {root.path(), place.folder, place.tmpdir})
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    place.input = place.folder / (std::string("in") + Extension(shape.container));
    place.output = place.folder / (std::string("out") + Extension(shape.container));
    place.labels = place.folder / "labels.txt";
    WriteInput(place.input, shape.container);
    const bool batch = shape.destination == Destination::kBatch;
    if (batch) {
        place.second = place.folder / (std::string("second") + Extension(shape.container));
        place.labelFolder = place.folder / "labels";
        fs::copy_file(place.input, place.second);
        fs::create_directory(place.labelFolder);
        fs::permissions(place.labelFolder, fs::perms::all, fs::perm_options::replace);
    }

    Setup setup;
    setup.environment["TMPDIR"] = place.tmpdir.string();
    setup.environment["PLUVEX_TEST_CLOSE_LOG"] = place.closeLog.string();
    setup.preloads.push_back(PLUVEX_CLOSE_ONCE);
    setup.environment["PLUVEX_TEST_FORK_LOG"] = place.forkLog.string();
    setup.preloads.push_back(PLUVEX_FORK_WATCH);
    Expect expect = Expect::kWritten;
    bool mayAbort = false;
    for (const Condition* c : conditions) {
        if (!c->prepare(shape, place, setup)) {
            ++tally.skipped;
            return;
        }
        const Expect e = c->expect(shape);
        if (e == Expect::kRefused || (e == Expect::kEither && expect == Expect::kWritten)) expect = e;
        mayAbort = mayAbort || c->mayAbort;
    }
    if (setup.asNobody && ((!setup.ownerSet && !Chown(place.input, kNobody, kNogroup)) ||
                           (batch && !Chown(place.second, kNobody, kNogroup)))) {
        ++tally.skipped;
        return;
    }
    const std::string inputBefore = harness::Slurp(place.input);
    const Attributes attributesBefore = AttributesOf(place.input);
    const std::set<std::string> before = Entries(place.folder);

    // Where pluvex is known to hang, a short wait: each hang costs all of it.
    const Result result = Run(shape, place, setup, scratch.path(), mayAbort ? 1 : 20);
    // The loader itself may find no descriptor left for pluvex's libraries.
    const bool notLoaded = result.run.status == 127 &&
                           result.run.err.find("error while loading shared libraries") != std::string::npos;
    if (result.run.status == kNotSetUp || result.run.status == 125 || notLoaded) {
        ++tally.skipped;
        return;
    }
    ++tally.ran;
    const int status = result.run.status;
    const bool stderrClosed = std::count(setup.closed.begin(), setup.closed.end(), 2) != 0;
    const bool aborted = result.hung || (status != 0 && status != 1);
    if (aborted && mayAbort) {
        ++tally.aborted;

    } else {
        EXPECT_FALSE(result.hung) << "pluvex hung";
        EXPECT_TRUE(status == 0 || status == 1) << "exit " << status << ": " << result.run.err;
        if (expect == Expect::kWritten) {
            EXPECT_EQ(status, 0) << result.run.err;
        }
        if (expect == Expect::kRefused) {
            EXPECT_EQ(status, 1) << result.run.err;
        }
    }
    const bool written = status == 0;

    // A dry run's list goes to standard output after the labels are in place,
    // and after the lines that report the file.
    const std::string& err = result.run.err;
    const size_t lastLine = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    // With standard error closed the reason is not there to read: whole labels say the same.
    const bool listLost = shape.destination == Destination::kDryRun && status == 1 &&
                          (err.find("pluvex: standard output: can't write", lastLine == std::string::npos ? 0 : lastLine) !=
                               std::string::npos ||
                           (stderrClosed && fs::exists(place.labels)));
    if (status == 1 && !stderrClosed && !batch && !listLost) {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind("pluvex: ", 0), 0u) << err;
    }
    // libsndfile's word for a reason it lost.
    EXPECT_EQ(result.run.err.find("No Error"), std::string::npos) << result.run.err;
    // INPUT and the encoders are sound here, the surroundings are not: a
    // refusal names what in them stood in the way, never the file or the encoder.
    for (const char* blame : {"truncated", "corrupt", "the encoder lost or changed samples"})
        EXPECT_EQ(result.run.err.find(blame), std::string::npos) << result.run.err;
    std::set<std::string> expected = before;
    if (batch) {
        // Each file on its own: repaired with its labels, or untouched without them.
        size_t untouched = 0;
        std::set<std::string> labelled;
        for (const fs::path& audio : {place.input, place.second}) {
            const fs::path labels = place.labelFolder / (audio.stem().string() + ".txt");
            const bool same = harness::Slurp(audio) == inputBefore;
            untouched += same ? 1 : 0;
            if (same) continue;
            labelled.insert(labels.filename().string());
            EXPECT_TRUE(harness::Slurp(audio) == reference.written) << audio << " differs from a clean run's";
            EXPECT_EQ(harness::Slurp(labels), reference.labels) << "the labels differ from a clean run's";
        }
        EXPECT_EQ(Entries(place.labelFolder), labelled) << "labels without their audio";
        if (!aborted) {
            EXPECT_EQ(status, untouched > 0 ? 1 : 0) << result.run.err;
        }
        if (!stderrClosed && !aborted) {
            // One line for each file that failed, besides the others' own,
            // the failed ones named again and the tally.
            size_t failures = 0;
            std::istringstream lines(result.run.err);
            for (std::string line; std::getline(lines, line);)
                if (line.find(", wrote ") == std::string::npos && line.find(": warning: ") == std::string::npos &&
                    line.rfind("pluvex: failed: ", 0) != 0 && !(line.size() > 8 && std::isdigit(static_cast<unsigned char>(line[8]))))
                    ++failures;
            EXPECT_EQ(failures, untouched) << result.run.err;
        }
    } else if (written) {
        expected.insert("labels.txt");
        if (shape.destination == Destination::kNewFile) expected.insert(place.output.filename().string());
        EXPECT_EQ(harness::Slurp(place.labels), reference.labels) << "the labels differ from a clean run's";
        if (shape.destination == Destination::kInPlace) {
            EXPECT_TRUE(harness::Slurp(place.input) == reference.written) << "INPUT differs from a clean run's";
        } else {
            EXPECT_TRUE(harness::Slurp(place.input) == inputBefore) << "INPUT changed";
        }
        if (shape.destination == Destination::kNewFile) {
            EXPECT_TRUE(harness::Slurp(place.output) == reference.written) << "OUTPUT differs from a clean run's";
        }
        const bool streamed =
            shape.destination == Destination::kStandardOutput || shape.destination == Destination::kDryRun;
        if (streamed && std::count(setup.closed.begin(), setup.closed.end(), 1) == 0) {
            EXPECT_TRUE(result.stdoutBytes == reference.written) << "standard output differs from a clean run's";
        }
    } else if (aborted && mayAbort) {
        // Ended by an abort that may come after the commit: each file is its
        // old self or the complete new one.
        const std::string now = harness::Slurp(place.input);
        EXPECT_TRUE(now == inputBefore || (shape.destination == Destination::kInPlace && now == reference.written))
            << "INPUT is partial";
        for (const fs::path& made : {place.output, place.labels}) {
            if (!fs::exists(made)) continue;
            expected.insert(made.filename().string());
            const std::string& whole = made == place.labels ? reference.labels : reference.written;
            EXPECT_TRUE(harness::Slurp(made) == whole) << made << " is partial";
        }
    } else {
        EXPECT_TRUE(harness::Slurp(place.input) == inputBefore) << "INPUT changed";
    }
    const Attributes attributesAfter = AttributesOf(place.input);
    EXPECT_TRUE(attributesAfter == attributesBefore)
        << "INPUT's attributes changed from " << Describe(attributesBefore) << " to " << Describe(attributesAfter);
    if (listLost) {
        expected.insert("labels.txt");
        EXPECT_EQ(harness::Slurp(place.labels), reference.labels) << "the labels differ from a clean run's";
    }
    // Killed, pluvex may leave what only its own end would have removed.
    if (!result.hung) {
        EXPECT_EQ(Entries(place.folder), expected) << "left beside INPUT";
        EXPECT_TRUE(Entries(place.tmpdir).empty()) << "left in TMPDIR: " << *Entries(place.tmpdir).begin();
    }
    EXPECT_FALSE(fs::exists(place.closeLog)) << harness::Slurp(place.closeLog);
    EXPECT_FALSE(fs::exists(place.forkLog)) << harness::Slurp(place.forkLog);
    for (const Condition* c : conditions)
        if (c->check) c->check(place, result, written);
}

const Mode kModes[] = {Mode::kExact, Mode::kRestore};
const Destination kDestinations[] = {Destination::kInPlace, Destination::kNewFile, Destination::kStandardOutput,
                                     Destination::kDryRun, Destination::kBatch};
const Container kContainers[] = {Container::kWav, Container::kAlacCaf};

void Report(const Tally& tally) {
    ::testing::Test::RecordProperty("cases", tally.ran);
    ::testing::Test::RecordProperty("skipped", tally.skipped);
    if (tally.aborted > 0)
        std::printf("[   NOTE   ] %d case(s) of thread or memory exhaustion ended pluvex with an abort or a hang; "
                    "INPUT and the folders held\n",
                    tally.aborted);
    std::printf("[  CASES   ] %d run, %d could not be set up here\n", tally.ran, tally.skipped);
}

// Each kind of condition on its own: every condition of the kind, on every
// mode, container and destination it applies to.
class Environment : public ::testing::TestWithParam<const char*> {};

TEST_P(Environment, EachConditionAloneKeepsTheInvariant) {
    const std::vector<Condition> all = Conditions();
    Tally tally;
    for (const Condition& condition : all) {
        if (std::strcmp(condition.kind, GetParam()) != 0) continue;
        for (const Mode mode : kModes)
            for (const Container container : kContainers)
                for (const Destination destination : kDestinations)
                    if ((condition.destinations & Bit(destination)) != 0)
                        RunCase({mode, destination, container}, {&condition}, tally);
    }
    Report(tally);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Environment,
                         ::testing::Values("stdin", "stdout", "stderr", "user", "acl", "xattr", "link", "unnamed",
                                           "tmpdir", "files", "size", "threads", "memory"),
                         [](const ::testing::TestParamInfo<const char*>& kind) { return std::string(kind.param); });

// Conditions of different kinds together, drawn at random with a fixed seed:
// two or three of them, on a random mode, container and destination they all
// apply to.
TEST(EnvironmentCombined, ConditionsTogetherKeepTheInvariant) {
    const std::vector<Condition> all = Conditions();
    std::mt19937 random(20240501);
    const Mode modes[] = {Mode::kExact, Mode::kRestore, Mode::kRestoreFloat};
    const int wanted = 24 * static_cast<int>(HuntScale());
    Tally tally;
    for (int drawn = 0, tries = 0; drawn < wanted && tries < 100 * wanted; ++tries) {
        const Shape shape{modes[random() % 3], kDestinations[random() % std::size(kDestinations)],
                          kContainers[random() % 2]};
        const size_t count = 2 + random() % 2;
        std::vector<const Condition*> chosen;
        std::set<std::string> kinds;
        for (size_t attempt = 0; attempt < 20 && chosen.size() < count; ++attempt) {
            const Condition& c = all[random() % all.size()];
            if ((c.destinations & Bit(shape.destination)) == 0 || !kinds.insert(c.kind).second) continue;
            chosen.push_back(&c);
        }
        if (chosen.size() < 2) continue;
        ++drawn;
        RunCase(shape, chosen, tally);
    }
    Report(tally);
}

}  // namespace

namespace {

// Files of a batch, with what a clean run makes of each.
struct Batch {
    std::vector<fs::path> inputs;
    std::vector<std::string> before, repaired, labels;
};

Batch MakeBatch(const fs::path& folder, size_t count, sf_count_t frames) {
    Batch batch;
    const fs::path clean = folder / "clean.wav", cleanLabels = folder / "clean.txt";
    harness::Folder scratch;
    for (size_t k = 0; k < count; ++k) {
        const fs::path input = folder / ("take" + std::to_string(k) + ".wav");
        batch.before.push_back(WrittenSine(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, frames + static_cast<sf_count_t>(k),
                                           40000));
        batch.inputs.push_back(input);
        const harness::Result run = harness::RunPluvex(
            {"--exact", "-q", "-f", "--labels", cleanLabels.string(), input.string(), clean.string()}, scratch.path());
        EXPECT_EQ(run.status, 0) << run.err;
        batch.repaired.push_back(harness::Slurp(clean));
        batch.labels.push_back(harness::Slurp(cleanLabels));
    }
    fs::remove(clean);
    fs::remove(cleanLabels);
    return batch;
}

// A disk that fills part-way through a batch in place: the files that fail
// stay as they were, the others are repaired, and no descriptor is closed twice
// (a second close could hit another file's descriptor and fail healthy ones).
TEST(EnvironmentBatch, AFullDiskPartWayKeepsEachFileWholeAndClosesEachDescriptorOnce) {
    harness::Folder root, scratch;
    const fs::path folder = root.path() / "takes", labels = root.path() / "labels";
    fs::create_directories(folder);
    fs::create_directories(labels);
    const Batch batch = MakeBatch(folder, 8, 30000);
    const fs::path log = root.path() / "double-closes.log";
    const unsigned cuts = 4 * HuntScale();
    int cases = 0;
    for (unsigned cut = 1; cut <= cuts; ++cut) {
        for (const bool restore : {false, true}) {
            // Past the first fraction of a file, every file of the batch fails at
            // the same point: a limit applies to each file alike.
            const auto limit = static_cast<rlim_t>(batch.repaired[0].size() * cut / cuts);
            SCOPED_TRACE("ulimit -f " + std::to_string(limit) + (restore ? ", --restore" : ""));
            for (size_t k = 0; k < batch.inputs.size(); ++k)
                std::ofstream(batch.inputs[k], std::ios::binary) << batch.before[k];
            for (const auto& entry : fs::directory_iterator(labels)) fs::remove(entry.path());
            std::vector<std::string> args{"-q", "-j", "4", "--labels", labels.string(), "-i"};
            args.insert(args.begin(), restore ? "--restore" : "--exact");
            for (const fs::path& input : batch.inputs) args.push_back(input.string());
            const harness::Result result = harness::RunPluvex(args, scratch.path(), {}, nullptr, [&] {
                setenv("LD_PRELOAD", PLUVEX_CLOSE_ONCE, 1);
                setenv("PLUVEX_TEST_CLOSE_LOG", log.c_str(), 1);
                const char* asan = std::getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(),
                       1);
                signal(SIGXFSZ, SIG_IGN);
                const rlimit size{std::max<rlim_t>(limit, 4096), std::max<rlim_t>(limit, 4096)};
                setrlimit(RLIMIT_FSIZE, &size);
            });
            ++cases;
            bool anyFailed = false;
            for (size_t k = 0; k < batch.inputs.size(); ++k) {
                const std::string now = harness::Slurp(batch.inputs[k]);
                if (now == batch.before[k]) {
                    anyFailed = true;
                    continue;
                }
                // Restore mode writes other samples than the plug-in's repair:
                // only exact mode's files are compared byte for byte.
                if (!restore) {
                    EXPECT_TRUE(now == batch.repaired[k]) << batch.inputs[k] << " is neither old nor repaired";
                }
            }
            EXPECT_EQ(result.status, anyFailed ? 1 : 0) << result.err;
            EXPECT_FALSE(fs::exists(log)) << harness::Slurp(log);
            fs::remove(log);
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().rfind(".pluvex-", 0), std::string::npos) << entry.path();
        }
    }
    ::testing::Test::RecordProperty("cases", cases);
}

// Hundreds of files at once, each with its labels, get a temporary file each:
// there is no fixed number of them, named or unnamed.
TEST(EnvironmentBatch, HundredsOfFilesAtOnceEachGetTheirTemporaryFiles) {
    harness::Folder root, scratch;
    const fs::path folder = root.path() / "takes", out = root.path() / "out", labels = root.path() / "labels";
    for (const fs::path& f : {folder, out, labels}) fs::create_directories(f);
    const size_t count = 250;
    std::vector<std::string> args{"--exact", "-q", "-j", "4096", "--labels", labels.string(), "--output-dir",
                                  out.string()};
    for (size_t k = 0; k < count; ++k) {
        const fs::path input = folder / ("take" + std::to_string(k) + ".wav");
        WrittenSine(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 300, 40000);
        args.push_back(input.string());
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Room for every file, its labels and its input at once: the limit the
    // run is given is no excuse.
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 20000);
    if (wanted < 4 * count) GTEST_SKIP() << "the descriptor limit cannot be raised far enough here";
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary files" : "unnamed temporary files");
        for (const fs::path& f : {out, labels})
            for (const auto& entry : fs::directory_iterator(f)) fs::remove(entry.path());
        const harness::Result result = harness::RunPluvex(args, scratch.path(), {}, nullptr, [&] {
            const rlimit raised{wanted, files.rlim_max};
            setrlimit(RLIMIT_NOFILE, &raised);
            if (named) {
                setenv("LD_PRELOAD", PLUVEX_UNNAMED_REFUSED, 1);
                const char* asan = std::getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(),
                       1);
            }
        });
        EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
        EXPECT_EQ(Entries(out).size(), count);
        EXPECT_EQ(Entries(labels).size(), count);
    }
}

}  // namespace
