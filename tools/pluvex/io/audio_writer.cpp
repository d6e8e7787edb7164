#include "io/audio_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/metadata.h"
#include "io/metadata_wire.h"

namespace pluvex {

namespace {

// Frames handed to libsndfile per call, and read back per call when proving
// the file.
constexpr sf_count_t kChunkBytes = sf_count_t{1} << 20;

// What a child encoder that died or stopped taking frames leaves to say.
constexpr const char* kEncoderFailed =
    "can't write: the encoder failed (is the disk or the temporary folder full, or a file-size limit set?)";

bool AlwaysGoOn() { return true; }

int Essentials(int format) { return format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK); }

size_t SampleBytes(SampleKind kind) {
    switch (kind) {
        case SampleKind::kShort: return 2;
        case SampleKind::kInt:
        case SampleKind::kFloat: return 4;
        case SampleKind::kDouble: return 8;
    }
    return 2;
}

sf_count_t WriteFrames(SNDFILE* out, const int16_t* frames, sf_count_t n) { return sf_writef_short(out, frames, n); }
sf_count_t WriteFrames(SNDFILE* out, const int32_t* frames, sf_count_t n) { return sf_writef_int(out, frames, n); }
sf_count_t WriteFrames(SNDFILE* out, const float* frames, sf_count_t n) { return sf_writef_float(out, frames, n); }
sf_count_t WriteFrames(SNDFILE* out, const double* frames, sf_count_t n) { return sf_writef_double(out, frames, n); }
sf_count_t ReadFrames(SNDFILE* in, int16_t* frames, sf_count_t n) { return sf_readf_short(in, frames, n); }
sf_count_t ReadFrames(SNDFILE* in, int32_t* frames, sf_count_t n) { return sf_readf_int(in, frames, n); }
sf_count_t ReadFrames(SNDFILE* in, float* frames, sf_count_t n) { return sf_readf_float(in, frames, n); }
sf_count_t ReadFrames(SNDFILE* in, double* frames, sf_count_t n) { return sf_readf_double(in, frames, n); }

// What the child writes, as the kind it was handed.
sf_count_t WriteRaw(SNDFILE* out, SampleKind kind, const void* frames, sf_count_t n) {
    switch (kind) {
        case SampleKind::kShort: return sf_writef_short(out, static_cast<const short*>(frames), n);
        case SampleKind::kInt: return sf_writef_int(out, static_cast<const int*>(frames), n);
        case SampleKind::kFloat: return sf_writef_float(out, static_cast<const float*>(frames), n);
        case SampleKind::kDouble: return sf_writef_double(out, static_cast<const double*>(frames), n);
    }
    return 0;
}

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// libsndfile's virtual I/O over a descriptor of ours.
using Sink = AudioWriter::Sink;
Sink& SinkOf(void* user) { return *static_cast<Sink*>(user); }
sf_count_t SinkLength(void* user) {
    struct stat found {};
    return fstat(SinkOf(user).fd, &found) == 0 ? static_cast<sf_count_t>(found.st_size) : -1;
}
sf_count_t SinkSeek(sf_count_t offset, int whence, void* user) { return lseek(SinkOf(user).fd, offset, whence); }
sf_count_t SinkRead(void* into, sf_count_t count, void* user) {
    for (;;) {
        const ssize_t n = read(SinkOf(user).fd, into, static_cast<size_t>(count));
        if (n >= 0 || errno != EINTR) return n < 0 ? 0 : n;
    }
}
sf_count_t SinkWrite(const void* data, sf_count_t count, void* user) {
    Sink& sink = SinkOf(user);
    const auto* bytes = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = write(sink.fd, bytes + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing without an error is a full disk too.
            if (sink.failed == 0) sink.failed = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}
sf_count_t SinkTell(void* user) { return lseek(SinkOf(user).fd, 0, SEEK_CUR); }
SF_VIRTUAL_IO kSinkIo = {SinkLength, SinkSeek, SinkRead, SinkWrite, SinkTell};

// libsndfile's ALAC encoder keeps its packets in a temporary file of its own
// and crashes when a write to that file fails (a full $TMPDIR, a file-size
// limit). It runs in a child process, where a crash is a failed write like any
// other.
bool EncoderMayCrash(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32: return true;
        default: return false;
    }
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Closes, in a child, every descriptor but `keep`: the child of one file must
// not hold the pipes of another file's child, forked by another thread, or
// that child would never see the end of its frames.
void KeepOnlyDescriptors(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (const int fd : keep) {
        const auto kept = static_cast<unsigned>(fd);
        if (fd < 0 || kept < from) continue;
        if (kept > from) close_range(from, kept - 1, 0);
        from = kept + 1;
    }
    close_range(from, ~0u, 0);
}

// What the child says back, one line each: "W" a warning, "E" the error.
void Say(int fd, char kind, const std::string& text) {
    const std::string line = kind + text + "\n";
    WriteAll(fd, line.data(), line.size());
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Set by a program that runs threads while it writes: its child encoders are
// then the program started afresh, never a fork of a process whose other
// threads may hold a lock (the allocator's, a library's) that nothing in the
// child would ever release.
const char* gEncoderProgram = nullptr;
// The name such a child is started under, and where it finds its file, its
// frames and the pipe it answers on.
constexpr const char* kEncoderName = "pluvex-encoder";
constexpr int kChildFile = 3, kChildFrames = 4, kChildAnswers = 5;

}  // namespace

AudioWriter::AudioWriter() = default;

AudioWriter::~AudioWriter() {
    // Closing the encoder, even one that failed, removes what it keeps aside.
    out_.reset();
    toChild_.Close();
    fromChild_.Close();
    if (child_ > 0) {
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Failure AudioWriter::StartEncoder(int fd, const Metadata& metadata, std::vector<std::string>& warnings) {
    SF_INFO info = info_;
    info.frames = 0;
    sink_ = Sink{fd, 0};
    out_.reset(sf_open_virtual(&kSinkIo, SFM_WRITE, &info, &sink_));
    if (!out_) {
        if (sink_.failed != 0) return Failure{std::string("can't write: ") + std::strerror(sink_.failed)};
        return Failure{std::string("can't write this format: ") + sf_strerror(nullptr)};
    }
    // The peak chunk of a WAV or AIFF float file carries the time it was
    // written: without it, the same samples make the same file on every run.
    // CAF's has no time in it, and turning it off once libsndfile has written
    // the header with room for it puts the samples of wide frames (over 333
    // float channels) after where the final header says they start.
    if ((info_.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_CAF)
        sf_command(out_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    WriteMetadata(out_.get(), info_.format, metadata, warnings);
    return Fine();
}

std::string AudioWriter::WriteFailure() const {
    if (sink_.failed != 0 && spool_ != nullptr)
        return std::string("can't write the stream to the temporary folder (TMPDIR), where it waits until it is "
                           "whole: ") +
               std::strerror(sink_.failed);
    if (sink_.failed != 0) return std::string("can't write: ") + std::strerror(sink_.failed);
    return std::string("can't write: ") + sf_strerror(out_.get());
}

Failure AudioWriter::StopEncoder() {
    if (!out_) return Failure{"can't write: the file was never opened"};
    const std::string writeError = WriteFailure();
    // Closed here rather than by the handle: the close is the last write.
    const int closed = sf_close(out_.release());
    // A write that failed while closing (the last block, the final header) is
    // still a failed write, whatever libsndfile returns.
    if (sink_.failed != 0) return Failure{WriteFailure()};
    if (closed != 0) return Failure{writeError};
    return Fine();
}

void StartEncodersAs(const char* program) {
    gEncoderProgram = access(program, X_OK) == 0 ? program : nullptr;
}

bool StartedAsEncoder(int argc, char** argv) {
    return argc == 1 && argv[0] != nullptr && std::strcmp(argv[0], kEncoderName) == 0;
}

// The child reads raw frames from one pipe until it closes, encodes them into
// `fd` and answers on the other. Its encoder keeps its temporary files in a
// folder of the parent's, which goes whatever becomes of the child.
int AudioWriter::Encode(int fd, int frames, int answers, const Metadata& metadata) {
    std::vector<std::string> said;
    Failure failure = StartEncoder(fd, metadata, said);
    bool done = !failure;
    const auto frameBytes = static_cast<size_t>(info_.channels) * SampleBytes(kind_);
    std::vector<char> buffer(std::max<size_t>(1, static_cast<size_t>(kChunkBytes) / frameBytes) * frameBytes);
    size_t held = 0;  // bytes
    while (done) {
        const ssize_t n = read(frames, buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        const auto whole = static_cast<sf_count_t>(held / frameBytes);
        if (WriteRaw(out_.get(), kind_, buffer.data(), whole) != whole) {
            failure = Failure{WriteFailure()};
            done = false;
        }
        const size_t used = static_cast<size_t>(whole) * frameBytes;
        std::memmove(buffer.data(), buffer.data() + used, held - used);
        held -= used;
    }
    // Closed on every path: a failed encoder still removes its own files.
    const Failure closing = out_ ? StopEncoder() : Fine();
    if (done && closing) failure = closing;
    done = done && !closing;
    for (const std::string& warning : said) Say(answers, 'W', warning);
    if (!done) Say(answers, 'E', failure.reason);
    return done ? 0 : 1;
}

int AudioWriter::ServeEncoder() {
    std::string order(kOrderLengthBytes, '\0');
    size_t length = 0;
    if (!ReadAll(kChildFrames, order.data(), order.size()) || !OrderLength(order.data(), length)) return 1;
    order.resize(length);
    if (!ReadAll(kChildFrames, order.data() + kOrderLengthBytes, length - kOrderLengthBytes)) return 1;
    EncoderOrder taken;
    size_t used = 0;
    if (!UnpackOrder(order, taken, used) || used != order.size()) {
        Say(kChildAnswers, 'E', kEncoderFailed);
        return 1;
    }
    AudioWriter writer;
    writer.info_ = taken.info;
    writer.kind_ = static_cast<SampleKind>(taken.kind);
    return writer.Encode(kChildFile, kChildFrames, kChildAnswers, taken.metadata);
}

Failure AudioWriter::StartChild(int fd, const Metadata& metadata) {
    scratch_ = std::make_unique<ScratchFolder>();
    if (Failure failed = scratch_->Create()) return failed;
    Pipe frames = MakePipe(O_CLOEXEC), answers = MakePipe(O_CLOEXEC);
    if (!frames.read || !answers.read) return Failure{SystemError("can't write")};
    if (gEncoderProgram != nullptr) return SpawnChild(fd, metadata, frames, answers);
    child_ = fork();
    if (child_ < 0) return Failure{SystemError("can't write")};
    if (child_ == 0) {
        KeepOnlyDescriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, fd, frames.read.Get(), answers.write.Get()});
        // Closed just now, with everything else that is not the child's.
        frames.write.Release();
        answers.read.Release();
        // A crash's own report would not be the one line pluvex promises.
        const Descriptor nothing(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (nothing) dup2(nothing.Get(), STDERR_FILENO);
        // No other thread is left in the child to hold the environment's lock.
        setenv("TMPDIR", scratch_->Path().c_str(), 1);
        // Nothing of the parent's may be undone here: its temporary file stays.
        _exit(Encode(fd, frames.read.Get(), answers.write.Get(), metadata));
    }
    toChild_ = std::move(frames.write);
    fromChild_ = std::move(answers.read);
    return Fine();
}

Failure AudioWriter::SpawnChild(int fd, const Metadata& metadata, Pipe& frames, Pipe& answers) {
    // Above the numbers the child gets, so that no move onto them overwrites
    // the source of another.
    const Descriptor file(fcntl(fd, F_DUPFD_CLOEXEC, kChildAnswers + 1));
    const Descriptor in(fcntl(frames.read.Get(), F_DUPFD_CLOEXEC, kChildAnswers + 1));
    const Descriptor back(fcntl(answers.write.Get(), F_DUPFD_CLOEXEC, kChildAnswers + 1));
    if (!file || !in || !back) return Failure{SystemError("can't write")};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
    environment.push_back("TMPDIR=" + scratch_->Path());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = kEncoderName;
    char* argv[] = {name.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, file.Get(), kChildFile);
    posix_spawn_file_actions_adddup2(&actions, in.Get(), kChildFrames);
    posix_spawn_file_actions_adddup2(&actions, back.Get(), kChildAnswers);
    // A crash's own report would not be the one line pluvex promises, and the
    // child holds none of the parent's streams open (a pipe's reader waits for all).
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nor another file's child's pipes, or that child would never see the end of its frames.
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildAnswers + 1);
    // A group of its own: Ctrl-C is the parent's to act on, which ends the child itself.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, gEncoderProgram, &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        return Failure{SystemError("can't write")};
    }
    child_ = pid;
    toChild_ = std::move(frames.write);
    fromChild_ = std::move(answers.read);
    frames.read.Close();
    answers.write.Close();
    EncoderOrder order{info_, static_cast<int>(kind_), metadata};
    const std::string packed = PackOrder(order);
    // A child that could not take its order has failed: StopChild says how.
    WriteAll(toChild_.Get(), packed.data(), packed.size());
    return Fine();
}

Failure AudioWriter::StopChild(bool (*keepGoing)()) {
    toChild_.Close();
    std::string heard;
    bool cancelled = false;
    for (;;) {
        if (!keepGoing()) {
            cancelled = true;
            kill(child_, SIGKILL);
            break;
        }
        pollfd wanted{fromChild_.Get(), POLLIN, 0};
        if (poll(&wanted, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fromChild_.Get(), buffer, sizeof buffer);
        if (n > 0) heard.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    fromChild_.Close();
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    scratchFull_ = scratch_->Full();
    scratch_.reset();
    if (cancelled) return Failure{"cancelled"};
    std::string error;
    for (size_t start = 0; start < heard.size();) {
        size_t end = heard.find('\n', start);
        if (end == std::string::npos) end = heard.size();
        const std::string line = heard.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2) continue;
        if (line[0] == 'W' && warnings_ != nullptr) warnings_->push_back(line.substr(1));
        if (line[0] == 'E' && error.empty()) error = line.substr(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !error.empty()) {
        if (error.empty())
            error = scratchFull_ ? "can't write: the temporary folder (TMPDIR) is full, and the encoder keeps its "
                                  "packets there"
                                : kEncoderFailed;
        return Failure{error};
    }
    return Fine();
}

Failure AudioWriter::Open(const std::string& target, const AudioFile& file, std::vector<std::string>& warnings,
                          SampleKind kind) {
    file_ = std::make_unique<AtomicFile>(target);
    if (Failure failed = file_->Create()) return failed;
    warnings.insert(warnings.end(), file_->Warnings().begin(), file_->Warnings().end());
    info_ = file.info;
    kind_ = kind;
    warnings_ = &warnings;
    metadata_ = file.metadata;
    if (!EncoderMayCrash(info_.format)) return StartEncoder(file_->Fd(), file.metadata, warnings);
    return StartChild(file_->Fd(), file.metadata);
}

Failure AudioWriter::OpenStandardOutput(const AudioFile& file, std::vector<std::string>& warnings, SampleKind kind) {
    info_ = file.info;
    kind_ = kind;
    struct stat out {};
    const bool regular = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    // Opened without truncating it (1<>), a file may hold more than the stream
    // will: what follows would be read as part of it.
    if (regular && out.st_size > 0 && ftruncate(STDOUT_FILENO, 0) != 0) return Failure{SystemError("can't write")};
    int fd = STDOUT_FILENO;
    if (!regular) {
        spool_ = std::make_unique<SpoolFile>();
        if (Failure failed = spool_->Create()) return failed;
        fd = spool_->Fd();
    }
    warnings_ = &warnings;
    metadata_ = file.metadata;
    if (!EncoderMayCrash(info_.format)) return StartEncoder(fd, file.metadata, warnings);
    return StartChild(fd, file.metadata);
}

template <typename Sample>
Failure AudioWriter::WriteSamples(const Sample* frames, sf_count_t count) {
    const sf_count_t channels = info_.channels;
    const sf_count_t chunk =
        std::max<sf_count_t>(1, kChunkBytes / (static_cast<sf_count_t>(sizeof(Sample)) * channels));
    while (count > 0) {
        const sf_count_t n = std::min(count, chunk);
        const auto samples = static_cast<size_t>(n * channels);
        const bool wrote = child_ > 0 ? WriteAll(toChild_.Get(), frames, samples * sizeof(Sample))
                                      : WriteFrames(out_.get(), frames, n) == n;
        if (!wrote) {
            if (child_ <= 0) return Failure{WriteFailure()};
            // The child stopped taking frames: it says why as it ends.
            Failure said = StopChild(AlwaysGoOn);
            return said ? said : Failure{kEncoderFailed};
        }
        checksum_.Add(frames, samples);
        frames += samples;
        count -= n;
        written_ += n;
        if (file_ != nullptr) file_->Wrote(static_cast<uint64_t>(samples) * sizeof(Sample));
    }
    return Fine();
}

Failure AudioWriter::Write(const int16_t* frames, sf_count_t count) { return WriteSamples(frames, count); }
Failure AudioWriter::Write(const int32_t* frames, sf_count_t count) { return WriteSamples(frames, count); }
Failure AudioWriter::Write(const float* frames, sf_count_t count) { return WriteSamples(frames, count); }
Failure AudioWriter::Write(const double* frames, sf_count_t count) { return WriteSamples(frames, count); }

Failure AudioWriter::Finish(bool (*keepGoing)()) {
    if (Failure failed = child_ > 0 ? StopChild(keepGoing) : StopEncoder()) return failed;
    if (written_ != info_.frames)
        return Failure{"can't write: " + std::to_string(written_) + " of " + std::to_string(info_.frames) +
                       " frames were produced"};
    if (file_ != nullptr) {
        if (Failure failed = Verify(file_->TempPath(), keepGoing)) return failed;
        return file_->Flush();
    }
    if (spool_ != nullptr) {
        if (Failure failed = Verify(spool_->Path(), keepGoing)) return failed;
        return spool_->CopyTo(STDOUT_FILENO, keepGoing);
    }
    // Standard output is read back where it may be read at all.
    const std::string again = "/proc/self/fd/" + std::to_string(STDOUT_FILENO);
    if (!Descriptor(open(again.c_str(), O_RDONLY | O_CLOEXEC))) return Fine();
    return Verify(again, keepGoing);
}

// The encoders of some containers (FLAC, ALAC, DWVW, SDS) lose a failed write
// without reporting it, so the file is judged by what reads back from it.
Failure AudioWriter::Verify(const std::string& path, bool (*keepGoing)()) const {
    const Failure cutShort{ReadBackFailure()};
    // A file that cannot be opened at all (no descriptor left) says nothing
    // about what the encoder wrote: the cause is the system's.
    const Descriptor written(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!written) return Failure{SystemError("can't read back the file written")};
    SF_INFO info{};
    // Read through that descriptor, which outlives the handle.
    const SndfileHandle in(sf_open_fd(written.Get(), SFM_READ, &info, SF_FALSE));
    if (!in && errno == ENOMEM) return Failure{SystemError("can't read back the file written")};
    if (!in) return cutShort;
    const bool same = Essentials(info.format) == Essentials(info_.format) && info.channels == info_.channels &&
                      info.samplerate == info_.samplerate && info.frames == info_.frames;
    if (!same) return cutShort;
    if (warnings_ != nullptr) NoteTextsNotWritten(in.get(), info_.format, metadata_, *warnings_);
    SampleChecksum checksum;
    sf_count_t got = 0;
    bool going = true;
    switch (kind_) {
        case SampleKind::kShort: going = ReadBack<int16_t>(in.get(), checksum, keepGoing, got); break;
        case SampleKind::kInt: going = ReadBack<int32_t>(in.get(), checksum, keepGoing, got); break;
        case SampleKind::kFloat: going = ReadBack<float>(in.get(), checksum, keepGoing, got); break;
        case SampleKind::kDouble: going = ReadBack<double>(in.get(), checksum, keepGoing, got); break;
    }
    if (!going) return Failure{"cancelled"};
    if (got == info_.frames && checksum.Value() == checksum_.Value()) return Fine();
    return cutShort;
}

std::string AudioWriter::ReadBackFailure() const {
    const int encoding = info_.format & SF_FORMAT_SUBMASK;
    if ((encoding == SF_FORMAT_ALAC_20 || encoding == SF_FORMAT_ALAC_24) && info_.channels > 1)
        return std::string("can't write: the ALAC encoder wrote packets that do not decode (libsndfile's encoder "
                           "fails on ") +
               (encoding == SF_FORMAT_ALAC_20 ? "20" : "24") +
               "-bit audio of more than one channel where the samples do not compress, as noise or dither)";
    if (scratchFull_)
        return "can't write: the file written does not read back as written (the temporary folder, TMPDIR, is "
               "full, and the encoder keeps its packets there)";
    struct statvfs space {};
    if (spool_ != nullptr && spool_->Full())
        return "can't write: the stream does not read back as written (the temporary folder, TMPDIR, where it "
               "waits until it is whole, is full)";
    if (fstatvfs(file_ != nullptr ? file_->Fd() : STDOUT_FILENO, &space) == 0 && space.f_bavail == 0)
        return "can't write: the file written does not read back as written (the disk is full)";
    // The ALAC encoder drops a packet its own file would not take without a word.
    if (EncoderMayCrash(info_.format))
        return "can't write: the file written does not read back as written (the ALAC encoder keeps its packets in "
               "the temporary folder, TMPDIR, and lost some: is it full, or a file-size limit set?)";
    rlimit size {};
    if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY)
        return "can't write: the file written does not read back as written (a file-size limit is set: ulimit -f " +
               std::to_string(size.rlim_cur / 1024) + ")";
    return "can't write: the file written does not read back as written (the encoder lost or changed samples)";
}

template <typename Sample>
bool AudioWriter::ReadBack(SNDFILE* in, SampleChecksum& checksum, bool (*keepGoing)(), sf_count_t& got) const {
    const auto channels = static_cast<size_t>(info_.channels);
    const sf_count_t chunk =
        std::max<sf_count_t>(1, kChunkBytes / (static_cast<sf_count_t>(sizeof(Sample)) * channels));
    std::vector<Sample> samples(static_cast<size_t>(chunk) * channels);
    for (;;) {
        if (!keepGoing()) return false;
        const sf_count_t n = ReadFrames(in, samples.data(), chunk);
        if (n <= 0) return true;
        checksum.Add(samples.data(), static_cast<size_t>(n) * channels);
        got += n;
    }
}

Failure CanWriteToStandardOutput() {
    if (isatty(STDOUT_FILENO)) return Failure{"refusing to write audio to a terminal"};
    return Fine();
}

}  // namespace pluvex
